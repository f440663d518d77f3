#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/ferrox/cmd.h"
#include "internal/gateway/gateway.h"
#include "internal/gateway/messages.h"
#include "internal/gateway/threads.h"
#include "internal/logging/logging.h"

namespace ferrox::cmd {

namespace {

namespace asio = boost::asio;
using Executor = asio::io_context::executor_type;

// Every relayed connection costs two descriptors, so the soft limit is rarely enough.
void raiseNoFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &lim);  // best effort: serving works with the old limit too
}

// Said once at start: otherwise the shortage shows only under load, as dial failures ("too
// many open files") that look like a backend's fault.
void warnIfDescriptorsShort(const config::Config& cfg, unsigned threads, logging::Logger& log) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return;
  const int64_t needed = gateway::DescriptorsNeeded(cfg, threads);
  const auto limit = static_cast<int64_t>(lim.rlim_cur);
  if (limit >= needed) return;
  log.Warn(gateway::msg::kDescriptorsShort,
           {logging::Attr::Int("max_connections", cfg.MaxConnections),
            logging::Attr::Int("descriptors_needed", needed),
            logging::Attr::Int("descriptor_limit", limit)});
}

// Tells a supervising systemd about readiness and shutdown when it asked through
// NOTIFY_SOCKET. Datagrams are sent without waiting: the gateway never blocks on its
// supervisor.
class SystemdNotifier {
 public:
  static std::unique_ptr<SystemdNotifier> FromEnvironment() {
    const char* env = std::getenv("NOTIFY_SOCKET");
    if (env == nullptr) return nullptr;
    std::string_view path = env;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() < 2 || path.size() >= sizeof(addr.sun_path)) return nullptr;
    if (path[0] != '/' && path[0] != '@') return nullptr;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (path[0] == '@') addr.sun_path[0] = '\0';  // abstract socket name
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    return std::unique_ptr<SystemdNotifier>(new SystemdNotifier(fd, addr, len));
  }
  ~SystemdNotifier() { close(fd_); }
  SystemdNotifier(const SystemdNotifier&) = delete;
  SystemdNotifier& operator=(const SystemdNotifier&) = delete;

  void Send(std::string_view state) const {
    (void)sendto(fd_, state.data(), state.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&addr_), len_);
  }

 private:
  SystemdNotifier(int fd, const sockaddr_un& addr, socklen_t len)
      : fd_(fd), addr_(addr), len_(len) {}

  int fd_;
  sockaddr_un addr_;
  socklen_t len_;
};

// The reload queue: room for one notice. Asio's signal_set replays every SIGHUP it has
// counted, so a burst is folded here into at most one reload after the running one.
class ReloadQueue {
 public:
  // Called for every SIGHUP; drops the notice when one is already waiting.
  void Notify() {
    {
      std::lock_guard lk(mu_);
      if (pending_) return;
      pending_ = true;
    }
    cv_.notify_one();
  }

  void Cancel() {
    {
      std::lock_guard lk(mu_);
      cancelled_ = true;
    }
    cv_.notify_all();
  }

