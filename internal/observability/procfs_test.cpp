/*
 * Runs both parsers on fixed text, so the results do not depend on the machine's own /proc. Each
 * table pairs an input with the expected value, or with an empty optional where the parser must
 * refuse it.
 */
#include "internal/observability/procfs.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace ferrox::observability::procfs {
namespace {

// Fields 3 to 24 of a stat line, with utime 150, stime 50, starttime 4000, vsize 123456789
// and rss `rss`.
std::string statTail(const std::string& rss) {
  // The fields after rss include the largest 64-bit value and show that trailing fields do not
  // disturb the result.
  return "S 1 1 1 0 -1 4194560 500 0 0 0 150 50 0 0 20 0 3 0 4000 123456789 " + rss +
         " 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n";
}

// The expected 200 CPU ticks are the sum of utime 150 and stime 50. The cut short line ends after
// stime, so starttime, vsize and rss are absent.
TEST(ParseStat, Lines) {
  struct Case {
    std::string name, text;
    std::optional<Stat> want;
  } cases[] = {
      {"plain", "42 (ferrox) " + statTail("2500"), Stat{200, 4000, 123456789, 2500}},
      // The command name may hold blanks and parentheses; only the last ')' ends it.
      {"odd name", "42 (a) b (c) ) " + statTail("7"), Stat{200, 4000, 123456789, 7}},
      {"negative rss", "42 (x) " + statTail("-3"), Stat{200, 4000, 123456789, 0}},
      {"no name", "42 x " + statTail("1"), std::nullopt},
      {"cut short", "42 (x) S 1 1 1 0 -1 4194560 500 0 0 0 150 50", std::nullopt},
      {"not a number", "42 (x) " + statTail("12k"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Stat> got = ParseStat(c.text);
    // Must stop the test on a mismatch, as the lines below dereference both optionals.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->CpuTicks, c.want->CpuTicks);
    EXPECT_EQ(got->StartTicks, c.want->StartTicks);
    EXPECT_EQ(got->VirtualMemoryBytes, c.want->VirtualMemoryBytes);
    EXPECT_EQ(got->ResidentPages, c.want->ResidentPages);
  }
}

// A key without digits and a negative time both count as malformed, as the time is parsed as
// unsigned.
TEST(ParseBootTime, Lines) {
  struct Case {
    std::string text;
    std::optional<uint64_t> want;
  } cases[] = {
      {"cpu  1 2 3\nintr 5 0 0\nctxt 9\nbtime 1712345678\nprocesses 77\n", 1712345678},
      {"btime 17\n", 17},
      {"cpu  1 2 3\nxbtime 5\n", std::nullopt},
      {"btime \n", std::nullopt},
      {"btime -5\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseBootTime(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace ferrox::observability::procfs
