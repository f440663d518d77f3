// The gateway: data listeners, admission, the per-connection pipeline and ordered shutdown.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "internal/errors/errors.h"
#include "internal/loop/loop.h"

namespace ferrox::acl {
class PrefixSet;
}
namespace ferrox::backend {
class Dialer;
}
namespace ferrox::config {
struct Config;
}
namespace ferrox::logging {
class Logger;
}

namespace ferrox::gateway {

struct gatewayState;

// What a checked configuration needs before a gateway can be built, read and made once at
// start: the trusted proxy list as first loaded and the backend dialer for the mode. The check
// command reports on it; serve hands it to New.
struct Validated {
  std::shared_ptr<const config::Config> config;
  std::shared_ptr<backend::Dialer> dialer;
  std::shared_ptr<const acl::PrefixSet> trusted;
};

// Loads the trusted proxy list named by `cfg` and builds its dialer; the first failure is
// given unchanged.
errors::Result<Validated> Assemble(std::shared_ptr<const config::Config> cfg);

// Where the gateway is in its working life, told to SetStateCallback's callback.
enum class Lifecycle {
  Ready,     // "gateway ready" is logged: every listener accepts
  Stopping,  // shutdown has begun (not told after a handover: the successor carries on)
};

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

// A listening socket passed in by the process that started this one: a supervisor's socket
// activation, or the ferrox this one replaces. `name` is the passer's label, for messages.
struct InheritedSocket {
  int fd = -1;
  std::string name;
};

// A listening socket of the running gateway, lent to a successor: `fd` is a duplicate that
// the caller owns and closes. `name` is the data listener's name, or "admin".
struct ListeningSocket {
  int fd = -1;
  std::string name;
};

struct Options {
  // The data-path loops, one per I/O thread (see IoThreads). Every one accepts on each data
  // listener and runs the connections it accepted, so a connection stays on one thread. At
  // least one.
  std::vector<loop::Loop*> Loops;
  // Where the run loop, the admin server and the listeners' set-up run: one handler at a
  // time (an io_context run by one thread).
  boost::asio::any_io_executor Control;
  // Relay bulk bytes inside the kernel with splice(2). Only when SIGPIPE is ignored
  // process-wide: a splice into a reset socket raises it.
  bool Splice = false;
};

// Descriptors that serving `cfg` on `threads` I/O threads can hold at once: two per
// connection, every listening socket once per thread, the admin listener with its
// connections, and a reserve for the rest (standard streams, epoll, the relay's pipes, a
// reload).
int64_t DescriptorsNeeded(const config::Config& cfg, unsigned threads);

class Gateway {
 public:
  // Takes the trusted list and the dialer as start-up made them: the trusted file is read
  // again only by ReloadTrustedCIDRs.
  static errors::Result<std::shared_ptr<Gateway>> New(Validated v,
                                                      std::shared_ptr<logging::Logger> logger,
                                                      Options opts);
  ~Gateway();

  // Blocking file read + hash: the caller runs it off the I/O threads. Counted by result in
  // the metrics.
  errors::Error ReloadTrustedCIDRs();
  // The whole working life; co_spawn it on the first executor. Gives none after cancellation,
  // else the error.
  boost::asio::awaitable<errors::Error> Run(RunContext& ctx);
  // The program's version, for the metrics.
  void SetBuildVersion(std::string version);
  // Told Ready after "gateway ready" is logged and Stopping when shutdown begins. Set it
  // before Run.
  void SetStateCallback(std::function<void(Lifecycle)> cb);

  // Sockets to listen on instead of binding, matched to the listeners (data and admin) by the
  // address they are bound to; the gateway owns them from here on. Those that no listener
  // wants are closed when they come from a ferrox handing over (its configuration had a
  // listener that this one dropped) and refused at start otherwise, as is one that is not a
  // listening TCP socket. Set it before Run.
  void SetInherited(std::vector<InheritedSocket> sockets, bool fromHandover);
  // Duplicates of the listening sockets (data listeners in configuration order, then the
  // admin listener), for a successor; empty unless the gateway is serving. Any thread.
  std::vector<ListeningSocket> ListeningSockets() const;
  // The successor `pid` is ready on the same sockets: stop accepting, drain the relays for at
  // most reload_drain_timeout and end Run with none. Any thread; only the first call counts.
  void HandOver(int pid);
  // True from the start of the drain that HandOver began.
  bool HandedOver() const;

 private:
  explicit Gateway(std::shared_ptr<gatewayState> s);

  // Connections keep the state alive on their own, so they never depend on the caller still
  // holding the Gateway.
  std::shared_ptr<gatewayState> state_;
};

}  // namespace ferrox::gateway
