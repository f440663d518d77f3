// Duration and port range texts, and the queries of a loaded configuration.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/config/config_internal.h"

namespace ferrox::config {
namespace {

// Nanoseconds, the unit of Duration::ns. The 64-bit type matters: 7200 * kSecond is 7.2e12, far
// beyond a 32-bit int.
constexpr int64_t kSecond = 1000000000;

// Terms may come in any order and each may have a fraction: "1.5h30m" is 5400 s + 1800 s = 7200 s.
// Zero is the one number accepted without a unit. The longest texts are the exact ends of int64_t;
// the negative end reaches one nanosecond further, so the parser cannot build a positive int64_t
// and negate it.
TEST(ParseDuration, Accepts) {
  struct Case {
    std::string text;
    int64_t ns;
  } cases[] = {
      {"5s", 5 * kSecond},
      {"300ms", 300000000},
      {"1.5s", 1500000000},
      {".5s", kSecond / 2},
      {"5.s", 5 * kSecond},
      {"1h30m", 5400 * kSecond},
      {"1s1h", 3601 * kSecond},
      {"+2m", 120 * kSecond},
      {"1us", 1000},
      {"1\xC2\xB5s", 1000},  // micro sign
      {"1\xCE\xBCs", 1000},  // Greek mu
      {"7ns", 7},
      {"0", 0},
      {"-0", 0},
      {"0s", 0},
      {"-5s", -5 * kSecond},
      {"1.0000000009s", kSecond},  // precision below a nanosecond is dropped
      {"0.1h", 360 * kSecond},
      {"1.5h30m", 7200 * kSecond},
      {"2562047h47m16.854775807s", std::numeric_limits<int64_t>::max()},
      {"-2562047h47m16.854775808s", std::numeric_limits<int64_t>::min()},
      {"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d.ok()) << c.text << ": " << d.error().Message();
    EXPECT_EQ(d->ns, c.ns) << c.text;
  }
}

// The causes reveal the parsing order. A sign is taken first, so "-" is empty but "--5s" lacks a
// number. A unit then runs up to the next digit or dot, spaces included: "1e3s" reports "e" and
// "5s " reports "s ". The range rows go just past either end of int64_t, or past 64 bits
// altogether with twenty nines.
TEST(ParseDuration, Refuses) {
  struct Case {
    std::string text;
    std::string cause;
  } cases[] = {
      {"5", "missing unit in duration"},
      {"5sec", "unknown unit \"sec\" in duration"},
      {"5 s", "unknown unit \" s\" in duration"},
      {"1e3s", "unknown unit \"e\" in duration"},
      {"5S", "unknown unit \"S\" in duration"},
      {"5H", "unknown unit \"H\" in duration"},
      {"", "empty duration"},
      {"-", "empty duration"},
      {"+", "empty duration"},
      {".", "expected number in duration"},
      {".s", "expected number in duration"},
      {" 5s", "expected number in duration"},
      {"5s ", "unknown unit \"s \" in duration"},
      {"s", "expected number in duration"},
      {"--5s", "expected number in duration"},
      {"00", "missing unit in duration"},
      {"2562048h", "duration out of range"},
      {"2562047h47m16.854775808s", "duration out of range"},
      {"9223372036854775808ns", "duration out of range"},
      {"-9223372036854775809ns", "duration out of range"},
      {"99999999999999999999ns", "duration out of range"},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_FALSE(d.ok()) << c.text;
    EXPECT_EQ(d.error().Message(), c.cause) << c.text;
  }
}

// Below one second the text uses a single unit, ns, µs or ms, with trailing zeros of the fraction
// dropped: 1100000 gives "1.1ms". From one second up it uses hours, minutes and seconds, and once
// a larger unit appears the smaller ones stay even at zero, so 3600 s gives "1h0m0s".
TEST(Duration, CanonicalText) {
  struct Case {
    int64_t ns;
    std::string text;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1500, "1.5\xC2\xB5s"},
      {1000, "1\xC2\xB5s"},
      {300000000, "300ms"},
      {1100000, "1.1ms"},
      {90 * kSecond, "1m30s"},
      {3600 * kSecond, "1h0m0s"},
      {3723 * kSecond + kSecond / 2, "1h2m3.5s"},
      {-1500000000, "-1.5s"},
      {kSecond + 1, "1.000000001s"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    Duration d{c.ns};
    EXPECT_EQ(d.String(), c.text) << c.ns;
    // The two bytes of the micro sign go into the JSON string as they are, not as an escape.
    EXPECT_EQ(EncodeJSON(d), "\"" + c.text + "\"");
    // The canonical text reads back to the same count.
    auto back = ParseDuration(c.text);
    ASSERT_TRUE(back.ok()) << c.text;
    EXPECT_EQ(back->ns, c.ns);
  }
}

TEST(Duration, SaturatingAfter) {
  using clock = std::chrono::steady_clock;
  const clock::time_point now = clock::now();
  // One second short of the clock's last point: adding a second lands exactly on the maximum,
  // while half a second must come out exact and unclamped. The early point mirrors this at the
  // minimum, where subtracting two seconds has to clamp.
  const clock::time_point late = clock::time_point::max() - std::chrono::seconds(1);
  const clock::time_point early = clock::time_point::min() + std::chrono::seconds(1);
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    clock::time_point now;
    int64_t ns;
    clock::time_point want;
  } cases[] = {
      {now, 5 * kSecond, now + std::chrono::seconds(5)},
      {now, 0, now},
      {now, -kSecond, now - std::chrono::seconds(1)},
      // The largest duration a configuration takes: no wrap into the past.
      {now, kMax, clock::time_point::max()},
      {late, kSecond, clock::time_point::max()},
      {late, kSecond / 2, late + std::chrono::milliseconds(500)},
      {early, -2 * kSecond, clock::time_point::min()},
      {early, kMin, clock::time_point::min()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Duration{c.ns}.SaturatingAfter(c.now), c.want) << c.ns;
  }
  // Far future means later than now for every positive value, the largest included.
  auto longest = ParseDuration("2562047h47m16.854775807s");
  ASSERT_TRUE(longest.ok());
  // 200 years is about 6.3e18 ns, within the 9.2e18 that int64_t holds, so this sum does not
  // overflow as long as the clock's own reading is small.
  EXPECT_GT(longest->SaturatingAfter(now), now + std::chrono::hours(24 * 365 * 200));
}

// One message covers each refusal, whatever the reason. Signs, spaces, leading zeros and bytes
// outside ASCII are refused, and the twenty nines would overflow 64 bits, so a wrapped value must
// not pass as a port.
TEST(ParsePort, CanonicalDecimalOnly) {
  EXPECT_EQ(*parsePort("1"), 1);
  EXPECT_EQ(*parsePort("80"), 80);
  EXPECT_EQ(*parsePort("65535"), 65535);
  for (const char* bad : {"", "0", "00", "080", "65536", "99999999999999999999", "+80", "-1", " 80",
                          "80 ", "8a", "\xD9\xA1", "\xFF"}) {
    auto p = parsePort(bad);
    ASSERT_FALSE(p.ok()) << bad;
    EXPECT_EQ(p.error().Message(), "port must be canonical decimal 1..65535") << bad;
  }
}

// A single port fills both Start and End. Equal ends are written as one number, so "80-80" reads
// fine but comes back as "80": the text is normalised, not preserved.
TEST(ParsePortRange, AcceptsAndEncodes) {
  struct Case {
    std::string text;
    uint16_t start, end;
    std::string encoded;
  } cases[] = {
      {"80", 80, 80, "80"},
      {"800-899", 800, 899, "800-899"},
      {"80-80", 80, 80, "80"},
      {"1-65535", 1, 65535, "1-65535"},
  };
  for (const auto& c : cases) {
    auto r = ParsePortRange(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().Message();
    EXPECT_EQ(r->Start, c.start);
    EXPECT_EQ(r->End, c.end);
    EXPECT_EQ(r->String(), c.encoded);
    EXPECT_EQ(EncodeJSON(*r), "\"" + c.encoded + "\"");
  }
}

// The port cause is added when a half fails to parse, as the empty second half of "80-" does. More
// than one dash is refused without a cause, even for "--", where no half is a port. Two valid
// ports in the wrong order get their own message.
TEST(ParsePortRange, Refuses) {
  const std::string cause = ": port must be canonical decimal 1..65535";
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"0", "invalid port range \"0\"" + cause},
      {"080", "invalid port range \"080\"" + cause},
      {"65536", "invalid port range \"65536\"" + cause},
      {"", "invalid port range \"\"" + cause},
      {" 80", "invalid port range \" 80\"" + cause},
      {"+80", "invalid port range \"+80\"" + cause},
      {"80-", "invalid port range \"80-\"" + cause},
      {"-80", "invalid port range \"-80\"" + cause},
      {"80-0", "invalid port range \"80-0\"" + cause},
      {"1-2-3", "invalid port range \"1-2-3\""},
      {"--", "invalid port range \"--\""},
      {"90-80", "invalid descending port range \"90-80\""},
      {"8\n0", "invalid port range \"8\\n0\"" + cause},
  };
  for (const auto& c : cases) {
    // The offending text is quoted with escapes, so the newline in the last row shows as backslash
    // and n.
    auto r = ParsePortRange(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

TEST(ListenerConfig, AllowsDestinationPort) {
  ListenerConfig l;
  // An empty list allows no port; it does not mean that every port is allowed.
  EXPECT_FALSE(l.AllowsDestinationPort(80));
  l.AllowedDestinationPorts = {{80, 80}, {800, 899}};
  for (uint16_t p : {80, 800, 899}) EXPECT_TRUE(l.AllowsDestinationPort(p)) << p;
  // 79 and 81 flank the single port, 799 and 900 flank the range, and 0 and 65535 are the ends of
  // the type.
  for (uint16_t p : {0, 79, 81, 799, 900, 65535}) EXPECT_FALSE(l.AllowsDestinationPort(p)) << p;
}

// Any text other than the exact policy, even one differing in case or by a trailing space, counts
// as no passthrough.
TEST(ListenerConfig, AllowsMissingProxyPassthroughIsExact) {
  ListenerConfig l;
  for (const char* policy : {"", "reject", "Passthrough-Original", "passthrough-original "}) {
    l.MissingProxyPolicy = policy;
    EXPECT_FALSE(l.AllowsMissingProxyPassthrough()) << policy;
  }
  l.MissingProxyPolicy = "passthrough-original";
  EXPECT_TRUE(l.AllowsMissingProxyPassthrough());
}

// The v1 default applies to an empty list alone. A list with no known version, such as "V1" and
// "v3", accepts neither, because names are compared exactly and an unmatched list does not fall
// back.
TEST(ListenerConfig, HeaderVersionsAndBackendKind) {
  struct Case {
    std::vector<std::string> versions;
    bool v1, v2;
  } cases[] = {
      {{}, true, false},          {{"v1"}, true, false},        {{"v2"}, false, true},
      {{"v2", "v1"}, true, true}, {{"V1", "v3"}, false, false},
  };
  for (const auto& c : cases) {
    ListenerConfig l;
    l.ProxyProtocol = c.versions;
    EXPECT_EQ(l.AcceptsV1(), c.v1) << ::testing::PrintToString(c.versions);
    EXPECT_EQ(l.AcceptsV2(), c.v2) << ::testing::PrintToString(c.versions);
  }
  ListenerConfig l;
  for (const char* kind : {"", "proxy-destination", "Static", "static "}) {
    l.Backend = kind;
    EXPECT_FALSE(l.StaticBackend()) << kind;
  }
  l.Backend = "static";
  EXPECT_TRUE(l.StaticBackend());
}

// Bytewise order puts "B" (0x42) before "a" (0x61), a name before its own extensions ("a", "a-1"),
// and "a-1" before "api" because '-' (0x2D) is below 'p' (0x70).
TEST(Config, SortedListenerNamesIsBytewiseAndLeavesOrder) {
  Config c;
  EXPECT_TRUE(c.SortedListenerNames().empty());
  for (const char* n : {"b", "B", "a-1", "a", "api-2", "api"}) {
    ListenerConfig l;
    l.Name = n;
    c.Listeners.push_back(l);
  }
  EXPECT_EQ(c.SortedListenerNames(),
            (std::vector<std::string>{"B", "a", "a-1", "api", "api-2", "b"}));
  // The sort works on a separate list of names; Listeners keeps the order in which it was filled.
  EXPECT_EQ(c.Listeners[0].Name, "b");
  EXPECT_EQ(c.Listeners[1].Name, "B");
}

}  // namespace
}  // namespace ferrox::config
