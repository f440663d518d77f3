/*
 * Checks the dialers built by New against real loopback sockets and pins their error texts. The
 * usual path is mustNew for the dialer, routeTo for the addresses, then DialOnLoop, which runs the
 * dial's task on this thread's loop and returns the error it ended with. Success is read back from
 * the kernel through socket options, both ends' addresses and bytes sent each way; failure shows
 * as an exact message, a closed socket and an unchanged number of open descriptors.
 */
#include "internal/backend/backend.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ostream>
#include <string>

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

// A client and the destination it asks for.
struct route {
  netip::AddrPort source, destination;
};

// The parse results are dereferenced unchecked, so both texts must be valid addresses. No test
// checks source port 40000; the transparent dialer replaces it with 0 before it binds.
route routeTo(const char* src, const char* dst, uint16_t dport) {
  return {netip::AddrPort(*netip::ParseAddr(src), 40000),
          netip::AddrPort(*netip::ParseAddr(dst), dport)};
}

// A refused mode is recorded as a non-fatal failure and gives null, which the callers dereference
// at once, so pass a mode that New accepts.
std::shared_ptr<Dialer> mustNew(std::string_view mode, std::chrono::nanoseconds timeout = 2s) {
  auto d = New(mode, timeout, 7);
  EXPECT_TRUE(d) << d.error().Message();
  return d ? *d : nullptr;
}

// The result of getsockopt is ignored: if it fails, v stays -1, which matches none of the expected
// values (0, 1, 30), so the caller's check fails.
int intOpt(int fd, int level, int opt) {
  int v = -1;
  socklen_t len = sizeof(v);
  getsockopt(fd, level, opt, &v, &len);
  return v;
}

// Mode names match exactly, so a capital letter or a trailing newline is refused. The message
// quotes the mode with escapes: a real newline in the input appears as backslash and n.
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
  // The table shows that a dialer comes back; the casts show that each name yields its own class.
  // The arrow reaches the shared_ptr inside the result, whose get() gives the pointer to cast.
  auto relay = New("relay", 1s, 0);
  auto transparent = New("transparent", 1s, 7);
  EXPECT_NE(dynamic_cast<RelayDialer*>(relay->get()), nullptr);
  EXPECT_NE(dynamic_cast<TransparentDialer*>(transparent->get()), nullptr);
}

// Every way of reaching a loopback listener that leaves from the host's own address: the
// relay dialer's Dial and DialOriginal, and the transparent dialer's DialOriginal; with a
// time limit and without one.
struct LoopbackCase {
  const char* name;
  const char* mode;
  bool useDial;  // Dial, else DialOriginal
  const char* loopback;
  std::chrono::nanoseconds timeout;
};

// googletest prints the parameter of a failing case through this operator; without it the struct
// would be shown as raw bytes.
std::ostream& operator<<(std::ostream& os, const LoopbackCase& c) {
  return os << c.name;
}

class LoopbackDial : public ::testing::TestWithParam<LoopbackCase> {};

