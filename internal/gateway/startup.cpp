#include "internal/gateway/startup.h"

#include <signal.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <thread>
#include <utility>

#include "internal/logging/logging.h"

namespace ferrox::gateway {

namespace asio = boost::asio;

Running::Running(std::shared_ptr<logging::Logger> log, unsigned threads)
    : log_(std::move(log)), threads_(threads), io_(threads), result_(done_.get_future().share()) {}

errors::Result<std::unique_ptr<Running>> Running::Make(Validated v, LaunchOptions opts) {
  auto log = std::make_shared<logging::Logger>(opts.logFd);
  // A slow reader of the log must never hold up a thread that logs.
  log->StartAsync();

  // One thread per core, each running a loop of its own: a connection stays on the thread
  // that accepted it, so no thread ever wakes another for it.
  const unsigned threads =
      opts.threads > 0 ? opts.threads : std::max(1u, std::thread::hardware_concurrency());
  std::unique_ptr<Running> r(new Running(log, threads));

  // The relay may splice only while SIGPIPE cannot end the process: a splice into a reset
  // socket raises it, with no flag to say otherwise.
  const bool splice = ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;

  auto made = Gateway::New(
      std::move(v), log,
      {.Loops = r->io_.Loops(), .Control = r->io_.Main().get_executor(), .Splice = splice});
  if (!made.ok()) return made.error();
  r->gw_ = std::move(made).value();
  if (!opts.buildVersion.empty()) r->gw_->SetBuildVersion(std::move(opts.buildVersion));
  r->gw_->SetInherited(std::move(opts.inherited), opts.inheritedFromHandover);
  if (opts.onState) r->gw_->SetStateCallback(std::move(opts.onState));
  r->ctx_ = std::make_unique<RunContext>(r->io_.Main().get_executor());
  return r;
}

Running::~Running() {
  Stop();
}

void Running::Start() {
  if (started_) return;
  started_ = true;
  asio::co_spawn(io_.Main(), gw_->Run(*ctx_), [this](std::exception_ptr ep, errors::Error err) {
    if (ep) {
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        err = errors::New(std::string("gateway: ") + e.what());
      } catch (...) {
        err = errors::New("gateway: unknown failure");
      }
    }
    ended_.store(true);
    done_.set_value(std::move(err));
  });
  io_.Start();
}

void Running::Stop() {
  if (stopped_) return;
  stopped_ = true;
  io_.Stop();
  log_->StopAsync();
}

}  // namespace ferrox::gateway
