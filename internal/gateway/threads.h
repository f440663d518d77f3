// The I/O threads: one io_context per thread, each run by that thread alone, so that the
// handlers of one context never run at the same time (what a strand would otherwise give).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>
#include <vector>

namespace ferrox::gateway {

class IoThreads {
 public:
  // `n` contexts (at least one); no thread runs until Start.
  explicit IoThreads(unsigned n);
  ~IoThreads();
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  // The first context: the run loop, the admin server and the signals run there.
  boost::asio::io_context& Main() { return *contexts_.front(); }
  // One per context, in order (the first is Main's).
  std::vector<boost::asio::any_io_executor> Executors() const;

  void Start();
  bool Running() const { return !threads_.empty(); }
  // Lets the threads end once their contexts run out of work, and waits for them.
  void Join();
  // Stops every context at once and waits for the threads.
  void Stop();

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

}  // namespace ferrox::gateway
