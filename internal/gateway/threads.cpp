/*
 * Runs the control context and each loop on a thread of its own, from Start until Stop joins them.
 */
#include "internal/gateway/threads.h"

#include <algorithm>

namespace ferrox::gateway {

// The guard keeps control_.run() from returning while no handler is pending.
IoThreads::IoThreads(unsigned n) : work_(boost::asio::make_work_guard(control_)) {
  for (unsigned i = 0; i < std::max(1u, n); ++i) loops_.push_back(std::make_unique<loop::Loop>());
}

IoThreads::~IoThreads() {
  Stop();
}

std::vector<loop::Loop*> IoThreads::Loops() const {
  std::vector<loop::Loop*> out;
  for (const auto& l : loops_) out.push_back(l.get());
  return out;
}

void IoThreads::Start() {
  threads_.emplace_back([this] { control_.run(); });
  for (const auto& l : loops_) threads_.emplace_back([lp = l.get()] { lp->Run(); });
}

void IoThreads::Stop() {
  work_.reset();
  control_.stop();
  for (const auto& l : loops_) l->Stop();
  for (auto& t : threads_) t.join();
  // Emptied so that a second Stop, such as the destructor's, joins nothing twice.
  threads_.clear();
}

}  // namespace ferrox::gateway