TEST_P(LoopbackDial, ConnectsWithKeepAliveOnThisThreadsLoop) {
  const auto& c = GetParam();
  const int listener = testsupport::ListenOn(c.loopback, 0);
  // A host without IPv6 cannot listen on ::1, so those rows are skipped instead of failing.
  if (listener < 0) GTEST_SKIP() << "no " << c.loopback << " here";
  const uint16_t port = testsupport::LocalPort(listener);

  auto dialer = mustNew(c.mode, c.timeout);
  // Must stay a named local: the dial takes its addresses by reference and may read them after it
  // has suspended, so they have to outlive Run.
  const route rt = routeTo(c.loopback, c.loopback, port);
  DialOnLoop run;
  errors::Error err = run.Run(c.useDial ? dialer->Dial(rt.source, rt.destination, run.out)
                                        : dialer->DialOriginal(rt.destination, run.out));
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(run.out.IsOpen());
  EXPECT_EQ(run.out.Owner(), &run.lp);
  // After a success the socket stays registered with its loop, the counterpart of the 0 that
  // ExpectNothingLeft wants after a failure.
  EXPECT_EQ(run.lp.Watched(), 1u);
  const int conn = run.out.Fd();
  EXPECT_EQ(EndOf(conn, true).String(), rt.destination.String());
  EXPECT_EQ(intOpt(conn, SOL_SOCKET, SO_KEEPALIVE), 1);
  // Counted in seconds. The usual Linux default is 7200, so 30 shows that the dialer set it.
  EXPECT_EQ(intOpt(conn, IPPROTO_TCP, TCP_KEEPIDLE), 30);
  EXPECT_EQ(intOpt(conn, IPPROTO_TCP, TCP_NODELAY), 1);
  // The transparent rows go through DialOriginal, which passes no mark on to dialPlain, so 0 is
  // expected from both dialers.
  EXPECT_EQ(intOpt(conn, SOL_SOCKET, SO_MARK), 0);

  // The handshake is complete once the dial has succeeded, so the connection already waits in the
  // backlog and no second thread is needed. The accepted socket is blocking, which lets
  // MSG_WAITALL wait for all four bytes.
  const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(peer, 0);
  EXPECT_EQ(EndOf(peer, true).String(), EndOf(conn, false).String());
  testsupport::SendAll(conn, "ping");
  char got[4];
  ASSERT_EQ(::recv(peer, got, sizeof got, MSG_WAITALL), 4);
  EXPECT_EQ(std::string(got, 4), "ping");
  // Each direction can be shut down on its own, as the relay needs.
  ASSERT_EQ(::shutdown(conn, SHUT_WR), 0);
  // Zero bytes means end of stream: the peer sees the half-close while it can still send.
  EXPECT_EQ(::recv(peer, got, sizeof got, 0), 0);
  testsupport::SendAll(peer, "pong");
  // The dialled socket is non-blocking: wait for the bytes before reading them.
  pollfd p{conn, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10'000), 1);
  ASSERT_EQ(::recv(conn, got, sizeof got, MSG_WAITALL), 4);
  EXPECT_EQ(std::string(got, 4), "pong");
  ::close(peer);
  ::close(listener);
}

// A limit of zero or below must mean no limit, not an instant timeout. No row calls the
// transparent Dial, since it needs a privilege to set IP_TRANSPARENT. The lambda's names may hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    All, LoopbackDial,
    ::testing::Values(
        LoopbackCase{"relay_dial_v4", "relay", true, "127.0.0.1", 2s},
        LoopbackCase{"relay_dial_v6", "relay", true, "::1", 2s},
        LoopbackCase{"relay_original_v4", "relay", false, "127.0.0.1", 2s},
        LoopbackCase{"relay_original_v6", "relay", false, "::1", 2s},
        LoopbackCase{"transparent_original_v4", "transparent", false, "127.0.0.1", 2s},
        LoopbackCase{"transparent_original_v6", "transparent", false, "::1", 2s},
        LoopbackCase{"relay_dial_v4_no_limit", "relay", true, "127.0.0.1", 0s},
        LoopbackCase{"relay_dial_v4_negative_limit", "relay", true, "127.0.0.1", -1s}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RelayDial, RefusedDialReportsThePlatformErrorAndLeavesTheSocketClosed) {
  uint16_t port;
  {
    // A port that was just free: nobody listens on it now.
    const int probe = testsupport::ListenOn("127.0.0.1", 0);
    ASSERT_GE(probe, 0);
    // Has to be read before the close, while the descriptor still has its address.
    port = testsupport::LocalPort(probe);
    ::close(probe);
  }
  auto dialer = mustNew("relay");
  const route rt = routeTo("127.0.0.1", "127.0.0.1", port);
  DialOnLoop run;
  // Counted once run exists, so that descriptors held by the loop itself belong to the baseline.
  const std::size_t before = OpenDescriptors();
  errors::Error err = run.Run(dialer->Dial(rt.source, rt.destination, run.out));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": connection refused");
  EXPECT_EQ(errors::SystemCode(err), std::errc::connection_refused);
  run.ExpectNothingLeft(before);
}

