#include "books/book_reply.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "net/json_reader.h"

namespace k5_mkview {
namespace {

// Compact replies carry about 77 bytes of JSON per bucket and 19 bytes of texts; the hints err on
// the large side, and room left over beyond an eighth is given back once the book is complete (a
// copy, and a peak of memory, that the usual reply does not need). White space makes a reply up
// to half as large again: where the shortcut reads the buckets, the first one's size is the hint.
constexpr std::size_t kJsonBytesPerBucket = 70;
constexpr std::size_t kJsonBytesPerTextByte = 4;

// Maps SAX events onto an envelope. `frames_` is the chain of records and lists being filled;
// `expect_` is what the next value must be, decided by the member name just read (or by being an
// element of the bucket list).
class BookEnvelopeMapper : public JsonMapper {
 public:
  BookEnvelopeMapper(std::string_view member, std::size_t body_size)
      : member_(member), body_size_(body_size) {}

  std::optional<BookEnvelope> Take() {
    if (owned_book_ && envelope_ && envelope_->book == owned_book_) Trim(*owned_book_);
    return std::move(envelope_);
  }

  bool Null() {
    if (skip_depth_ > 0 || expect_ == Expect::kSkip) return Scalar();
    switch (expect_) {
      case Expect::kText:
        *text_ = TextRef{};
        break;
      case Expect::kBook:
        envelope_->book.reset();
        book_ = nullptr;
        break;
      case Expect::kBuckets:
        book_->buckets.reset();
        break;
      case Expect::kBucket:
        book_->buckets->emplace_back();
        break;  // no values: each reads as 0
      default:
        break;  // a null document or envelope: no record
    }
    return AfterValue();
  }
  bool Bool(bool b) { return Text(b ? "true" : "false"); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    return Text(std::string_view(s, n));
  }
  bool String(const char* s, rapidjson::SizeType n, bool) { return Text(std::string_view(s, n)); }

  bool StartObject() {
    if (skip_depth_ > 0 || expect_ == Expect::kSkip) return Skip(+1);
    switch (expect_) {
      case Expect::kBucket:
        bucket_ = &book_->buckets->emplace_back();
        break;
      case Expect::kEnvelope:
        envelope_.emplace();
        break;
      case Expect::kBook:
        owned_book_ = std::make_shared<Book>();
        book_ = owned_book_.get();
        envelope_->book = owned_book_;
        break;
      default:
        return Reject(Wrong("an object"));
    }
    frames_[depth_++] = expect_;
    expect_ = Expect::kNone;
    return true;
  }

  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (skip_depth_ > 0) return true;
    std::string_view name(s, n);
    expect_ = Expect::kSkip;
    // Names are told apart by length first: within each record no two names share a length.
    switch (frames_[depth_ - 1]) {
      case Expect::kBucket:
        switch (n) {
          case 5:
            ExpectText(name, "price", &bucket_->price);
            break;
          case 16:
            ExpectText(name, "longCountPercent", &bucket_->longCountPercent);
            break;
          case 17:
            ExpectText(name, "shortCountPercent", &bucket_->shortCountPercent);
            break;
          default:
            break;
        }
        break;
      case Expect::kBook:
        switch (n) {
          case 7:
            if (SameMemberName(name, "buckets")) expect_ = Expect::kBuckets;
            break;
          case 11:
            ExpectText(name, "bucketWidth", &book_->bucketWidth);
            break;
          case 5:
            ExpectText(name, "price", &book_->price);
            break;
          case 4:
            ExpectText(name, "time", &book_->time);
            break;
          case 10:
            ExpectText(name, "instrument", &book_->instrument);
            break;
          default:
            break;
        }
        break;
      case Expect::kEnvelope:
        if (SameMemberName(name, member_)) expect_ = Expect::kBook;
        break;
      default:
        break;
    }
    return true;
  }

  bool EndObject(rapidjson::SizeType) {
    if (skip_depth_ > 0) return Skip(-1);
    --depth_;
    return AfterValue();
  }

