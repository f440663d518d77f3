#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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
#include "cmd/ferrox/reload.h"
#include "internal/gateway/gateway.h"
#include "internal/gateway/keys.h"
#include "internal/gateway/messages.h"
#include "internal/gateway/startup.h"
#include "internal/logging/logging.h"

namespace ferrox::cmd {

namespace {

namespace asio = boost::asio;
namespace key = gateway::key;
using Executor = gateway::Running::Executor;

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
           {logging::Attr::Int(key::kMaxConnections, cfg.MaxConnections),
            logging::Attr::Int(key::kDescriptorsNeeded, needed),
            logging::Attr::Int(key::kDescriptorLimit, limit)});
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
      log->Error(gateway::msg::kReloadFailed, {logging::Attr::Err(key::kError, err)});
    }
  }
  queue->Finished();
}

// How long a new process started by SIGUSR2 may take to say it is ready. Reading and checking
// the configuration and binding take moments; this bounds a new process that hangs.
constexpr std::chrono::seconds kSuccessorReadyLimit{60};

// Signal handling state. Everything here is touched only on the first I/O thread, which also
// runs Run.
struct Control {
  explicit Control(gateway::Running& r)
      : running(r),
        executor(r.MainExecutor()),
        stopSignals(executor),
        hupSignals(executor),
        usr2Signals(executor),
        gw(r.Gw()),
        log(r.Log()) {}

  // The first stop signal cancels the run; later ones are absorbed.
  void cancelRun() {
    if (!cancelled) {
      cancelled = true;
      running.Context().Cancel();
    }
    reloads->Cancel();
  }
  // Once Run has returned, later SIGHUPs and SIGUSR2s start nothing.
  bool runEnded() const { return running.Ended(); }

  gateway::Running& running;
  Executor executor;
  asio::signal_set stopSignals;
  asio::signal_set hupSignals;
  asio::signal_set usr2Signals;
  std::shared_ptr<ReloadQueue> reloads = std::make_shared<ReloadQueue>();
  bool cancelled = false;

  // The hitless reload: from SIGUSR2 until the new process is ready (starting), then for good
  // (handedOver). At most one new process at a time.
  enum class reloadPhase { idle, starting, handedOver };
  reloadPhase reload = reloadPhase::idle;
  std::unique_ptr<Successor> successor;
  std::shared_ptr<gateway::Gateway> gw;
  std::shared_ptr<logging::Logger> log;
  const SystemdNotifier* notifier = nullptr;
};

void finishReload(Control& c, Successor::Outcome out) {
  if (!out.err && !c.cancelled) {
    c.reload = Control::reloadPhase::handedOver;
    // The new process is the service now: its supervisor hears it from us, the main PID it
    // knows (the new one says READY=1 itself).
    if (c.notifier) c.notifier->Send("MAINPID=" + std::to_string(out.pid));
    c.gw->HandOver(out.pid);
    return;
  }
  c.reload = Control::reloadPhase::idle;
  if (!out.err) {
    // Ready just as a stop came: the stop was meant for the service, the new process
    // included. Nothing is logged: "gateway stopped" may already be written, and stays last.
    ::kill(out.pid, SIGTERM);
    return;
  }
  // Attributes view their values, which live in `out` until the record is made.
  std::vector<logging::Attr> attrs{logging::Attr::Err(key::kError, out.err),
                                   logging::Attr::Int(key::kNewPid, out.pid)};
  if (!out.exitStatus.empty()) {
    attrs.push_back(logging::Attr::Str(key::kExitStatus, out.exitStatus));
  }
  attrs.push_back(logging::Attr::Str(key::kStderr, out.stderrTail));
  c.log->Log(logging::Level::Error, gateway::msg::kReloadAborted, attrs);
}

// SIGUSR2: start the new process on our listening sockets; it tells us when it serves.
void startReload(Control& c) {
  if (c.reload == Control::reloadPhase::starting) {
    c.log->Warn(gateway::msg::kReloadBusy);
    return;
  }
  if (c.reload == Control::reloadPhase::handedOver) {
    c.log->Warn(gateway::msg::kReloadDraining);
    return;
  }
  // Stopping, or not yet listening: nothing to hand over, and nothing logged, so that
  // "gateway stopped" stays the last record.
  if (c.cancelled || c.runEnded()) return;
  std::vector<gateway::ListeningSocket> sockets = c.gw->ListeningSockets();
  if (sockets.empty()) return;
  if (c.successor) c.successor.reset();  // the last attempt has reported: its thread has ended
  const Invocation& inv = CurrentInvocation();
  auto started =
      Successor::Start(inv, std::move(sockets), kSuccessorReadyLimit, [&c](Successor::Outcome out) {
        asio::post(c.executor,
                   [&c, out = std::move(out)]() mutable { finishReload(c, std::move(out)); });
      });
  if (!started.ok()) {
    c.log->Error(
        gateway::msg::kReloadAborted,
        {logging::Attr::Err(key::kError, errors::Wrap("start new process", started.error()))});
    return;
  }
  c.successor = std::move(started.value());
  c.reload = Control::reloadPhase::starting;
  c.log->Info(gateway::msg::kReloadStarted, {logging::Attr::Str(key::kExecutable, inv.executable),
                                             logging::Attr::Int(key::kNewPid, c.successor->Pid())});
}

