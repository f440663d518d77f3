// The gateway's working life: start-up, the accept tasks, and the ordered shutdown.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <variant>

#include "internal/acl/acl.h"
#include "internal/backend/backend.h"
#include "internal/config/config.h"
#include "internal/gateway/accept_errors.h"
#include "internal/gateway/admin.h"
#include "internal/gateway/connection.h"
#include "internal/gateway/gateway.h"
#include "internal/gateway/keys.h"
#include "internal/gateway/listeners.h"
#include "internal/gateway/messages.h"
#include "internal/gateway/record.h"
#include "internal/gateway/self.h"
#include "internal/gateway/state.h"
#include "internal/logging/logging.h"
#include "internal/netip/netip.h"
#include "internal/observability/metrics.h"

namespace ferrox::gateway {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using logging::Attr;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::chrono::milliseconds kAdminShutdownLimit{3000};

constexpr int64_t kDescriptorReserve = 64;

// Fatal errors of the accept tasks and the admin server task; sized so no sender ever waits.
using errorQueue =
    asio::experimental::concurrent_channel<void(boost::system::error_code, errors::Error)>;

void notify(const gatewayState& g, Lifecycle state) {
  if (g.stateCallback) g.stateCallback(state);
}

// Accepts for one listener on one I/O thread's loop: a connection is served by the thread
// whose loop took it. The listener is watched level-triggered and exclusively: the kernel
// wakes one loop per connection, and a loop takes one connection per report, so its relays
// get their turn between connections while a flood waits in the backlog.
class acceptWatcher final : public loop::Watcher,
                            public loop::Timer,
                            public std::enable_shared_from_this<acceptWatcher> {
 public:
  acceptWatcher(std::shared_ptr<gatewayState> g, std::shared_ptr<errorQueue> errq,
                std::shared_ptr<const runtimeListener> L, std::size_t thread)
      : g_(std::move(g)),
        errq_(std::move(errq)),
        L_(std::move(L)),
        thread_(thread),
        lp_(*g_->loops[thread]),
        // Resolved once: the connection path then counts with atomics alone.
        counters_(g_->metrics->Listener(L_->policy.name)) {}

  // On the loop's thread.
  void Start() { watch(); }
  // Any thread: the watcher stops on its loop, which never calls it again afterwards, and
  // then tells the accept wait group.
  void StopOnItsLoop() {
    lp_.Post([self = shared_from_this()] { self->stop(); });
  }

 private:
  void stop() {
    stopped_ = true;
    unwatch();
    Cancel();
    g_->acceptWG.Done();
  }

  void OnEvents(uint32_t /*events*/) override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const int fd =
        ::accept4(L_->fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return failed(errno);
    pause_ = std::chrono::milliseconds(0);
    tcp::endpoint peer;
    std::memcpy(peer.data(), &ss, std::min<std::size_t>(len, sizeof(sockaddr_in6)));
    peer.resize(len);
    if (!g_->tryAdmit()) {
      const std::string remote = remoteAddressText(peer);
      rejectedRecord(L_->policy.name, reason::Reason::ConnectionLimit)
          .Peer(remote)
          .Write(*g_->logger, counters_);
      ::close(fd);
      return;
    }
    // Counted as accepted once it is known to be no health probe (the connection does).
    counters_.Admitted();
    g_->connWG.Add();
    auto c = std::make_shared<connection>(g_, thread_, L_, counters_, fd, peer);
    loop::Spawn(connection::Serve(std::move(c)));
  }

  void failed(int err) {
    if (err == EAGAIN || err == EWOULDBLOCK) return;
    const boost::system::error_code ec(err, boost::system::system_category());
    if (retryAcceptAtOnce(ec)) return;  // the listener stays reported while more wait
    if (transientAcceptFailure(ec)) {
      // Out of descriptors, say: the connection stays in the backlog and the listener stays
      // reported, so it is not watched until the pause is over.
      pause_ = nextAcceptPause(pause_);
      unwatch();
      lp_.Arm(*this, pause_);
      return;
    }
    unwatch();
    errq_->try_send(boost::system::error_code(),
                    errors::Wrap("accept " + L_->policy.name, errors::FromErrno(err)));
  }

  void OnTimer() override {
    if (!stopped_) watch();
  }

  void watch() {
    if (watching_) return;
    if (auto err = lp_.WatchListener(L_->fd, *this)) {
      errq_->try_send(boost::system::error_code(), errors::Wrap("accept " + L_->policy.name, err));
      return;
    }
    watching_ = true;
  }
  void unwatch() {
    if (!watching_) return;
    watching_ = false;
    lp_.Unwatch(L_->fd, *this);
  }

  const std::shared_ptr<gatewayState> g_;
  const std::shared_ptr<errorQueue> errq_;
  const std::shared_ptr<const runtimeListener> L_;
  const std::size_t thread_;
  loop::Loop& lp_;
  const observability::Metrics::ListenerCounters counters_;
  std::chrono::milliseconds pause_{0};
  bool watching_ = false;
  bool stopped_ = false;
};

asio::awaitable<void> adminTask(std::shared_ptr<gatewayState> g,
                                std::shared_ptr<AdminServer> server,
                                std::shared_ptr<errorQueue> errq) {
  auto serve = server->Serve();
  errors::Error err = co_await std::move(serve);
  if (err && !g->stopping.load()) {
    errq->try_send(boost::system::error_code(), errors::Wrap("admin server", err));
  }
}

// Waits for the connections; once the grace period has run out, closes them by force and
// waits for their tasks to end.
asio::awaitable<void> waitForConnections(std::shared_ptr<gatewayState> g) {
  asio::steady_timer grace(co_await asio::this_coro::executor);
  grace.expires_after(g->config->ShutdownGrace.Std());
  auto allDone = g->connWG.Wait();
  auto expired = grace.async_wait(kTuple);
  auto first = co_await (std::move(allDone) || std::move(expired));
  if (first.index() == 0) co_return;
  g->logger->Warn(msg::kGraceExpired);
  g->forceCloseActive();
  co_await g->connWG.Wait();
}

// After a handover: the relays run on for at most reload_drain_timeout, or for at most
// shutdown_grace once a stop signal comes, whichever ends first; then what is left is closed
// as at the end of the grace period.
asio::awaitable<void> drainConnections(std::shared_ptr<gatewayState> g, RunContext& ctx) {
  using clock = std::chrono::steady_clock;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto deadline = g->config->ReloadDrain().SaturatingAfter(clock::now());
  bool stopRequested = false;
  for (;;) {
    if (!stopRequested && ctx.Cancelled()) {
      stopRequested = true;
      deadline = std::min(deadline, g->config->ShutdownGrace.SaturatingAfter(clock::now()));
    }
    timer.expires_at(deadline);
    auto allDone = g->connWG.Wait();
    auto expired = timer.async_wait(kTuple);
    if (stopRequested) {
      auto first = co_await (std::move(allDone) || std::move(expired));
      if (first.index() == 0) co_return;
      break;
    }
    auto stop = ctx.Wait();
    auto first = co_await (std::move(allDone) || std::move(expired) || std::move(stop));
    if (first.index() == 0) co_return;
    if (first.index() == 1) break;
  }
  g->logger->Warn(stopRequested ? msg::kGraceExpired : msg::kDrainExpired);
  g->forceCloseActive();
  co_await g->connWG.Wait();
}

asio::awaitable<errors::Error> run(std::shared_ptr<gatewayState> g, RunContext& ctx) {
  if (auto err = g->dialer->Preflight()) co_return errors::Wrap("backend preflight", err);

  auto opened = openListeningSockets(*g->config, g->control, std::move(g->inherited),
                                     g->inheritedFromHandover);
  if (!opened.ok()) co_return opened.error();
  runtimeListeners listeners = std::move(opened->data);

  const config::Config& cfg = *g->config;
  const asio::any_io_executor& main = g->control;
  {
    std::vector<ListeningSocket> fds;
    for (const auto& L : listeners) {
      fds.push_back({L->fd, L->policy.name});
    }
    fds.push_back({opened->admin->native_handle(), "admin"});
    g->setListening(std::move(fds));
  }
  AdminRoutes routes{[g] { return g->ready.load(); }, g->metrics};
  auto server = std::make_shared<AdminServer>(std::move(*opened->admin), std::move(routes));

  for (const auto& L : listeners) {
    // Shared by the loops: one of them may find the connection that woke it taken already.
    const int flags = ::fcntl(L->fd, F_GETFL);
    if (flags < 0 || ::fcntl(L->fd, F_SETFL, flags | O_NONBLOCK) < 0) {
      const errors::Error err = errors::FromErrno(errno);
      closeRuntimeListeners(listeners);
      co_return errors::Wrap("listen " + L->policy.name, err);
    }
  }
  auto errq = std::make_shared<errorQueue>(main, listeners.size() * g->loops.size() + 1);
  std::vector<std::shared_ptr<acceptWatcher>> accepting;
  for (const auto& L : listeners) {
    for (std::size_t i = 0; i < g->loops.size(); ++i) {
      // Counted before the watcher starts, so the wait below can never miss one.
      g->acceptWG.Add();
      auto w = std::make_shared<acceptWatcher>(g, errq, L, i);
      accepting.push_back(w);
      g->loops[i]->Post([w] { w->Start(); });
    }
  }
  asio::co_spawn(main, adminTask(g, server, errq), asio::detached);

  g->ready.store(true);
  {
    auto list = g->trusted.load();
    g->logger->Info(msg::kReady, {Attr::Str(key::kMode, cfg.Mode),
                                  Attr::Strs(key::kListeners, cfg.SortedListenerNames()),
                                  Attr::Int(key::kMaxConnections, cfg.MaxConnections),
                                  Attr::Str(key::kAdminListen, cfg.AdminListen),
                                  Attr::Int(key::kTrustedCIDRs, static_cast<int64_t>(list->Len())),
                                  Attr::Str(key::kTrustedCIDRsSHA256, list->Digest())});
  }
  notify(*g, Lifecycle::Ready);

  errors::Error result;
  bool handingOver = false;
  {
    auto cancelled = ctx.Wait();
    auto failed = errq->async_receive(kTuple);
    auto handover = g->handover.Wait();
    auto first = co_await (std::move(cancelled) || std::move(failed) || std::move(handover));
    if (first.index() == 1) result = std::get<1>(std::get<1>(first));
    handingOver = first.index() == 2;
  }

  g->ready.store(false);
  g->stopping.store(true);
  g->setListening({});
  // After a handover the successor tells the supervisor about itself; "stopping" from here
  // would stop the service it now carries.
  if (!handingOver) notify(*g, Lifecycle::Stopping);
  // The successor holds the same listening sockets: closing ours leaves their accept queues
  // to it, and what this process accepted before the close it serves to the end.
  for (const auto& w : accepting) w->StopOnItsLoop();
  co_await g->acceptWG.Wait();
  // No loop watches the sockets any more: closing them takes nothing from their accept
  // queues when a successor holds them too.
  accepting.clear();
  closeRuntimeListeners(listeners);
  co_await server->Shutdown(kAdminShutdownLimit);
  if (handingOver) {
    g->handedOver.store(true);
    g->logger->Info(msg::kHandedOver,
                    {Attr::Int(key::kPid, static_cast<int64_t>(::getpid())),
                     Attr::Int(key::kNewPid, static_cast<int64_t>(g->successorPid.load()))});
    co_await drainConnections(g, ctx);
  } else {
    co_await waitForConnections(g);
  }
  g->logger->Info(msg::kStopped);
  co_return result;
}

}  // namespace

