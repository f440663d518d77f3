/*
 * Checks the cause chain, the system code lookup, Result and Quote through their public functions.
 * The chain tests build errors from the inside out, then examine the outermost one. The Quote
 * cases pair plain text, control bytes, invalid UTF-8 and non-printable characters with their
 * exact quoted forms.
 */
#include "internal/errors/errors.h"

#include <gtest/gtest.h>

namespace ferrox::errors {
namespace {

TEST(Errors, NoneIsFalseAndEmpty) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Message(), "");
  EXPECT_FALSE(none.Cause());
}

TEST(Errors, WrapChainsMessagesAndIsWalksTheChain) {
  const Error sentinel = New("malformed PROXY v1 header");
  // WithCause takes the message whole, so the sentinel's text is repeated here.
  Error inner = WithCause(sentinel.Message() + ": invalid source IP", sentinel);
  Error outer = Wrap("read", inner);
  EXPECT_EQ(outer.Message(), "read: malformed PROXY v1 header: invalid source IP");
  EXPECT_TRUE(Is(outer, sentinel));
  EXPECT_TRUE(Is(sentinel, sentinel));
  // Identity, not text: an error with the same message is a different error.
  EXPECT_FALSE(Is(outer, New("malformed PROXY v1 header")));
  EXPECT_FALSE(Is(Error(), sentinel));
}

TEST(Errors, SystemCodesKeepTheCodeAndLowerCaseTheText) {
  Error e = Wrap("dial", FromErrno(ECONNREFUSED));
  EXPECT_EQ(e.Message(), "dial: connection refused");
  // The node made by Wrap has no code of its own, so the lookup must reach its cause.
  EXPECT_EQ(SystemCode(e), std::error_code(ECONNREFUSED, std::generic_category()));
  EXPECT_EQ(LowerFirst("EOF"), "EOF");
}

TEST(Errors, ResultHoldsValueOrError) {
  Result<int> ok = 5;
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  EXPECT_FALSE(ok.error());
  Result<int> bad = New("boom");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "boom");
}

}  // namespace
}  // namespace ferrox::errors

namespace ferrox::errors {
namespace {

TEST(Quote, EscapesLikeMessagesExpect) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"web", R"("web")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\n", R"("tab\there\n")"},
      {std::string("\x00\x7f", 2), R"("\x00\x7f")"},
      {"\xff", R"("\xff")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xc2\x85", R"("\u0085")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace ferrox::errors
