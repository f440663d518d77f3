// The gateway's working life: start-up, the accept tasks, and the ordered shutdown.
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
#include "internal/sockopt/adopt.h"
#include "internal/sockopt/socket.h"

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

// One accept task per listener and I/O thread: a connection is served by the thread whose
// acceptor took it. `thread` is the index of that thread's executor.
asio::awaitable<void> acceptLoop(std::shared_ptr<gatewayState> g, std::shared_ptr<errorQueue> errq,
                                 std::shared_ptr<const runtimeListener> L, std::size_t thread) {
  const std::shared_ptr<tcp::acceptor> acc = L->acceptors[thread];
  const std::string& name = L->policy.name;
  // Resolved once: the connection path then counts with atomics alone.
  const observability::Metrics::ListenerCounters counters = g->metrics->Listener(name);
  asio::steady_timer pauseTimer(acc->get_executor());
  std::chrono::milliseconds pause{0};
  // Accepted sockets take the context's own executor type (see sockopt::TcpSocket).
  const auto ex = sockopt::ContextExecutor(acc->get_executor());
  // Accepted here with accept4, each socket non-blocking from the start: Asio's accept would
  // leave it blocking and cost an ioctl per connection. Non-blocking is a property of the
  // listening socket's open file, shared by its duplicates on the other contexts.
  boost::system::error_code blocking;
  acc->non_blocking(true, blocking);
  for (;;) {
    tcp::endpoint peer;
    sockopt::TcpSocket sock(ex);
    boost::system::error_code ec = blocking ? blocking : sockopt::AcceptInto(*acc, sock, peer);
    if (ec == asio::error::would_block) {
      // Only when the backlog is empty: under load one wait serves many connections.
      auto ready = acc->async_wait(tcp::acceptor::wait_read, kTuple);
      std::tie(ec) = co_await std::move(ready);
      if (!ec) continue;
    }
    if (ec) {
      // Run clears readiness and sets stopping before it closes any listener, so an accept
      // failing because of that close always ends quietly here.
      if (g->stopping.load()) break;
      if (!acc->is_open() || ec == asio::error::bad_descriptor) break;
      if (blocking) {
        // Accepting on a blocking listener could stall the thread.
        errq->try_send(boost::system::error_code(),
                       errors::Wrap("accept " + name, errors::FromCode(ec)));
        break;
      }
      if (retryAcceptAtOnce(ec)) continue;
      if (transientAcceptFailure(ec)) {
        pause = nextAcceptPause(pause);
        pauseTimer.expires_after(pause);
        co_await pauseTimer.async_wait(kTuple);
        continue;
      }
      errq->try_send(boost::system::error_code(),
                     errors::Wrap("accept " + name, errors::FromCode(ec)));
      break;
    }
    pause = std::chrono::milliseconds(0);

    if (!g->tryAdmit()) {
      const std::string remote = remoteAddressText(peer);
      rejectedRecord(name, reason::Reason::ConnectionLimit)
          .Peer(remote)
          .Write(*g->logger, counters);
      sock.close(ec);
    } else {
      // Counted as accepted once it is known to be no health probe (the connection does).
      counters.Admitted();
      g->connWG.Add();
      auto c = std::make_shared<connection>(g, thread, L, counters, std::move(sock), peer);
      asio::co_spawn(acc->get_executor(), connection::Serve(std::move(c)), asio::detached);
    }
    // Back of the queue after each connection, as an accept completion would be: a flood in
    // the backlog must not keep this thread's relays waiting until it is drained.
    co_await asio::post(acc->get_executor(), asio::use_awaitable);
  }
  g->acceptWG.Done();
}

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

  auto opened = openListeningSockets(*g->config, g->executors, std::move(g->inherited),
                                     g->inheritedFromHandover);
  if (!opened.ok()) co_return opened.error();
  runtimeListeners listeners = std::move(opened->data);

  const config::Config& cfg = *g->config;
  const asio::any_io_executor& main = g->executors.front();
  {
    std::vector<ListeningSocket> fds;
    for (const auto& L : listeners) {
      fds.push_back({L->acceptors.front()->native_handle(), L->policy.name});
    }
    fds.push_back({opened->admin->native_handle(), "admin"});
    g->setListening(std::move(fds));
  }
  AdminRoutes routes{[g] { return g->ready.load(); }, g->metrics};
  auto server = std::make_shared<AdminServer>(std::move(*opened->admin), std::move(routes));

  std::size_t loops = 0;
  for (const auto& L : listeners) loops += L->acceptors.size();
  auto errq = std::make_shared<errorQueue>(main, loops + 1);
  for (const auto& L : listeners) {
    // Acceptor i runs on executor i.
    for (std::size_t i = 0; i < L->acceptors.size(); ++i) {
      // Counted before the task starts, so the wait below can never miss one.
      g->acceptWG.Add();
      asio::co_spawn(L->acceptors[i]->get_executor(), acceptLoop(g, errq, L, i), asio::detached);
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
  closeRuntimeListeners(listeners);
  co_await g->acceptWG.Wait();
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
  if (opts.Executors.empty()) return errors::New("gateway: no executor to run on");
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
  // group) run on the first I/O thread, so their branches never run at the same time.
  auto g = state_;
  try {
    auto op = asio::co_spawn(g->executors.front(), run(g, ctx), asio::use_awaitable);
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
