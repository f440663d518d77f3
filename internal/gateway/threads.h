// The threads of a gateway: one data-path loop per I/O thread, each run by its thread alone
// (a connection stays on the loop that accepted it), and one Asio context on a control thread
// for what is not per connection: the run loop, the admin server and the signals.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "internal/loop/loop.h"

namespace ferrox::gateway {

class IoThreads {
 public:
  // `n` loops (at least one) and the control context; no thread runs until Start.
  explicit IoThreads(unsigned n);
  ~IoThreads();
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  // The control context: the run loop, the admin server and the signals run there.
  boost::asio::io_context& Main() { return control_; }
  // The data-path loops, one per I/O thread, in order.
  std::vector<loop::Loop*> Loops() const;

  void Start();
  bool Running() const { return !threads_.empty(); }
  // Stops the context and every loop at once and waits for the threads.
  void Stop();

 private:
  boost::asio::io_context control_{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::unique_ptr<loop::Loop>> loops_;
  std::vector<std::thread> threads_;
};

}  // namespace ferrox::gateway
