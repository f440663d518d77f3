#include "internal/backend/backend.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <string>
#include <utility>

#include "internal/backend/dial.h"
#include "internal/sockopt/adopt.h"
#include "internal/sockopt/deadline.h"
#include "internal/sockopt/sockopt.h"

namespace ferrox::backend {

namespace asio = boost::asio;

namespace {

// Keep-alive: first probe after 30 s idle, then every 15 s. How many unanswered probes end
// the connection is left to the system (net.ipv4.tcp_keepalive_probes, 9 by default): one
// system call fewer per connection.
constexpr int kKeepIdleSeconds = 30;
constexpr int kKeepIntervalSeconds = 15;

// Longer limits are treated as this, so that adding it to the clock cannot overflow.
constexpr std::chrono::nanoseconds kMaxTimeout = std::chrono::hours(24 * 365);

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

errors::Error fromAsio(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) {
    return errors::FromCode(std::error_code(ec.value(), std::system_category()));
  }
  if (ec.category() == boost::system::generic_category()) {
    return errors::FromCode(std::error_code(ec.value(), std::generic_category()));
  }
  return errors::FromCode(static_cast<std::error_code>(ec), errors::LowerFirst(ec.message()));
}

}  // namespace

namespace detail {

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

errors::Error dialError(const netip::AddrPort& dst, const errors::Error& cause) {
  return errors::Wrap("dial tcp " + dst.String(), cause);
}

errors::Result<int> openSocket(const netip::AddrPort& dst) {
  if (!dst.addr().IsValid()) return dialError(dst, errors::New("missing address"));
  int family = dst.addr().Is4() ? AF_INET : AF_INET6;
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
  if (fd.get() < 0) return dialError(dst, errors::Wrap("socket", errors::FromErrno(errno)));
  errors::Error err = sockopt::SetInt(fd.get(), SOL_SOCKET, SO_KEEPALIVE, 1);
  if (!err) err = sockopt::SetInt(fd.get(), IPPROTO_TCP, TCP_KEEPIDLE, kKeepIdleSeconds);
  if (!err) err = sockopt::SetInt(fd.get(), IPPROTO_TCP, TCP_KEEPINTVL, kKeepIntervalSeconds);
  if (err) return dialError(dst, errors::Wrap("set keep-alive", err));
  // Both sockets of a relay go without Nagle: a small write (a backend header, a request)
  // must not wait for the ACK of the one before it, which a backend may delay by 40 ms.
  // Accepted sockets inherit it from their listener; a failure only costs latency.
  (void)sockopt::SetInt(fd.get(), IPPROTO_TCP, TCP_NODELAY, 1);
  return fd.release();
}

asio::awaitable<errors::Result<sockopt::TcpSocket>> connectWithin(int fd, netip::AddrPort dst,
                                                                  std::chrono::nanoseconds timeout,
                                                                  asio::cancellation_slot cancel) {
  UniqueFd owned(fd);
  auto ex = co_await asio::this_coro::executor;
  sockopt::TcpSocket sock(sockopt::ContextExecutor(ex));
  boost::system::error_code ec =
      sockopt::Adopt(sock, dst.addr().Is4() ? tcp::v4() : tcp::v6(), owned.get());
  if (ec) co_return dialError(dst, fromAsio(ec));
  owned.release();
  // Closing the socket ends the wait below with "operation canceled". The handler refers to
  // this frame, so it is taken off the slot on every way out.
  struct slotGuard {
    asio::cancellation_slot& slot;
    ~slotGuard() {
      if (slot.is_connected()) slot.clear();
    }
  } guard{cancel};
  if (cancel.is_connected()) {
    cancel.assign([&sock](asio::cancellation_type) {
      boost::system::error_code ignored;
      sock.close(ignored);
    });
  }

  // Connected by hand: the readiness wait and one SO_ERROR query are all it takes (Asio's own
  // connect polls the socket once more on top).
  sockaddr_storage ss;
  socklen_t len = netip::ToSockaddr(dst, ss);
  if (::connect(sock.native_handle(), reinterpret_cast<const sockaddr*>(&ss), len) == 0) {
    co_return errors::Result<sockopt::TcpSocket>(std::move(sock));
  }
  // An interrupted connect goes on in the background, as one in progress does.
  if (errno != EINPROGRESS && errno != EINTR) co_return dialError(dst, errors::FromErrno(errno));

  if (timeout <= std::chrono::nanoseconds::zero()) {
    auto waitOp = sock.async_wait(sockopt::TcpSocket::wait_write, kNoThrow);
    std::tie(ec) = co_await std::move(waitOp);
  } else {
    auto waitOp =
        sockopt::WaitUntil(sock, sockopt::TcpSocket::wait_write,
                           std::chrono::steady_clock::now() + std::min(timeout, kMaxTimeout));
    sockopt::BoundedWait r = co_await std::move(waitOp);
    if (r.expired) co_return dialError(dst, sockopt::TimeoutError());
    ec = r.ec;  // operation_aborted when the caller gave up and closed the socket
  }
  if (ec) co_return dialError(dst, fromAsio(ec));
  int soErr = 0;
  socklen_t soLen = sizeof soErr;
  if (::getsockopt(sock.native_handle(), SOL_SOCKET, SO_ERROR, &soErr, &soLen) != 0) {
    soErr = errno;
  }
  if (soErr != 0) co_return dialError(dst, errors::FromErrno(soErr));
  co_return errors::Result<sockopt::TcpSocket>(std::move(sock));
}

asio::awaitable<errors::Result<sockopt::TcpSocket>> dialPlain(netip::AddrPort dst,
                                                              std::chrono::nanoseconds timeout,
                                                              asio::cancellation_slot cancel) {
  auto fd = openSocket(dst);
  if (!fd) co_return fd.error();
  auto connectOp = connectWithin(*fd, std::move(dst), timeout, cancel);
  co_return co_await std::move(connectOp);
}

}  // namespace detail

asio::awaitable<errors::Result<sockopt::TcpSocket>> RelayDialer::Dial(
    const netip::AddrPort& /*source*/, const netip::AddrPort& destination,
    asio::cancellation_slot cancel) {
  auto op = detail::dialPlain(destination, timeout_, cancel);
  co_return co_await std::move(op);
}

asio::awaitable<errors::Result<sockopt::TcpSocket>> RelayDialer::DialOriginal(
    const netip::AddrPort& dst, asio::cancellation_slot cancel) {
  auto op = detail::dialPlain(dst, timeout_, cancel);
  co_return co_await std::move(op);
}

errors::Result<std::shared_ptr<Dialer>> New(std::string_view mode, std::chrono::nanoseconds timeout,
                                            int64_t socketMark) {
  if (mode == "relay") return std::shared_ptr<Dialer>(std::make_shared<RelayDialer>(timeout));
  if (mode == "transparent") {
    return std::shared_ptr<Dialer>(std::make_shared<TransparentDialer>(timeout, socketMark));
  }
  return errors::New("unsupported backend mode " + errors::Quote(mode));
}

}  // namespace ferrox::backend
