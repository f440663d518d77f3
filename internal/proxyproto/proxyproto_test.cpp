/*
 * Checks PROXY protocol v1 and v2 parsing, stream reading and encoding with tables of literal
 * headers, comparing the exact error text, the reason, the leftover bytes and how much of the
 * stream was consumed. Small builders assemble v2 headers byte by byte from the signature, address
 * blocks and TLVs, so a test can break one part and leave the rest valid. Reader tests turn a
 * script of reads into a fake source, run the ReadHeader coroutine to its end, and look at both
 * its result and the source's counters. Encoder tests compare with fixed bytes, or feed the output
 * back through ParseV2. The header constants at namespace scope are built from one another, so
 * their order of definition matters.
 */
#include "internal/proxyproto/proxyproto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "test/support/scripted_source.h"

namespace ferrox::proxyproto {
namespace {

using errors::Error;
using testsupport::kWhole;
using testsupport::ScriptedSource;
using testsupport::WaitingScriptedSource;

// The reason a parser's or the reader's error gives, as the records spell it.
std::string_view ReasonWord(const Error& err) {
  return reason::Word(ReasonOf(err));
}

// --- ParseV1Line -------------------------------------------------------------------------

void ExpectHeader(const Header& h, std::string_view family, std::string_view src,
                  std::string_view dst, uint16_t sport, uint16_t dport) {
  // Addresses are compared in the text form that String gives, not as they were typed: the line
  // below that spells 2001:DB8::1 is expected back as 2001:db8::1.
  EXPECT_EQ(Word(h.Family), family);
  EXPECT_EQ(h.SourceIP.String(), src);
  EXPECT_EQ(h.DestinationIP.String(), dst);
  EXPECT_EQ(h.SourcePort, sport);
  EXPECT_EQ(h.DestinationPort, dport);
}

// The accepted lines are given without CR LF, as ParseV1Line requires; a trailing CR would fail
// its check for bytes outside 0x20 to 0x7E.
TEST(ParseV1Line, Accepted) {
  auto v4 = ParseV1Line("PROXY TCP4 192.0.2.10 198.51.100.20 600 443");
  ASSERT_TRUE(v4.ok()) << v4.error().Message();
  ExpectHeader(*v4, "TCP4", "192.0.2.10", "198.51.100.20", 600, 443);
  EXPECT_TRUE(v4->SourceIP.Is4());

  // Ports 1 and 65535 are the two ends of what parsePort lets through, and the upper-case hex
  // digits show that the address parser ignores case.
  auto v6 = ParseV1Line("PROXY TCP6 ::1 2001:DB8::1 1 65535");
  ASSERT_TRUE(v6.ok()) << v6.error().Message();
  ExpectHeader(*v6, "TCP6", "::1", "2001:db8::1", 1, 65535);

  // A zone is part of the address field, so it needs no split of its own, and it is kept in the
  // parsed address. The encoders drop zones, so this header would not come back unchanged from
  // EncodeV1.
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
  // The sentinels are function-local statics that live until the program ends, so holding
  // references to them in the table is sound. A reference also keeps the identity that Same
  // compares.
  const Error& malformed = ErrMalformedHeader();
  const Error& family = ErrUnsupportedFamily();
  const Error& prefix = ErrMissingPrefix();
  // This is the text that detailed puts in front: the sentinel's message, then a colon and a
  // space. The rows add only the specific part.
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
    // A fatal check is needed here, since the lines below read r.error(), which has a meaning only
    // for a failed parse. It ends the whole test, so later rows are not tried after such a
    // failure.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_TRUE(errors::Is(r.error(), c.sentinel));
    // Is follows the wrap chain, so it holds for wrapped and bare errors alike; Same holds only
    // for the very same error value. Together they tell a plain sentinel, as for TCP5, from one
    // with a detail added, as for UNKNOWN.
    EXPECT_EQ(r.error().Same(c.sentinel), c.bare);
  }
  // Ports at the ends of the range.
  EXPECT_TRUE(ParseV1Line("PROXY TCP4 192.0.2.1 192.0.2.2 1 65535").ok());
  // The line above puts 65535 in the destination and this one in the source, so both ports are
  // tried at both ends of the range.
  EXPECT_TRUE(ParseV1Line("PROXY TCP4 192.0.2.1 192.0.2.2 65535 1").ok());
}

TEST(ReasonOf, HeaderErrors) {
  const Error other = errors::FromErrno(ECONNRESET);
  struct Case {
    Error err;
    std::string_view want;
  };
  // End of stream maps to header_read_error here, although the reader reports a cut-off header as
  // malformed. There is no conflict: HeaderReader::Feed replaces the end-of-stream error with a
  // malformed-header one before a reason is taken, while ReasonOf alone knows only the header
  // sentinels and gives its fallback for anything else.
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
    EXPECT_EQ(ReasonWord(c.err), c.want) << c.err.Message();
  }
}

// --- ReadV1 ------------------------------------------------------------------------------

struct Step {
  // A step with neither bytes nor an error stands for a read that returned nothing, which is what
  // the tests of the empty-read limit need.
  std::string data;
  Error err;
};

// The script of reads as steps: the bytes of each read, the last one possibly with an error
// (alone, or with its bytes). Reading past the script is a fault.
ScriptedSource Script(const std::vector<Step>& steps) {
  // The steps are flattened into one byte stream plus a list of read sizes. For example, "PROXY"
  // followed by an error alone becomes the stream "PROXY", the sizes {5} and the error as the end.
  std::string stream;
  std::vector<std::size_t> chunks;
  std::optional<Error> end;
  bool endWithData = false;
  for (const Step& s : steps) {
    EXPECT_FALSE(end) << "only the last step may fail";
    stream += s.data;
    // An empty step without an error must still add a size of 0, or the empty read would vanish
    // from the script. A step with only an error adds no size, because the end is carried
    // separately.
    if (!s.data.empty() || !s.err) chunks.push_back(s.data.size());
    if (s.err) {
      end = s.err;
      // This tells an error that arrives together with the last bytes from one that a further read
      // returns by itself. The reader has to handle both, since Feed examines the bytes before the
      // error.
      endWithData = !s.data.empty();
    }
  }
  return ScriptedSource(std::move(stream), std::move(chunks), std::move(end), endWithData);
}

