/*
 * Runs the address, address-and-port and prefix parsers over tables of texts, then checks single
 * cases by hand. Accepted rows name the canonical text expected back, so the parser and String()
 * are tested together; refused rows pass when the result holds an error. Later tests cover
 * unmapping, the address predicates, prefix containment and the trip through a kernel socket
 * address. The tests share no state and can run in any order.
 */
#include "internal/netip/netip.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

namespace ferrox::netip {
namespace {

// Records a failed parse as a nonfatal failure and hands back the invalid Addr, because the ASSERT
// macros return without a value and so cannot be used in a function that returns one.
Addr mustAddr(std::string_view s) {
  auto r = ParseAddr(s);
  EXPECT_TRUE(r.ok()) << s << ": " << r.error().Message();
  return r.ok() ? *r : Addr();
}

TEST(ParseAddr, AcceptedTextsAndCanonicalForms) {
  struct Case {
    const char* in;
    const char* canon;
    int family;
  } cases[] = {
      {"0.0.0.0", "0.0.0.0", 4},
      {"192.0.2.1", "192.0.2.1", 4},
      {"255.255.255.255", "255.255.255.255", 4},
      {"::", "::", 6},
      {"::1", "::1", 6},
      {"2001:DB8:0:0::1", "2001:db8::1", 6},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1", 6},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 6},     // first longest run wins
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1", 6},           // the longer run wins
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", 6},  // a single zero group stays
      {"1::", "1::", 6},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1", 6},
      {"::FFFF:c000:0201", "::ffff:192.0.2.1", 6},
      {"0:0:0:0:0:ffff:192.0.2.1", "::ffff:192.0.2.1", 6},
      {"::1.2.3.4", "::102:304", 6},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221", 6},
      {"fe80::1%eth0", "fe80::1%eth0", 6},
      {"fe80::1%25", "fe80::1%25", 6},
      {"ff02::1", "ff02::1", 6},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", 6},
  };
  for (const auto& c : cases) {
    auto r = ParseAddr(c.in);
    // Fatal, because the lines below read the address out of r, which holds none after a refusal.
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Message();
    EXPECT_EQ(r->String(), c.canon) << c.in;
    // Compares two booleans: a row with 6 proves just that the address is not IPv4.
    EXPECT_EQ(c.family == 4, r->Is4()) << c.in;
    // The canonical text parses back to the same address.
    auto again = ParseAddr(r->String());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *r) << c.in;
  }
}

TEST(ParseAddr, RefusedTexts) {
  const char* cases[] = {
      "",
      "010.0.0.1",
      "1.2.3",
      "1.2.3.4.5",
      "256.0.0.1",
      "1.2.3.-4",
      "1..2.3",
      "1.2.3.4.",
      " 1.2.3.4",
      "1.2.3.4 ",
      "1.2.3.4%eth0",
      "0x1.2.3.4",
      "example.com",
      ":::",
      "1:::2",
      "1::2::3",
      "12345::",
      "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7",
      "1:2:3:4:5:6:7::8",
      ":1::",
      "1:",
      "::1:",
      "g::1",
      "fe80::1%",
      "::ffff:010.0.0.1",
      "1:2:3:4:5:6:1.2.3.4:1",
      "1.2.3.4::",
      "::1.2.3",
      "[::1]",
      "::1.2.3.4.5",
      "1:2:3:4:5:6:7:1.2.3.4",
      "::ffff:256.1.1.1",
      "1:2:3:4:1.2.3.4",
  };
  for (const char* in : cases) {
    auto r = ParseAddr(in);
    EXPECT_FALSE(r.ok()) << in << " parsed as " << (r.ok() ? r->String() : "");
    if (!r.ok()) {
      // The error has to carry the refused text in the form errors::Quote gives it, the empty text
      // included.
      EXPECT_NE(r.error().Message().find(errors::Quote(in)), std::string::npos);
    }
  }
}

TEST(Addr, UnmapAndPredicates) {
  EXPECT_EQ(mustAddr("::ffff:192.0.2.1").Unmap(), mustAddr("192.0.2.1"));
  EXPECT_TRUE(mustAddr("::ffff:192.0.2.1").Is4In6());
  EXPECT_EQ(mustAddr("2001:db8::1").Unmap(), mustAddr("2001:db8::1"));
  EXPECT_EQ(mustAddr("192.0.2.1").Unmap(), mustAddr("192.0.2.1"));

  struct Case {
    const char* in;
    bool loopback, unspecified, multicast;
  } cases[] = {
      {"127.0.0.1", true, false, false},
      {"127.8.9.10", true, false, false},
      {"::1", true, false, false},
      {"::1%lo", true, false, false},
      {"::ffff:127.0.0.1", true, false, false},
      {"::2", false, false, false},
      {"0.0.0.0", false, true, false},
      {"::", false, true, false},
      {"::%eth0", false, false, false},
      {"224.0.0.1", false, false, true},
      {"239.1.1.1", false, false, true},
      {"ff02::1", false, false, true},
      {"255.255.255.255", false, false, false},
  };
  for (const auto& c : cases) {
    Addr a = mustAddr(c.in);
    EXPECT_EQ(a.IsLoopback(), c.loopback) << c.in;
    EXPECT_EQ(a.IsUnspecified(), c.unspecified) << c.in;
    EXPECT_EQ(a.IsMulticast(), c.multicast) << c.in;
  }
  // Zones take part in equality.
  EXPECT_NE(mustAddr("fe80::1"), mustAddr("fe80::1%eth0"));
  // Two spellings of one address must hash alike, or a lookup in an unordered container would miss
  // an equal key.
  EXPECT_EQ(std::hash<Addr>()(mustAddr("2001:db8::1")), std::hash<Addr>()(mustAddr("2001:DB8::1")));
}

// Leading zeros are fine in the port ("080" prints as 80) though the address part refuses them.
// IPv6 without brackets is refused because in "2001:db8::10:443" the 443 could be a last group as
// well as a port.
TEST(ParseAddrPort, Table) {
  struct Case {
    const char* in;
    const char* canon;  // nullptr: refused
  } cases[] = {
      {"192.0.2.10:443", "192.0.2.10:443"},
      {"192.0.2.10:080", "192.0.2.10:80"},
      {"192.0.2.10:0", "192.0.2.10:0"},
      {"[2001:db8::10]:443", "[2001:db8::10]:443"},
      {"[::ffff:192.0.2.10]:443", "[::ffff:192.0.2.10]:443"},
      {"[fe80::1%eth0]:443", "[fe80::1%eth0]:443"},
      {"[192.0.2.10]:443", nullptr},
      {"2001:db8::10:443", nullptr},
      {"localhost:443", nullptr},
      {"192.0.2.10", nullptr},
      {"192.0.2.10:", nullptr},
      {"192.0.2.10:65536", nullptr},
      {"192.0.2.10:+80", nullptr},
      {"192.0.2.10:-1", nullptr},
      {"[::1:443", nullptr},
      {"::1]:443", nullptr},
      {":443", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto r = ParseAddrPort(c.in);
    if (c.canon == nullptr) {
      EXPECT_FALSE(r.ok()) << c.in;
    } else {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Message();
      EXPECT_EQ(r->String(), c.canon);
    }
  }
}

// Masking is checked on lengths that end inside a byte too: 11 is 00001011, a /7 keeps its top
// seven bits, 0000101, and clearing the last gives 10.
TEST(Prefix, ParseMaskContain) {
  struct Case {
    const char* in;
    const char* masked;  // nullptr: refused
  } cases[] = {
      {"192.0.2.77/24", "192.0.2.0/24"},
      {"10.1.2.3/8", "10.0.0.0/8"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"192.0.2.1/32", "192.0.2.1/32"},
      {"2001:DB8:0:0::/32", "2001:db8::/32"},
      {"2001:db8::1/127", "2001:db8::/127"},
      {"::ffff:192.0.2.0/120", "::ffff:192.0.2.0/120"},
      {"10.0.0.0/7", "10.0.0.0/7"},
      {"11.255.0.0/7", "10.0.0.0/7"},
      {"192.0.2.0/024", nullptr},
      {"192.0.2.0/33", nullptr},
      {"2001:db8::/129", nullptr},
      {"192.0.2.0/", nullptr},
      {"192.0.2.0/-1", nullptr},
      {"192.0.2.0/+8", nullptr},
      {"192.0.2.0", nullptr},
      {"fe80::%eth0/64", nullptr},
      {"/8", nullptr},
  };
  for (const auto& c : cases) {
    auto r = ParsePrefix(c.in);
    if (c.masked == nullptr) {
      EXPECT_FALSE(r.ok()) << c.in;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Message();
    EXPECT_EQ(r->Masked().String(), c.masked) << c.in;
  }

  Prefix p = ParsePrefix("192.0.2.0/24")->Masked();
  EXPECT_TRUE(p.Contains(mustAddr("192.0.2.255")));
  EXPECT_FALSE(p.Contains(mustAddr("192.0.3.0")));
  EXPECT_FALSE(p.Contains(mustAddr("::ffff:192.0.2.1")));  // no unmapping here
  // Ten bits cover fe and the top two bits of the next byte, 10, so the range runs from fe80 to
  // febf; fec0 has 11 there and falls outside.
  Prefix p6 = ParsePrefix("fe80::/10")->Masked();
  EXPECT_TRUE(p6.Contains(mustAddr("febf::1")));
  EXPECT_FALSE(p6.Contains(mustAddr("fe80::1%eth0")));  // zoned addresses lie in no prefix
  EXPECT_FALSE(p6.Contains(mustAddr("fec0::1")));
  // A length of 0 compares no bits, so the family check alone keeps ::1 out.
  Prefix all = ParsePrefix("0.0.0.0/0")->Masked();
  EXPECT_TRUE(all.Contains(mustAddr("203.0.113.9")));
  EXPECT_FALSE(all.Contains(mustAddr("::1")));
  // 10 and 11 share the seven bits 0000101, while 12 begins with 0000110.
  Prefix odd = ParsePrefix("10.0.0.0/7")->Masked();
  EXPECT_TRUE(odd.Contains(mustAddr("11.1.1.1")));
  EXPECT_FALSE(odd.Contains(mustAddr("12.0.0.0")));
}

TEST(Sockaddr, RoundTrip) {
  for (const char* text : {"192.0.2.1:80", "[2001:db8::1]:443", "[::ffff:10.0.0.1]:1"}) {
    auto ap = ParseAddrPort(text);
    ASSERT_TRUE(ap.ok());
    sockaddr_storage ss{};
    socklen_t len = ToSockaddr(*ap, ss);
    auto back = FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, *ap) << text;
  }
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_scope_id = 1;  // the loopback interface
  in6.sin6_addr.s6_addr[0] = 0xfe;
  in6.sin6_addr.s6_addr[1] = 0x80;
  in6.sin6_addr.s6_addr[15] = 1;
  auto z = FromSockaddr(reinterpret_cast<sockaddr*>(&in6), sizeof(in6));
  ASSERT_TRUE(z.ok());
  // The name comes from the interface table of the host running the test, so this expects index 1
  // to be called "lo", as on Linux.
  EXPECT_EQ(z->addr().String(), "fe80::1%lo");
}

}  // namespace
}  // namespace ferrox::netip
