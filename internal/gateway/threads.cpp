#include "internal/gateway/threads.h"

#include <algorithm>

namespace ferrox::gateway {

namespace asio = boost::asio;

IoThreads::IoThreads(unsigned n) {
  for (unsigned i = 0; i < std::max(1u, n); ++i) {
    // Concurrency hint 1: each context is run by one thread, so Asio can skip its locks.
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    work_.push_back(asio::make_work_guard(*contexts_.back()));
  }
}

IoThreads::~IoThreads() {
  Stop();
}

std::vector<asio::any_io_executor> IoThreads::Executors() const {
  std::vector<asio::any_io_executor> out;
  for (const auto& c : contexts_) out.push_back(c->get_executor());
  return out;
}

void IoThreads::Start() {
  for (const auto& c : contexts_) threads_.emplace_back([ctx = c.get()] { ctx->run(); });
}

void IoThreads::Join() {
  work_.clear();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

void IoThreads::Stop() {
  work_.clear();
  for (const auto& c : contexts_) c->stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

}  // namespace ferrox::gateway