// It is a template because ReadHeader chooses its waiting or its reading branch from the static
// type of the source. Passing a waiting source as its base type would silently test the other
// branch.
template <typename Source>
ReadResult ReadFrom(Source& src, Versions versions) {
  // A scripted source never really waits: the read runs to its end at once.
  std::optional<ReadResult> got = loop::RunNow(ReadHeader(src, versions));
  EXPECT_TRUE(got.has_value()) << "the reader waited on a scripted source";
  // A fatal ASSERT can only be used in a function that returns void, so the missing result is
  // reported above and an empty one is returned by hand before the dereference.
  if (!got) return {};
  ReadResult r = std::move(*got);
  EXPECT_EQ(src.fault, "");
  // The reason comes with the error, and is the one its error names.
  if (r.err) {
    // The reason is compared only beside an error, because a successful result still holds the
    // default HeaderReadError. The reader sets the reason separately from the error in several
    // places, and this check keeps the two in step for all tests that read through this helper.
    EXPECT_EQ(r.why, ReasonOf(r.err)) << r.err.Message();
  }
  return r;
}

// These are the versions that ReadV1 passes on, so the cases below cover its behaviour while also
// getting the fault and reason checks of ReadFrom.
ReadResult ReadAll(ScriptedSource& src) {
  return ReadFrom(src, Versions{.V1 = true, .V2 = false});
}

std::string Bytes(const std::vector<uint8_t>& v) {
  return std::string(v.begin(), v.end());
}

// The line is 45 bytes long with its CR LF, a number that the case about the cap on reads depends
// on.
const std::string kLine = "PROXY TCP4 192.0.2.10 198.51.100.20 600 443\r\n";

// A valid TCP6 line of exactly `total` bytes, CR LF included (the zone pads it).
std::string LineOf(std::size_t total) {
  // The fixed parts take 19 and 10 bytes, so a total of 107 leaves 78 for the zone. The total must
  // be at least 29: below that the unsigned subtraction wraps round to a huge length.
  const std::string head = "PROXY TCP6 fe80::1%";
  const std::string tail = " ::1 1 2\r\n";
  return head + std::string(total - head.size() - tail.size(), 'z') + tail;
}

// The steps carry no error, so the script just stops after the last byte. The reader must decide
// by then, or it reads past the script.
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
    // It defaults to 0, so a row that says nothing demands that the whole script was consumed.
    std::size_t unread = 0;  // bytes of the script the reader must leave alone
  };
  const std::string big(5000, 'd');
  // The 107-byte cases sit right on the limit. In LineOf(107) the CR is at index 105 and the LF at
  // 106, the last place the reader looks. Its first 106 bytes end in the CR and must stay
  // undecided. In the row about capped reads the first read brings 4096 bytes: 45 of header and
  // 4051 of leftover. That leaves 949 of the 5000 data bytes and the 10 of "never read" untouched.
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
       big.size() - (4096 - kLine.size()) + 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSource src = Script(c.steps);
    ReadResult r = ReadAll(src);
    ASSERT_FALSE(r.err) << r.err.Message();
    // The expected header comes from ParseV1Line itself, so this test shows only that the reader
    // hands over the right bytes. The parsed values are pinned by the ParseV1Line tests.
    auto want = ParseV1Line(c.line.substr(0, c.line.size() - 2));
    ASSERT_TRUE(want.ok());
    EXPECT_EQ(r.header, *want);
    EXPECT_EQ(Bytes(r.leftover), c.leftover);
    std::size_t scripted = 0;
    for (const Step& s : c.steps) scripted += s.data.size();
    // What the source delivered is checked as well as the leftover, because bytes that were read
    // but not returned would be lost to whoever takes over the connection.
    EXPECT_EQ(src.delivered, scripted - c.unread);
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
  // The bytes come in separate reads so that the mismatch falls in a later one. "PROX" agrees with
  // the prefix and the next X does not, and the leftover must still hold the bytes of the earlier
  // reads: "PROXXY rest" in full.
  std::vector<Step> prox = OneBytePerRead("PROX");
  prox.push_back({"XY rest", Error()});
  std::vector<Step> pr = OneBytePerRead("PR");
  pr.push_back({"x", Error()});
  // Six bytes of prefix and 101 of filler make exactly 107 with no CR, so the refusal must come
  // with the last byte of the script and not one read later.
  std::vector<Step> longByBytes = OneBytePerRead("PROXY " + std::string(101, 'a'));
  // A 108-byte line is too long although its CR LF is there: its LF is at index 107, just outside
  // the window searched. The leftover column is filled only for a missing prefix, where the bytes
  // may belong to another protocol. After a bad or overlong PROXY line they are dropped. "HELLO"
  // with end of stream counts as a missing prefix, not a cut-off header, because the bytes are
  // judged first.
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
    ScriptedSource src = Script(c.steps);
    ReadResult r = ReadAll(src);  // decided without reading past the script
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.Message(), c.want);
    EXPECT_EQ(reason::Word(r.why), c.reason);
    EXPECT_EQ(Bytes(r.leftover), c.leftover);
    // A failed read must leave the header at its defaults, so nothing half parsed can be taken for
    // a client's address.
    EXPECT_EQ(r.header.Family, Family::None);
    EXPECT_FALSE(r.header.SourceIP.IsValid());
  }
}

TEST(ReadV1, SentinelsAndCauses) {
  ScriptedSource missing = Script({{"GET", Error()}});
  // A missing prefix and an overlong header are returned as the bare sentinels, with no detail
  // added, so Same holds and not just Is.
  EXPECT_TRUE(ReadAll(missing).err.Same(ErrMissingPrefix()));

  ScriptedSource tooLong = Script({{LineOf(108), Error()}});
  EXPECT_TRUE(ReadAll(tooLong).err.Same(ErrHeaderTooLong()));

  const Error reset = errors::FromErrno(ECONNRESET);
  ScriptedSource failing = Script({{"", reset}});
  ReadResult r = ReadAll(failing);
  // Wrapping adds the words about the header but keeps the cause, so a caller can still find the
  // system error behind it and tell a reset from other failures.
  EXPECT_TRUE(errors::Is(r.err, reset));
  EXPECT_EQ(errors::SystemCode(r.err).value(), ECONNRESET);

  ScriptedSource eof = Script({{"", errors::ErrEOF()}});
  // The end of the stream is turned into a malformed header here, unlike the reset above, which
  // stays a read error.
  EXPECT_TRUE(errors::Is(ReadAll(eof).err, ErrMalformedHeader()));
}

