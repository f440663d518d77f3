// Paths that need the kernel's redirection record: run in a network namespace of the test's
// own, with REDIRECT rules that only match the test client's source address.
#include <gtest/gtest.h>

#include <span>

#include "internal/gateway/gateway_test_harness.h"
#include "internal/netip/netip.h"
#include "internal/proxyproto/proxyproto.h"
#include "test/support/netns.h"

namespace ferrox::gateway::gwtest {
namespace {

using testsupport::Sh;

// Trusts loopback and returns a listener on the harness's api port that needs the original
// destination and passes connections without a header through to it.
config::ListenerConfig passthroughListener(Harness& h) {
  h.WriteTrusted("127.0.0.0/8\n");
  h.cfg.AllowedProxyDestinations = {"127.0.0.1"};
  auto pt = Harness::listener("pt", "127.0.0.1:" + std::to_string(h.apiPort), "tcp4");
  pt.RequireOriginalDestinationPort = true;
  pt.MissingProxyPolicy = "passthrough-original";
  return pt;
}

TEST(GatewayNetns, OriginalDestinationAndPassthrough) {
  if (!testsupport::HaveNetAdmin()) GTEST_SKIP() << "cannot create network namespaces";
  testsupport::RunInNewNetns([] {
    Harness h;
    Backend backend("pong");
    auto pt = passthroughListener(h);
    h.cfg.Listeners = {pt};
    const std::string bport = std::to_string(backend.port());
    const std::string lport = std::to_string(h.apiPort);
    // Only connections from 127.0.0.2 are redirected, so the gateway's own dial is not.
    for (const char* dst : {"127.0.0.1", "127.0.0.5"}) {
      Sh(std::string("iptables -t nat -A OUTPUT -p tcp -s 127.0.0.2 -d ") + dst + " --dport " +
         bport + " -j REDIRECT --to-ports " + lport);
    }
    ASSERT_FALSE(h.Start());

    // No PROXY line: forwarded unchanged to where the client was headed, bytes read first.
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    int c = Dial("127.0.0.1", backend.port(), "127.0.0.2");
    SendAll(c, request);
    ::shutdown(c, SHUT_WR);
    EXPECT_EQ(ReadAll(c).data, "pong");
    ::close(c);
    EXPECT_EQ(backend.received(0), request);
    h.logs.ExpectClosed({.listener = "pt",
                         .peerIP = "127.0.0.2",
                         .header = false,
                         .destinationPort = backend.port(),
                         .up = std::to_string(request.size()),
                         .down = "4"});

    // Refusals: reaching the listener directly, and an original destination not allowed
    // (refused before the waiting header is read).
    struct Case {
      std::string dst;
      uint16_t port;
      std::string send;
      Record want;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1",
         h.apiPort,
         request,
         {{"listener", "pt"}, {"reason", word(Reason::PassthroughLoop)}, {"peer", "127.0.0.2"}}},
        {"127.0.0.5",
         backend.port(),
         proxyLine("TCP4", "192.0.2.7", "127.0.0.1", 600, backend.port()),
         {{"listener", "pt"},
          {"reason", word(Reason::OriginalDestinationIPMismatch)},
          {"peer", "127.0.0.2"}}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& tc = cases[i];
      int r = Dial(tc.dst, tc.port, "127.0.0.2");
      SendAll(r, tc.send);
      ReadOutcome got = ReadAll(r);
      ::close(r);
      EXPECT_EQ(got.data, "");
      EXPECT_TRUE(got.ended);
      h.logs.ExpectRejected(tc.want, i);
    }
    EXPECT_EQ(backend.accepted(), 1);
    EXPECT_FALSE(h.Stop());
  });
}

// A passthrough connection redirected from one of the gateway's other sockets is never
// dialled; one headed elsewhere reaches its backend after a header naming the peer and the
// original destination.
TEST(GatewayNetns, PassthroughNeverDialsTheGatewayAndHandsTheClientOn) {
  if (!testsupport::HaveNetAdmin()) GTEST_SKIP() << "cannot create network namespaces";
  testsupport::RunInNewNetns([] {
    Harness h;
    Backend backend("pong");
    auto pt = passthroughListener(h);
    pt.BackendProxyProtocol = "v2";
    h.cfg.Listeners = {pt};
    for (uint16_t port : {h.adminPort, backend.port()}) {
      Sh("iptables -t nat -A OUTPUT -p tcp -s 127.0.0.2 -d 127.0.0.1 --dport " +
         std::to_string(port) + " -j REDIRECT --to-ports " + std::to_string(h.apiPort));
    }
    ASSERT_FALSE(h.Start());

    int c = Dial("127.0.0.1", h.adminPort, "127.0.0.2");
    SendAll(c, "GET /metrics HTTP/1.0\r\n\r\n");
    EXPECT_EQ(ReadAll(c).data, "");
    ::close(c);
    h.logs.ExpectRejected({{"listener", "pt"},
                           {"reason", word(Reason::DestinationIsGateway)},
                           {"peer", "127.0.0.2"}});

    c = Dial("127.0.0.1", backend.port(), "127.0.0.2");
    const uint16_t clientPort = LocalPort(c);
    SendAll(c, "raw");
    ::shutdown(c, SHUT_WR);
    EXPECT_EQ(ReadAll(c).data, "pong");
    ::close(c);
    const std::string got = backend.received(0);
    ASSERT_GE(got.size(), 16u);
    const size_t len = 16 + ((static_cast<uint8_t>(got[14]) << 8) | static_cast<uint8_t>(got[15]));
    ASSERT_GE(got.size(), len);
    auto header = proxyproto::ParseV2(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(got.data()), len));
    ASSERT_TRUE(header.ok()) << header.error().Message();
    EXPECT_EQ(netip::AddrPort(header->SourceIP, header->SourcePort).String(),
              "127.0.0.2:" + std::to_string(clientPort));
    EXPECT_EQ(netip::AddrPort(header->DestinationIP, header->DestinationPort).String(),
              "127.0.0.1:" + std::to_string(backend.port()));
    EXPECT_EQ(got.substr(len), "raw");
    // The header written to the backend is not the client's: "raw" alone counts as up.
    h.logs.ExpectClosed({.listener = "pt",
                         .peerIP = "127.0.0.2",
                         .header = false,
                         .destinationPort = backend.port(),
                         .up = "3",
                         .down = "4"});
    EXPECT_FALSE(h.Stop());
  });
}

// In its own namespace the host's addresses are only the ones the test gives it, so no other
// test adding or removing interfaces can change which sources count as the host's own.
TEST(GatewayNetns, TransparentModeRefusesUnusableClientAddresses) {
  if (!testsupport::HaveNetAdmin()) GTEST_SKIP() << "cannot create network namespaces";
  testsupport::RunInNewNetns([] {
    const std::string own = "198.51.100.7";  // exists only inside this namespace
    Sh("ip addr add " + own + "/32 dev lo");
    const std::vector<std::string> clients = {
        "127.0.0.1", "127.9.9.9", "0.0.0.0", "224.0.0.1", "239.255.0.1", "255.255.255.255", own};
    Harness h;
    h.cfg.Mode = "transparent";
    h.cfg.Transparent = {.SocketMark = 1, .RouteTable = 100, .RulePriority = 100};
    Backend backend("never");
    ASSERT_FALSE(h.Start());
    size_t n = 0;
    for (const std::string& client : clients) {
      SCOPED_TRACE(client);
      EXPECT_EQ(Talk(h.apiPort, proxyLine("TCP4", client, "127.0.0.1", 600, backend.port())).data,
                "");
      h.logs.ExpectRejected({{"listener", "api"},
                             {"reason", word(reason::Reason::UnusableClientAddress)},
                             {"peer_ip", "127.0.0.1"},
                             {"client_ip", client},
                             {"destination_ip", "127.0.0.1"},
                             {"destination_port", std::to_string(backend.port())}},
                            n++);
    }
    // The older checks come first and keep their reasons.
    EXPECT_EQ(Talk(h.apiPort, proxyLine("TCP4", "127.0.0.1", "127.0.0.1", 600, 80)).data, "");
    auto recs = h.logs.WaitCount(msg::kRejected, ++n);
    ASSERT_EQ(recs.size(), n);
    EXPECT_EQ(field(recs.back(), "reason"), word(reason::Reason::DestinationPortDenied));
    EXPECT_EQ(backend.accepted(), 0);
    EXPECT_FALSE(h.Stop());
  });
}

}  // namespace
}  // namespace ferrox::gateway::gwtest
