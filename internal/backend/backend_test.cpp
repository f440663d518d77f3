#include "internal/backend/backend.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <ostream>
#include <string>

#include "test/support/coro.h"
#include "test/support/netns.h"

namespace ferrox::backend {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// A client and the destination it asks for.
struct route {
  netip::AddrPort source, destination;
};

route routeTo(const char* src, const char* dst, uint16_t dport) {
  return {netip::AddrPort(*netip::ParseAddr(src), 40000),
          netip::AddrPort(*netip::ParseAddr(dst), dport)};
}

std::shared_ptr<Dialer> mustNew(std::string_view mode, std::chrono::nanoseconds timeout = 2s) {
  auto d = New(mode, timeout, 7);
  EXPECT_TRUE(d) << d.error().Message();
  return d ? *d : nullptr;
}

int openFdCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

int intOpt(int fd, int level, int opt) {
  int v = -1;
  socklen_t len = sizeof(v);
  getsockopt(fd, level, opt, &v, &len);
  return v;
}

TEST(New, Modes) {
  struct Case {
    std::string mode;
    const char* wantErr;  // nullptr: a dialer
  } cases[] = {
      {"relay", nullptr},
      {"transparent", nullptr},
      {"Relay", "unsupported backend mode \"Relay\""},
      {"tproxy", "unsupported backend mode \"tproxy\""},
      {"", "unsupported backend mode \"\""},
      {"relay\n", "unsupported backend mode \"relay\\n\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto d = New(c.mode, 1s, 1);
    if (c.wantErr == nullptr) {
      ASSERT_TRUE(d) << d.error().Message();
      EXPECT_NE(*d, nullptr);
    } else {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().Message(), c.wantErr);
    }
  }
  auto relay = New("relay", 1s, 0);
  auto transparent = New("transparent", 1s, 7);
  EXPECT_NE(dynamic_cast<RelayDialer*>(relay->get()), nullptr);
  EXPECT_NE(dynamic_cast<TransparentDialer*>(transparent->get()), nullptr);
}

// Every way of reaching a loopback listener that leaves from the host's own address: the
// relay dialer's Dial and DialOriginal, and the transparent dialer's DialOriginal.
struct LoopbackCase {
  const char* name;
  const char* mode;
  bool useDial;  // Dial, else DialOriginal
  const char* loopback;
};

std::ostream& operator<<(std::ostream& os, const LoopbackCase& c) {
  return os << c.name;
}

class LoopbackDial : public ::testing::TestWithParam<LoopbackCase> {};

TEST_P(LoopbackDial, ConnectsWithKeepAliveOnTheCallersExecutor) {
  const auto& c = GetParam();
  asio::io_context ctx;
  boost::system::error_code ec;
  tcp::acceptor listener(ctx);
  tcp::endpoint local(asio::ip::make_address(c.loopback), 0);
  listener.open(local.protocol(), ec);
  if (!ec) listener.bind(local, ec);
  if (ec) GTEST_SKIP() << "no " << c.loopback << " here: " << ec.message();
  listener.listen();
  const uint16_t port = listener.local_endpoint().port();

  auto dialer = mustNew(c.mode);
  const route rt = routeTo(c.loopback, c.loopback, port);
  auto r = testsupport::RunCo(ctx, c.useDial ? dialer->Dial(rt.source, rt.destination)
                                             : dialer->DialOriginal(rt.destination));
  ASSERT_TRUE(r) << r.error().Message();
  sockopt::TcpSocket& conn = *r;
  EXPECT_TRUE(conn.get_executor() == ctx.get_executor());
  EXPECT_EQ(conn.remote_endpoint().address(), asio::ip::make_address(c.loopback));
  EXPECT_EQ(conn.remote_endpoint().port(), port);
  EXPECT_EQ(intOpt(conn.native_handle(), SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(intOpt(conn.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE), 30);
  EXPECT_EQ(intOpt(conn.native_handle(), SOL_SOCKET, SO_MARK), 0);

  sockopt::TcpSocket peer = listener.accept(ctx);
  EXPECT_EQ(peer.remote_endpoint(), conn.local_endpoint());
  asio::write(conn, asio::buffer("ping", 4));
  char got[4];
  asio::read(peer, asio::buffer(got));
  EXPECT_EQ(std::string(got, 4), "ping");
  // Each direction can be shut down on its own, as the relay needs.
  conn.shutdown(sockopt::TcpSocket::shutdown_send);
  EXPECT_EQ(peer.read_some(asio::buffer(got), ec), 0u);
  EXPECT_EQ(ec, asio::error::eof);
  asio::write(peer, asio::buffer("pong", 4));
  // The dialled socket is non-blocking: wait for the bytes before reading them.
  conn.wait(sockopt::TcpSocket::wait_read);
  asio::read(conn, asio::buffer(got));
  EXPECT_EQ(std::string(got, 4), "pong");
}

INSTANTIATE_TEST_SUITE_P(
    All, LoopbackDial,
    ::testing::Values(LoopbackCase{"relay_dial_v4", "relay", true, "127.0.0.1"},
                      LoopbackCase{"relay_dial_v6", "relay", true, "::1"},
                      LoopbackCase{"relay_original_v4", "relay", false, "127.0.0.1"},
                      LoopbackCase{"relay_original_v6", "relay", false, "::1"},
                      LoopbackCase{"transparent_original_v4", "transparent", false, "127.0.0.1"},
                      LoopbackCase{"transparent_original_v6", "transparent", false, "::1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RelayDial, RefusedDialReportsThePlatformError) {
  asio::io_context ctx;
  uint16_t port;
  {
    // A port that was just free: nobody listens on it now.
    tcp::acceptor probe(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = probe.local_endpoint().port();
  }
  auto dialer = mustNew("relay");
  const route rt = routeTo("127.0.0.1", "127.0.0.1", port);
  auto r = testsupport::RunCo(ctx, dialer->Dial(rt.source, rt.destination));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "dial tcp 127.0.0.1:" + std::to_string(port) + ": connection refused");
  EXPECT_EQ(errors::SystemCode(r.error()), std::errc::connection_refused);
}

TEST(TransparentDial, RefusesNonIPv4AddressesWithoutASocket) {
  auto dialer = mustNew("transparent");
  asio::io_context ctx;
  for (const route& rt :
       {routeTo("2001:db8::1", "2001:db8::10", 443), routeTo("192.0.2.1", "2001:db8::10", 443),
        routeTo("2001:db8::1", "192.0.2.10", 443)}) {
    const int before = openFdCount();
    auto r = testsupport::RunCo(ctx, dialer->Dial(rt.source, rt.destination));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "transparent mode currently supports TCP4 only");
    EXPECT_EQ(openFdCount(), before);
  }
}

TEST(Preflight, RelayAlwaysSucceedsTransparentNeedsTheCapability) {
  EXPECT_FALSE(mustNew("relay")->Preflight());
  auto transparent = mustNew("transparent");
  if (errors::Error err = transparent->Preflight()) {
    GTEST_SKIP() << "process lacks CAP_NET_ADMIN: " << err.Message();
  }
  testsupport::RunInChild([&] {
    testsupport::DropCapabilities({CAP_NET_ADMIN, CAP_NET_RAW});
    EXPECT_FALSE(mustNew("relay")->Preflight());
    const int before = openFdCount();
    errors::Error err = transparent->Preflight();
    EXPECT_EQ(err.Message(),
              "set IP_TRANSPARENT (CAP_NET_ADMIN required): operation not permitted");
    EXPECT_EQ(errors::SystemCode(err), std::errc::operation_not_permitted);
    EXPECT_EQ(openFdCount(), before);

    // The dial's own hook fails the same way, before anything is sent.
    asio::io_context ctx;
    const route rt = routeTo("127.0.0.2", "127.0.0.1", 9);
    auto r = testsupport::RunCo(ctx, transparent->Dial(rt.source, rt.destination));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              "dial tcp 127.0.0.1:9: set IP_TRANSPARENT: operation not permitted");
    EXPECT_EQ(openFdCount(), before);
  });
}

}  // namespace
}  // namespace ferrox::backend