TEST(ReadV1, EmptyReads) {
  // Only empty reads: the reader gives up after the hundredth, the stream untouched.
  ScriptedSource stuck(kLine, {0}, std::nullopt);
  ReadResult r = ReadAll(stuck);
  EXPECT_EQ(r.err.Message(), "multiple Read calls return no data or error");
  EXPECT_EQ(r.why, reason::Reason::HeaderReadError);
  // The count matches kMaxEmptyReads exactly: 99 empty reads are tolerated and the hundredth ends
  // the attempt. Without the limit, a source that keeps returning nothing would hold the reader in
  // its loop for ever.
  EXPECT_EQ(stuck.reads, 100);
  EXPECT_EQ(stuck.delivered, 0u);

  // Any byte starts the count again.
  std::vector<Step> steps(99, Step{"", Error()});
  // The script has 198 empty reads in all, well over the limit, but neither run of 99 reaches it,
  // because the single P between them sets the counter back to zero.
  steps.push_back({"P", Error()});
  steps.insert(steps.end(), 99, Step{"", Error()});
  steps.push_back({kLine.substr(1), Error()});
  ScriptedSource slow = Script(steps);
  ReadResult ok = ReadAll(slow);
  EXPECT_FALSE(ok.err) << ok.err.Message();
  EXPECT_EQ(ok.header.DestinationPort, 443);
}

// --- v2 ----------------------------------------------------------------------------------

const std::string kSig("\r\n\r\n\0\r\nQUIT\n", 12);

// The high byte goes first, the network order that v2 uses for lengths and ports: 600 becomes 02
// 58.
std::string Be16(uint16_t v) {
  return {static_cast<char>(v >> 8), static_cast<char>(v)};
}

// The layout is a type byte, two length bytes and the value, so the value "abc" under type 0x02
// gives 02 00 03 61 62 63. A value with NUL bytes has to be passed as a string of explicit length,
// since a plain literal would be cut at the first NUL. The length field holds at most 65535.
std::string Tlv(uint8_t type, std::string_view value) {
  return static_cast<char>(type) + Be16(static_cast<uint16_t>(value.size())) + std::string(value);
}

// An IPv4-mapped address is not Is4, so it gives 16 bytes. The tests rely on that to put mapped
// addresses into a TCP6 block.
std::string AddrBytes(const char* text) {
  auto a = netip::ParseAddr(text);
  EXPECT_TRUE(a.ok()) << text;
  return std::string(reinterpret_cast<const char*>(a->Bytes().data()), a->Is4() ? 4 : 16);
}

// An address block: source, destination, ports.
std::string Block(const char* src, const char* dst, uint16_t sport, uint16_t dport) {
  // The block is 12 bytes for two IPv4 addresses and 36 for two IPv6 ones. Nothing here compares
  // the families, so the caller must give a matching pair and family byte unless the mismatch is
  // the point of the test.
  return AddrBytes(src) + AddrBytes(dst) + Be16(sport) + Be16(dport);
}

// A whole header: signature, the two bytes given, the length of `rest`, then `rest`.
std::string V2(uint8_t verCmd, uint8_t family, const std::string& rest) {
  // The length field is taken from rest and is therefore right. Tests of a header that was cut
  // short shorten the finished string instead, so the length then promises more than is there.
  return kSig + static_cast<char>(verCmd) + static_cast<char>(family) +
         Be16(static_cast<uint16_t>(rest.size())) + rest;
}

// The span does not own its bytes. Passing a temporary string is fine while it is used within the
// same full expression, as in ParseV2(Span(V2(...))), but the span must not be stored past that.
std::span<const uint8_t> Span(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A PROXY header whose first TLV is a CRC32c, set right or off by one bit.
std::string V2WithCRC(uint8_t family, const std::string& block, const std::string& tlvs,
                      bool corrupt = false) {
  // The checksum covers the whole header with its own four value bytes counted as zero, so the
  // header is first built with zeros there and the result is written in afterwards. The TLVs that
  // follow must already be in place, since they are covered too.
  std::string h = V2(0x21, family, block + Tlv(0x03, std::string(4, '\0')) + tlvs);
  uint32_t crc = Crc32c(Span(h)) ^ (corrupt ? 1u : 0u);
  // The offset skips the 16-byte fixed part, the address block and the three bytes of TLV head.
  // With an IPv4 block that is 16 + 12 + 3 = 31.
  const std::size_t at = 16 + block.size() + 3;
  // The most significant byte goes first, with shifts of 24, 16, 8 and 0.
  for (int i = 0; i < 4; ++i) h[at + i] = static_cast<char>(crc >> (24 - 8 * i));
  return h;
}

// The constants of one source file are initialized in the order they are written, so the blocks
// must stay above kHeader4 and the signature above them all. kHeader4 is 28 bytes: 16 of fixed
// part and a 12-byte block.
const std::string kBlock4 = Block("192.0.2.10", "198.51.100.20", 600, 443);
const std::string kBlock6 = Block("2001:db8::10", "2001:db8::20", 600, 443);
const std::string kHeader4 = V2(0x21, 0x11, kBlock4);

// The addresses are dereferenced without a check, so only literals that parse may be passed. The
// version defaults to 2 and takes part in the comparison, so a header expected from a v1 line has
// to pass 1.
Header Want(Family family, const char* src, const char* dst, uint16_t sport, uint16_t dport,
            uint8_t version = 2) {
  Header h;
  h.Family = family;
  h.SourceIP = *netip::ParseAddr(src);
  h.DestinationIP = *netip::ParseAddr(dst);
  h.SourcePort = sport;
  h.DestinationPort = dport;
  h.Version = version;
  return h;
}

// The TLVs get a new shared object, which still compares equal to a parsed header because Header's
// comparison looks at the contents when the pointers differ.
Header WithTlvs(Header h, TLVs t) {
  h.Tlvs = std::make_shared<const TLVs>(std::move(t));
  return h;
}

// Family, addresses, ports and TLVs stay at their defaults, since the parser takes nothing from
// the body of a LOCAL header even when it carries a valid block.
Header LocalHeader() {
  Header h;
  h.Version = 2;
  h.Local = true;
  return h;
}

// It only feeds failure messages; the tests compare the headers themselves. A TLV that is absent
// prints as a dash, and the whole TLV part is left out when the pointer is null.
std::string Describe(const Header& h) {
  std::string s = "v" + std::to_string(h.Version) + (h.Local ? " LOCAL " : " ") +
                  std::string(Word(h.Family)) + " " + h.SourceIP.String() + ":" +
                  std::to_string(h.SourcePort) + " " + h.DestinationIP.String() + ":" +
                  std::to_string(h.DestinationPort);
  if (h.Tlvs) {
    const TLVs& t = *h.Tlvs;
    s += " authority=" + errors::Quote(t.Authority.value_or("-"));
    s += " unique_id=" + errors::Quote(t.UniqueID.value_or("-"));
    s += " vpce=" + errors::Quote(t.AwsVpceID.value_or("-"));
    s += " azure=" + (t.AzureLinkID ? std::to_string(*t.AzureLinkID) : "-");
    s += " gcp=" + (t.GcpPscConnectionID ? std::to_string(*t.GcpPscConnectionID) : "-");
  }
  return s;
}

// Both ways of computing it: the one this processor uses and the tables.
TEST(Crc32c, Values) {
  using Fn = uint32_t (*)(std::span<const uint8_t>, uint32_t);
  // The first entry goes through the public function, which picks its method by processor, and the
  // second always uses the tables. On a machine with the instruction, both are therefore tested in
  // one run.
  const Fn ways[] = {[](std::span<const uint8_t> b, uint32_t c) { return Crc32c(b, c); },
                     detail::Crc32cTable};
  for (Fn crc : ways) {
    // The first and third values are the published check values of CRC32c, for the digits 1 to 9
    // and for 32 zero bytes. They show that both ways follow the standard and do not merely agree
    // with each other.
    EXPECT_EQ(crc(Span("123456789"), 0), 0xE3069283u);
    EXPECT_EQ(crc({}, 0), 0u);
    EXPECT_EQ(crc(Span(std::string(32, '\0')), 0), 0x8A9136AAu);
    // Continuing over pieces gives the CRC of the whole, across the eight-byte steps.
    const std::string text = "The quick brown fox jumps over the lazy dog, twice over";
    // The cut runs from 0 up to and including the full length, so either piece is empty once. That
    // also proves that an empty span hands back the CRC it was given.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      const std::string_view a = std::string_view(text).substr(0, cut);
      const std::string_view b = std::string_view(text).substr(cut);
      EXPECT_EQ(crc(Span(b), crc(Span(a), 0)), crc(Span(text), 0)) << cut;
    }
    EXPECT_EQ(crc(Span(text), 0), Crc32c(Span(text)));
  }
}

