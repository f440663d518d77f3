/*
 * Builds the gateway's listening sockets, reusing descriptors that were passed in and binding the
 * rest. openListeningSockets probes the passed descriptors into a pool, then lets each data
 * listener and the admin address claim an entry through takeInherited or bind a new socket through
 * openListener. The pool's taken flags track which descriptors it must still close. Data sockets
 * leave as bare descriptors, the admin one as an Asio acceptor, and a failure closes what was
 * gathered so far.
 */
#include "internal/gateway/listeners.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include "internal/netip/netip.h"
#include "internal/sockopt/sockopt.h"

namespace ferrox::gateway {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Used when the kernel's limit cannot be read or is not positive.
constexpr int kDefaultBacklog = 128;

// Read once, on the first call; a later change to the system limit goes unnoticed until the
// process restarts.
int listenBacklog() {
  static const int backlog = [] {
    std::ifstream f("/proc/sys/net/core/somaxconn");
    long n = 0;
    // The cap keeps the value within int: 4096 stays 4096, while 5000000000 becomes 1073741824.
    if (f >> n && n > 0) return static_cast<int>(std::min<long>(n, 1 << 30));
    return kDefaultBacklog;
  }();
  return backlog;
}

// The descriptor alone: the loops watch it, and Asio's reactor must not (it would wake the
// control thread for every connection).
int releaseFromAsio(tcp::acceptor& acc) {
  // The error code is dropped because the caller tests for a negative descriptor instead.
  boost::system::error_code ec;
  return acc.release(ec);
}

}  // namespace

// The acceptor owns the socket from open on, so each early return closes it by destruction.
errors::Result<tcp::acceptor> openListener(const asio::any_io_executor& ex,
                                           const netip::AddrPort& ap, bool v6only) {
  sockaddr_storage ss{};
  socklen_t len = netip::ToSockaddr(ap, ss);
  tcp::endpoint ep;
  // The copied bytes carry the address family, which ep.protocol() reads below, so the copy has to
  // come before open.
  std::memcpy(ep.data(), &ss, len);
  ep.resize(len);
  tcp::acceptor acc(ex);
  boost::system::error_code ec;
  if (acc.open(ep.protocol(), ec); ec) return errors::Wrap("socket", errors::FromCode(ec));
  // Has to precede bind: it lets a restarted process bind while old connections on the port are
  // still in TIME_WAIT.
  if (acc.set_option(asio::socket_base::reuse_address(true), ec); ec) {
    return errors::Wrap("setsockopt", errors::FromCode(ec));
  }
  // Also fixed before bind. With v6only false the option is left at the system's default.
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

namespace {

// What an inherited descriptor turned out to be.
struct inheritedProbe {
  int fd = -1;
  // Set by probe only when the address and all three socket options fit.
  bool listeningTCP = false;
  // As SO_DOMAIN reports it, or -1 when the query fails; takeInherited picks the Asio protocol
  // from it.
  int domain = 0;
  std::optional<netip::AddrPort> address;  // unmapped
  // Once true, the pool no longer closes this descriptor and no other listener can claim it.
  bool taken = false;

  // "inherited socket 3 bound to 192.0.2.10:443": the descriptor and what it is bound to.
  std::string describe() const {
    std::string out = "inherited socket " + std::to_string(fd);
    if (address) return out + " bound to " + address->String();
    return out + " without an IP address";
  }
};

// Returning -1 for a failed query works because the values callers compare against are all
// positive.
int intOption(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof(v);
  if (::getsockopt(fd, level, name, &v, &len) != 0) return -1;
  return v;
}

// Only queries the descriptor. A failed query is not reported here; it leaves listeningTCP false,
// which openListeningSockets turns into an error.
inheritedProbe probe(const InheritedSocket& s) {
  inheritedProbe p;
  p.fd = s.fd;
  p.domain = intOption(s.fd, SOL_SOCKET, SO_DOMAIN);
  if (p.domain == AF_INET || p.domain == AF_INET6) {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
      auto ap = netip::FromSockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
      if (ap.ok()) p.address.emplace(ap->addr().Unmap(), ap->port());
    }
  }
  p.listeningTCP = p.address.has_value() && intOption(s.fd, SOL_SOCKET, SO_TYPE) == SOCK_STREAM &&
                   intOption(s.fd, SOL_SOCKET, SO_PROTOCOL) == IPPROTO_TCP &&
                   intOption(s.fd, SOL_SOCKET, SO_ACCEPTCONN) == 1;
  return p;
}

// The inherited socket bound to `want` (unmapped), taken out of the pool. An IPv6 socket bound
// to an IPv4-mapped address serves IPv4 clients like an IPv4 socket: it could only have been
// bound with IPV6_V6ONLY off, so it matches the IPv4 listener.
std::optional<tcp::acceptor> takeInherited(std::vector<inheritedProbe>& pool,
                                           const netip::AddrPort& want,
                                           const asio::any_io_executor& ex, errors::Error& err) {
  for (inheritedProbe& p : pool) {
    if (p.taken || !p.address || !(*p.address == want)) continue;
    // Marked before assign, so that closeUntaken does not close the descriptor again after the
    // failure path below has.
    p.taken = true;
    tcp::acceptor acc(ex);
    boost::system::error_code ec;
    // The protocol follows the socket's own family, not that of the wanted address, since an IPv6
    // socket can match an IPv4 listener.
    acc.assign(p.domain == AF_INET6 ? tcp::v6() : tcp::v4(), p.fd, ec);
    if (ec) {
      ::close(p.fd);
      err = errors::Wrap(p.describe(), errors::FromCode(ec));
      return std::nullopt;
    }
    // A passed socket never went through openListener, so it gets the same options here.
    sockopt::TuneAccepted(acc.native_handle());
    return acc;
  }
  // No match leaves err untouched; callers check err first to tell this from a failed takeover.
  return std::nullopt;
}

void closeUntaken(std::vector<inheritedProbe>& pool) {
  for (inheritedProbe& p : pool) {
    if (!p.taken) ::close(p.fd);
    // Makes a second call harmless: the number may by then belong to another file.
    p.taken = true;
  }
}

}  // namespace

