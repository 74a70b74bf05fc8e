#ifndef K5_MKVIEW_TESTS_SUPPORT_BOOKS_H_
#define K5_MKVIEW_TESTS_SUPPORT_BOOKS_H_

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "support/abi_exports.h"

namespace k5test {

// One kind's exports, so that a case runs for order and position books alike.
struct Kind {
  const char* name;
  decltype(K5Exports::OrderBook) K5Exports::*book;
  decltype(K5Exports::OrderBook_Start) K5Exports::*start;
  decltype(K5Exports::OrderBook_Poll) K5Exports::*poll;
  decltype(K5Exports::OrderBook_Cancel) K5Exports::*cancel;
  decltype(K5Exports::OrderBook_Sz) K5Exports::*sz;
  decltype(K5Exports::OrderBook_BookData) K5Exports::*data;
  decltype(K5Exports::OrderBook_MetaData) K5Exports::*meta;
  decltype(K5Exports::OrderBook_Free) K5Exports::*free;
  const char* too_many;  // how err begins past the bound of tickets
};

inline const Kind kOrder{"order",
                         &K5Exports::OrderBook,
                         &K5Exports::OrderBook_Start,
                         &K5Exports::OrderBook_Poll,
                         &K5Exports::OrderBook_Cancel,
                         &K5Exports::OrderBook_Sz,
                         &K5Exports::OrderBook_BookData,
                         &K5Exports::OrderBook_MetaData,
                         &K5Exports::OrderBook_Free,
                         "too many order-book requests"};
inline const Kind kPosition{"position",
                            &K5Exports::PositionBook,
                            &K5Exports::PositionBook_Start,
                            &K5Exports::PositionBook_Poll,
                            &K5Exports::PositionBook_Cancel,
                            &K5Exports::PositionBook_Sz,
                            &K5Exports::PositionBook_BookData,
                            &K5Exports::PositionBook_MetaData,
                            &K5Exports::PositionBook_Free,
                            "too many position-book requests"};

// What a call returned and left in err.
struct Outcome {
  int result = 0;
  std::u16string err;
  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* out);

// A stored book as the queries read it back; size -1 when the refnum reads as unknown.
struct BookView {
  int size = -1;
  std::vector<double> shorts, longs, prices;
  double width = -1, price = -1;
  std::u16string time, instrument;
  std::u16string data_err, meta_err;  // a book with an unreadable value fails its queries
  bool operator==(const BookView&) const = default;
};

void PrintTo(const BookView& b, std::ostream* out);

// The same 16 hex digits for equal views, for processes that report books to another.
std::string Digest(const BookView& b);

// One kind of book through one loaded copy.
class Books {
 public:
  using Clock = std::chrono::steady_clock;

  Books(const K5Exports& lib, const Kind& kind) : lib_(lib), kind_(kind) {}

  const Kind& kind() const { return kind_; }

  Outcome Blocking(const char16_t* instrument, int time) const;
  // The ticket, or -1.
  Outcome Start(const char16_t* instrument, int time) const;
  Outcome Poll(int ticket) const;
  // What err holds afterwards.
  std::u16string Cancel(int ticket) const;

  // Polls until the ticket ends or `limit` passes (then result 0). Every poll that finds the
  // request under way must hand err back empty; *under_way counts them.
  Outcome Wait(int ticket, Clock::duration limit = std::chrono::seconds(60),
               int* under_way = nullptr) const;

  // _Start, then the poll until the ticket ends; a refused _Start is the outcome itself.
  Outcome ThroughATicket(const char16_t* instrument, int time) const;

  BookView Read(int refnum) const;
  void Free(int refnum) const;

 private:
  const K5Exports& lib_;
  const Kind& kind_;
};

}  // namespace k5test

#endif  // K5_MKVIEW_TESTS_SUPPORT_BOOKS_H_
