// Another process on the same snapshot-store folder, for the store suite:
//
//   k5_store_child read <library> <store> <instrument> <first bar time> <times> <work> <name>
//     initialises the library at <library> (its token file beside it) and turns the store on in
//     <store>, writes <work>/<name>.ready, waits (a minute at most) for <work>/go, then asks for
//     both kinds at <times> grid points from <first bar time> on, twice: through the blocking
//     calls, then through tickets all under way at once. Each book goes into <work>/<name>.out as
//     "<pass> <kind> <bar time> <digest>" (pass "blocking" or "ticket").
//   k5_store_child fill <library> <store> <instrument> <first bar time> <times>
//     asks for the same with eight tickets under way at a time, until it is killed or done.
//
// Exit status 0 when every book came; 2 to 6 for the step that failed.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "abi/store_questions.h"
#include "loader/k5_exports.h"
#include "support/books.h"
#include "support/library_copy.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using k5test::Books;
using k5test::Err;
using k5test::Narrow;
using k5test::Outcome;
using k5test::Question;

int Fail(int status, const std::string& what) {
  std::fprintf(stderr, "k5_store_child: %s\n", what.c_str());
  return status;
}

std::string Describe(const Question& q) {
  return std::string(q.kind->name) + " book at " + std::to_string(q.bar_time);
}

// Polls until the ticket ends, a minute at most.
Outcome Collect(const Books& books, int ticket) {
  const Clock::time_point end = Clock::now() + std::chrono::seconds(60);
  Outcome o = books.Poll(ticket);
  while (o.result == 0 && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    o = books.Poll(ticket);
  }
  return o;
}

int FetchAndRead(const k5_loader::K5Exports& lib, const std::u16string& instrument,
         const std::vector<Question>& questions, const fs::path& work, const std::string& name) {
  std::ofstream(work / (name + ".ready")) << "ready\n";
  const Clock::time_point give_up = Clock::now() + std::chrono::seconds(60);
  while (!fs::exists(work / "go")) {
    if (Clock::now() > give_up) return Fail(4, "no go within a minute");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::ofstream out(work / (name + ".out"), std::ios::binary);
  for (const Question& q : questions) {
    Books books(lib, *q.kind);
    Outcome o = books.Blocking(instrument.c_str(), q.bar_time);
    if (o.result < 1) return Fail(5, Describe(q) + ": " + Narrow(o.err));
    out << "blocking " << ReportLine(q, books.Read(o.result)) << "\n";
    books.Free(o.result);
  }
  std::vector<int> tickets;
  for (const Question& q : questions) {
    Outcome o = Books(lib, *q.kind).Start(instrument.c_str(), q.bar_time);
    if (o.result < 1) return Fail(5, "_Start " + Describe(q) + ": " + Narrow(o.err));
    tickets.push_back(o.result);
  }
  for (std::size_t i = 0; i < questions.size(); ++i) {
    Books books(lib, *questions[i].kind);
    Outcome o = Collect(books, tickets[i]);
    if (o.result < 1) return Fail(6, "ticket " + Describe(questions[i]) + ": " + Narrow(o.err));
    out << "ticket " << ReportLine(questions[i], books.Read(o.result)) << "\n";
    books.Free(o.result);
  }
  return out.flush() ? 0 : Fail(6, "cannot write " + name + ".out");
}

int Fill(const k5_loader::K5Exports& lib, const std::u16string& instrument,
         const std::vector<Question>& questions) {
  std::deque<std::pair<const Question*, int>> under_way;
  std::size_t next = 0;
  while (next < questions.size() || !under_way.empty()) {
    while (under_way.size() < 8 && next < questions.size()) {
      const Question& q = questions[next++];
      Outcome o = Books(lib, *q.kind).Start(instrument.c_str(), q.bar_time);
      if (o.result < 1) return Fail(5, "_Start " + Describe(q) + ": " + Narrow(o.err));
      under_way.emplace_back(&q, o.result);
    }
    auto [q, ticket] = under_way.front();
    under_way.pop_front();
    Books books(lib, *q->kind);
    Outcome o = Collect(books, ticket);
    if (o.result < 1) return Fail(6, "ticket " + Describe(*q) + ": " + Narrow(o.err));
    books.Free(o.result);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (!((mode == "read" && argc == 9) || (mode == "fill" && argc == 7))) {
    std::fprintf(stderr,
                 "usage: k5_store_child read <library> <store> <instrument> <first bar time> "
                 "<times> <work> <name>\n"
                 "       k5_store_child fill <library> <store> <instrument> <first bar time> "
                 "<times>\n");
    return 2;
  }
  const fs::path library = argv[2];
  const fs::path store = argv[3];
  const std::u16string instrument = k5test::U16(argv[4]);
  const std::vector<Question> questions =
      k5test::GridQuestions(std::atoi(argv[5]), std::atoi(argv[6]));

  k5_loader::K5Exports lib;
  k5_loader::LoadFailure failure;
  if (!k5_loader::LoadExports(library, &lib, &failure)) return Fail(3, failure.message);
  Err err;
  lib.InitTimeZoneInfo(2, err.get());
  if (!err.text().empty()) return Fail(3, "InitTimeZoneInfo: " + Narrow(err.text()));
  lib.InitCreds(u"TERVIK-k5 Practice-2", 0.0, 0, 0, err.get());
  if (!err.text().empty()) return Fail(3, "InitCreds: " + Narrow(err.text()));
  lib.SnapshotStore(store.u16string().c_str(), 256, err.get());
  if (!err.text().empty()) return Fail(3, "SnapshotStore: " + Narrow(err.text()));

  if (mode == "read") return FetchAndRead(lib, instrument, questions, argv[7], argv[8]);
  return Fill(lib, instrument, questions);
}
