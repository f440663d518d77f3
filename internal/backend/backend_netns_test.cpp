// Dials that need the kernel's cooperation (a destination that never answers, policy routing
// for transparent connections), each inside a network namespace of the test's own.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "internal/backend/backend.h"
#include "internal/backend/dial_test_loop.h"
#include "test/support/descriptors.h"
#include "test/support/net.h"
#include "test/support/netns.h"

namespace ferrox::backend {
namespace {

using namespace std::chrono_literals;
using dialtest::DialOnLoop;
using dialtest::EndOf;
using testsupport::OpenDescriptors;
using testsupport::Sh;

constexpr int kMark = 7;

netip::AddrPort at(const char* ip, uint16_t port) {
  return netip::AddrPort(*netip::ParseAddr(ip), port);
}

#define REQUIRE_NETNS() \
  if (!testsupport::HaveNetAdmin()) GTEST_SKIP() << "cannot create network namespaces"

// 127.0.0.9:80 swallows every SYN, so a dial there can only end by time-out or cancellation.
void dropSynsTo127_0_0_9() {
  Sh("iptables -A OUTPUT -p tcp -d 127.0.0.9 --dport 80 --syn -j DROP");
}

TEST(DialNetns, SilentDestinationTimesOut) {
  REQUIRE_NETNS();
  testsupport::RunInNewNetns([] {
    dropSynsTo127_0_0_9();
    for (const char* mode : {"relay", "transparent"}) {
      SCOPED_TRACE(mode);
      auto dialer = New(mode, 200ms, kMark);
      ASSERT_TRUE(dialer);
      DialOnLoop run;
      const std::size_t before = OpenDescriptors();
      auto dst = *netip::ParseAddrPort("127.0.0.9:80");
      errors::Error err = run.Run((*dialer)->DialOriginal(dst, run.out));
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), "dial tcp 127.0.0.9:80: i/o timeout");
      EXPECT_EQ(errors::SystemCode(err), std::errc::timed_out);
      run.ExpectNothingLeft(before);
    }
  });
}

// The forced close of shutdown closes the socket being connected: the dial ends at once,
// whether a deadline is armed or not, and whichever dialer made it.
TEST(DialNetns, ClosingTheSocketEndsTheDial) {
  REQUIRE_NETNS();
  testsupport::RunInNewNetns([] {
    dropSynsTo127_0_0_9();
    struct Case {
      const char* mode;
      std::chrono::nanoseconds timeout;  // far away or none: only the close can end the dial
    } cases[] = {{"relay", 60s}, {"relay", 0s}, {"transparent", 60s}};
    const netip::AddrPort src = at("127.0.0.1", 1000), dst = at("127.0.0.9", 80);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.timeout.count()));
      auto dialer = New(c.mode, c.timeout, kMark);
      ASSERT_TRUE(dialer);
      DialOnLoop run;
      const std::size_t before = OpenDescriptors();
      bool wasOpen = false;
      errors::Error err = run.Run((*dialer)->Dial(src, dst, run.out), [&] {
        // The dial is waiting for the connection now.
        wasOpen = run.out.IsOpen();
        run.out.Close();
      });
      EXPECT_TRUE(wasOpen);
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), "dial tcp 127.0.0.9:80: operation canceled");
      EXPECT_EQ(errors::SystemCode(err), std::errc::operation_canceled);
      run.ExpectNothingLeft(before);
    }
  });
}

// Packets sent with the mark to the backend port, as counted by a mangle OUTPUT rule.
uint64_t markedPackets() {
  std::istringstream in(Sh("iptables -t mangle -L OUTPUT -v -x -n"));
  for (std::string line; std::getline(in, line);) {
    if (line.find("backend-marked") != std::string::npos) return std::stoull(line);
  }
  ADD_FAILURE() << "no counting rule";
  return 0;
}

TEST(DialNetns, TransparentDialLeavesFromTheClientAddressWithTheMark) {
  REQUIRE_NETNS();
  testsupport::RunInNewNetns([] {
    // The backend's address and the client range sit on a veth kept inside the namespace.
    Sh("ip link add fxa type veth peer name fxb");
    Sh("ip addr add 10.200.0.1/24 dev fxa");
    Sh("ip link set fxa up");
    Sh("ip link set fxb up");
    const int listener = testsupport::ListenOn("10.200.0.1", 0);
    ASSERT_GE(listener, 0);
    const uint16_t port = testsupport::LocalPort(listener);
    // What an operator sets up: marked packets are delivered locally, and the backend's
    // replies (which carry no mark of their own) get the connection's mark back.
    Sh("ip rule add fwmark 7 lookup 100");
    Sh("ip route add local 0.0.0.0/0 dev lo table 100");
    Sh("iptables -t mangle -A OUTPUT -m mark --mark 7 -j CONNMARK --save-mark");
    Sh("iptables -t mangle -A OUTPUT -m connmark --mark 7 -j CONNMARK --restore-mark");
    Sh("iptables -t mangle -A OUTPUT -p tcp -d 10.200.0.1 --dport " + std::to_string(port) +
       " -m mark --mark 7 -m comment --comment backend-marked");

    auto transparent = New("transparent", 2s, kMark);
    auto relay = New("relay", 2s, kMark);
    ASSERT_TRUE(transparent && relay);
    ASSERT_FALSE((*transparent)->Preflight()) << (*transparent)->Preflight().Message();
    const netip::AddrPort src = at("10.200.0.50", 1), dst = at("10.200.0.1", port);

    DialOnLoop viaTransparent;
    errors::Error err = viaTransparent.Run((*transparent)->Dial(src, dst, viaTransparent.out));
    ASSERT_FALSE(err) << err.Message();
    const int seen = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(seen, 0);
    const netip::AddrPort client = EndOf(seen, true);
    EXPECT_EQ(client.addr().String(), "10.200.0.50");
    EXPECT_NE(client.port(), src.port());  // the kernel's choice
    EXPECT_EQ(EndOf(viaTransparent.out.Fd(), false).String(), client.String());
    const uint64_t marked = markedPackets();
    EXPECT_GT(marked, 0u);

    // Relay Dial and the passthrough dial leave from the host's own address, unmarked.
    DialOnLoop viaRelay, original;
    err = viaRelay.Run((*relay)->Dial(src, dst, viaRelay.out));
    ASSERT_FALSE(err) << err.Message();
    err = original.Run((*transparent)->DialOriginal(dst, original.out));
    ASSERT_FALSE(err) << err.Message();
    for (int i = 0; i < 2; ++i) {
      const int plain = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      ASSERT_GE(plain, 0);
      EXPECT_EQ(EndOf(plain, true).addr().String(), "10.200.0.1");
      ::close(plain);
    }
    EXPECT_EQ(markedPackets(), marked);
    ::close(seen);
    ::close(listener);
  });
}

}  // namespace
}  // namespace ferrox::backend