int64_t DescriptorsNeeded(const config::Config& cfg, unsigned threads) {
  const auto listening = static_cast<int64_t>(cfg.Listeners.size()) * std::max(1u, threads);
  const auto admin = 1 + static_cast<int64_t>(AdminLimits{}.maxConnections);
  return 2 * cfg.MaxConnections + listening + admin + kDescriptorReserve;
}

Gateway::Gateway(std::shared_ptr<gatewayState> s) : state_(std::move(s)) {}
Gateway::~Gateway() = default;

errors::Result<Validated> Assemble(std::shared_ptr<const config::Config> cfg) {
  auto trusted = acl::LoadPrefixFile(cfg->TrustedProxyCIDRsFile);
  if (!trusted.ok()) return trusted.error();
  auto dialer = backend::New(cfg->Mode, cfg->BackendDialTimeout.Std(), cfg->Transparent.SocketMark);
  if (!dialer.ok()) return dialer.error();
  return Validated{std::move(cfg), std::move(dialer.value()), std::move(trusted.value())};
}

errors::Result<std::shared_ptr<Gateway>> Gateway::New(Validated v,
                                                      std::shared_ptr<logging::Logger> logger,
                                                      Options opts) {
  if (opts.Loops.empty() || !opts.Control) return errors::New("gateway: no loop to run on");
  if (!v.config || !v.dialer || !v.trusted) return errors::New("gateway: start-up incomplete");
  std::shared_ptr<const config::Config> cfg = std::move(v.config);
  auto destinations = acl::NewAddressSet(cfg->AllowedProxyDestinations);
  if (!destinations.ok()) return destinations.error();
  std::unordered_set<netip::Addr> host;
  if (selfAddresses::NeedsHost(*cfg)) {
    auto local = config::LocalAddresses();
    if (!local.ok()) return local.error();
    host = std::move(local.value());
  }
  selfAddresses own = selfAddresses::Of(*cfg, std::move(host));
  const std::size_t cidrs = v.trusted->Len();
  auto s = std::make_shared<gatewayState>(std::move(cfg), std::move(logger), std::move(v.dialer),
                                          std::move(destinations.value()), std::move(v.trusted),
                                          std::move(own), std::move(opts));

  observability::Metrics& m = *s->metrics;
  std::vector<std::string> names;
  names.reserve(s->config->Listeners.size());
  for (const config::ListenerConfig& l : s->config->Listeners) names.push_back(l.Name);
  m.RegisterListeners(names);
  m.TrustedListLoaded(cidrs);
  m.SetLogDropCounter([log = s->logger] { return log->Dropped(); });
  return std::shared_ptr<Gateway>(new Gateway(std::move(s)));
}