// Both TLV pointers and contents are compared, so a header whose TLVs were all skipped must have a
// null pointer and not an empty TLVs object.
TEST(ParseV2, Accepted) {
  TLVs all;
  all.Authority = "example.com";
  // The length is given because the value holds NUL bytes; without it the string would end after
  // "id".
  all.UniqueID = std::string("id\0with\0nul", 11);
  all.AwsVpceID = "vpce-08d2bf15fac5001c9";
  // The two numbers are stored in opposite byte orders. In the table the Azure value arrives as 04
  // 03 02 01 after its subtype byte, and the GCP value as 01 to 08 in reading order, so swapping
  // either conversion fails the test.
  all.AzureLinkID = 0x01020304;
  all.GcpPscConnectionID = 0x0102030405060708;
  TLVs authority;
  authority.Authority = "first.example";
  const std::string gcp = "\x01\x02\x03\x04\x05\x06\x07\x08";
  const Header v4 = Want(Family::TCP4, "192.0.2.10", "198.51.100.20", 600, 443);
  const Header v6 = Want(Family::TCP6, "2001:db8::10", "2001:db8::20", 600, 443);
  struct Case {
    const char* name;
    std::string bytes;
    Header want;
  };
  // A vendor TLV of an unexpected shape is skipped, not refused: an unknown subtype, an empty
  // value, three bytes where the Azure number needs four, or nine where the GCP one needs eight.
  // For LOCAL headers even a broken TLV or a wrong checksum passes, because only the fixed part
  // counts.
  const Case cases[] = {
      {"TCP4", kHeader4, v4},
      {"TCP6", V2(0x21, 0x21, kBlock6), v6},
      {"TCP4 ports at the ends of the range",
       V2(0x21, 0x11, Block("0.0.0.0", "255.255.255.255", 1, 65535)),
       Want(Family::TCP4, "0.0.0.0", "255.255.255.255", 1, 65535)},
      {"TCP6 link-local and unspecified", V2(0x21, 0x21, Block("fe80::1", "::", 65535, 1)),
       Want(Family::TCP6, "fe80::1", "::", 65535, 1)},
      {"bytes past the length are not looked at", kHeader4 + "\xff\xff", v4},
      {"every recorded TLV among skipped ones",
       V2(0x21, 0x11,
          kBlock4 + Tlv(0x04, std::string(5, '\0')) + Tlv(0x02, "example.com") +
              Tlv(0x05, std::string("id\0with\0nul", 11)) +
              Tlv(0x20, std::string("\x01\0\0\0\0", 5)) + Tlv(0xEA, "\x01vpce-08d2bf15fac5001c9") +
              Tlv(0xEE, "\x01\x04\x03\x02\x01") + Tlv(0xE0, gcp) + Tlv(0x30, "ns") + Tlv(0xF0, "")),
       WithTlvs(v4, all)},
      {"only skipped TLVs", V2(0x21, 0x11, kBlock4 + Tlv(0x01, "h2") + Tlv(0x04, "")), v4},
      {"vendor TLVs of another shape are someone else's",
       V2(0x21, 0x11,
          kBlock4 + Tlv(0xEA, "\x02vpce-x") + Tlv(0xEA, "") + Tlv(0xEE, "\x01\x01\x02\x03") +
              Tlv(0xEE, "\x02\x01\x02\x03\x04") + Tlv(0xE0, gcp + "9")),
       v4},
      {"the first of a repeated TLV counts",
       V2(0x21, 0x11, kBlock4 + Tlv(0x02, "first.example") + Tlv(0x02, "second.example")),
       WithTlvs(v4, authority)},
      {"CRC32c that matches", V2WithCRC(0x11, kBlock4, Tlv(0x02, "first.example")),
       WithTlvs(v4, authority)},
      {"CRC32c over TCP6", V2WithCRC(0x21, kBlock6, ""), v6},
      {"LOCAL without a block", V2(0x20, 0x00, ""), LocalHeader()},
      {"LOCAL with a TCP4 block and TLVs", V2(0x20, 0x11, kBlock4 + Tlv(0x02, "x")), LocalHeader()},
      // Whatever follows the fixed part of a LOCAL header is skipped unread.
      {"LOCAL with any family and bytes", V2(0x20, 0xFF, "\x03\xff\xff garbage"), LocalHeader()},
      {"LOCAL with a CRC32c that does not match",
       V2(0x20, 0x11, kBlock4 + Tlv(0x03, std::string(4, '\0'))), LocalHeader()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseV2(Span(c.bytes));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(*r, c.want) << Describe(*r) << " want " << Describe(c.want);
  }
}

TEST(ParseV2, Refused) {
  const std::string m = "malformed PROXY v2 header: ";
  const std::string u = "unsupported PROXY v2 family: ";
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
    std::string_view reason;
  };
  // These headers are well formed in length and layout, so the mapped address is the only ground
  // for refusing them.
  std::string mapped = V2(0x21, 0x21, Block("::ffff:192.0.2.1", "2001:db8::20", 600, 443));
  std::string mappedDst = V2(0x21, 0x21, Block("2001:db8::10", "::ffff:192.0.2.1", 600, 443));
  // The sizes are chosen to miss by one where they can. The TCP6 row with a TCP4 block carries 12
  // + 3 + 20 = 35 bytes, one short of the 36 needed. The longest row has 12 + 3 + 4066 = 4081
  // bytes after the fixed part, 4097 in all. A family that exists but is not accepted, such as
  // UDP, is unsupported, while a value with no meaning, such as transport 3, is malformed.
  const Case cases[] = {
      {"no bytes", "", m + "unexpected EOF", "malformed_header"},
      {"not a signature", "\r\n\r\n\x01", "missing PROXY prefix", "missing_prefix"},
      {"signature cut short", kSig.substr(0, 7), m + "unexpected EOF", "malformed_header"},
      {"fixed part cut short", kHeader4.substr(0, 15), m + "unexpected EOF", "malformed_header"},
      {"block cut short", kHeader4.substr(0, 27), m + "unexpected EOF", "malformed_header"},
      {"version 1", V2(0x11, 0x11, kBlock4), m + "version is not 2", "malformed_header"},
      {"version 3", V2(0x31, 0x11, kBlock4), m + "version is not 2", "malformed_header"},
      {"LOCAL of version 1", V2(0x10, 0x00, ""), m + "version is not 2", "malformed_header"},
      {"command 2", V2(0x22, 0x11, kBlock4), m + "unknown command", "malformed_header"},
      {"command 15", V2(0x2F, 0x11, kBlock4), m + "unknown command", "malformed_header"},
      {"family 4", V2(0x21, 0x41, kBlock4), m + "unknown address family", "malformed_header"},
      {"transport 3", V2(0x21, 0x13, kBlock4), m + "unknown address family", "malformed_header"},
      {"INET with UNSPEC transport", V2(0x21, 0x10, kBlock4), m + "unknown address family",
       "malformed_header"},
      {"UNSPEC with PROXY", V2(0x21, 0x00, ""), u + "UNSPEC", "unsupported_family"},
      {"UDP over IPv4", V2(0x21, 0x12, kBlock4), u + "UDP4", "unsupported_family"},
      {"UDP over IPv6", V2(0x21, 0x22, kBlock6), u + "UDP6", "unsupported_family"},
      {"UNIX stream", V2(0x21, 0x31, std::string(216, 'a')), u + "UNIX stream",
       "unsupported_family"},
      {"UNIX datagram", V2(0x21, 0x32, std::string(216, 'a')), u + "UNIX datagram",
       "unsupported_family"},
      {"TCP4 block of 11 bytes", V2(0x21, 0x11, kBlock4.substr(0, 11)),
       m + "address block too short", "malformed_header"},
      {"TCP6 with a TCP4 block", V2(0x21, 0x21, kBlock4 + Tlv(0x04, std::string(20, '\0'))),
       m + "address block too short", "malformed_header"},
      {"TLV head cut short", V2(0x21, 0x11, kBlock4 + std::string("\x04\x00", 2)),
       m + "TLV overruns the header", "malformed_header"},
      {"TLV value runs past the length", V2(0x21, 0x11, kBlock4 + Tlv(0x02, "abc").substr(0, 5)),
       m + "TLV overruns the header", "malformed_header"},
      {"overrun after a good TLV", V2(0x21, 0x11, kBlock4 + Tlv(0x04, "") + "\x02\xff\xff"),
       m + "TLV overruns the header", "malformed_header"},
      {"CRC32c that does not match", V2WithCRC(0x11, kBlock4, Tlv(0x02, "x"), true),
       m + "CRC32c mismatch", "malformed_header"},
      {"CRC32c over a changed byte",
       [] {
         std::string h = V2WithCRC(0x11, kBlock4, "");
         // Index 16 is the first byte of the source address, so 192 becomes 193. The header stays
         // valid in every other respect, and only the checksum can notice.
         h[16] ^= 1;
         return h;
       }(),
       m + "CRC32c mismatch", "malformed_header"},
      {"CRC32c of 3 bytes", V2(0x21, 0x11, kBlock4 + Tlv(0x03, "abc")),
       m + "CRC32c TLV is not 4 bytes", "malformed_header"},
      {"two CRC32c TLVs", V2WithCRC(0x11, kBlock4, Tlv(0x03, "abcd")), m + "repeated CRC32c TLV",
       "malformed_header"},
      {"IPv4-mapped source in TCP6", mapped, m + "IPv4-mapped address in TCP6", "malformed_header"},
      {"IPv4-mapped destination in TCP6", mappedDst, m + "IPv4-mapped address in TCP6",
       "malformed_header"},
      {"source port 0", V2(0x21, 0x11, Block("192.0.2.10", "198.51.100.20", 0, 443)),
       m + "invalid source port", "malformed_header"},
      {"destination port 0", V2(0x21, 0x21, Block("2001:db8::10", "2001:db8::20", 1, 0)),
       m + "invalid destination port", "malformed_header"},
      {"4097 bytes", V2(0x21, 0x11, kBlock4 + Tlv(0x04, std::string(4081 - 15, 'p'))),
       "PROXY v2 header exceeds 4096 bytes", "header_too_long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseV2(Span(c.bytes));
    ASSERT_FALSE(r.ok()) << Describe(*r);
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_EQ(ReasonWord(r.error()), c.reason);
  }
  // The table compares text; these lines check that the errors also lead back to the v2 sentinels.
  // The length error is the bare sentinel, so Same is used for it.
  EXPECT_TRUE(errors::Is(ParseV2(Span(kSig + "\x31")).error(), ErrV2MalformedHeader()));
  EXPECT_TRUE(errors::Is(ParseV2(Span(V2(0x21, 0x12, kBlock4))).error(), ErrV2UnsupportedFamily()));
  EXPECT_TRUE(
      ParseV2(Span(V2(0x21, 0x11, std::string(4081, 'x')))).error().Same(ErrV2HeaderTooLong()));
}

// A stream in reads of a fixed size, then `end` (end of stream unless given).
ScriptedSource Chunks(std::string stream, std::size_t chunk, Error end = errors::ErrEOF()) {
  return ScriptedSource(std::move(stream), {chunk}, std::move(end));
}

// The same through the non-blocking branch: before every read TryRead first finds nothing
// and the reader waits.
WaitingScriptedSource WaitingChunks(std::string stream, std::size_t chunk,
                                    Error end = errors::ErrEOF()) {
  // A size of 0 means something else here than for the plain source. There it is an empty read
  // that counts towards the limit of 100, here it is "nothing yet", which makes the reader give
  // its empty buffer back and wait.
  return WaitingScriptedSource(std::move(stream), {0, chunk}, std::move(end));
}

constexpr Versions kV1{.V1 = true, .V2 = false};
constexpr Versions kV2{.V1 = false, .V2 = true};
constexpr Versions kBoth{.V1 = true, .V2 = true};

TEST(ReadHeader, DetectsAndDecidesEarly) {
  const std::string m2 = "malformed PROXY v2 header: ";
  const std::string line = "PROXY TCP4 192.0.2.10 198.51.100.20 600 443\r\n";
  const Header v4 = Want(Family::TCP4, "192.0.2.10", "198.51.100.20", 600, 443);
  const Header v1 = Want(Family::TCP4, "192.0.2.10", "198.51.100.20", 600, 443, 1);
  // The body is 12 + 3 + 4065 = 4080 bytes, which with the 16 of the fixed part gives 4096, the
  // largest total accepted. It also just fits a single read.
  const std::string biggest = V2(0x21, 0x11, kBlock4 + Tlv(0x04, std::string(4080 - 15, 'p')));
  const std::string http = "GET / HTTP/1.1\r\n\r\n";
  struct Case {
    const char* name;
    Versions versions;
    std::string stream;  // then end of stream
    std::string want;    // error message, empty on success
    std::string_view reason;
    // Bytes the outcome needs: read one at a time, the reader takes exactly these.
    std::size_t decidedAt;
    Header header;
  };
  // decidedAt follows from where the deciding byte stands. The version and command share byte 13,
  // the family is byte 14 and the length ends at byte 16, so a fault in them is refused there
  // without waiting for the body. A wrong checksum needs the whole header: 16 + 12 + 7 = 35 bytes.
  // "QUIZ" leaves the signature at its eleventh byte, and a listener that accepts only the other
  // version refuses at the first.
  const Case cases[] = {
      {"v2 with data after it", kV2, kHeader4 + "hello", "", "", kHeader4.size(), v4},
      {"v2 among both", kBoth, kHeader4 + "hello", "", "", kHeader4.size(), v4},
      {"v1 among both", kBoth, line + "hello", "", "", line.size(), v1},
      {"LOCAL with its block skipped", kBoth, V2(0x20, 0x11, kBlock4) + "x", "", "", 28,
       LocalHeader()},
      {"largest v2 header", kV2, biggest, "", "", 4096, v4},
      {"v2 to a v1 listener", kV1, kHeader4, "missing PROXY prefix", "missing_prefix", 1, {}},
      {"v1 to a v2 listener", kV2, line, "missing PROXY prefix", "missing_prefix", 1, {}},
      {"passthrough bytes that start like the signature",
       kBoth,
       std::string("\r\n\r\n\0\r\nQUIZ", 11) + http,
       "missing PROXY prefix",
       "missing_prefix",
       11,
       {}},
      {"CR LF then other bytes", kV2, "\r\nGET /", "missing PROXY prefix", "missing_prefix", 3, {}},
      {"another protocol", kBoth, http, "missing PROXY prefix", "missing_prefix", 1, {}},
      {"length over the cap, refused before the rest",
       kV2,
       V2(0x21, 0x11, kBlock4 + Tlv(0x04, std::string(4081 - 15, 'p'))).substr(0, 40),
       "PROXY v2 header exceeds 4096 bytes",
       "header_too_long",
       16,
       {}},
      {"bad version at its byte",
       kV2,
       V2(0x12, 0x11, kBlock4),
       m2 + "version is not 2",
       "malformed_header",
       13,
       {}},
      {"bad command at its byte",
       kBoth,
       V2(0x23, 0x11, kBlock4),
       m2 + "unknown command",
       "malformed_header",
       13,
       {}},
      {"UDP at its byte",
       kBoth,
       V2(0x21, 0x12, kBlock4),
       "unsupported PROXY v2 family: UDP4",
       "unsupported_family",
       14,
       {}},
      {"CRC32c mismatch",
       kV2,
       V2WithCRC(0x11, kBlock4, "", true) + "data",
       m2 + "CRC32c mismatch",
       "malformed_header",
       35,
       {}},
      {"v2 cut short",
       kBoth,
       kHeader4.substr(0, 20),
       m2 + "unexpected EOF",
       "malformed_header",
       20,
       {}},
      {"signature cut short",
       kBoth,
       kSig.substr(0, 5),
       m2 + "unexpected EOF",
       "malformed_header",
       5,
       {}},
      {"nothing, v2 only", kV2, "", m2 + "unexpected EOF", "malformed_header", 0, {}},
      {"nothing, both",
       kBoth,
       "",
       "malformed PROXY v1 header: unexpected EOF",
       "malformed_header",
       0,
       {}},
      {"v1 UNKNOWN among both",
       kBoth,
       "PROXY UNKNOWN\r\n",
       "unsupported PROXY protocol family: UNKNOWN",
       "unsupported_family",
       15,
       {}},
  };
  for (const auto& c : cases) {
    // Each row runs four times, through both branches of ReadHeader and with the stream whole or
    // bytewise, and must give the same header and error in all of them.
    for (bool waiting : {false, true}) {
      for (std::size_t chunk : {kWhole, std::size_t{1}}) {
        SCOPED_TRACE(std::string(c.name) + (waiting ? ", waiting" : ", reading") +
                     (chunk == 1 ? ", one byte per read" : ", whole"));
        ScriptedSource plain = Chunks(c.stream, chunk);
        WaitingScriptedSource wait = WaitingChunks(c.stream, chunk);
        ScriptedSource& src = waiting ? wait : plain;
        // ReadFrom is called with the concrete objects and not with src, since src has the plain
        // type and would pick the reading branch for both. src is good only for the counters.
        ReadResult r = waiting ? ReadFrom(wait, c.versions) : ReadFrom(plain, c.versions);
        EXPECT_EQ(r.err.Message(), c.want);
        if (r.err) {
          EXPECT_EQ(reason::Word(r.why), c.reason);
        }
        EXPECT_EQ(r.header, c.header) << Describe(r.header);
        EXPECT_LE(src.maxAsked, 4096u);
        // Read whole, the reader keeps what came past the header, or all on a missing
        // prefix; read bytewise, it stops at the byte that decides.
        std::string leftover;
        if (chunk == 1) {
          EXPECT_EQ(src.delivered, c.decidedAt);
          if (errors::Is(r.err, ErrMissingPrefix())) leftover = c.stream.substr(0, c.decidedAt);
        } else if (!r.err) {
          // No stream in the table is longer than 4096 bytes, so one read takes all of it and the
          // leftover is exactly what lies past the header.
          leftover = c.stream.substr(c.decidedAt);
        } else if (errors::Is(r.err, ErrMissingPrefix())) {
          leftover = c.stream;
        }
        EXPECT_EQ(Bytes(r.leftover), leftover);
        // The flag marks only the v1 word UNKNOWN. Other errors of the unsupported family kind,
        // such as UDP4 in a v2 header, must leave it false.
        EXPECT_EQ(r.v1Unknown, c.want == "unsupported PROXY protocol family: UNKNOWN");
        if (waiting && chunk == 1) {
          // In bytewise mode the source has nothing to give before each byte, so there must be at
          // least one wait for each byte taken.
          EXPECT_GE(wait.waits, static_cast<int>(c.decidedAt));
        }
      }
    }
  }
}

// The first byte fixes which version the message names. Before any byte has come it is v1, unless
// the listener accepts only v2, as the two rows with an empty stream show.
TEST(ReadHeader, ReadErrorsSayTheVersion) {
  const Error timeout = errors::FromCode(std::make_error_code(std::errc::timed_out), "i/o timeout");
  struct Case {
    const char* name;
    Versions versions;
    std::string stream;
    std::string want;
  };
  const Case cases[] = {
      {"v1 line cut short", kBoth, "PROXY TCP4 ", "read PROXY v1 header: i/o timeout"},
      {"v2 header cut short", kBoth, kHeader4.substr(0, 17), "read PROXY v2 header: i/o timeout"},
      {"nothing on a v2 listener", kV2, "", "read PROXY v2 header: i/o timeout"},
      {"nothing on a v1 listener", kV1, "", "read PROXY v1 header: i/o timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reads of three bytes spread each non-empty stream over several calls, so the version has to
    // be remembered between them until the timeout arrives.
    WaitingScriptedSource wait = WaitingChunks(c.stream, 3, timeout);
    ReadResult r = ReadFrom(wait, c.versions);
    EXPECT_EQ(r.err.Message(), c.want);
    EXPECT_EQ(r.why, reason::Reason::HeaderReadError);
    EXPECT_TRUE(errors::Is(r.err, timeout));
    // Bytes had been taken in some of these rows, yet none are handed back: a read error ends the
    // connection's use, unlike a missing prefix.
    EXPECT_TRUE(r.leftover.empty());
    ScriptedSource plain = Chunks(c.stream, 3, timeout);
    EXPECT_EQ(ReadFrom(plain, c.versions).err.Message(), c.want);
  }
}

// The non-blocking branch gives what the reading branch gives, on the v1 cases as well.
TEST(ReadV1, WaitingSourceAgrees) {
  const std::string streams[] = {
      kLine + "hello",
      LineOf(107),
      LineOf(108),
      LineOf(108).substr(0, 107),
      "PROXY TCP4 192.0.2.1 192.0.2.2 1 0\r\nrest",
      "PROXY UNKNOWN\r\n",
      "PROXXY rest",
      "GET / HTTP/1.1\r\n",
      "PROXY TCP4",
      "",
  };
  for (const std::string& s : streams) {
    // Reads of five bytes split the six-byte prefix, so the comparison of the prefix has to resume
    // with the second read. One byte at a time also separates CR from LF.
    for (std::size_t chunk : {kWhole, std::size_t{1}, std::size_t{5}}) {
      SCOPED_TRACE(errors::Quote(s) + " in chunks of " + std::to_string(chunk));
      ScriptedSource plain = Chunks(s, chunk);
      WaitingScriptedSource wait = WaitingChunks(s, chunk);
      // The two runs are compared with each other and not with fixed values, which the tests above
      // already pin.
      std::optional<ReadResult> a = loop::RunNow(ReadV1(plain));
      std::optional<ReadResult> b = loop::RunNow(ReadV1(wait));
      ASSERT_TRUE(a && b);
      ReadResult ra = std::move(*a), rb = std::move(*b);
      EXPECT_EQ(rb.err.Message(), ra.err.Message());
      EXPECT_EQ(rb.header, ra.header);
      EXPECT_EQ(Bytes(rb.leftover), Bytes(ra.leftover));
      EXPECT_EQ(rb.v1Unknown, ra.v1Unknown);
      // Taking the same number of bytes matters as much as the same result: the waiting branch
      // must not read further ahead.
      EXPECT_EQ(wait.delivered, plain.delivered);
      // Nothing yet comes before every read but the one that finds an empty stream's end.
      EXPECT_EQ(wait.waits > 0, !s.empty());
    }
  }
}

// The v2 sentinels are separate values from the v1 ones but must lead to the same words, so that a
// refusal is recorded alike for both versions.
TEST(Reason, V2Words) {
  EXPECT_EQ(ReasonWord(ErrV2HeaderTooLong()), "header_too_long");
  EXPECT_EQ(ReasonWord(ErrV2MalformedHeader()), "malformed_header");
  EXPECT_EQ(ReasonWord(ErrV2UnsupportedFamily()), "unsupported_family");
  EXPECT_EQ(ReasonWord(errors::Wrap("read PROXY v2 header", errors::ErrEOF())),
            "header_read_error");
}

// The value is dereferenced even after the check has failed, so only text that parses may be
// passed.
netip::AddrPort AP(const char* text) {
  auto ap = netip::ParseAddrPort(text);
  EXPECT_TRUE(ap.ok()) << text;
  return *ap;
}

TEST(Encode, V1) {
  struct Case {
    const char* client;
    const char* destination;
    std::string want;
  };
  // The header names one family for both addresses. A mapped client beside an IPv4 destination is
  // written as plain IPv4, while an IPv4 client beside an IPv6 destination is written in mapped
  // form under TCP6. The zone of fe80::1 is dropped, since it has no meaning on another machine.
  const Case cases[] = {
      {"192.0.2.10:600", "198.51.100.20:443", "PROXY TCP4 192.0.2.10 198.51.100.20 600 443\r\n"},
      {"[2001:db8::10]:1", "[2001:db8::20]:65535",
       "PROXY TCP6 2001:db8::10 2001:db8::20 1 65535\r\n"},
      {"[fe80::1%eth0]:600", "[::1]:443", "PROXY TCP6 fe80::1 ::1 600 443\r\n"},
      {"[::ffff:192.0.2.10]:600", "198.51.100.20:443",
       "PROXY TCP4 192.0.2.10 198.51.100.20 600 443\r\n"},
      {"192.0.2.10:600", "[2001:db8::20]:443",
       "PROXY TCP6 ::ffff:192.0.2.10 2001:db8::20 600 443\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client);
    EXPECT_EQ(Bytes(EncodeV1(AP(c.client), AP(c.destination))), c.want);
  }
  // One invalid address is enough to leave out both: the valid destination must not appear in the
  // line either.
  EXPECT_EQ(Bytes(EncodeV1(netip::AddrPort(), AP("[::1]:443"))), "PROXY UNKNOWN\r\n");
}

TEST(Encode, V2) {
  // Laid out and checksummed independently of this package.
  const std::string golden =
      "0d0a0d0a000d0a515549540a21110027c000020ac6336414025801bb03000404"
      "83c71505000361626302000b6578616d706c652e636f6d";
  TLVs passOn;
  passOn.Authority = "example.com";
  passOn.UniqueID = "abc";
  passOn.AwsVpceID = "vpce-x";  // recorded, never passed on
  passOn.GcpPscConnectionID = 7;
  std::vector<uint8_t> got = EncodeV2(AP("192.0.2.10:600"), AP("198.51.100.20:443"), &passOn);
  std::string hex;
  // The high half of each byte is written first, to match the way the expected string is laid out.
  for (uint8_t b : got) {
    hex.push_back("0123456789abcdef"[b >> 4]);
    hex.push_back("0123456789abcdef"[b & 15]);
  }
  // The length field 0027 is 39: 12 bytes of addresses and ports, 7 of checksum TLV, 6 for the
  // unique ID and 14 for the authority. Because the comparison is exact, it also fixes the order
  // of the TLVs, checksum first and authority last.
  EXPECT_EQ(hex, golden);

  TLVs passed;
  passed.Authority = passOn.Authority;
  passed.UniqueID = passOn.UniqueID;
  // The ID is one byte over the 128 allowed and the authority alone exceeds the 4096-byte cap.
  // Both are expected to be left out whole, not cut, and the header itself is still sent.
  TLVs longID;
  longID.UniqueID = std::string(129, 'u');
  longID.Authority = std::string(5000, 'a');
  TLVs fitting;
  fitting.UniqueID = std::string(128, '\0');
  // The terms are the fixed part, the IPv6 block, the checksum TLV, the ID TLV (3 + 128) and the
  // head of the authority TLV. That leaves 3903 bytes, which bring the header to exactly 4096; one
  // more and the authority would be dropped.
  fitting.Authority = std::string(4096 - 16 - 36 - 7 - 131 - 3, 'a');
  struct Case {
    const char* name;
    netip::AddrPort client, destination;
    const TLVs* passOn;
    Header want;
  };
  const Case cases[] = {
      {"TCP4 without TLVs", AP("192.0.2.10:600"), AP("198.51.100.20:443"), nullptr,
       Want(Family::TCP4, "192.0.2.10", "198.51.100.20", 600, 443)},
      {"TCP6 passing on", AP("[2001:db8::10%eth0]:600"), AP("[2001:db8::20]:443"), &passOn,
       WithTlvs(Want(Family::TCP6, "2001:db8::10", "2001:db8::20", 600, 443), passed)},
      {"mapped counts as IPv4", AP("[::ffff:192.0.2.10]:600"), AP("198.51.100.20:443"), nullptr,
       Want(Family::TCP4, "192.0.2.10", "198.51.100.20", 600, 443)},
      {"values too long to pass on", AP("192.0.2.10:600"), AP("198.51.100.20:443"), &longID,
       Want(Family::TCP4, "192.0.2.10", "198.51.100.20", 600, 443)},
      {"values that just fit", AP("[::1]:600"), AP("[::1]:443"), &fitting,
       WithTlvs(Want(Family::TCP6, "::1", "::1", 600, 443), fitting)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> h = EncodeV2(c.client, c.destination, c.passOn);
    EXPECT_LE(h.size(), 4096u);
    // Parsing the output back also checks the checksum that EncodeV2 wrote, since ParseV2 refuses
    // a mismatch. Zones are gone and mapped addresses are plain IPv4 in the expected headers, so
    // this is not a pure round trip.
    auto r = ParseV2(h);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(*r, c.want) << Describe(*r);
  }

  // Mixed families go as TCP6 with the IPv4 address mapped, which this reader refuses as it
  // refuses it from any sender; without addresses the receiver decides.
  std::vector<uint8_t> mixed = EncodeV2(AP("192.0.2.10:600"), AP("[::1]:443"), &passOn);
  // Byte 13 holds the family and transport, here TCP over IPv6, and the source address fills bytes
  // 16 to 31 right after the fixed part.
  EXPECT_EQ(mixed[13], 0x21);
  EXPECT_EQ(Bytes(std::vector<uint8_t>(mixed.begin() + 16, mixed.begin() + 32)),
            AddrBytes("::ffff:192.0.2.10"));
  EXPECT_EQ(ParseV2(mixed).error().Message(),
            "malformed PROXY v2 header: IPv4-mapped address in TCP6");
  std::vector<uint8_t> none = EncodeV2(netip::AddrPort(), AP("[::1]:443"), &passOn);
  // The family byte is zero because the client address is invalid. ParseV2 refuses such a header
  // as unsupported and not as malformed, since UNSPEC is a legal value.
  EXPECT_EQ(none[13], 0x00);
  EXPECT_EQ(ParseV2(none).error().Message(), "unsupported PROXY v2 family: UNSPEC");
}

}  // namespace
}  // namespace ferrox::proxyproto