  // Blocks until a notice can be taken (true) or the queue is cancelled (false).
  bool Take() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return pending_ || cancelled_; });
    if (cancelled_) return false;
    pending_ = false;
    return true;
  }

  // Told by the reload task as it ends.
  void Finished() {
    {
      std::lock_guard lk(mu_);
      finished_ = true;
    }
    cv_.notify_all();
  }

  // Whether the reload task ended within `limit`.
  bool WaitFinished(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [this] { return finished_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool cancelled_ = false;
  bool finished_ = false;
};

// How long shutdown waits for a reload still in progress. A reload is over in moments unless
// reading the file hangs (a stalled network mount), and then the process must still stop.
constexpr std::chrono::milliseconds kReloadWaitLimit{1000};

// The reload task. It runs on a thread of its own because reading the file and hashing it
// must never stall the I/O threads. It shares what it uses, so that a task left behind by
// shutdown (see kReloadWaitLimit) never touches anything freed.
void reloadLoop(std::shared_ptr<ReloadQueue> queue, std::shared_ptr<gateway::Gateway> gw,
                std::shared_ptr<logging::Logger> log) {
  while (queue->Take()) {
    if (auto err = gw->ReloadTrustedCIDRs()) {
      log->Error(gateway::msg::kReloadFailed, {logging::Attr::Err("error", err)});
    }
  }
  queue->Finished();
}

// Signal handling state. Everything here is touched only on the first I/O thread, which also
// runs Run and owns the run context.
struct Control {
  explicit Control(const Executor& ex) : executor(ex), ctx(ex), stopSignals(ex), hupSignals(ex) {}

  // The first stop signal cancels the run; later ones are absorbed.
  void cancelRun() {
    if (!cancelled) {
      cancelled = true;
      ctx.Cancel();
    }
    reloads->Cancel();
  }

  Executor executor;
  gateway::RunContext ctx;
  asio::signal_set stopSignals;
  asio::signal_set hupSignals;
  std::shared_ptr<ReloadQueue> reloads = std::make_shared<ReloadQueue>();
  bool cancelled = false;
};

void awaitStopSignal(Control& c) {
  c.stopSignals.async_wait([&c](const boost::system::error_code& ec, int) {
    if (ec) return;  // detached
    c.cancelRun();
    awaitStopSignal(c);
  });
}

void awaitHangup(Control& c) {
  c.hupSignals.async_wait([&c](const boost::system::error_code& ec, int) {
    if (ec) return;  // detached
    c.reloads->Notify();
    awaitHangup(c);
  });
}

// Detaching puts the system's default action back: Asio restores it when the last set
// holding a signal lets go of it.
void detach(asio::signal_set& set) {
  boost::system::error_code ignored;
  set.clear(ignored);
  set.cancel(ignored);
}

// Runs `f` on `ex` and waits for it; directly when no I/O thread runs yet (or any more).
template <typename F>
void runOn(const Executor& ex, const gateway::IoThreads& io, F&& f) {
  if (!io.Running()) {
    f();
    return;
  }
  std::promise<void> done;
  asio::post(ex, [&] {
    f();
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace

errors::Error serve(const std::string& path) {
  raiseNoFileLimit();

  std::shared_ptr<const config::Config> cfg;
  {
    // New builds its own dialer and reads the trusted list again; only the configuration is
    // kept.
    auto v = validate(path);
    if (!v) return v.error();
    cfg = std::move(v->config);
  }

  auto logger = std::make_shared<logging::Logger>(STDOUT_FILENO);
  // A slow reader of standard output must never hold up a thread that logs. Written out in
  // full on every way out, once nothing logs any more (declared before the threads, so it
  // runs after they are stopped), and before the caller prints an error.
  logger->StartAsync();
  struct drainLog {
    logging::Logger& log;
    ~drainLog() { log.StopAsync(); }
  } drain{*logger};

  // One thread per core, each running a context of its own: a connection stays on the
  // thread that accepted it, so it needs no strand and no thread ever wakes another for it.
  // The first context also runs the run loop, the admin server and the signals.
  // Declared before the gateway so that the contexts outlive it; the threads are stopped on
  // every way out once they run.
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  gateway::IoThreads io(threads);

  std::unique_ptr<SystemdNotifier> notifier = SystemdNotifier::FromEnvironment();

  // The relay may splice only while SIGPIPE cannot end the process: a splice into a reset
  // socket raises it, with no flag to say otherwise. Ignored for the whole process here (main
  // does so too, for the other commands' output).
  const bool splice = ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;

  auto made = gateway::Gateway::New(cfg, logger, {.Executors = io.Executors(), .Splice = splice});
  if (!made) return made.error();
  std::shared_ptr<gateway::Gateway> gw = std::move(made).value();
  gw->SetBuildVersion(std::string(kVersion));
  warnIfDescriptorsShort(*cfg, threads, *logger);
  if (notifier) {
    gw->SetStateCallback([n = notifier.get()](std::string_view state) {
      if (state == "ready") n->Send("READY=1");
      if (state == "stopping") n->Send("STOPPING=1");
    });
  }

  Control control(io.Main().get_executor());
  std::thread reloader;

  // On every way out once the signals are armed: SIGHUP first, then the run context and the
  // reload task, then SIGINT and SIGTERM.
  auto shutDown = [&] {
    runOn(control.executor, io, [&] { detach(control.hupSignals); });
    runOn(control.executor, io, [&] { control.cancelRun(); });
    if (reloader.joinable()) {
      if (control.reloads->WaitFinished(kReloadWaitLimit)) {
        reloader.join();
      } else {
        reloader.detach();
      }
    }
    runOn(control.executor, io, [&] { detach(control.stopSignals); });
    io.Stop();
  };

  std::promise<errors::Error> result;
  std::future<errors::Error> done = result.get_future();
  try {
    // Armed before any I/O thread runs, so no handler can run while they are being set up.
    control.stopSignals.add(SIGINT);
    control.stopSignals.add(SIGTERM);
    awaitStopSignal(control);
    control.hupSignals.add(SIGHUP);
    awaitHangup(control);

    reloader = std::thread(reloadLoop, control.reloads, gw, logger);

    asio::co_spawn(control.executor, gw->Run(control.ctx),
                   [&result](std::exception_ptr ep, errors::Error err) {
                     if (ep) {
                       try {
                         std::rethrow_exception(ep);
                       } catch (const std::exception& e) {
                         err = errors::New(std::string("gateway: ") + e.what());
                       } catch (...) {
                         err = errors::New("gateway: unknown failure");
                       }
                     }
                     result.set_value(std::move(err));
                   });
    io.Start();
  } catch (const std::exception& e) {
    shutDown();
    return errors::New(std::string("start serving: ") + e.what());
  }

  errors::Error err = done.get();
  shutDown();
  return err;
}

}  // namespace ferrox::cmd
