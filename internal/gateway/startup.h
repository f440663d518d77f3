// Start-up as the binary does it, shared by the serve command and the gateway's tests: the
// asynchronous logger, the I/O threads, the Gateway and its run context.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/gateway/gateway.h"
#include "internal/gateway/threads.h"

namespace ferrox::logging {
class Logger;
}

namespace ferrox::gateway {

struct LaunchOptions {
  // Where the log records go; stays owned by the caller and must outlive the Running.
  int logFd = 1;
  // I/O threads; 0 for one per core.
  unsigned threads = 0;
  // The program's version, for the metrics ("" leaves it unset).
  std::string buildVersion{};
  // Listening sockets passed in by the process that started this one (see SetInherited).
  std::vector<InheritedSocket> inherited{};
  bool inheritedFromHandover = false;
  // Told each change of the gateway's lifecycle, on the control thread.
  std::function<void(Lifecycle)> onState{};
};

// A gateway made and, once Start is called, running. Nothing runs until Start, so the caller
// can arm what must be in place first (signal handlers on MainExecutor) with no handler
// running beside it.
class Running {
 public:
  using Executor = boost::asio::io_context::executor_type;

  // Makes the logger (asynchronous from here on), the threads and the Gateway; gives the
  // Gateway's error unchanged. Ignores SIGPIPE for the process, so that the relay may splice.
  static errors::Result<std::unique_ptr<Running>> Make(Validated v, LaunchOptions opts);
  // Stop.
  ~Running();
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  const std::shared_ptr<Gateway>& Gw() const { return gw_; }
  const std::shared_ptr<logging::Logger>& Log() const { return log_; }
  // Cancelling it starts the shutdown.
  RunContext& Context() { return *ctx_; }
  // The control thread's: the run loop runs there.
  Executor MainExecutor() { return io_.Main().get_executor(); }
  const IoThreads& Threads() const { return io_; }
  unsigned ThreadCount() const { return threads_; }

  // Starts Run on the control thread, then every thread. Once.
  void Start();
  // Run's result: none after cancellation, its error otherwise (a failure it threw included).
  std::shared_future<errors::Error> Result() const { return result_; }
  // True once Run has returned. Set on the control thread before Result is ready, so a
  // handler that runs there afterwards always sees it.
  bool Ended() const { return ended_.load(); }
  // Stops every thread at once, then writes out what the log queue holds, so the last record
  // logged is the last one written. Once Run has returned nothing is left to run; before, its
  // tasks are dropped where they stand.
  void Stop();

 private:
  Running(std::shared_ptr<logging::Logger> log, unsigned threads);

  std::shared_ptr<logging::Logger> log_;
  unsigned threads_;
  // Declared before the gateway and the context: the threads' loops and context outlive both.
  IoThreads io_;
  std::shared_ptr<Gateway> gw_;
  std::unique_ptr<RunContext> ctx_;
  std::promise<errors::Error> done_;
  std::shared_future<errors::Error> result_;
  std::atomic<bool> ended_{false};
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace ferrox::gateway
