#include "internal/proxyproto/proxyproto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace ferrox::proxyproto {
namespace {

using errors::Error;

// --- ParseV1Line -------------------------------------------------------------------------

void ExpectHeader(const Header& h, std::string_view family, std::string_view src,
                  std::string_view dst, uint16_t sport, uint16_t dport) {
  EXPECT_EQ(h.Family, family);
  EXPECT_EQ(h.SourceIP.String(), src);
  EXPECT_EQ(h.DestinationIP.String(), dst);
  EXPECT_EQ(h.SourcePort, sport);
  EXPECT_EQ(h.DestinationPort, dport);
}

TEST(ParseV1Line, Accepted) {
  auto v4 = ParseV1Line("PROXY TCP4 192.0.2.10 198.51.100.20 600 443");
  ASSERT_TRUE(v4.ok()) << v4.error().Message();
  ExpectHeader(*v4, "TCP4", "192.0.2.10", "198.51.100.20", 600, 443);
  EXPECT_TRUE(v4->SourceIP.Is4());

  auto v6 = ParseV1Line("PROXY TCP6 ::1 2001:DB8::1 1 65535");
  ASSERT_TRUE(v6.ok()) << v6.error().Message();
  ExpectHeader(*v6, "TCP6", "::1", "2001:db8::1", 1, 65535);

  auto zoned = ParseV1Line("PROXY TCP6 fe80::1%eth0 fe80::2%eth1 1000 2000");
  ASSERT_TRUE(zoned.ok()) << zoned.error().Message();
  ExpectHeader(*zoned, "TCP6", "fe80::1%eth0", "fe80::2%eth1", 1000, 2000);
  EXPECT_EQ(zoned->SourceIP.Zone(), "eth0");
}

TEST(ParseV1Line, Refused) {
  struct Case {
    std::string line;
    std::string want;
    const Error& sentinel;
    bool bare;  // the sentinel itself, not a wrapper
  };
  const Error& malformed = ErrMalformedHeader();
  const Error& family = ErrUnsupportedFamily();
  const Error& prefix = ErrMissingPrefix();
  const std::string m = "malformed PROXY v1 header: ";
  const Case cases[] = {
      {"", "missing PROXY prefix", prefix, true},
      {"PROXY", "missing PROXY prefix", prefix, true},
      {"proxy TCP4 192.0.2.1 192.0.2.2 1 2", "missing PROXY prefix", prefix, true},
      {"PROXY\tTCP4 192.0.2.1 192.0.2.2 1 2", "missing PROXY prefix", prefix, true},
      {"PROXY TCP4 192.0.2.1\t192.0.2.2 1 2", m + "non-ASCII field byte", malformed, false},
      {"PROXY TCP4 192.0.2.1 192.0.2.2 1 2\r", m + "non-ASCII field byte", malformed, false},
      {"PROXY TCP4 192.0.2.1\n192.0.2.2 1 2", m + "non-ASCII field byte", malformed, false},
      {"PROXY TCP4 192.0.2.1 192.0.2.2 1 2\x7f", m + "non-ASCII field byte", malformed, false},
      {"PROXY TCP4 caf\xC3\xA9 192.0.2.2 1 2", m + "non-ASCII field byte", malformed, false},
      {"PROXY UNKNOWN", "unsupported PROXY protocol family: UNKNOWN", family, false},
      {"PROXY UNKNOWN 192.0.2.1 192.0.2.2 1 2", "unsupported PROXY protocol family: UNKNOWN",
       family, false},
      {"PROXY UNKNOWN\t", m + "non-ASCII field byte", malformed, false},
      {"PROXY TCP4  192.0.2.1 192.0.2.2 1 2", m + "expected six fields", malformed, false},
      {"PROXY TCP4 192.0.2.1 192.0.2.2 1", m + "expected six fields", malformed, false},
      {"PROXY TCP4 192.0.2.1  192.0.2.2 1", m + "repeated spaces", malformed, false},
      {"PROXY TCP4 192.0.2.1 192.0.2.2 1 ", m + "repeated spaces", malformed, false},
      {"PROXY  TCP4 192.0.2.1 192.0.2.2 1", m + "repeated spaces", malformed, false},
      {"PROXY TCP5 192.0.2.1 192.0.2.2 1 2", "unsupported PROXY protocol family", family, true},
      {"PROXY tcp4 192.0.2.1 192.0.2.2 1 2", "unsupported PROXY protocol family", family, true},
      {"PROXY TCP4 010.0.0.1 192.0.2.2 1 2", m + "invalid source IP", malformed, false},
      {"PROXY TCP4 host 192.0.2.2 x 2", m + "invalid source IP", malformed, false},
      {"PROXY TCP4 192.0.2.1 192.0.2.256 1 2", m + "invalid destination IP", malformed, false},
      {"PROXY TCP4 ::ffff:192.0.2.1 192.0.2.2 1 2", m + "TCP4 address family mismatch", malformed,
       false},
      {"PROXY TCP4 192.0.2.1 2001:db8::1 x 2", m + "TCP4 address family mismatch", malformed,
       false},
      {"PROXY TCP6 192.0.2.1 ::1 1 2", m + "TCP6 address family mismatch", malformed, false},
      {"PROXY TCP6 ::1 ::ffff:192.0.2.1 1 2", m + "TCP6 address family mismatch", malformed, false},
      {"PROXY TCP6 ::ffff:192.0.2.1%eth0 ::1 1 2", m + "TCP6 address family mismatch", malformed,
       false},
      {"PROXY TCP4 192.0.2.1 192.0.2.2 0 2", m + "invalid source port", malformed, false},
      {"PROXY TCP4 192.0.2.1 192.0.2.2 00 2", m + "invalid source port", malformed, false},
      {"PROXY TCP4 192.0.2.1 192.0.2.2 080 2", m + "invalid source port", malformed, false},
      {"PROXY TCP4 192.0.2.1 192.0.2.2 +80 2", m + "invalid source port", malformed, false},
      {"PROXY TCP4 192.0.2.1 192.0.2.2 65536 x", m + "invalid source port", malformed, false},
      {"PROXY TCP4 192.0.2.1 192.0.2.2 99999999999999999999 2", m + "invalid source port",
       malformed, false},
      {"PROXY TCP4 192.0.2.1 192.0.2.2 1 8a", m + "invalid destination port", malformed, false},
      {"PROXY TCP4 192.0.2.1 192.0.2.2 1 -1", m + "invalid destination port", malformed, false},
      {"PROXY TCP4 192.0.2.1 192.0.2.2 1 0", m + "invalid destination port", malformed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = ParseV1Line(c.line);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_TRUE(errors::Is(r.error(), c.sentinel));
    EXPECT_EQ(r.error().Same(c.sentinel), c.bare);
  }
  // Ports at the ends of the range.
  EXPECT_TRUE(ParseV1Line("PROXY TCP4 192.0.2.1 192.0.2.2 1 65535").ok());
  EXPECT_TRUE(ParseV1Line("PROXY TCP4 192.0.2.1 192.0.2.2 65535 1").ok());
}

TEST(Reason, Words) {
  const Error other = errors::FromErrno(ECONNRESET);
  struct Case {
    Error err;
    std::string_view want;
  };
  const Case cases[] = {
      {ErrMissingPrefix(), "missing_prefix"},
      {errors::Wrap("x", ErrMissingPrefix()), "missing_prefix"},
      {ErrHeaderTooLong(), "header_too_long"},
      {ErrUnsupportedFamily(), "unsupported_family"},
      {ParseV1Line("PROXY UNKNOWN").error(), "unsupported_family"},
      {ErrMalformedHeader(), "malformed_header"},
      {ParseV1Line("PROXY TCP4 a b 1 2").error(), "malformed_header"},
      {errors::Wrap("read PROXY v1 header", other), "header_read_error"},
      {errors::New("malformed PROXY v1 header"), "header_read_error"},  // identity, not text
      {errors::Wrap("x", errors::ErrEOF()), "header_read_error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Reason(c.err), c.want) << c.err.Message();
  }
}

// --- ReadV1 ------------------------------------------------------------------------------

struct Step {
  std::string data;
  Error err;
};

// Plays back scripted reads. A step larger than the caller's buffer is delivered over
// several reads, its error with the last piece. Reading past the script is a test failure.
class ScriptedSource {
 public:
  explicit ScriptedSource(std::vector<Step> steps) : steps_(steps.begin(), steps.end()) {}

  boost::asio::awaitable<std::pair<Error, std::size_t>> ReadSome(boost::asio::mutable_buffer buf) {
    ++reads;
    maxAsked = std::max(maxAsked, buf.size());
    if (steps_.empty()) {
      ADD_FAILURE() << "read past the end of the script";
      co_return std::pair<Error, std::size_t>{errors::ErrEOF(), 0};
    }
    Step& s = steps_.front();
    const std::size_t n = std::min(s.data.size(), buf.size());
    std::memcpy(buf.data(), s.data.data(), n);
    if (n < s.data.size()) {
      s.data.erase(0, n);
      co_return std::pair<Error, std::size_t>{Error(), n};
    }
    Error err = s.err;
    steps_.pop_front();
    co_return std::pair<Error, std::size_t>{err, n};
  }

  std::size_t remaining() const { return steps_.size(); }

  int reads = 0;
  std::size_t maxAsked = 0;

 private:
  std::deque<Step> steps_;
};

ReadResult ReadAll(ScriptedSource& src) {
  boost::asio::io_context ctx;
  auto fut = boost::asio::co_spawn(ctx, ReadV1(src), boost::asio::use_future);
  ctx.run();
  return fut.get();
}

std::string Bytes(const std::vector<uint8_t>& v) {
  return std::string(v.begin(), v.end());
}

const std::string kLine = "PROXY TCP4 192.0.2.10 198.51.100.20 600 443\r\n";

// A valid TCP6 line of exactly `total` bytes, CR LF included (the zone pads it).
std::string LineOf(std::size_t total) {
  const std::string head = "PROXY TCP6 fe80::1%";
  const std::string tail = " ::1 1 2\r\n";
  return head + std::string(total - head.size() - tail.size(), 'z') + tail;
}

std::vector<Step> OneBytePerRead(const std::string& s) {
  std::vector<Step> steps;
  for (char c : s) steps.push_back({std::string(1, c), Error()});
  return steps;
}

TEST(ReadV1, Succeeds) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string line;  // expected header line, CR LF included
    std::string leftover;
    std::size_t unread = 0;  // script steps the reader must leave alone
  };
  const std::string big(5000, 'd');
  const Case cases[] = {
      {"header and data in one read", {{kLine + "hello", Error()}}, kLine, "hello"},
      {"one byte per read", OneBytePerRead(kLine), kLine, ""},
      {"CR and LF in different reads",
       {{kLine.substr(0, kLine.size() - 1), Error()}, {"\nrest", Error()}},
       kLine,
       "rest"},
      {"exactly 107 bytes", {{LineOf(107), Error()}}, LineOf(107), ""},
      {"106 bytes wait for the LF",
       {{LineOf(107).substr(0, 106), Error()}, {"\nxyz", Error()}},
       LineOf(107),
       "xyz"},
      {"data with end of stream", {{kLine + "tail", errors::ErrEOF()}}, kLine, "tail"},
      {"header completed by a read that also fails",
       {{"PROXY TCP4 192.0.2.10 ", Error()},
        {"198.51.100.20 600 443\r\n", errors::FromErrno(ECONNRESET)}},
       kLine,
       ""},
      {"data beyond byte 107 of the read",
       {{kLine + big.substr(0, 4000), Error()}},
       kLine,
       big.substr(0, 4000)},
      {"reads are capped at 4096 bytes",
       {{kLine + big, Error()}, {"never read", Error()}},
       kLine,
       big.substr(0, 4096 - kLine.size()),
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSource src(c.steps);
    ReadResult r = ReadAll(src);
    ASSERT_FALSE(r.err) << r.err.Message();
    auto want = ParseV1Line(c.line.substr(0, c.line.size() - 2));
    ASSERT_TRUE(want.ok());
    ExpectHeader(r.header, want->Family, want->SourceIP.String(), want->DestinationIP.String(),
                 want->SourcePort, want->DestinationPort);
    EXPECT_EQ(Bytes(r.leftover), c.leftover);
    EXPECT_EQ(src.remaining(), c.unread);
    EXPECT_LE(src.maxAsked, 4096u);
  }
}

TEST(ReadV1, Fails) {
  const Error reset = errors::FromErrno(ECONNRESET);
  const std::string http = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string want;
    std::string_view reason;
    std::string leftover;
  };
  std::vector<Step> prox = OneBytePerRead("PROX");
  prox.push_back({"XY rest", Error()});
  std::vector<Step> pr = OneBytePerRead("PR");
  pr.push_back({"x", Error()});
  std::vector<Step> longByBytes = OneBytePerRead("PROXY " + std::string(101, 'a'));
  const Case cases[] = {
      {"immediate end of stream",
       {{"", errors::ErrEOF()}},
       "malformed PROXY v1 header: unexpected EOF",
       "malformed_header",
       ""},
      {"end of stream inside the line",
       {{"PROXY TCP4 192.0.2.10", Error()}, {"", errors::Wrap("read tcp", errors::ErrEOF())}},
       "malformed PROXY v1 header: unexpected EOF",
       "malformed_header",
       ""},
      {"partial line with end of stream",
       {{"PROXY TCP4", errors::ErrEOF()}},
       "malformed PROXY v1 header: unexpected EOF",
       "malformed_header",
       ""},
      {"read error",
       {{"PROXY", Error()}, {"", reset}},
       "read PROXY v1 header: " + reset.Message(),
       "header_read_error",
       ""},
      {"another protocol", {{http, Error()}}, "missing PROXY prefix", "missing_prefix", http},
      {"CR LF first",
       {{"\r\nPROXY", Error()}},
       "missing PROXY prefix",
       "missing_prefix",
       "\r\nPROXY"},
      {"fifth byte decides", prox, "missing PROXY prefix", "missing_prefix", "PROXXY rest"},
      {"third byte decides", pr, "missing PROXY prefix", "missing_prefix", "PRx"},
      {"prefix fails before end of stream",
       {{"HELLO", errors::ErrEOF()}},
       "missing PROXY prefix",
       "missing_prefix",
       "HELLO"},
      {"108-byte line",
       {{LineOf(108), Error()}},
       "PROXY v1 header exceeds 107 bytes",
       "header_too_long",
       ""},
      {"107 bytes without CR LF",
       {{LineOf(108).substr(0, 107), Error()}},
       "PROXY v1 header exceeds 107 bytes",
       "header_too_long",
       ""},
      {"107 bytes without CR LF, one per read", longByBytes, "PROXY v1 header exceeds 107 bytes",
       "header_too_long", ""},
      {"CR LF beyond byte 107 of a large read",
       {{"PROXY TCP4 " + std::string(150, ' ') + "\r\n" + std::string(3000, 'x'), Error()}},
       "PROXY v1 header exceeds 107 bytes",
       "header_too_long",
       ""},
      {"bad line drops the data",
       {{"PROXY UNKNOWN\r\ndata", Error()}},
       "unsupported PROXY protocol family: UNKNOWN",
       "unsupported_family",
       ""},
      {"bad port",
       {{"PROXY TCP4 192.0.2.1 192.0.2.2 1 0\r\n", Error()}},
       "malformed PROXY v1 header: invalid destination port",
       "malformed_header",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSource src(c.steps);
    ReadResult r = ReadAll(src);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.Message(), c.want);
    EXPECT_EQ(Reason(r.err), c.reason);
    EXPECT_EQ(Bytes(r.leftover), c.leftover);
    EXPECT_TRUE(r.header.Family.empty());
    EXPECT_FALSE(r.header.SourceIP.IsValid());
    EXPECT_EQ(src.remaining(), 0u);  // decided without waiting for more
  }
}

TEST(ReadV1, SentinelsAndCauses) {
  ScriptedSource missing({{"GET", Error()}});
  EXPECT_TRUE(ReadAll(missing).err.Same(ErrMissingPrefix()));

  ScriptedSource tooLong({{LineOf(108), Error()}});
  EXPECT_TRUE(ReadAll(tooLong).err.Same(ErrHeaderTooLong()));

  const Error reset = errors::FromErrno(ECONNRESET);
  ScriptedSource failing({{"", reset}});
  ReadResult r = ReadAll(failing);
  EXPECT_TRUE(errors::Is(r.err, reset));
  EXPECT_EQ(errors::SystemCode(r.err).value(), ECONNRESET);

  ScriptedSource eof({{"", errors::ErrEOF()}});
  EXPECT_TRUE(errors::Is(ReadAll(eof).err, ErrMalformedHeader()));
}

TEST(ReadV1, EmptyReads) {
  std::vector<Step> hundred(100, Step{"", Error()});
  ScriptedSource stuck(hundred);
  ReadResult r = ReadAll(stuck);
  EXPECT_EQ(r.err.Message(), "multiple Read calls return no data or error");
  EXPECT_EQ(Reason(r.err), "header_read_error");
  EXPECT_EQ(stuck.remaining(), 0u);

  // Any byte starts the count again.
  std::vector<Step> steps(99, Step{"", Error()});
  steps.push_back({"P", Error()});
  steps.insert(steps.end(), 99, Step{"", Error()});
  steps.push_back({kLine.substr(1), Error()});
  ScriptedSource slow(steps);
  ReadResult ok = ReadAll(slow);
  EXPECT_FALSE(ok.err) << ok.err.Message();
  EXPECT_EQ(ok.header.DestinationPort, 443);
}

}  // namespace
}  // namespace ferrox::proxyproto