errors::Error Gateway::ReloadTrustedCIDRs() {
  auto loaded = acl::LoadPrefixFile(state_->config->TrustedProxyCIDRsFile);
  if (!loaded.ok()) {
    state_->metrics->TrustedReload(false, 0);
    return loaded.error();
  }
  std::shared_ptr<const acl::PrefixSet> next = std::move(loaded.value());
  std::shared_ptr<const acl::PrefixSet> previous = state_->trusted.exchange(next);
  state_->metrics->TrustedReload(true, next->Len());
  state_->logger->Info(msg::kReloaded, {Attr::Str(key::kOldSHA256, previous->Digest()),
                                        Attr::Str(key::kNewSHA256, next->Digest()),
                                        Attr::Int(key::kCIDRs, static_cast<int64_t>(next->Len()))});
  return {};
}

asio::awaitable<errors::Error> Gateway::Run(RunContext& ctx) {
  // The run loop's own races (context against error queue, grace timer against the wait
  // group) run on the control thread, so their branches never run at the same time.
  auto g = state_;
  try {
    auto op = asio::co_spawn(g->control, run(g, ctx), asio::use_awaitable);
    co_return co_await std::move(op);
  } catch (const std::exception& e) {
    co_return errors::New(e.what());
  }
}

void Gateway::SetBuildVersion(std::string version) {
  state_->metrics->SetBuildVersion(std::move(version));
}

void Gateway::SetStateCallback(std::function<void(Lifecycle)> cb) {
  state_->stateCallback = std::move(cb);
}

void Gateway::SetInherited(std::vector<InheritedSocket> sockets, bool fromHandover) {
  state_->inherited = std::move(sockets);
  state_->inheritedFromHandover = fromHandover;
}

std::vector<ListeningSocket> Gateway::ListeningSockets() const {
  return state_->listeningDuplicates();
}

void Gateway::HandOver(int pid) {
  int none = 0;
  if (state_->successorPid.compare_exchange_strong(none, pid)) state_->handover.Cancel();
}

bool Gateway::HandedOver() const {
  return state_->handedOver.load();
}

}  // namespace ferrox::gateway
