#include "internal/text/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace ferrox::text {
namespace {

TEST(DecodeRune, ValidAndInvalidSequences) {
  struct Case {
    const char* name;
    std::string in;
    int32_t cp;
    std::size_t n;
  } cases[] = {
      {"ascii", "A", 'A', 1},
      {"nul", std::string(1, '\0'), 0, 1},
      {"two bytes", "\xC3\xA9", 0xE9, 2},
      {"three bytes", "\xE2\x82\xAC", 0x20AC, 3},
      {"four bytes", "\xF0\x9F\x98\x80", 0x1F600, 4},
      {"largest", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"line separator", "\xE2\x80\xA8", 0x2028, 3},
      {"lone continuation", "\x80", -1, 1},
      {"overlong two", "\xC0\xAF", -1, 1},
      {"overlong three", "\xE0\x80\xAF", -1, 1},
      {"overlong four", "\xF0\x80\x80\xAF", -1, 1},
      {"surrogate", "\xED\xA0\x80", -1, 1},
      {"above U+10FFFF", "\xF4\x90\x80\x80", -1, 1},
      {"lead byte F5", "\xF5\x80\x80\x80", -1, 1},
      {"truncated", "\xE2\x82", -1, 1},
      {"bad continuation", "\xE2\x28\xA1", -1, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [cp, n] = DecodeRune(tc.in, 0);
    EXPECT_EQ(cp, tc.cp);
    EXPECT_EQ(n, tc.n);
  }
}

// Decoding starts at the given index and never reads past the end of the text.
TEST(DecodeRune, DecodesAtAnOffset) {
  const std::string_view s = "a\xC3\xA9\xE2";
  EXPECT_EQ(DecodeRune(s, 1), (std::pair<int32_t, std::size_t>{0xE9, 2}));
  EXPECT_EQ(DecodeRune(s, 3), (std::pair<int32_t, std::size_t>{-1, 1}));
}

// Each number is appended after what the text already holds.
template <typename T>
std::string appended(T v) {
  std::string out = "n=";
  AppendNumber(out, v);
  return out;
}

TEST(AppendNumber, AppendsDecimalText) {
  EXPECT_EQ(appended(0), "n=0");
  EXPECT_EQ(appended(int64_t{-42}), "n=-42");
  EXPECT_EQ(appended(std::numeric_limits<int64_t>::min()), "n=-9223372036854775808");
  EXPECT_EQ(appended(std::numeric_limits<uint64_t>::max()), "n=18446744073709551615");
}

}  // namespace
}  // namespace ferrox::text
