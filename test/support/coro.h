// Runs one coroutine to completion on a private io_context, for tests.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <utility>

namespace ferrox::testsupport {

// Awaits `a` and stores its value; lets values without a default constructor (Result<T>)
// go through co_spawn, whose completion handlers need one.
template <typename T>
boost::asio::awaitable<void> StoreResult(boost::asio::awaitable<T> a, std::optional<T>* out) {
  out->emplace(co_await std::move(a));
}

// Spawns `a` on `ctx` (which must not be running elsewhere), runs the context until it has
// no more work and returns the coroutine's value; rethrows what the coroutine threw.
template <typename T>
T RunCo(boost::asio::io_context& ctx, boost::asio::awaitable<T> a) {
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(ctx, StoreResult(std::move(a), &out),
                        [&](std::exception_ptr e) { failure = e; });
  ctx.restart();
  ctx.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

}  // namespace ferrox::testsupport
