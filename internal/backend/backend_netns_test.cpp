// Dials that need the kernel's cooperation (a destination that never answers, policy routing
// for transparent connections), each inside a network namespace of the test's own.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <optional>
#include <sstream>
#include <string>

#include "internal/backend/backend.h"
#include "test/support/coro.h"
#include "test/support/netns.h"

namespace ferrox::backend {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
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
      asio::io_context ctx;
      auto dst = *netip::ParseAddrPort("127.0.0.9:80");
      auto r = testsupport::RunCo(ctx, (*dialer)->DialOriginal(dst));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), "dial tcp 127.0.0.9:80: i/o timeout");
      EXPECT_EQ(errors::SystemCode(r.error()), std::errc::timed_out);
    }
  });
}

asio::awaitable<void> cancelAfter(asio::cancellation_signal& sig, std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
  sig.emit(asio::cancellation_type::terminal);
}

TEST(DialNetns, CallerCancellationEndsTheDial) {
  REQUIRE_NETNS();
  testsupport::RunInNewNetns([] {
    dropSynsTo127_0_0_9();
    // The dial's own limit is far away: only the caller's cancellation can end it in time
    // (otherwise the test would report a time-out instead).
    auto dialer = New("relay", 60s, 0);
    ASSERT_TRUE(dialer);
    asio::io_context ctx;
    asio::cancellation_signal sig;
    const netip::AddrPort src = at("127.0.0.1", 1000), dst = at("127.0.0.9", 80);
    std::optional<errors::Result<sockopt::TcpSocket>> result;
    asio::co_spawn(ctx, testsupport::StoreResult((*dialer)->Dial(src, dst), &result),
                   asio::bind_cancellation_slot(sig.slot(), [](std::exception_ptr e) {
                     if (e) std::rethrow_exception(e);
                   }));
    asio::co_spawn(ctx, cancelAfter(sig, 100ms), asio::detached);
    ctx.run();
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().Message(), "dial tcp 127.0.0.9:80: operation canceled");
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
    asio::io_context ctx;
    // The backend's address and the client range sit on a veth kept inside the namespace.
    Sh("ip link add fxa type veth peer name fxb");
    Sh("ip addr add 10.200.0.1/24 dev fxa");
    Sh("ip link set fxa up");
    Sh("ip link set fxb up");
    tcp::acceptor listener(ctx, tcp::endpoint(asio::ip::make_address("10.200.0.1"), 0));
    const uint16_t port = listener.local_endpoint().port();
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

    auto r = testsupport::RunCo(ctx, (*transparent)->Dial(src, dst));
    ASSERT_TRUE(r) << r.error().Message();
    sockopt::TcpSocket seen = listener.accept(ctx);
    EXPECT_EQ(seen.remote_endpoint().address().to_string(), "10.200.0.50");
    EXPECT_NE(seen.remote_endpoint().port(), src.port());  // the kernel's choice
    EXPECT_EQ(r->local_endpoint(), seen.remote_endpoint());
    const uint64_t marked = markedPackets();
    EXPECT_GT(marked, 0u);

    // Relay Dial and the passthrough dial leave from the host's own address, unmarked.
    auto viaRelay = testsupport::RunCo(ctx, (*relay)->Dial(src, dst));
    ASSERT_TRUE(viaRelay) << viaRelay.error().Message();
    auto original = testsupport::RunCo(ctx, (*transparent)->DialOriginal(dst));
    ASSERT_TRUE(original) << original.error().Message();
    for (int i = 0; i < 2; ++i) {
      sockopt::TcpSocket plain = listener.accept(ctx);
      EXPECT_EQ(plain.remote_endpoint().address().to_string(), "10.200.0.1");
    }
    EXPECT_EQ(markedPackets(), marked);
  });
}

}  // namespace
}  // namespace ferrox::backend
