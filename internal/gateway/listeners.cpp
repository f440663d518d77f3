#include "internal/gateway/listeners.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <utility>

#include "internal/sockopt/sockopt.h"

namespace ferrox::gateway {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr int kDefaultBacklog = 128;

int listenBacklog() {
  static const int backlog = [] {
    std::ifstream f("/proc/sys/net/core/somaxconn");
    long n = 0;
    if (f >> n && n > 0) return static_cast<int>(std::min<long>(n, 1 << 30));
    return kDefaultBacklog;
  }();
  return backlog;
}

// An acceptor on `ex` for the same listening socket as `acc`.
errors::Result<tcp::acceptor> duplicateAcceptor(tcp::acceptor& acc,
                                                const asio::any_io_executor& ex) {
  int fd = ::fcntl(acc.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return errors::Wrap("dup", errors::FromErrno(errno));
  tcp::acceptor dup(ex);
  boost::system::error_code ec;
  dup.assign(acc.local_endpoint(ec).protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return errors::Wrap("dup", errors::FromCode(ec));
  }
  return dup;
}

void closeNow(const runtimeListener& L) {
  for (const auto& acc : L.acceptors) {
    boost::system::error_code ec;
    acc->close(ec);
  }
}

}  // namespace

errors::Result<tcp::acceptor> openListener(const asio::any_io_executor& ex,
                                           const netip::AddrPort& ap, bool v6only) {
  sockaddr_storage ss{};
  socklen_t len = netip::ToSockaddr(ap, ss);
  tcp::endpoint ep;
  std::memcpy(ep.data(), &ss, len);
  ep.resize(len);
  tcp::acceptor acc(ex);
  boost::system::error_code ec;
  if (acc.open(ep.protocol(), ec); ec) return errors::Wrap("socket", errors::FromCode(ec));
  if (acc.set_option(asio::socket_base::reuse_address(true), ec); ec) {
    return errors::Wrap("setsockopt", errors::FromCode(ec));
  }
  if (ep.protocol() == tcp::v6() && v6only) {
    if (acc.set_option(asio::ip::v6_only(true), ec); ec) {
      return errors::Wrap("setsockopt", errors::FromCode(ec));
    }
  }
  if (acc.bind(ep, ec); ec) return errors::Wrap("bind", errors::FromCode(ec));
  if (acc.listen(listenBacklog(), ec); ec) return errors::Wrap("listen", errors::FromCode(ec));
  sockopt::TuneAccepted(acc.native_handle());
  return acc;
}

errors::Result<runtimeListeners> openDataListeners(
    const config::Config& cfg, const std::vector<asio::any_io_executor>& executors) {
  runtimeListeners out;
  out.reserve(cfg.Listeners.size());
  for (const config::ListenerConfig& lc : cfg.Listeners) {
    auto fail = [&](const errors::Error& cause) {
      closeRuntimeListenersNow(out);
      return errors::Wrap("listen " + lc.Name + " on " + lc.Listen, cause);
    };
    auto parsed = netip::ParseAddrPort(lc.Listen);
    if (!parsed.ok()) return fail(parsed.error());
    netip::AddrPort address(parsed->addr().Unmap(), parsed->port());
    const bool v4 = lc.AddressFamily == "tcp4";
    if (v4 && !address.addr().Is4()) {
      return fail(errors::New("address " + address.addr().String() + ": non-IPv4 address"));
    }
    if (!v4 && !parsed->addr().Is6()) {
      return fail(errors::New("address " + address.addr().String() + ": non-IPv6 address"));
    }
    std::optional<netip::AddrPort> staticBackend;
    if (lc.StaticBackend()) {
      auto backend = netip::ParseAddrPort(lc.BackendAddress);
      if (!backend.ok()) return fail(errors::Wrap("backend_address", backend.error()));
      staticBackend.emplace(backend->addr().Unmap(), backend->port());
    }
    auto acc = openListener(executors.front(), v4 ? address : *parsed, true);
    if (!acc.ok()) return fail(acc.error());
    runtimeListener L{lc, address, std::move(staticBackend), {}};
    // The first context keeps the socket it opened; the others get duplicates. Closing a
    // registered descriptor while a duplicate keeps the socket open would leave its epoll
    // registration behind, and every new connection would then wake that context for nothing.
    L.acceptors.push_back(std::make_shared<tcp::acceptor>(std::move(acc.value())));
    for (std::size_t i = 1; i < executors.size(); ++i) {
      auto dup = duplicateAcceptor(*L.acceptors.front(), executors[i]);
      if (!dup.ok()) {
        closeNow(L);
        return fail(dup.error());
      }
      L.acceptors.push_back(std::make_shared<tcp::acceptor>(std::move(dup.value())));
    }
    out.push_back(std::make_shared<const runtimeListener>(std::move(L)));
  }
  return out;
}

void closeRuntimeListeners(const runtimeListeners& ls) {
  for (const auto& L : ls) {
    for (const auto& acc : L->acceptors) {
      asio::post(acc->get_executor(), [acc] {
        boost::system::error_code ec;
        acc->close(ec);
      });
    }
  }
}

void closeRuntimeListenersNow(const runtimeListeners& ls) {
  for (const auto& L : ls) closeNow(*L);
}

}  // namespace ferrox::gateway
