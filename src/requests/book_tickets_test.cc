#include "requests/book_tickets.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "access/environments.h"
#include "common/failure.h"

namespace k5_mkview {
namespace {

using Clock = std::chrono::steady_clock;

// Tickets whose requests ended and that no one collects: the bound of 64 counts them until they
// are old enough, then they go with their books. The request's end, not its outcome, is what
// counts: the sandbox may answer it with a 404 or not listen at all.
TEST(BookTicketsTest, UncollectedTicketsGoOnceOld) {
  Environments::ResetForTesting();
  Environments::Activate(Environment::Practice, std::string("sandbox-practice-token"));
  BookTickets::SetUncollectedLimitForTesting(BookTickets::kUncollectedMs);
  for (int i = 0; i < BookTickets::kMaxTickets; ++i) {
    ASSERT_GT(BookTickets::Start(BookKind::kOrderBook, "TAG_uncollected_FAULT_404", 0), 0);
  }
  EXPECT_THROW(BookTickets::Start(BookKind::kOrderBook, "TAG_uncollected_FAULT_404", 0), Failure);
  // The other kind has a bound of its own.
  std::int32_t other = BookTickets::Start(BookKind::kPositionBook, "TAG_uncollected_FAULT_404", 0);
  EXPECT_GT(other, 0);

  // Tickets still under way never go, however short the limit; once ended, they do.
  BookTickets::SetUncollectedLimitForTesting(0);
  Clock::time_point end = Clock::now() + std::chrono::seconds(60);
  std::int32_t next = -1;
  while (Clock::now() < end) {
    try {
      next = BookTickets::Start(BookKind::kOrderBook, "TAG_uncollected_FAULT_404", 0);
      break;
    } catch (const Failure&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  EXPECT_EQ(next, BookTickets::kMaxTickets + 1);
  BookTickets::Cancel(BookKind::kOrderBook, next);
  BookTickets::SetUncollectedLimitForTesting(BookTickets::kUncollectedMs);
  Environments::ResetForTesting();
}

}  // namespace
}  // namespace k5_mkview