void awaitReloadSignal(Control& c) {
  c.usr2Signals.async_wait([&c](const boost::system::error_code& ec, int) {
    if (ec) return;  // detached
    startReload(c);
    awaitReloadSignal(c);
  });
}

// From the start of shutdown to the end of the process, SIGHUP and SIGUSR2 mean nothing, and
// must not end a process that is still draining and writing its last records. Asio puts the
// default action back when the last registration of a signal goes, so one registration that
// never goes is kept (on a context that never runs), and the signals are ignored before the
// sets that served them let go.
void ignoreReloadSignalsForGood() {
  static asio::io_context* keeperContext = new asio::io_context(1);
  static asio::signal_set* keeper = new asio::signal_set(*keeperContext, SIGHUP, SIGUSR2);
  (void)keeper;
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  ::sigaction(SIGHUP, &ign, nullptr);
  ::sigaction(SIGUSR2, &ign, nullptr);
}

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
    if (!c.runEnded()) c.reloads->Notify();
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
  // First, before any thread exists: this removes the variables from the environment.
  auto taken = TakeHanded();
  if (!taken.ok()) return taken.error();
  Handed handed = std::move(taken.value());

  raiseNoFileLimit();

  auto v = validate(path);
  if (!v) return v.error();
  const std::shared_ptr<const config::Config> cfg = v->config;

  std::unique_ptr<SystemdNotifier> notifier = SystemdNotifier::FromEnvironment();

  // Readiness and shutdown, told to a supervising systemd and to a predecessor handing over.
  auto onState = [n = notifier.get(), &handed](gateway::Lifecycle state) {
    switch (state) {
      case gateway::Lifecycle::Ready:
        if (n) n->Send("READY=1");
        ReportReady(handed);
        break;
      case gateway::Lifecycle::Stopping:
        if (n) n->Send("STOPPING=1");
        break;
    }
  };
  // The logger, the I/O threads and the gateway. On every way out the threads are stopped
  // and then the log queue is written out in full (the Running's destructor, or shutDown),
  // so "gateway stopped" is the last record and is written before the caller prints an error.
  auto made =
      gateway::Running::Make(std::move(v).value(), {.logFd = STDOUT_FILENO,
                                                    .buildVersion = std::string(kVersion),
                                                    .inherited = std::move(handed.sockets),
                                                    .inheritedFromHandover = handed.fromHandover,
                                                    .onState = onState});
  if (!made.ok()) return made.error();
  gateway::Running& running = *made.value();
  const gateway::IoThreads& io = running.Threads();
  warnIfDescriptorsShort(*cfg, running.ThreadCount(), *running.Log());

  Control control(running);
  control.notifier = notifier.get();
  std::thread reloader;

  // On every way out once the signals are armed: SIGHUP and SIGUSR2 first (ignored from then
  // on), then the run context, a new process not yet ready and the reload task, then SIGINT
  // and SIGTERM; last the threads and the log.
  auto shutDown = [&] {
    ignoreReloadSignalsForGood();
    runOn(control.executor, io, [&] {
      detach(control.hupSignals);
      detach(control.usr2Signals);
    });
    runOn(control.executor, io, [&] { control.cancelRun(); });
    // Its report, posted to the first I/O thread, is only run while that thread still runs.
    if (control.successor) control.successor->Cancel();
    if (reloader.joinable()) {
      if (control.reloads->WaitFinished(kReloadWaitLimit)) {
        reloader.join();
      } else {
        reloader.detach();
      }
    }
    runOn(control.executor, io, [&] { detach(control.stopSignals); });
    running.Stop();
  };

  try {
    // Armed before any I/O thread runs, so no handler can run while they are being set up.
    control.stopSignals.add(SIGINT);
    control.stopSignals.add(SIGTERM);
    awaitStopSignal(control);
    control.hupSignals.add(SIGHUP);
    awaitHangup(control);
    control.usr2Signals.add(SIGUSR2);
    awaitReloadSignal(control);

    reloader = std::thread(reloadLoop, control.reloads, control.gw, control.log);
    running.Start();
  } catch (const std::exception& e) {
    shutDown();
    return errors::New(std::string("start serving: ") + e.what());
  }

  errors::Error err = running.Result().get();
  shutDown();
  return err;
}

}  // namespace ferrox::cmd