  bool StartArray() {
    if (skip_depth_ > 0 || expect_ == Expect::kSkip) return Skip(+1);
    if (expect_ != Expect::kBuckets) return Reject(Wrong("an array"));
    book_->buckets.emplace();
    frames_[depth_++] = Expect::kBuckets;
    expect_ = Expect::kBucket;
    if (stream_ != nullptr) ReadPlainBuckets();
    // The shortcut sizes the list by its first bucket; buckets left to the reader get the hints.
    if (book_->buckets->capacity() == 0) {
      Reserve(body_size_ / kJsonBytesPerBucket + 1, body_size_ / kJsonBytesPerTextByte + 64);
    }
    return true;
  }

  void AttachStream(rapidjson::InsituStringStream* stream) { stream_ = stream; }

  bool EndArray(rapidjson::SizeType) {
    if (skip_depth_ > 0) return Skip(-1);
    --depth_;
    return AfterValue();
  }

 private:
  enum class Expect { kNone, kEnvelope, kBook, kBuckets, kBucket, kText, kSkip };

  void ExpectText(std::string_view name, std::string_view field, TextRef* target) {
    if (!SameMemberName(name, field)) return;
    expect_ = Expect::kText;
    text_ = target;
    key_ = field;
  }

  bool Text(std::string_view value) {
    if (skip_depth_ > 0 || expect_ == Expect::kSkip) return Scalar();
    if (expect_ != Expect::kText) return Reject(Wrong("a text or number"));
    *text_ = book_->AddText(value);
    return AfterValue();
  }

  // A scalar skipped as an unknown member's whole value, or inside a skipped value.
  bool Scalar() {
    if (skip_depth_ == 0) return AfterValue();
    return true;
  }

