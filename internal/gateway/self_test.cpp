#include "internal/gateway/self.h"

#include <gtest/gtest.h>

#include <string>

namespace ferrox::gateway {
namespace {

netip::Addr addr(const std::string& s) {
  return *netip::ParseAddr(s);
}

// Data listeners on a specific address and on an unspecified one, and the admin address; the
// host has two addresses besides loopback.
selfAddresses sample() {
  config::Config cfg;
  for (const char* listen : {"192.0.2.1:8443", "[2001:db8::1]:8443", "0.0.0.0:7000"}) {
    config::ListenerConfig l;
    l.Listen = listen;
    cfg.Listeners.push_back(l);
  }
  cfg.AdminListen = "127.0.0.1:9900";
  return selfAddresses::Of(cfg, {addr("192.0.2.1"), addr("10.0.0.5"), addr("127.0.0.1")});
}

TEST(SelfAddresses, NamesGateway) {
  const selfAddresses self = sample();
  struct Case {
    const char* ip;
    uint16_t port;
    bool want;
  } cases[] = {
      {"192.0.2.1", 8443, true},
      {"::ffff:192.0.2.1", 8443, true},  // reaches the IPv4 listener all the same
      {"192.0.2.1", 8444, false},
      {"2001:db8::1", 8443, true},
      {"2001:db8::2", 8443, false},
      {"127.0.0.1", 9900, true},
      {"127.0.0.2", 9900, false},
      {"0.0.0.0", 8443, true},  // the unspecified address is the host itself
      // A socket on an unspecified address takes its port on every host address.
      {"10.0.0.5", 7000, true},
      {"127.0.0.1", 7000, true},
      {"203.0.113.1", 7000, false},
      {"10.0.0.5", 8443, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(self.NamesGateway(addr(c.ip), c.port), c.want) << c.ip << ":" << c.port;
  }
}

TEST(SelfAddresses, UnusableClient) {
  const selfAddresses self = sample();
  for (const char* ip :
       {"127.0.0.1", "127.9.9.9", "::1", "::ffff:127.0.0.1", "0.0.0.0", "::", "224.0.0.1",
        "239.255.0.1", "ff02::1", "255.255.255.255", "192.0.2.1", "10.0.0.5"}) {
    EXPECT_TRUE(self.UnusableClient(addr(ip))) << ip;
  }
  for (const char* ip : {"198.51.100.7", "2001:db8::7", "192.0.2.2", "255.255.255.254"}) {
    EXPECT_FALSE(self.UnusableClient(addr(ip))) << ip;
  }
}

}  // namespace
}  // namespace ferrox::gateway
