/*
 * Test helpers that drive one kind of book, order or position, through a loaded library copy,
 * calling its exports through the member pointers held in the `Kind`. Each call gets a freshly
 * refilled `Err`, and its return value and err text become an `Outcome`. `Start` hands out a
 * ticket, `Wait` polls it every 10 ms, and `ThroughATicket` chains the two. `Read` queries a
 * refnum's size, then its data and metadata, into a `BookView`. `Digest` hashes such a view so
 * that separate processes can compare the books they read.
 */
#include "support/books.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "support/library_copy.h"

namespace k5test {

void PrintTo(const Outcome& o, std::ostream* out) {
  *out << o.result << " \"" << Narrow(o.err) << "\"";
}

void PrintTo(const BookView& b, std::ostream* out) {
  *out << "{size " << b.size << ", " << Narrow(b.instrument) << " at " << Narrow(b.time)
       << ", price " << b.price << ", width " << b.width << ", \"" << Narrow(b.data_err) << "\", \""
       << Narrow(b.meta_err) << "\"}";
}

std::string Digest(const BookView& b) {
  // 64-bit FNV-1a: each byte is XORed into the hash, which is then multiplied by the FNV prime.
  std::uint64_t hash = 14695981039346656037u;  // FNV-1a
  auto bytes = [&hash](const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) hash = (hash ^ p[i]) * 1099511628211u;
  };
  auto number = [&bytes](double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    // Bytes are taken by shifting, low byte first, so the order does not depend on the host's byte
    // order.
    for (int i = 0; i < 8; ++i) {
      unsigned char byte = static_cast<unsigned char>(bits >> (8 * i));
      bytes(&byte, 1);
    }
  };
  auto text = [&](const std::u16string& t) {
    // The length goes in first, so that "ab","c" and "a","bc" hash differently; each UTF-16 unit
    // is then hashed as 8 bytes of a double.
    number(static_cast<double>(t.size()));
    for (char16_t unit : t) number(unit);
  };
  number(b.size);
  for (const std::vector<double>* values : {&b.shorts, &b.longs, &b.prices}) {
    // Each vector is hashed length first, for the same reason as the texts.
    number(static_cast<double>(values->size()));
    for (double v : *values) number(v);
  }
  number(b.width);
  number(b.price);
  for (const std::u16string* t : {&b.time, &b.instrument, &b.data_err, &b.meta_err}) text(*t);
  char out[17];
  std::snprintf(out, sizeof(out), "%016llx", static_cast<unsigned long long>(hash));
  return out;
}

Outcome Books::Blocking(const char16_t* instrument, int time) const {
  Err err;
  // Calls through a member pointer, so the same code serves `OrderBook` and `PositionBook`.
  int result = (lib_.*kind_.book)(instrument, time, err.get());
  return {result, err.text()};
}

Outcome Books::Start(const char16_t* instrument, int time) const {
  Err err;
  int result = (lib_.*kind_.start)(instrument, time, err.get());
  return {result, err.text()};
}

Outcome Books::Poll(int ticket) const {
  Err err;
  int result = (lib_.*kind_.poll)(ticket, err.get());
  return {result, err.text()};
}

std::u16string Books::Cancel(int ticket) const {
  Err err;
  (lib_.*kind_.cancel)(ticket, err.get());
  return err.text();
}

Outcome Books::Wait(int ticket, Clock::duration limit, int* under_way) const {
  const Clock::time_point end = Clock::now() + limit;
  int zeros = 0;
  Outcome o;
  while (true) {
    o = Poll(ticket);
    // Any nonzero result ends the ticket; only 0 means still under way.
    if (o.result != 0) break;
    ++zeros;
    EXPECT_EQ(o.err, u"") << kind_.name << " ticket " << ticket << " under way";
    // The limit is checked after polling, so a zero limit still polls once, and a timeout returns
    // the last result 0.
    if (Clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (under_way != nullptr) *under_way = zeros;
  return o;
}

Outcome Books::ThroughATicket(const char16_t* instrument, int time) const {
  Outcome started = Start(instrument, time);
  // A result below 1 is a refusal and is returned as it stands, err included.
  if (started.result < 1) return started;
  EXPECT_EQ(started.err, u"");
  return Wait(started.result);
}

BookView Books::Read(int refnum) const {
  BookView b;
  Err err;
  b.size = (lib_.*kind_.sz)(refnum, err.get());
  // A negative size means the refnum is unknown; the vectors and both err texts stay empty.
  if (b.size < 0) return b;
  // The -9 filler shows up in comparisons wherever the library writes no value.
  b.shorts.assign(b.size, -9);
  b.longs.assign(b.size, -9);
  b.prices.assign(b.size, -9);
  (lib_.*kind_.data)(refnum, b.shorts.data(), b.longs.data(), b.prices.data(), b.size, err.get());
  b.data_err = err.text();
  std::u16string time(60, u' '), instrument(60, u' ');
  (lib_.*kind_.meta)(refnum, &b.width, &b.price, 1, time.data(), instrument.data(), err.get());
  b.meta_err = err.text();
  // `c_str()` keeps the text only up to the first null unit, dropping the rest of the 60-unit
  // buffer.
  b.time = time.c_str();
  b.instrument = instrument.c_str();
  return b;
}

void Books::Free(int refnum) const {
  Err err;
  (lib_.*kind_.free)(refnum, err.get());
}

}  // namespace k5test
