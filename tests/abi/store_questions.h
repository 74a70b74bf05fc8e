#ifndef K5_MKVIEW_TESTS_ABI_STORE_QUESTIONS_H_
#define K5_MKVIEW_TESTS_ABI_STORE_QUESTIONS_H_

#include <chrono>
#include <string>
#include <vector>

#include "support/books.h"

namespace k5test {

// The server clock of the store cases: InitTimeZoneInfo(2) runs it two hours ahead of UTC in
// winter, and every time here is in December.
constexpr int kServerOffsetSeconds = 2 * 3600;
constexpr int kGridSeconds = 20 * 60;  // the sandbox keeps a snapshot every 20 minutes

// The bar time (server clock) of a UTC time.
inline int BarTime(int year, unsigned month, unsigned day, int hour, int minute) {
  using namespace std::chrono;
  const sys_days date{std::chrono::year{year} / month / day};
  return static_cast<int>(date.time_since_epoch().count()) * 86400 + hour * 3600 + minute * 60 +
         kServerOffsetSeconds;
}

// One book asked for by kind and bar time.
struct Question {
  const Kind* kind;
  int bar_time;
};

// `times` grid points from `first` on, 20 minutes apart, each asked for both kinds.
inline std::vector<Question> GridQuestions(int first, int times) {
  std::vector<Question> questions;
  for (int i = 0; i < times; ++i) {
    questions.push_back({&kOrder, first + i * kGridSeconds});
    questions.push_back({&kPosition, first + i * kGridSeconds});
  }
  return questions;
}

// How a process reports one book to another: "<kind> <bar time> <digest>".
inline std::string ReportLine(const Question& q, const BookView& book) {
  return std::string(q.kind->name) + " " + std::to_string(q.bar_time) + " " + Digest(book);
}

}  // namespace k5test

#endif  // K5_MKVIEW_TESTS_ABI_STORE_QUESTIONS_H_
