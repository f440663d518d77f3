#include "internal/gateway/gateway.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <exception>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "internal/acl/acl.h"
#include "internal/backend/adopt.h"
#include "internal/backend/backend.h"
#include "internal/config/config.h"
#include "internal/gateway/accept_errors.h"
#include "internal/gateway/admin.h"
#include "internal/logging/logging.h"
#include "internal/netip/netip.h"
#include "internal/observability/metrics.h"
#include "internal/originaldst/originaldst.h"
#include "internal/proxyproto/proxyproto.h"
#include "internal/relay/relay.h"

namespace ferrox::gateway {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Attr = logging::Attr;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Rejection reasons: the label of the rejection counter and the "reason" of the record.
constexpr std::string_view kConnectionLimit = "connection_limit";
constexpr std::string_view kLocalAddressMismatch = "local_address_mismatch";
constexpr std::string_view kInvalidPeerAddress = "invalid_peer_address";
constexpr std::string_view kUntrustedPeer = "untrusted_peer";
constexpr std::string_view kOriginalDestinationUnavailable = "original_destination_unavailable";
constexpr std::string_view kOriginalDestinationIPMismatch = "original_destination_ip_mismatch";
constexpr std::string_view kSetHeaderDeadline = "set_header_deadline";
constexpr std::string_view kClearHeaderDeadline = "clear_header_deadline";
constexpr std::string_view kProxyFamilyMismatch = "proxy_family_mismatch";
constexpr std::string_view kDestinationIPDenied = "destination_ip_denied";
constexpr std::string_view kDestinationPortDenied = "destination_port_denied";
constexpr std::string_view kOriginalDestinationPortMismatch = "original_destination_port_mismatch";
constexpr std::string_view kBackendDialFailed = "backend_dial_failed";
constexpr std::string_view kPassthroughLoop = "passthrough_loop";
constexpr std::string_view kPassthroughPortDenied = "passthrough_destination_port_denied";
constexpr std::string_view kPassthroughDialFailed = "passthrough_backend_dial_failed";
// The five header reasons come from proxyproto::Reason.

constexpr std::string_view kMsgRejected = "connection rejected";
constexpr std::string_view kMsgClosed = "connection closed";

constexpr auto kFirstAcceptPause = 5ms;
constexpr auto kMaxAcceptPause = 1000ms;
constexpr auto kAdminShutdownLimit = 3000ms;
constexpr int kDefaultBacklog = 128;
constexpr int kKeepAliveIdleSeconds = 15;
constexpr int kKeepAliveIntervalSeconds = 15;
constexpr int kKeepAliveProbes = 9;

using signalChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
// Fatal errors of the accept tasks and the admin server task; sized so no sender ever waits.
using errorQueue =
    asio::experimental::concurrent_channel<void(boost::system::error_code, errors::Error)>;

// Counts running tasks; Wait ends once the count is zero.
class waitGroup {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    ++count_;
  }
  void Done() {
    std::vector<std::shared_ptr<signalChannel>> woken;
    {
      std::lock_guard lock(mu_);
      if (--count_ == 0) woken.swap(waiters_);
    }
    // Closing a channel wakes its waiter, also one that has not started waiting yet.
    for (const auto& ch : woken) ch->close();
  }
  asio::awaitable<void> Wait() {
    auto ch = std::make_shared<signalChannel>(co_await asio::this_coro::executor);
    {
      std::lock_guard lock(mu_);
      if (count_ == 0)
        ch->close();
      else
        waiters_.push_back(ch);
    }
    co_await ch->async_receive(kTuple);
  }

 private:
  std::mutex mu_;
  int64_t count_ = 0;
  std::vector<std::shared_ptr<signalChannel>> waiters_;
};

// An atomically replaced shared pointer. libstdc++ 12's std::atomic<std::shared_ptr> drops
// its internal lock bit with relaxed ordering after a load, so the reader's copy of the
// pointer is not ordered before the next store (ThreadSanitizer reports it, and a weakly
// ordered CPU could pair the new pointer with the old count). The same lock, made explicit,
// is held only for copying one pointer and never across a suspension.
template <typename T>
class atomicShared {
 public:
  explicit atomicShared(std::shared_ptr<T> p) : p_(std::move(p)) {}
  std::shared_ptr<T> load() const {
    std::lock_guard lock(mu_);
    return p_;
  }
  // Publishes `next` and gives back the pointer it replaced.
  std::shared_ptr<T> exchange(std::shared_ptr<T> next) {
    std::lock_guard lock(mu_);
    p_.swap(next);
    return next;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> p_;
};

// A strand over the io_context's own executor fits inside any_io_executor, so copies of it
// share no separately counted block (whose fence-based count ThreadSanitizer cannot follow).
asio::any_io_executor newStrand(const asio::any_io_executor& ex) {
  if (const auto* io = ex.target<asio::io_context::executor_type>()) {
    return asio::make_strand(*io);
  }
  return asio::make_strand(ex);
}

errors::Error timeoutError() {
  return errors::FromCode(std::make_error_code(std::errc::timed_out), "i/o timeout");
}

// Asio sockets have no read deadline: this gives the header reads one absolute deadline,
// enforced by a timer raced against each read. Both run on the connection's strand.
class headerSource {
 public:
  headerSource(tcp::socket& sock, asio::steady_timer& timer,
               std::chrono::steady_clock::time_point deadline)
      : sock_(sock), timer_(timer), deadline_(deadline) {}

