#include "internal/backend/backend.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "internal/backend/dial.h"
#include "internal/sockopt/sockopt.h"

namespace ferrox::backend {

namespace {

// Keep-alive: first probe after 30 s idle, then every 15 s. How many unanswered probes end
// the connection is left to the system (net.ipv4.tcp_keepalive_probes, 9 by default): one
// system call fewer per connection.
constexpr int kKeepIdleSeconds = 30;
constexpr int kKeepIntervalSeconds = 15;

// Longer limits are treated as this, so that adding it to the clock cannot overflow.
constexpr std::chrono::nanoseconds kMaxTimeout = std::chrono::hours(24 * 365);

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

loop::Task<errors::Error> connectWithin(int fd, const netip::AddrPort& dst,
                                        std::chrono::nanoseconds timeout, loop::Socket& out) {
  UniqueFd owned(fd);
  loop::Loop* lp = loop::Loop::Current();
  if (lp == nullptr) co_return dialError(dst, errors::New("no event loop on this thread"));

  // Connected by hand, and registered only once the connect is under way: a socket not yet
  // connecting reports itself hung up.
  sockaddr_storage ss;
  socklen_t len = netip::ToSockaddr(dst, ss);
  const int connectErr =
      ::connect(owned.get(), reinterpret_cast<const sockaddr*>(&ss), len) == 0 ? 0 : errno;
  // An interrupted connect goes on in the background, as one in progress does.
  if (connectErr != 0 && connectErr != EINPROGRESS && connectErr != EINTR) {
    co_return dialError(dst, errors::FromErrno(connectErr));
  }
  if (auto err = out.Open(*lp, owned.release())) co_return dialError(dst, err);
  if (connectErr == 0) co_return errors::Error{};

  const loop::Clock::time_point deadline =
      timeout <= std::chrono::nanoseconds::zero()
          ? loop::Clock::time_point::max()
          : lp->Now() +
                std::chrono::duration_cast<loop::Clock::duration>(std::min(timeout, kMaxTimeout));
  auto writable = out.WritableBy(deadline);
  const loop::Wait waited = co_await writable;
  if (waited == loop::Wait::closed) {
    // The caller gave up (shutdown's forced close): the socket is gone already.
    co_return dialError(dst, errors::FromErrno(ECANCELED));
  }
  if (waited == loop::Wait::expired) {
    out.Close();
    co_return dialError(dst, sockopt::TimeoutError());
  }
  // Writable without an error report is connected: the error is only asked for when there
  // is one (a system call fewer per connection).
  if (out.Failed() || out.HungUp()) {
    int soErr = 0;
    socklen_t soLen = sizeof soErr;
    if (::getsockopt(out.Fd(), SOL_SOCKET, SO_ERROR, &soErr, &soLen) != 0) soErr = errno;
    if (soErr != 0) {
      out.Close();
      co_return dialError(dst, errors::FromErrno(soErr));
    }
  }
  co_return errors::Error{};
}

loop::Task<errors::Error> dialPlain(const netip::AddrPort& dst, std::chrono::nanoseconds timeout,
                                    loop::Socket& out) {
  auto fd = openSocket(dst);
  if (!fd) co_return fd.error();
  auto connectOp = connectWithin(*fd, dst, timeout, out);
  co_return co_await connectOp;
}

}  // namespace detail

loop::Task<errors::Error> RelayDialer::Dial(const netip::AddrPort& /*source*/,
                                            const netip::AddrPort& destination, loop::Socket& out) {
  auto op = detail::dialPlain(destination, timeout_, out);
  co_return co_await op;
}

loop::Task<errors::Error> RelayDialer::DialOriginal(const netip::AddrPort& dst, loop::Socket& out) {
  auto op = detail::dialPlain(dst, timeout_, out);
  co_return co_await op;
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
