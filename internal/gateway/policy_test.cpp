/*
 * Checks compileListener against the configuration it is given. One test compares the compiled
 * port set with the configuration's own range check over the whole port space; the other follows
 * the option texts into the policy's enums and flags, then the failure on a bad backend address.
 * Both start from the same small tcp4 listener and change only what they need.
 */
#include "internal/gateway/policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ferrox::gateway {
namespace {

config::ListenerConfig listener(std::vector<config::PortRange> ports) {
  config::ListenerConfig lc;
  lc.Name = "api";
  lc.Listen = "127.0.0.1:4000";
  lc.Backend = "proxy-destination";
  lc.AllowedDestinationPorts = std::move(ports);
  lc.AddressFamily = "tcp4";
  return lc;
}

// Passed to compileListener as the parsed listen address, since it does not read the Listen text
// itself.
const netip::AddrPort kAddress(*netip::ParseAddr("127.0.0.1"), 4000);

// The set of ports holds exactly what the ranges hold, at the edges of the port space too.
TEST(ListenerPolicy, PortsAreTheRanges) {
  const std::vector<std::vector<config::PortRange>> cases = {
      {},
      {{1, 65535}},
      {{443, 443}},
      {{80, 80}, {443, 443}, {800, 899}},
      {{1, 1}, {65535, 65535}},
      {{100, 200}, {150, 250}},  // overlapping
  };
  for (const auto& ranges : cases) {
    const config::ListenerConfig lc = listener(ranges);
    auto p = compileListener(lc, kAddress);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    // A 32-bit counter lets the loop reach 65535 and still end. Port 0 is included although no
    // case lists it, so both sides must agree on it too.
    for (uint32_t port = 0; port <= 65535; ++port) {
      const auto p16 = static_cast<uint16_t>(port);
      ASSERT_EQ(p->AllowsPort(p16), lc.AllowsDestinationPort(p16)) << "port " << port;
    }
  }
}

TEST(ListenerPolicy, TextsBecomeValues) {
  config::ListenerConfig lc = listener({{443, 443}});
  auto plain = compileListener(lc, kAddress);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->name, "api");
  EXPECT_EQ(plain->address, kAddress);
  EXPECT_TRUE(plain->versions.V1);
  EXPECT_FALSE(plain->versions.V2);
  EXPECT_FALSE(plain->StaticBackend());
  EXPECT_EQ(plain->missing, missingHeader::reject);
  EXPECT_EQ(plain->sendHeader, backendHeader::none);
  EXPECT_FALSE(plain->healthProbes);
  EXPECT_FALSE(plain->requireOriginalDestination);
  EXPECT_TRUE(plain->AcceptsFamily(proxyproto::Family::TCP4));
  EXPECT_FALSE(plain->AcceptsFamily(proxyproto::Family::TCP6));

  // The same configuration is changed in place, so later steps inherit these values.
  lc.AddressFamily = "tcp6";
  lc.ProxyProtocol = {"v2"};
  lc.Backend = "static";
  lc.BackendAddress = "[::ffff:127.0.0.2]:8080";
  lc.MissingProxyPolicy = "passthrough-original";
  lc.RequireOriginalDestinationPort = true;
  lc.BackendProxyProtocol = "v2";
  lc.HealthProbes = true;
  auto all = compileListener(lc, kAddress);
  ASSERT_TRUE(all.ok()) << all.error().Message();
  EXPECT_FALSE(all->versions.V1);
  EXPECT_TRUE(all->versions.V2);
  EXPECT_TRUE(all->AcceptsFamily(proxyproto::Family::TCP6));
  EXPECT_FALSE(all->AcceptsFamily(proxyproto::Family::TCP4));
  EXPECT_TRUE(all->StaticBackend());
  EXPECT_EQ(all->staticBackend.String(), "127.0.0.2:8080");  // unmapped
  EXPECT_EQ(all->missing, missingHeader::passthrough);
  EXPECT_EQ(all->sendHeader, backendHeader::v2);
  EXPECT_TRUE(all->healthProbes);
  EXPECT_TRUE(all->requireOriginalDestination);

  // Backend is still "static" with an address that parses, so the result can be dereferenced
  // without a check.
  lc.BackendProxyProtocol = "v1";
  EXPECT_EQ(compileListener(lc, kAddress)->sendHeader, backendHeader::v1);

  // The address is parsed only for a static backend, which the configuration still names here.
  lc.BackendAddress = "not an address";
  auto bad = compileListener(lc, kAddress);
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 can match only at the start, so this tests for the prefix that
  // errors::Wrap puts before the parser's own message.
  EXPECT_EQ(bad.error().Message().rfind("backend_address: ", 0), 0u) << bad.error().Message();
}

}  // namespace
}  // namespace ferrox::gateway
