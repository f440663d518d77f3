// The gateway: data listeners, admission, the per-connection pipeline and ordered shutdown.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "internal/errors/errors.h"

namespace ferrox::config {
struct Config;
}
namespace ferrox::logging {
class Logger;
}

namespace ferrox::gateway {

// Cancellation signal: Cancel() from any thread (idempotent); Wait() returns once cancelled
// (at once if it already is). Several coroutines may wait at the same time.
class RunContext {
 public:
  explicit RunContext(boost::asio::any_io_executor ex);
  ~RunContext();
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;

  void Cancel();
  bool Cancelled() const;
  boost::asio::awaitable<void> Wait();

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

class Gateway : public std::enable_shared_from_this<Gateway> {
 public:
  // `ex` is an io_context's executor, for the listeners, the admin server and the run loop.
  // Connections are spread in turn over `connectionExecutors`, each of which must run one
  // handler at a time (an io_context run by a single thread): a connection then stays on one
  // thread and needs no strand. Without them, each connection gets a strand made from `ex`.
  static errors::Result<std::shared_ptr<Gateway>> New(
      std::shared_ptr<const config::Config> cfg, std::shared_ptr<logging::Logger> logger,
      boost::asio::any_io_executor ex,
      std::vector<boost::asio::any_io_executor> connectionExecutors = {});
  ~Gateway();

  // Blocking file read + hash: the caller runs it off the I/O threads.
  errors::Error ReloadTrustedCIDRs();
  // The whole working life; co_spawn it on `ex`. Gives none after cancellation, else the
  // error.
  boost::asio::awaitable<errors::Error> Run(RunContext& ctx);
  // Told "ready" after "gateway ready" is logged and "stopping" when shutdown begins. Set it
  // before Run.
  void SetStateCallback(std::function<void(std::string_view state)> cb);

 private:
  struct impl;
  explicit Gateway(std::shared_ptr<impl> i);

  // Connection tasks keep the state alive on their own, so they never depend on the caller
  // still holding the Gateway.
  std::shared_ptr<impl> impl_;
};

}  // namespace ferrox::gateway