errors::Result<listeningSockets> openListeningSockets(const config::Config& cfg,
                                                      const asio::any_io_executor& control,
                                                      std::vector<InheritedSocket> inherited,
                                                      bool fromHandover) {
  std::vector<inheritedProbe> pool;
  pool.reserve(inherited.size());
  for (const InheritedSocket& s : inherited) pool.push_back(probe(s));
  // Runs before any listener claims a socket, so closeUntaken here closes the whole pool.
  for (const inheritedProbe& p : pool) {
    if (p.listeningTCP) continue;
    closeUntaken(pool);
    return errors::New(p.describe() + " is not a listening TCP socket");
  }

  listeningSockets out;
  out.data.reserve(cfg.Listeners.size());
  // A descriptor is held by out, by the pool or by a local acceptor that closes itself, so this
  // closes none twice.
  auto closeAll = [&] {
    closeRuntimeListeners(out.data);
    if (out.admin) {
      boost::system::error_code ec;
      out.admin->close(ec);
    }
    closeUntaken(pool);
  };
  for (const config::ListenerConfig& lc : cfg.Listeners) {
    auto fail = [&](const errors::Error& cause) {
      closeAll();
      return errors::Wrap("listen " + lc.Name + " on " + lc.Listen, cause);
    };
    auto parsed = netip::ParseAddrPort(lc.Listen);
    if (!parsed.ok()) return fail(parsed.error());
    netip::AddrPort address(parsed->addr().Unmap(), parsed->port());
    const bool v4 = lc.AddressFamily == "tcp4";
    if (v4 && !address.addr().Is4()) {
      return fail(errors::New("address " + address.addr().String() + ": non-IPv4 address"));
    }
    // Tests the address as written, because unmapping would already have turned an IPv4-mapped one
    // into IPv4.
    if (!v4 && !parsed->addr().Is6()) {
      return fail(errors::New("address " + address.addr().String() + ": non-IPv6 address"));
    }
    // Compiled before a socket is claimed or bound, so a bad policy fails without touching the
    // listener's port.
    errors::Result<listenerPolicy> policy = compileListener(lc, address);
    if (!policy.ok()) return fail(policy.error());
    errors::Error inheritErr;
    std::optional<tcp::acceptor> taken = takeInherited(pool, address, control, inheritErr);
    if (inheritErr) return fail(inheritErr);
    errors::Result<tcp::acceptor> acc = taken ? errors::Result<tcp::acceptor>(std::move(*taken))
                                              : openListener(control, v4 ? address : *parsed, true);
    if (!acc.ok()) return fail(acc.error());
    runtimeListener L{std::move(policy.value())};
    // From here the acceptor owns nothing, and the descriptor stays open until
    // closeRuntimeListeners.
    L.fd = releaseFromAsio(acc.value());
    if (L.fd < 0) return fail(errors::New("release listening socket"));
    out.data.push_back(std::make_shared<const runtimeListener>(std::move(L)));
  }

  auto adminFail = [&](const errors::Error& cause) {
    closeAll();
    return errors::Wrap("listen on admin address " + cfg.AdminListen, cause);
  };
  auto adminAddr = netip::ParseAddrPort(cfg.AdminListen);
  if (!adminAddr.ok()) return adminFail(adminAddr.error());
  {
    errors::Error inheritErr;
    // The unmapped form is only for the pool lookup; a new bind uses the address as configured.
    netip::AddrPort want(adminAddr->addr().Unmap(), adminAddr->port());
    std::optional<tcp::acceptor> taken = takeInherited(pool, want, control, inheritErr);
    if (inheritErr) return adminFail(inheritErr);
    errors::Result<tcp::acceptor> acc = taken ? errors::Result<tcp::acceptor>(std::move(*taken))
                                              : openListener(control, *adminAddr, false);
    if (!acc.ok()) return adminFail(acc.error());
    out.admin = std::make_shared<tcp::acceptor>(std::move(acc.value()));
  }

  for (const inheritedProbe& p : pool) {
    if (p.taken || fromHandover) continue;
    const std::string what = p.describe();
    closeAll();
    return errors::New(what + " matches no listener");
  }
  // A listener that the new configuration dropped: its socket is not ours to keep.
  closeUntaken(pool);
  return out;
}

void closeRuntimeListeners(const runtimeListeners& ls) {
  for (const auto& L : ls) {
    // Resetting fd to -1, possible through the const pointer because fd is mutable, makes a
    // repeated call do nothing.
    if (L->fd >= 0) ::close(std::exchange(L->fd, -1));
  }
}

}  // namespace ferrox::gateway