  // A proxy sends its header at once, so it is usually here already and is taken without
  // arming the timer or suspending.
  std::optional<std::pair<errors::Error, std::size_t>> TryRead(asio::mutable_buffer buf) {
    if (std::chrono::steady_clock::now() >= deadline_) return std::pair{timeoutError(), 0};
    boost::system::error_code ec;
    // Switched once, on the first read; neither later reads nor the relay switch it again. A
    // closed socket fails the read at once.
    if (sock_.is_open() && !sock_.non_blocking()) sock_.non_blocking(true, ec);
    if (ec) return result(ec, 0);
    std::size_t n = sock_.read_some(buf, ec);
    if (ec == asio::error::would_block) return std::nullopt;
    return result(ec, n);
  }

  // Waits, holding no buffer, until the socket can be read or the deadline passes.
  asio::awaitable<errors::Error> WaitReadable() {
    if (std::chrono::steady_clock::now() >= deadline_) co_return timeoutError();
    timer_.expires_at(deadline_);
    auto ready = sock_.async_wait(tcp::socket::wait_read, kTuple);
    auto expire = timer_.async_wait(kTuple);
    auto r = co_await (std::move(ready) || std::move(expire));
    if (r.index() == 1) co_return timeoutError();
    auto [ec] = std::get<0>(r);
    if (ec) co_return errors::FromCode(ec);
    co_return errors::Error();
  }

 private:
  static std::pair<errors::Error, std::size_t> result(const boost::system::error_code& ec,
                                                      std::size_t n) {
    if (ec == asio::error::eof) return {errors::ErrEOF(), n};
    if (ec) return {errors::FromCode(ec), n};
    return {errors::Error(), n};
  }

  tcp::socket& sock_;
  asio::steady_timer& timer_;
  std::chrono::steady_clock::time_point deadline_;
};

// Setting or clearing the deadline must fail on a closed socket: a header read cut short by
// the forced close of shutdown is told apart exactly by this.
errors::Error deadlineCheck(const tcp::socket& s, std::string_view what) {
  if (s.is_open()) return {};
  return errors::Wrap(what, errors::ErrClosed());
}

std::string_view closeReason(const relay::Result& r) {
  return r.UpErr || r.DownErr ? "relay_error" : "complete";
}

errors::Result<netip::AddrPort> parseAddrPort(const tcp::endpoint& ep) {
  auto ap = netip::FromSockaddr(ep.data(), static_cast<socklen_t>(ep.size()));
  if (!ap.ok()) return ap.error();
  return netip::AddrPort(ap->addr().Unmap(), ap->port());
}

// The remote address as address and port, IPv6 in brackets, not unmapped.
std::string endpointText(const tcp::endpoint& ep) {
  auto ap = netip::FromSockaddr(ep.data(), static_cast<socklen_t>(ep.size()));
  if (ap.ok()) return ap->String();
  std::string a = ep.address().to_string();
  if (ep.address().is_v6()) a = "[" + a + "]";
  return a + ":" + std::to_string(ep.port());
}

int listenBacklog() {
  static const int backlog = [] {
    std::ifstream f("/proc/sys/net/core/somaxconn");
    long n = 0;
    if (f >> n && n > 0) return static_cast<int>(std::min<long>(n, 1 << 30));
    return kDefaultBacklog;
  }();
  return backlog;
}

// No-delay and keep-alive for every accepted connection. Set on the listening socket, from
// which Linux copies them to each accepted one: five system calls fewer per connection.
// Failures only cost tuning.
void tuneForAccepted(tcp::acceptor& acc) {
  int fd = acc.native_handle();
  int on = 1;
  int idle = kKeepAliveIdleSeconds, intvl = kKeepAliveIntervalSeconds, cnt = kKeepAliveProbes;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
}

// Opens a listening socket on `ap` with address reuse and the system's backlog.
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
  tuneForAccepted(acc);
  return acc;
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

}  // namespace

// ---------------------------------------------------------------------------------------------
// RunContext

struct RunContext::impl {
  explicit impl(asio::any_io_executor ex) : closed(std::move(ex)) {}
  std::atomic<bool> cancelled{false};
  // Never carries a message: closing it wakes every waiter, present and future.
  signalChannel closed;
};

RunContext::RunContext(asio::any_io_executor ex) : impl_(std::make_unique<impl>(std::move(ex))) {}
RunContext::~RunContext() = default;

