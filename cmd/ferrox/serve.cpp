#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "cmd/ferrox/cmd.h"
#include "internal/gateway/gateway.h"
#include "internal/logging/logging.h"

namespace ferrox::cmd {

namespace {

namespace asio = boost::asio;
using Strand = asio::strand<asio::io_context::executor_type>;

constexpr std::string_view kReloadFailed = "trusted proxy CIDR reload failed; keeping previous set";

// Every relayed connection costs two descriptors, so the soft limit is rarely enough.
void raiseNoFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &lim);  // best effort: serving works with the old limit too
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

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool cancelled_ = false;
};

// The reload task. It runs on a thread of its own because reading the file and hashing it
// must never stall the I/O threads.
void reloadLoop(ReloadQueue& queue, gateway::Gateway& gw, logging::Logger& log) {
  while (queue.Take()) {
    if (auto err = gw.ReloadTrustedCIDRs()) {
      log.Error(kReloadFailed, {logging::Attr::Err("error", err)});
    }
  }
}

// Signal handling state. Everything here is touched only on the control strand, which also
// runs Run and owns the run context.
struct Control {
  explicit Control(const Strand& s) : strand(s), ctx(s), stopSignals(s), hupSignals(s) {}

  // The first stop signal cancels the run; later ones are absorbed.
  void cancelRun() {
    if (!cancelled) {
      cancelled = true;
      ctx.Cancel();
    }
    reloads.Cancel();
  }

  Strand strand;
  gateway::RunContext ctx;
  asio::signal_set stopSignals;
  asio::signal_set hupSignals;
  ReloadQueue reloads;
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
    c.reloads.Notify();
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

// The I/O threads, one per io_context, stopped and joined on every way out of serve.
class IoThreads {
 public:
  explicit IoThreads(std::vector<asio::io_context*> contexts) : contexts_(std::move(contexts)) {
    for (asio::io_context* c : contexts_) work_.push_back(asio::make_work_guard(*c));
  }
  ~IoThreads() { Stop(); }
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  void Start() {
    for (asio::io_context* c : contexts_) threads_.emplace_back([c] { c->run(); });
  }
  bool Running() const { return !threads_.empty(); }
  void Stop() {
    work_.clear();
    for (asio::io_context* c : contexts_) c->stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  std::vector<asio::io_context*> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

// Runs `f` on `strand` and waits for it; directly when no I/O thread runs yet (or any more).
template <typename F>
void runOn(const Strand& strand, const IoThreads& io, F&& f) {
  if (!io.Running()) {
    f();
    return;
  }
  std::promise<void> done;
  asio::post(strand, [&] {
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

  // One thread per core, each running a context of its own: a connection stays on the
  // thread it was handed to, so it needs no strand and no thread ever wakes
  // another for it. The first context also runs the listeners, the admin server and the
  // signals.
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  asio::io_context ioc(1);
  std::vector<std::unique_ptr<asio::io_context>> more;
  std::vector<asio::io_context*> contexts{&ioc};
  std::vector<asio::any_io_executor> connectionExecutors{ioc.get_executor()};
  for (unsigned i = 1; i < threads; ++i) {
    more.push_back(std::make_unique<asio::io_context>(1));
    contexts.push_back(more.back().get());
    connectionExecutors.push_back(more.back()->get_executor());
  }

  std::unique_ptr<SystemdNotifier> notifier = SystemdNotifier::FromEnvironment();

  auto made = gateway::Gateway::New(cfg, logger, ioc.get_executor(), connectionExecutors);
  if (!made) return made.error();
  std::shared_ptr<gateway::Gateway> gw = std::move(made).value();
  if (notifier) {
    gw->SetStateCallback([n = notifier.get()](std::string_view state) {
      if (state == "ready") n->Send("READY=1");
      if (state == "stopping") n->Send("STOPPING=1");
    });
  }

  // Declared after the gateway so that the threads are joined before it goes away.
  IoThreads io(contexts);
  Control control(asio::make_strand(ioc));
  std::thread reloader;

  // On every way out once the signals are armed: SIGHUP first, then the run context and the
  // reload task, then SIGINT and SIGTERM.
  auto shutDown = [&] {
    runOn(control.strand, io, [&] { detach(control.hupSignals); });
    runOn(control.strand, io, [&] { control.cancelRun(); });
    if (reloader.joinable()) reloader.join();
    runOn(control.strand, io, [&] { detach(control.stopSignals); });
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

    reloader = std::thread(reloadLoop, std::ref(control.reloads), std::ref(*gw), std::ref(*logger));

    asio::co_spawn(control.strand, gw->Run(control.ctx),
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