TEST(Dial, WithoutALoopOnTheThreadFailsWithoutASocket) {
  auto dialer = mustNew("relay");
  const route rt = routeTo("127.0.0.1", "127.0.0.1", 9);
  loop::Socket out;
  const std::size_t before = OpenDescriptors();
  // No loop runs on this thread, so the dial must end with an error at once instead of waiting;
  // port 9 needs no listener.
  auto r = loop::RunNow(dialer->Dial(rt.source, rt.destination, out));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Message(), "dial tcp 127.0.0.1:9: no event loop on this thread");
  EXPECT_FALSE(out.IsOpen());
  EXPECT_EQ(OpenDescriptors(), before);
}

// The pairs are IPv6 on both sides, on the destination alone and on the source alone, as either
// one must be enough to refuse. The check comes before openSocket and returns its error bare,
// without the "dial tcp" prefix.
TEST(TransparentDial, RefusesNonIPv4AddressesWithoutASocket) {
  auto dialer = mustNew("transparent");
  for (const route& rt :
       {routeTo("2001:db8::1", "2001:db8::10", 443), routeTo("192.0.2.1", "2001:db8::10", 443),
        routeTo("2001:db8::1", "192.0.2.10", 443)}) {
    DialOnLoop run;
    const std::size_t before = OpenDescriptors();
    errors::Error err = run.Run(dialer->Dial(rt.source, rt.destination, run.out));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "transparent mode currently supports TCP4 only");
    EXPECT_FALSE(run.out.IsOpen());
    EXPECT_EQ(OpenDescriptors(), before);
  }
}

TEST(Preflight, RelayAlwaysSucceedsTransparentNeedsTheCapability) {
  EXPECT_FALSE(mustNew("relay")->Preflight());
  auto transparent = mustNew("transparent");
  if (errors::Error err = transparent->Preflight()) {
    GTEST_SKIP() << "process lacks CAP_NET_ADMIN: " << err.Message();
  }
  testsupport::RunInChild([&] {
    // Linux accepts either capability for IP_TRANSPARENT, so dropping just one would let the call
    // succeed.
    testsupport::DropCapabilities({CAP_NET_ADMIN, CAP_NET_RAW});
    EXPECT_FALSE(mustNew("relay")->Preflight());
    const std::size_t before = OpenDescriptors();
    // This dialer was made before the drop, which shows that the privilege counts at the time of
    // the call and not at construction.
    errors::Error err = transparent->Preflight();
    EXPECT_EQ(err.Message(),
              "set IP_TRANSPARENT (CAP_NET_ADMIN required): operation not permitted");
    EXPECT_EQ(errors::SystemCode(err), std::errc::operation_not_permitted);
    EXPECT_EQ(OpenDescriptors(), before);

    // The dial's own hook fails the same way, before anything is sent.
    DialOnLoop run;
    // A second baseline, because the loop created just above may have raised the count since the
    // first.
    const std::size_t withLoop = OpenDescriptors();
    const route rt = routeTo("127.0.0.2", "127.0.0.1", 9);
    errors::Error dialErr = run.Run(transparent->Dial(rt.source, rt.destination, run.out));
    ASSERT_TRUE(dialErr);
    // The dial's wrapping differs from Preflight's: it adds the destination and leaves out the
    // capability hint.
    EXPECT_EQ(dialErr.Message(),
              "dial tcp 127.0.0.1:9: set IP_TRANSPARENT: operation not permitted");
    EXPECT_FALSE(run.out.IsOpen());
    EXPECT_EQ(OpenDescriptors(), withLoop);
  });
}

}  // namespace
}  // namespace ferrox::backend