  // The reading is recursive: it stops here, at a bounded depth, rather than on the stack's end.
  bool Skip(int delta) {
    skip_depth_ += delta;
    if (depth_ + skip_depth_ > kMaxJsonDepth) {
      return Reject("the reply nests deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    }
    if (skip_depth_ == 0) return AfterValue();
    return true;
  }

  // After a whole value: inside the bucket list the next value is another bucket; inside a
  // record the next event is a member name.
  bool AfterValue() {
    expect_ =
        depth_ > 0 && frames_[depth_ - 1] == Expect::kBuckets ? Expect::kBucket : Expect::kNone;
    return true;
  }

  // The bucket list is nearly all of a reply, and the service writes every bucket the same way:
  // the members price, longCountPercent and shortCountPercent in some order, with texts that need
  // no escapes, {"price":"1.09000","longCountPercent":"0.0123","shortCountPercent":"0.0456"},
  // compact, with ", " and ": ", or pretty-printed (a line per member). Right after the list's
  // "[", such buckets are mapped here straight from the text, each one with the "," after it; the
  // reader resumes at the first bucket that looks any other way (letter case, numbers, escapes,
  // other members, malformed text), or at the last one, so it sees the same document from there
  // on and every error is still its own. Where no bucket is taken, the stream stays where it was.
  void ReadPlainBuckets() {
    char* p = stream_->src_;
    const char* end = stream_->head_ + body_size_;
    BucketSpacing spacing;
    for (;;) {
      PlainBucket plain;
      char* first = SkipSpace(p, end, nullptr);
      char* next = ReadPlainBucket(first, end, &spacing, &plain);
      if (next == nullptr) break;
      // Taken only with the "," after it and a "{" after that: the reader then resumes where it
      // expects a value. (Resuming before a "]" would make it see "[]" and miss a stray ",".)
      // `next[1]` is read only after next[0] was ",", so at most the body's closing NUL.
      if (next[0] == ',' && next[1] == '{') {
        ++next;
      } else {
        next = SkipSpace(next, end, nullptr);
        if (*next != ',') break;
        next = SkipSpace(next + 1, end, &spacing.between);
        if (*next != '{') break;
      }
      if (book_->buckets->empty()) {
        ReserveLike(plain, static_cast<std::size_t>(next - first),
                    static_cast<std::size_t>(end - first));
      }
      Bucket& bucket = book_->buckets->emplace_back();
      TextRef* targets[3] = {&bucket.price, &bucket.longCountPercent, &bucket.shortCountPercent};
      for (int i = 0; i < 3; ++i) {
        if (plain.seen[i]) *targets[i] = book_->AddText(plain.texts[i]);
      }
      p = next;
    }
    stream_->src_ = p;
  }

  // The texts of one plain bucket: price, longCountPercent, shortCountPercent.
  struct PlainBucket {
    std::string_view texts[3];
    bool seen[3] = {false, false, false};
  };

  void Reserve(std::size_t buckets, std::size_t text_bytes) {
    book_->buckets->reserve(buckets);
    if (book_->texts.capacity() - book_->texts.size() < text_bytes) {
      book_->texts.reserve(book_->texts.size() + text_bytes);
    }
  }

  // Room for a list whose first bucket, `bytes` long up to the next one, stands for the
  // `remaining` bytes of the body; a sixteenth more for buckets whose texts run longer.
  void ReserveLike(const PlainBucket& plain, std::size_t bytes, std::size_t remaining) {
    std::size_t text_bytes = plain.texts[0].size() + plain.texts[1].size() + plain.texts[2].size();
    std::size_t buckets = remaining / bytes + 1;
    buckets += buckets / 16;
    Reserve(buckets, buckets * text_bytes + 64);
  }

  // The texts and white space are read a register's width at a time: eight bytes, four in a
  // 32-bit build, where each 64-bit step would take two. Each byte's top bit tells something of
  // the byte: adding 0x7f to its low seven bits XOR a character carries into the top bit unless
  // they are that character, adding 0x60 unless they are below 0x20.
  using Word = std::size_t;
  static constexpr std::size_t kWordBytes = sizeof(Word);
  static constexpr Word kOnes = ~Word{0} / 0xff;  // 0x01 in each byte
  static constexpr Word kLow = 0x7f * kOnes, kTop = 0x80 * kOnes;

  // A run of white space (at most 16 bytes) as last seen at one place of a bucket. A
  // pretty-printed reply repeats it from bucket to bucket: checked against the text, the run's
  // length is known before the bytes are read, where finding it by reading them would make every
  // later step wait for that.
  static constexpr std::size_t kRunWords = 16 / kWordBytes;
  struct SpaceRun {
    Word bytes[kRunWords] = {};
    Word masks[kRunWords] = {};  // the run's bytes within `bytes`
    std::size_t size = 0;        // 0: none seen yet
  };

  // The places of a bucket where a pretty-printed reply breaks the line: before a member, before
  // the closing "}" and before the next bucket.
  struct BucketSpacing {
    SpaceRun member, close, between;
  };

  // Skips JSON's white space at `p`, in the text that ends at `end`; `run`, if any, is the run
  // last seen at that place. Every token is above ' ', so a compact reply pays one comparison
  // here and the rest stays out of its way. The closing NUL is no white space: no skip passes it.
  static char* SkipSpace(char* p, const char* end, SpaceRun* run) {
    if (static_cast<unsigned char>(*p) > ' ') return p;
    // ", " and ": ": one space (p[1] is at most the closing NUL).
    if (p[0] == ' ' && static_cast<unsigned char>(p[1]) > ' ') return p + 1;
    if (run != nullptr && run->size != 0 && end - p >= 16 && SameRun(p, *run)) {
      return p + run->size;
    }
    return SkipSomeSpace(p, end, run);
  }

  // Whether the 16 bytes at `p` start with the run and the byte after it is none.
  static bool SameRun(const char* p, const SpaceRun& run) {
    Word differs = 0;
    for (std::size_t i = 0; i < kRunWords; ++i) {
      differs |= (LoadWord(p + i * kWordBytes) ^ run.bytes[i]) & run.masks[i];
    }
    return differs == 0 && static_cast<unsigned char>(p[run.size]) > ' ';
  }

  // Any other white space, and the run at `p` noted for the next time. Out of line, so that the
  // loops it is called from stay small for compact replies.
  [[gnu::noinline]] static char* SkipSomeSpace(char* p, const char* end, SpaceRun* run) {
    bool whole = end - p >= 16;  // the words of a run can be read
    char* start = p;
    while (static_cast<unsigned char>(*p) <= ' ') {
      if (*p == ' ') {
        p = SkipSpaces(p, end);
      } else if (*p == '\n' || *p == '\r' || *p == '\t') {
        ++p;
      } else {
        break;
      }
    }
    auto size = static_cast<std::size_t>(p - start);
    if (run != nullptr && whole && size <= 16) {
      for (std::size_t i = 0; i < kRunWords; ++i) {
        std::size_t from = i * kWordBytes;
        run->bytes[i] = LoadWord(start + from);
        run->masks[i] = FirstBytes(size <= from ? 0 : std::min(size - from, kWordBytes));
      }
      run->size = size;
    }
    return p;
  }

  // Skips the spaces at `p`, a word at a time.
  static char* SkipSpaces(char* p, const char* end) {
    for (; static_cast<std::size_t>(end - p) >= kWordBytes; p += kWordBytes) {
      Word others = LoadWord(p) ^ (' ' * kOnes);  // zero in the bytes that are spaces
      if (others != 0) return p + FirstByte(others);
    }
    while (*p == ' ') ++p;
    return p;
  }

  // The first '"', '\\' or control character from `p` on: the end of a text that needs no
  // escapes. A loop over the bytes pays a mispredicted exit for most texts; eight bytes at a
  // time, a text as short as a bucket's takes one step, and a byte from 0x80 on is plain. With
  // four, it takes two, no faster than the loop.
  static char* TextEnd(char* p, const char* end) {
    if constexpr (kWordBytes >= 8) {
      for (; static_cast<std::size_t>(end - p) >= kWordBytes; p += kWordBytes) {
        Word word = LoadWord(p);
        Word low = word & kLow;
        Word plain = ((low ^ ('"' * kOnes)) + kLow) & ((low ^ ('\\' * kOnes)) + kLow) &
                     (low + 0x60 * kOnes);
        Word stops = ~(plain | word) & kTop;
        if (stops != 0) return p + FirstByte(stops);
      }
    }
    while (static_cast<unsigned char>(*p) >= 0x20 && *p != '"' && *p != '\\') ++p;
    return p;
  }

  static Word LoadWord(const char* p) {
    Word word;
    std::memcpy(&word, p, kWordBytes);
    return word;
  }

  // The place, in memory order, of the first byte of `word` (as loaded) that is not zero.
  static std::size_t FirstByte(Word word) {
    if constexpr (std::endian::native == std::endian::little) return std::countr_zero(word) / 8;
    return std::countl_zero(word) / 8;
  }

  // The mask of the first `n` bytes (0 to kWordBytes), in memory order, of a loaded word.
  static Word FirstBytes(std::size_t n) {
    if (n == 0) return 0;
    Word ones = ~Word{0};
    std::size_t shift = 8 * (kWordBytes - n);
    if constexpr (std::endian::native == std::endian::little) return ones >> shift;
    return ones << shift;
  }

  // Whether the text at `p` starts with `name` (a literal), within the text that ends at `end`.
  template <std::size_t N>
  static bool StartsWith(const char* p, const char* end, const char (&name)[N]) {
    return static_cast<std::size_t>(end - p) >= N - 1 && std::memcmp(p, name, N - 1) == 0;
  }

  // The member name `name` (quoted) at `p`, its ":" and the opening quote of a text: the place
  // of the text, or null when the member is written any other way.
  template <std::size_t N>
  static char* ReadName(char* p, const char* end, const char (&name)[N]) {
    if (!StartsWith(p, end, name)) return nullptr;
    p += N - 1;
    // Compact, then ": " (p[1] and p[2] are read only after the byte before them was no NUL).
    if (p[0] == ':' && p[1] == '"') return p + 2;
    if (p[0] == ':' && p[1] == ' ' && p[2] == '"') return p + 3;
    p = SkipSpace(p, end, nullptr);
    if (*p != ':') return nullptr;
    p = SkipSpace(p + 1, end, nullptr);
    if (*p != '"') return nullptr;
    return p + 1;
  }

  // One bucket as the service writes it, starting at `p`: the place after it, or null when the
  // text is not such a bucket. Reads only; the caller decides whether the bucket is taken.
  static char* ReadPlainBucket(char* p, const char* end, BucketSpacing* spacing,
                               PlainBucket* bucket) {
    if (*p != '{') return nullptr;
    ++p;
    for (;;) {
      // White space is looked for only where a compact bucket has none, at no cost to those.
      if (*p != '"') {
        p = SkipSpace(p, end, &spacing->member);
        if (*p != '"') return nullptr;
      }
      // p[0] is '"' when p[1] is read, so p[1] is at most the closing NUL.
      int field;
      switch (p[1]) {
        case 'p':
          field = 0;
          p = ReadName(p, end, "\"price\"");
          break;
        case 'l':
          field = 1;
          p = ReadName(p, end, "\"longCountPercent\"");
          break;
        case 's':
          field = 2;
          p = ReadName(p, end, "\"shortCountPercent\"");
          break;
        default:
          return nullptr;
      }
      if (p == nullptr || bucket->seen[field]) return nullptr;
      bucket->seen[field] = true;
      char* value = p;
      p = TextEnd(p, end);
      if (*p != '"') return nullptr;  // an escape, a control character or the end: the reader's
      bucket->texts[field] = std::string_view(value, static_cast<std::size_t>(p - value));
      ++p;
      if (*p == '}') return p + 1;
      if (*p != ',') {
        p = SkipSpace(p, end, &spacing->close);
        if (*p == '}') return p + 1;
        if (*p != ',') return nullptr;
      }
      ++p;
    }
  }

  // A book is read once and kept: the room the hints reserved beyond its needs is given back.
  static void Trim(Book& book) {
    if (book.texts.capacity() - book.texts.size() > book.texts.size() / 8 + 64) {
      book.texts.shrink_to_fit();
    }
    if (book.buckets &&
        book.buckets->capacity() - book.buckets->size() > book.buckets->size() / 8 + 4) {
      book.buckets->shrink_to_fit();
    }
  }

  std::string Wrong(const char* found) const {
    switch (expect_) {
      case Expect::kEnvelope:
        return std::string(found) + " where the reply object is expected";
      case Expect::kBook:
        return std::string(found) + " where the book object '" + std::string(member_) +
               "' is expected";
      case Expect::kBuckets:
        return std::string(found) + " where the list 'buckets' is expected";
      case Expect::kBucket:
        return std::string(found) + " where a bucket object is expected";
      case Expect::kText:
        return std::string(found) + " where the text '" + std::string(key_) + "' is expected";
      default:
        return std::string(found) + " where none is expected";
    }
  }

  std::string_view member_;
  std::size_t body_size_;
  rapidjson::InsituStringStream* stream_ = nullptr;  // the text being read, for ReadPlainBuckets
  std::optional<BookEnvelope> envelope_;
  std::shared_ptr<Book> owned_book_;
  Book* book_ = nullptr;
  Bucket* bucket_ = nullptr;
  TextRef* text_ = nullptr;
  std::string_view key_;  // the text member being read, for messages
  // The records and lists being filled: envelope, book, bucket list, bucket at the most.
  Expect frames_[4] = {};
  int depth_ = 0;
  Expect expect_ = Expect::kEnvelope;
  int skip_depth_ = 0;
};

}  // namespace

std::optional<BookEnvelope> ReadBookEnvelopeInPlace(std::string& body, std::string_view member) {
  BookEnvelopeMapper mapper(member, body.size());
  if (!ReadJsonInPlace(body, mapper)) return std::nullopt;
  return mapper.Take();
}

std::optional<BookEnvelope> ReadBookEnvelope(std::string_view body, std::string_view member) {
  std::string copy(body);
  return ReadBookEnvelopeInPlace(copy, member);
}

}  // namespace k5_mkview
