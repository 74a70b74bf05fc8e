#include "books/book_request.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <limits>

#include "net/http_client.h"

namespace k5_mkview {
namespace {

TEST(BookRequestTest, BodySizeHintFollowsTheLastBookButStaysBounded) {
  constexpr std::size_t kCap = BookRequests::kMaxBodySizeHint;
  struct Row {
    std::size_t last;
    std::size_t hint;
  };
  const Row rows[] = {
      {0, 0},                                        // no book yet: nothing reserved
      {1000, 1125},                                  // an eighth more, room to grow
      {std::size_t{2} << 20, std::size_t{9} << 18},  // a large real book
      {kCap - 1, kCap},                              // growth stops at the cap
      {kMaxReplyBytes, kCap},  // one outsized reply does not set every later reserve
      {std::numeric_limits<std::size_t>::max(), kCap},  // no wrap
  };
  for (const Row& row : rows) {
    EXPECT_EQ(BookRequests::BodySizeHint(row.last), row.hint) << "last body " << row.last;
  }
}

}  // namespace
}  // namespace k5_mkview