void RunContext::Cancel() {
  if (!impl_->cancelled.exchange(true)) impl_->closed.close();
}

bool RunContext::Cancelled() const {
  return impl_->cancelled.load();
}

asio::awaitable<void> RunContext::Wait() {
  if (impl_->cancelled.load()) co_return;
  co_await impl_->closed.async_receive(kTuple);
}

// ---------------------------------------------------------------------------------------------
// Gateway state

namespace {

struct runtimeListener {
  config::ListenerConfig config;
  netip::AddrPort address;  // parsed and unmapped
  // One listening socket, with one acceptor per connection thread (each on a duplicate of the
  // descriptor) or a single one whose connections get strands.
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;

  // Only for a failed start, before any accept task runs.
  void closeNow() const {
    for (const auto& acc : acceptors) {
      boost::system::error_code ec;
      acc->close(ec);
    }
  }
};

}  // namespace

struct Gateway::impl : std::enable_shared_from_this<Gateway::impl> {
  struct connState;

  impl(std::shared_ptr<const config::Config> cfg, std::shared_ptr<logging::Logger> log,
       std::shared_ptr<backend::Dialer> d, acl::AddressSet dest,
       std::shared_ptr<const acl::PrefixSet> tr, asio::any_io_executor e,
       std::vector<asio::any_io_executor> w)
      : config(std::move(cfg)),
        logger(std::move(log)),
        dialer(std::move(d)),
        destinations(std::move(dest)),
        trusted(std::move(tr)),
        metrics(observability::NewMetrics()),
        ex(std::move(e)),
        workers(std::move(w)) {}

  std::shared_ptr<const config::Config> config;
  std::shared_ptr<logging::Logger> logger;
  std::shared_ptr<backend::Dialer> dialer;
  const acl::AddressSet destinations;
  atomicShared<const acl::PrefixSet> trusted;
  std::shared_ptr<observability::Metrics> metrics;
  std::atomic<bool> ready{false};
  std::atomic<bool> stopping{false};
  // Admission slots in use; never above max_connections.
  std::atomic<int64_t> admitted{0};
  waitGroup acceptWG;
  waitGroup connWG;
  std::mutex activeMu;
  // Every open connection, linked through the connections themselves (no allocation per
  // connection). Guarded by activeMu.
  connState* active = nullptr;
  bool forceClosed = false;  // guarded by activeMu
  asio::any_io_executor ex;
  // Single-threaded executors, each accepting and running connections of its own; empty: one
  // acceptor and a strand per connection.
  const std::vector<asio::any_io_executor> workers;
  std::function<void(std::string_view)> stateCallback;

  bool tryAdmit();
  void track(connState& c);
  void trackBackend(connState& c);
  void untrack(connState& c);
  void forceCloseActive();

  void reject(std::string_view name, std::string_view reason, std::string_view peer,
              const errors::Error& err = {});
  void rejectTrustedHeader(std::string_view name, std::string_view reason,
                           const netip::Addr& peerIP, const proxyproto::Header& h);

  asio::awaitable<bool> handle(std::shared_ptr<connState> c,
                               const std::shared_ptr<const runtimeListener>& L);
  void startRelay(const std::shared_ptr<connState>& cp,
                  const std::shared_ptr<const runtimeListener>& L, tcp::socket backend,
                  std::vector<uint8_t> leftover);
  static void relayDone(void* arg);
  void logClosed(const connState& c, const runtimeListener& L);
  void finish(connState& c, const runtimeListener& L, bool relayed);

  errors::Result<std::vector<std::shared_ptr<const runtimeListener>>> openDataListeners();
  asio::awaitable<void> waitForConnections();
  void notify(std::string_view state) {
    if (stateCallback) stateCallback(state);
  }

  static asio::awaitable<void> connectionTask(std::shared_ptr<impl> self,
                                              std::shared_ptr<connState> c,
                                              std::shared_ptr<const runtimeListener> L);
  static asio::awaitable<void> acceptLoop(std::shared_ptr<impl> self, std::size_t index,
                                          std::shared_ptr<errorQueue> errq,
                                          std::shared_ptr<const runtimeListener> L);
  static asio::awaitable<void> adminTask(std::shared_ptr<impl> self,
                                         std::shared_ptr<AdminServer> server,
                                         std::shared_ptr<errorQueue> errq);
  static asio::awaitable<errors::Error> run(std::shared_ptr<impl> self, RunContext& ctx);
};

// What one connection holds; owned by shared_ptr so that shutdown can close its sockets on
// its strand while the connection may be ending. While the relay runs, the connection keeps
// itself, the gateway and its listener alive, and no coroutine frame is left.
struct Gateway::impl::connState : std::enable_shared_from_this<connState> {
  connState(tcp::socket s, const tcp::endpoint& peer) : client(std::move(s)), peerEndpoint(peer) {}

