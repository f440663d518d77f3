#include "internal/reason/reason.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace ferrox::reason {
namespace {

// Words are what operators count and search by: each is distinct, snake_case, and maps back
// to its reason.
TEST(Reason, WordsAreDistinctAndMapBack) {
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < kCount; ++i) {
    const auto r = static_cast<Reason>(i);
    const std::string_view w = Word(r);
    SCOPED_TRACE(std::string(w));
    EXPECT_TRUE(seen.insert(w).second);
    EXPECT_FALSE(w.empty());
    for (char ch : w) EXPECT_TRUE((ch >= 'a' && ch <= 'z') || ch == '_');
    EXPECT_EQ(FromWord(w), r);
  }
  EXPECT_EQ(FromWord("no_such_reason"), std::nullopt);
  EXPECT_EQ(FromWord(""), std::nullopt);
}

static_assert(Word(Reason::ConnectionLimit) == "connection_limit");
static_assert(FromWord("passthrough_backend_dial_failed") == Reason::PassthroughBackendDialFailed);

}  // namespace
}  // namespace ferrox::reason
