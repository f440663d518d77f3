/*
 * Tests the UTF-8 decoder, the number writer and the three escape styles, mostly through tables of
 * named cases. The escape table drives AppendEscaped and PlainPrefix with the same input, so the
 * two scans are held to one expected text.
 */
#include "internal/text/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

namespace ferrox::text {
namespace {

// The invalid cases fail at different checks of DecodeRune. C0 and F5 are refused as lead bytes,
// while E0 80 AF decodes to 0x2F, below the 0x800 minimum for three bytes. ED A0 80 gives the
// surrogate 0xD800, and F4 90 80 80 gives 0x110000, just past the largest code point.
TEST(DecodeRune, ValidAndInvalidSequences) {
  struct Case {
    const char* name;
    // A std::string rather than a C string, so that the NUL case keeps its length of 1.
    std::string in;
    int32_t cp;
    // Invalid input has length 1 whatever its lead byte promised, so a caller resumes at the very
    // next byte.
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
  // E2 announces three bytes but index 3 is the last of four, so 3 + 3 > 4 refuses it before any
  // continuation byte is read.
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
  // The longest outputs are 20 characters, here a sign and 19 digits and below 20 digits, which
  // fit AppendNumber's 24-byte buffer.
  EXPECT_EQ(appended(std::numeric_limits<int64_t>::min()), "n=-9223372036854775808");
  EXPECT_EQ(appended(std::numeric_limits<uint64_t>::max()), "n=18446744073709551615");
}

// The inputs on which the styles differ, and the runs of plain bytes around an escape.
TEST(AppendEscaped, EachStyle) {
  // Invalid sequences are escaped byte by byte: the truncated E2 82 becomes two U+FFFD in JSON and
  // the three-byte surrogate becomes three. The "whole words" case puts its quote after 16 plain
  // bytes, so the inline scan passes two full eight-byte words before handing over the rest.
  struct Case {
    const char* name;
    std::string in, quoted, json, label;
  } cases[] = {
      {"plain", "web-1 é 😀", "web-1 é 😀", "web-1 é 😀", "web-1 é 😀"},
      {"empty", "", "", "", ""},
      {"quote and backslash", R"(a"b\c)", R"(a\"b\\c)", R"(a\"b\\c)", R"(a\"b\\c)"},
      {"LF", "a\nb", R"(a\nb)", R"(a\nb)", R"(a\nb)"},
      {"escapes past whole words", "0123456789abcdef\"ghijklmnopqrstuvwxyz\n",
       R"(0123456789abcdef\"ghijklmnopqrstuvwxyz\n)", R"(0123456789abcdef\"ghijklmnopqrstuvwxyz\n)",
       R"(0123456789abcdef\"ghijklmnopqrstuvwxyz\n)"},
      {"tab and CR", "\t\r", R"(\t\r)", R"(\t\r)", "\t\r"},
      {"C escapes", "\a\b\f\v", R"(\a\b\f\v)", R"(\u0007\u0008\u000c\u000b)", "\a\b\f\v"},
      {"NUL and ESC", std::string("\0\x1b", 2), R"(\x00\x1b)", R"(\u0000\u001b)",
       std::string("\0\x1b", 2)},
      {"DEL", "\x7f", R"(\x7f)", "\x7f", "\x7f"},
      {"C1 control", "\xc2\x85", R"(\u0085)", "\xc2\x85", "\xc2\x85"},
      {"no-break space", "\xc2\xa0", R"(\u00a0)", "\xc2\xa0", "\xc2\xa0"},
      {"line and paragraph separators", "a\xe2\x80\xa8z\xe2\x80\xa9", R"(a\u2028z\u2029)",
       R"(a\u2028z\u2029)", "a\xe2\x80\xa8z\xe2\x80\xa9"},
      {"byte order mark", "\xef\xbb\xbf", R"(\ufeff)", "\xef\xbb\xbf", "\xef\xbb\xbf"},
      {"private use plane", "\xf3\xb0\x80\x80", R"(\U000f0000)", "\xf3\xb0\x80\x80",
       "\xf3\xb0\x80\x80"},
      {"invalid byte", "a\xffz", R"(a\xffz)", "a\xef\xbf\xbdz", "a\xffz"},
      {"truncated sequence", "\xe2\x82", R"(\xe2\x82)", "\xef\xbf\xbd\xef\xbf\xbd", "\xe2\x82"},
      {"overlong slash", "\xc0\xaf", R"(\xc0\xaf)", "\xef\xbf\xbd\xef\xbf\xbd", "\xc0\xaf"},
      {"surrogate", "\xed\xa0\x80", R"(\xed\xa0\x80)", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd",
       "\xed\xa0\x80"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    for (auto [style, want] :
         {std::pair{Escape::Quoted, tc.quoted}, std::pair{Escape::JSON, tc.json},
          std::pair{Escape::Label, tc.label}}) {
      // The text starts non-empty to show that escaping appends and leaves earlier contents alone.
      std::string out = "<";
      AppendEscaped(out, tc.in, style);
      EXPECT_EQ(out, "<" + want) << "style " << static_cast<int>(style);
      // The plain prefix ends where the escaped text first differs from the input.
      const std::size_t plain = PlainPrefix(tc.in, style);
      EXPECT_EQ(tc.in.substr(0, plain), want.substr(0, plain));
      // The prefix covers the whole input exactly when nothing is escaped: "a\xffz" gives 3 of 3
      // for Label, but 1 for Quoted and JSON.
      EXPECT_EQ(plain == tc.in.size(), want == tc.in);
    }
  }
}

}  // namespace
}  // namespace ferrox::text