  // Both sockets run on the connection's strand or single-threaded executor.
  tcp::socket client;
  std::optional<tcp::socket> backend;
  tcp::endpoint peerEndpoint;
  std::chrono::steady_clock::time_point start;
  // Neighbours in the gateway's list of open connections; guarded by its activeMu.
  connState* prev = nullptr;
  connState* next = nullptr;
  bool listed = false;

  // Set once the relay has started: from then on the relay ends the connection.
  std::shared_ptr<connState> relaySelf;
  std::shared_ptr<impl> gateway;
  std::shared_ptr<const runtimeListener> listener;
  relay::Pump pump;
  // What the "connection closed" record names besides the peer and the counts.
  bool proxied = false;  // a PROXY header was read; else a passthrough connection
  netip::Addr clientIP;
  uint16_t clientPort = 0;
  netip::Addr destinationIP;
  uint16_t destinationPort = 0;

  // Whole milliseconds since the task began, rounded toward zero.
  int64_t elapsedMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
  }
};

namespace {

// Closes each acceptor on its own executor, where its accept task runs.
void closeRuntimeListeners(const std::vector<std::shared_ptr<const runtimeListener>>& ls) {
  for (const auto& L : ls) {
    for (const auto& acc : L->acceptors) {
      asio::post(acc->get_executor(), [acc] {
        boost::system::error_code ec;
        acc->close(ec);
      });
    }
  }
}

}  // namespace

bool Gateway::impl::tryAdmit() {
  const int64_t limit = config->MaxConnections;
  int64_t cur = admitted.load(std::memory_order_relaxed);
  while (cur < limit) {
    if (admitted.compare_exchange_weak(cur, cur + 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

// Runs on the connection's strand. After the forced close of shutdown a connection handed
// here is closed at once.
void Gateway::impl::track(connState& c) {
  {
    std::lock_guard lock(activeMu);
    if (!forceClosed) {
      c.next = active;
      if (active != nullptr) active->prev = &c;
      active = &c;
      c.listed = true;
      return;
    }
  }
  boost::system::error_code ec;
  c.client.close(ec);
}

// Runs on the connection's strand once its backend is set. A backend dialled after the forced
// close is closed at once: it must not keep the final wait open. One dialled before is closed
// by the forced close itself, which runs on this strand too.
void Gateway::impl::trackBackend(connState& c) {
  {
    std::lock_guard lock(activeMu);
    if (!forceClosed) return;
  }
  boost::system::error_code ec;
  c.backend->close(ec);
}

void Gateway::impl::untrack(connState& c) {
  std::lock_guard lock(activeMu);
  if (!c.listed) return;
  if (c.prev != nullptr) c.prev->next = c.next;
  if (c.next != nullptr) c.next->prev = c.prev;
  if (active == &c) active = c.next;
  c.prev = c.next = nullptr;
  c.listed = false;
}

void Gateway::impl::forceCloseActive() {
  std::lock_guard lock(activeMu);
  forceClosed = true;
  // Asio sockets are not safe to close from another thread: each close runs on the owner's
  // strand, where it makes the pending reads and writes fail. A listed connection has not
  // been cleaned up yet, so its owners still hold it.
  for (connState* c = active; c != nullptr; c = c->next) {
    asio::post(c->client.get_executor(), [owner = c->shared_from_this()] {
      boost::system::error_code ec;
      owner->client.close(ec);
      if (owner->backend) owner->backend->close(ec);
    });
  }
}

void Gateway::impl::reject(std::string_view name, std::string_view reason, std::string_view peer,
                           const errors::Error& err) {
  metrics->Rejected(name, reason);
  if (err) {
    logger->Warn(kMsgRejected, {Attr::Str("listener", name), Attr::Str("reason", reason),
                                Attr::Str("peer", peer), Attr::Err("error", err)});
  } else {
    logger->Warn(kMsgRejected, {Attr::Str("listener", name), Attr::Str("reason", reason),
                                Attr::Str("peer", peer)});
  }
}

void Gateway::impl::rejectTrustedHeader(std::string_view name, std::string_view reason,
                                        const netip::Addr& peerIP, const proxyproto::Header& h) {
  metrics->Rejected(name, reason);
  logger->Warn(kMsgRejected, {Attr::Str("listener", name), Attr::Str("reason", reason),
                              Attr::Addr("peer_ip", peerIP), Attr::Addr("client_ip", h.SourceIP),
                              Attr::Addr("destination_ip", h.DestinationIP),
                              Attr::Int("destination_port", h.DestinationPort)});
}

asio::awaitable<void> Gateway::impl::connectionTask(std::shared_ptr<impl> self,
                                                    std::shared_ptr<connState> c,
                                                    std::shared_ptr<const runtimeListener> L) {
  c->start = std::chrono::steady_clock::now();
  bool relaying = false;
  try {
    relaying = co_await self->handle(c, L);
  } catch (...) {
    // The data path reports errors as values; should anything throw regardless (allocation),
    // the slot, the counters and the wait group must still be given back below.
    relaying = c->relaySelf != nullptr;
  }
  // A started relay reports and cleans up on its own.
  if (!relaying) self->finish(*c, *L, false);
}

// The pipeline of one connection. Every refusal returns false and leaves the clean-up to the
// caller; true means the relay has started and owns the rest.
asio::awaitable<bool> Gateway::impl::handle(std::shared_ptr<connState> cp,
                                            const std::shared_ptr<const runtimeListener>& Lp) {
  connState& c = *cp;
  const runtimeListener& L = *Lp;
  const std::string& name = L.config.Name;
  track(c);
  backend::MarkUnshared(c.client);

  // Local address: the connection must have reached this listener's own address and port.
  {
    boost::system::error_code ec;
    tcp::endpoint localEp = c.client.local_endpoint(ec);
    errors::Result<netip::AddrPort> local =
        ec ? errors::Result<netip::AddrPort>(errors::FromCode(ec)) : parseAddrPort(localEp);
    if (!local.ok()) {
      reject(name, kLocalAddressMismatch, endpointText(c.peerEndpoint), local.error());
      co_return false;
    }
    if (!(local->addr() == L.address.addr()) || local->port() != L.address.port()) {
      reject(name, kLocalAddressMismatch, endpointText(c.peerEndpoint));
      co_return false;
    }
  }

  auto peer = parseAddrPort(c.peerEndpoint);
  if (!peer.ok()) {
    reject(name, kInvalidPeerAddress, endpointText(c.peerEndpoint), peer.error());
    co_return false;
  }
  const netip::Addr peerIP = peer->addr();
  const std::string peerText = peerIP.String();

  if (!trusted.load()->Contains(peerIP)) {
    reject(name, kUntrustedPeer, peerText);
    co_return false;
  }

  // Checked before any byte is read: a connection whose original destination is not allowed
  // is refused without its header being read.
  netip::AddrPort original;
  if (L.config.RequireOriginalDestinationPort) {
    auto od = originaldst::Get(c.client);
    if (!od.ok()) {
      reject(name, kOriginalDestinationUnavailable, peerText, od.error());
      co_return false;
    }
    if (!destinations.Contains(od->addr())) {
      reject(name, kOriginalDestinationIPMismatch, peerText);
      co_return false;
    }
    original = *od;
  }

  if (auto err = deadlineCheck(c.client, "set read deadline")) {
    reject(name, kSetHeaderDeadline, peerText, err);
    co_return false;
  }
  proxyproto::ReadResult rr;
  {
    asio::steady_timer timer(c.client.get_executor());
    headerSource src(c.client, timer,
                     std::chrono::steady_clock::now() + config->ProxyHeaderTimeout.Std());
    auto read = proxyproto::ReadV1(src);
    rr = co_await std::move(read);
  }
  if (auto err = deadlineCheck(c.client, "clear read deadline")) {
    reject(name, kClearHeaderDeadline, peerText, err);
    co_return false;
  }

  if (rr.err) {
    if (errors::Is(rr.err, proxyproto::ErrMissingPrefix()) &&
        L.config.AllowsMissingProxyPassthrough()) {
      // Passthrough: the connection carries no header; forward it to where it was headed.
      if (original.addr() == L.address.addr() && original.port() == L.address.port()) {
        reject(name, kPassthroughLoop, peerText);
        co_return false;
      }
      if (!L.config.AllowsDestinationPort(original.port())) {
        reject(name, kPassthroughPortDenied, peerText);
        co_return false;
      }
      auto dial = dialer->DialOriginal(original);
      errors::Result<tcp::socket> dialed = co_await std::move(dial);
      if (!dialed.ok()) {
        metrics->DialError(name);
        reject(name, kPassthroughDialFailed, peerText, dialed.error());
        co_return false;
      }
      c.destinationIP = original.addr();
      c.destinationPort = original.port();
      startRelay(cp, Lp, std::move(dialed.value()), std::move(rr.leftover));
      co_return true;
    }
    reject(name, proxyproto::Reason(rr.err), peerText, rr.err);
    co_return false;
  }

  const proxyproto::Header& h = rr.header;
  const std::string& family = L.config.AddressFamily;
  if ((family == "tcp4" && h.Family != "TCP4") || (family == "tcp6" && h.Family != "TCP6")) {
    reject(name, kProxyFamilyMismatch, peerText);
    co_return false;
  }
  if (!destinations.Contains(h.DestinationIP)) {
    rejectTrustedHeader(name, kDestinationIPDenied, peerIP, h);
    co_return false;
  }
  if (!L.config.AllowsDestinationPort(h.DestinationPort)) {
    rejectTrustedHeader(name, kDestinationPortDenied, peerIP, h);
    co_return false;
  }
  if (L.config.RequireOriginalDestinationPort && h.DestinationPort != original.port()) {
    rejectTrustedHeader(name, kOriginalDestinationPortMismatch, peerIP, h);
    co_return false;
  }

  // The dialer bounds the attempt by backend_dial_timeout on its own; nothing ties it to the
  // run context, so shutdown does not cut a dial short.
  auto dial = dialer->Dial(h);
  errors::Result<tcp::socket> dialed = co_await std::move(dial);
  if (!dialed.ok()) {
    metrics->DialError(name);
    metrics->Rejected(name, kBackendDialFailed);
    logger->Warn(
        kMsgRejected,
        {Attr::Str("listener", name), Attr::Str("reason", kBackendDialFailed),
         Attr::Addr("peer_ip", peerIP), Attr::Addr("client_ip", h.SourceIP),
         Attr::Addr("destination_ip", h.DestinationIP),
         Attr::Int("destination_port", h.DestinationPort), Attr::Err("error", dialed.error())});
    co_return false;
  }
  c.proxied = true;
  c.clientIP = h.SourceIP;
  c.clientPort = h.SourcePort;
  c.destinationIP = h.DestinationIP;
  c.destinationPort = h.DestinationPort;
  startRelay(cp, Lp, std::move(dialed.value()), std::move(rr.leftover));
  co_return true;
}

// Hands the connection to the relay; the backend is tracked from here until the final
// clean-up, which the relay's end runs.
void Gateway::impl::startRelay(const std::shared_ptr<connState>& cp,
                               const std::shared_ptr<const runtimeListener>& L, tcp::socket backend,
                               std::vector<uint8_t> leftover) {
  connState& c = *cp;
  c.backend.emplace(std::move(backend));
  trackBackend(c);
  c.gateway = shared_from_this();
  c.listener = L;
  c.relaySelf = cp;
  c.pump.Start(c.client, *c.backend, std::move(leftover), &impl::relayDone, &c,
               /*closedAfter=*/true);
}

// Runs on the connection's strand once both directions have ended.
void Gateway::impl::relayDone(void* arg) {
  auto& c = *static_cast<connState*>(arg);
  // Released when this returns, which frees the connection (and the pump inside it).
  std::shared_ptr<connState> keep = std::move(c.relaySelf);
  std::shared_ptr<impl> self = std::move(c.gateway);
  std::shared_ptr<const runtimeListener> L = std::move(c.listener);
  self->logClosed(c, *L);
  self->finish(c, *L, true);
}

void Gateway::impl::logClosed(const connState& c, const runtimeListener& L) {
  const std::string& name = L.config.Name;
  const relay::Result r = c.pump.result();
  // Parsed once already on the way in; kept as the endpoint to keep the connection small.
  const netip::Addr peerIP = parseAddrPort(c.peerEndpoint)->addr();
  if (c.proxied) {
    logger->Info(
        kMsgClosed,
        {Attr::Str("listener", name), Attr::Addr("peer_ip", peerIP),
         Attr::Addr("client_ip", c.clientIP), Attr::Int("client_port", c.clientPort),
         Attr::Addr("destination_ip", c.destinationIP),
         Attr::Int("destination_port", c.destinationPort), Attr::Bool("proxy_protocol", true),
         Attr::Str("mode", config->Mode), Attr::Int("bytes_up", r.BytesUp),
         Attr::Int("bytes_down", r.BytesDown), Attr::Int("duration_ms", c.elapsedMs()),
         Attr::Str("close_reason", closeReason(r))});
    return;
  }
  logger->Info(kMsgClosed, {Attr::Str("listener", name), Attr::Addr("peer_ip", peerIP),
                            Attr::Addr("destination_ip", c.destinationIP),
                            Attr::Int("destination_port", c.destinationPort),
                            Attr::Bool("proxy_protocol", false), Attr::Str("mode", config->Mode),
                            Attr::Int("bytes_up", r.BytesUp), Attr::Int("bytes_down", r.BytesDown),
                            Attr::Int("duration_ms", c.elapsedMs()),
                            Attr::Str("close_reason", closeReason(r))});
}

// The final clean-up, on every way out of a connection task, in this order.
void Gateway::impl::finish(connState& c, const runtimeListener& L, bool relayed) {
  boost::system::error_code ec;
  untrack(c);
  if (c.backend) c.backend->close(ec);
  c.client.close(ec);
  admitted.fetch_sub(1, std::memory_order_acq_rel);
  const relay::Result r = c.pump.result();
  metrics->Finished(L.config.Name, r.BytesUp, r.BytesDown, relayed);
  // Last, so that when the wait for connections ends every connection is closed and counted.
  connWG.Done();
}

asio::awaitable<void> Gateway::impl::acceptLoop(std::shared_ptr<impl> self, std::size_t index,
                                                std::shared_ptr<errorQueue> errq,
                                                std::shared_ptr<const runtimeListener> L) {
  tcp::acceptor& acc = *L->acceptors[index];
  const std::string& name = L->config.Name;
  asio::steady_timer pauseTimer(acc.get_executor());
  std::chrono::milliseconds pause{0};
  for (;;) {
    tcp::endpoint peer;
    // A connection stays on the thread whose acceptor took it, or gets a strand of its own.
    auto accept = acc.async_accept(self->workers.empty() ? newStrand(self->ex) : acc.get_executor(),
                                   peer, kTuple);
    auto accepted = co_await std::move(accept);
    boost::system::error_code ec = std::get<0>(accepted);
    if (ec) {
      // Run clears readiness and sets stopping before it closes any listener, so an accept
      // failing because of that close always ends quietly here.
      if (self->stopping.load()) break;
      if (!acc.is_open() || ec == asio::error::bad_descriptor) break;
      if (retryAcceptAtOnce(ec)) continue;
      if (transientAcceptFailure(ec)) {
        pause = pause.count() == 0
                    ? std::chrono::milliseconds(kFirstAcceptPause)
                    : std::min<std::chrono::milliseconds>(2 * pause, kMaxAcceptPause);
        pauseTimer.expires_after(pause);
        co_await pauseTimer.async_wait(kTuple);
        continue;
      }
      errq->try_send(boost::system::error_code(),
                     errors::Wrap("accept " + name, errors::FromCode(ec)));
      break;
    }
    pause = std::chrono::milliseconds(0);
    tcp::socket sock = std::move(std::get<1>(accepted));

    if (!self->tryAdmit()) {
      self->metrics->Rejected(name, kConnectionLimit);
      self->logger->Warn(kMsgRejected,
                         {Attr::Str("listener", name), Attr::Str("reason", kConnectionLimit),
                          Attr::Str("peer", endpointText(peer))});
      sock.close(ec);
      continue;
    }
    self->metrics->Accepted(name);
    self->connWG.Add();
    auto c = std::make_shared<connState>(std::move(sock), peer);
    auto cex = c->client.get_executor();
    asio::co_spawn(cex, connectionTask(self, std::move(c), L), asio::detached);
  }
  self->acceptWG.Done();
}

asio::awaitable<void> Gateway::impl::adminTask(std::shared_ptr<impl> self,
                                               std::shared_ptr<AdminServer> server,
                                               std::shared_ptr<errorQueue> errq) {
  auto serve = server->Serve();
  errors::Error err = co_await std::move(serve);
  if (err && !self->stopping.load()) {
    errq->try_send(boost::system::error_code(), errors::Wrap("admin server", err));
  }
}

errors::Result<std::vector<std::shared_ptr<const runtimeListener>>>
Gateway::impl::openDataListeners() {
  std::vector<std::shared_ptr<const runtimeListener>> out;
  out.reserve(config->Listeners.size());
  // Only used on the way out of a failed start, before any accept task runs, so the close is
  // immediate: the ports are free again when Run returns.
  auto closeAll = [&out] {
    for (const auto& L : out) L->closeNow();
  };
  for (const config::ListenerConfig& lc : config->Listeners) {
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
    if (!v4 && !parsed->addr().Is6()) {
      return fail(errors::New("address " + address.addr().String() + ": non-IPv6 address"));
    }
    auto acc = openListener(newStrand(ex), v4 ? address : *parsed, true);
    if (!acc.ok()) return fail(acc.error());
    runtimeListener L{lc, address, {}};
    if (workers.empty()) {
      L.acceptors.push_back(std::make_shared<tcp::acceptor>(std::move(acc.value())));
    } else {
      // Every connection thread accepts on its own duplicate of the listening descriptor, so a
      // connection never has to be handed from one thread to another.
      for (const asio::any_io_executor& w : workers) {
        auto dup = duplicateAcceptor(acc.value(), w);
        if (!dup.ok()) {
          L.closeNow();
          return fail(dup.error());
        }
        L.acceptors.push_back(std::make_shared<tcp::acceptor>(std::move(dup.value())));
      }
      boost::system::error_code ec;
      acc->close(ec);
    }
    out.push_back(std::make_shared<const runtimeListener>(std::move(L)));
  }
  return out;
}

asio::awaitable<void> Gateway::impl::waitForConnections() {
  asio::steady_timer grace(co_await asio::this_coro::executor);
  grace.expires_after(config->ShutdownGrace.Std());
  auto allDone = connWG.Wait();
  auto expired = grace.async_wait(kTuple);
  auto first = co_await (std::move(allDone) || std::move(expired));
  if (first.index() == 0) co_return;
  logger->Warn("shutdown grace expired; closing active connections");
  forceCloseActive();
  co_await connWG.Wait();
}

asio::awaitable<errors::Error> Gateway::impl::run(std::shared_ptr<impl> self, RunContext& ctx) {
  if (auto err = self->dialer->Preflight()) co_return errors::Wrap("backend preflight", err);

  auto opened = self->openDataListeners();
  if (!opened.ok()) co_return opened.error();
  std::vector<std::shared_ptr<const runtimeListener>> listeners = std::move(opened.value());

  const config::Config& cfg = *self->config;
  auto adminAddr = netip::ParseAddrPort(cfg.AdminListen);
  errors::Result<tcp::acceptor> adminAcc =
      adminAddr.ok() ? openListener(newStrand(self->ex), *adminAddr, false)
                     : errors::Result<tcp::acceptor>(adminAddr.error());
  if (!adminAcc.ok()) {
    for (const auto& L : listeners) L->closeNow();
    co_return errors::Wrap("listen on admin address " + cfg.AdminListen, adminAcc.error());
  }
  AdminRoutes routes{[self] { return self->ready.load(); }, self->metrics};
  auto server = std::make_shared<AdminServer>(std::move(adminAcc.value()), std::move(routes));

  std::size_t loops = 0;
  for (const auto& L : listeners) loops += L->acceptors.size();
  auto errq = std::make_shared<errorQueue>(self->ex, loops + 1);
  for (const auto& L : listeners) {
    for (std::size_t i = 0; i < L->acceptors.size(); ++i) {
      // Counted before the task starts, so the wait below can never miss one.
      self->acceptWG.Add();
      asio::co_spawn(L->acceptors[i]->get_executor(), acceptLoop(self, i, errq, L), asio::detached);
    }
  }
  asio::co_spawn(newStrand(self->ex), adminTask(self, server, errq), asio::detached);

  self->ready.store(true);
  {
    auto list = self->trusted.load();
    self->logger->Info(
        "gateway ready",
        {Attr::Str("mode", cfg.Mode), Attr::Strs("listeners", cfg.SortedListenerNames()),
         Attr::Int("max_connections", cfg.MaxConnections),
         Attr::Str("admin_listen", cfg.AdminListen),
         Attr::Int("trusted_cidrs", static_cast<int64_t>(list->Len())),
         Attr::Str("trusted_cidrs_sha256", list->Digest())});
  }
  self->notify("ready");

  errors::Error result;
  {
    auto cancelled = ctx.Wait();
    auto failed = errq->async_receive(kTuple);
    auto first = co_await (std::move(cancelled) || std::move(failed));
    if (first.index() == 1) result = std::get<1>(std::get<1>(first));
  }

  self->ready.store(false);
  self->stopping.store(true);
  self->notify("stopping");
  closeRuntimeListeners(listeners);
  co_await self->acceptWG.Wait();
  co_await server->Shutdown(kAdminShutdownLimit);
  co_await self->waitForConnections();
  self->logger->Info("gateway stopped");
  co_return result;
}

// ---------------------------------------------------------------------------------------------
// Gateway

Gateway::Gateway(std::shared_ptr<impl> i) : impl_(std::move(i)) {}
Gateway::~Gateway() = default;

errors::Result<std::shared_ptr<Gateway>> Gateway::New(std::shared_ptr<const config::Config> cfg,
                                                      std::shared_ptr<logging::Logger> logger,
                                                      asio::any_io_executor ex,
                                                      std::vector<asio::any_io_executor> workers) {
  auto trusted = acl::LoadPrefixFile(cfg->TrustedProxyCIDRsFile);
  if (!trusted.ok()) return trusted.error();
  auto destinations = acl::NewAddressSet(cfg->AllowedProxyDestinations);
  if (!destinations.ok()) return destinations.error();
  auto dialer = backend::New(cfg->Mode, cfg->BackendDialTimeout.Std(), cfg->Transparent.SocketMark);
  if (!dialer.ok()) return dialer.error();
  auto i = std::make_shared<impl>(std::move(cfg), std::move(logger), std::move(dialer.value()),
                                  std::move(destinations.value()), std::move(trusted.value()),
                                  std::move(ex), std::move(workers));
  return std::shared_ptr<Gateway>(new Gateway(std::move(i)));
}

errors::Error Gateway::ReloadTrustedCIDRs() {
  auto loaded = acl::LoadPrefixFile(impl_->config->TrustedProxyCIDRsFile);
  if (!loaded.ok()) return loaded.error();
  std::shared_ptr<const acl::PrefixSet> next = std::move(loaded.value());
  std::shared_ptr<const acl::PrefixSet> previous = impl_->trusted.exchange(next);
  impl_->logger->Info(
      "trusted proxy CIDRs reloaded",
      {Attr::Str("old_sha256", previous->Digest()), Attr::Str("new_sha256", next->Digest()),
       Attr::Int("cidrs", static_cast<int64_t>(next->Len()))});
  return {};
}

asio::awaitable<errors::Error> Gateway::Run(RunContext& ctx) {
  // The run loop's own races (context against error queue, grace timer against the wait
  // group) run on one strand, so their branches never run at the same time.
  auto self = impl_;
  try {
    auto op = asio::co_spawn(newStrand(self->ex), impl::run(self, ctx), asio::use_awaitable);
    co_return co_await std::move(op);
  } catch (const std::exception& e) {
    co_return errors::New(e.what());
  }
}

void Gateway::SetStateCallback(std::function<void(std::string_view state)> cb) {
  impl_->stateCallback = std::move(cb);
}

}  // namespace ferrox::gateway
