// The admin HTTP endpoints (liveness, readiness, metrics) and the server that carries them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "internal/errors/errors.h"

namespace ferrox::observability {
class Metrics;
}

namespace ferrox::gateway {

// What the admin routes read at request time; they keep no state of their own.
struct AdminRoutes {
  std::function<bool()> ready;
  std::shared_ptr<const observability::Metrics> metrics;
};

// Answers one admin request. Pure: no sockets, so the routing rules test on their own.
boost::beast::http::response<boost::beast::http::string_body> RouteAdmin(
    const AdminRoutes& routes, boost::beast::http::verb method, std::string_view target,
    unsigned version, bool keepAlive);

// Limits of the admin connections, so that no client can hold the server's descriptors or
// time: the descriptors it would take are the data path's.
struct AdminLimits {
  // Connections served at once; one accepted beyond this is closed at once, unread.
  std::size_t maxConnections = 32;
  // Reading a request's line and headers, from the connection's start or the request's first
  // byte.
  std::chrono::milliseconds header = std::chrono::seconds(2);
  // Reading a whole request, headers and body, from the same start.
  std::chrono::milliseconds request = std::chrono::seconds(10);
  // Writing one response.
  std::chrono::milliseconds write = std::chrono::seconds(10);
  // A kept-alive connection waiting for the first byte of its next request.
  std::chrono::milliseconds idle = std::chrono::seconds(30);
};

class AdminServer {
 public:
  // Takes an open listening acceptor (the caller opened it with SO_REUSEADDR and the backlog).
  AdminServer(boost::asio::ip::tcp::acceptor acceptor, AdminRoutes routes, AdminLimits limits = {});
  ~AdminServer();
  AdminServer(const AdminServer&) = delete;
  AdminServer& operator=(const AdminServer&) = delete;

  // Serves until Shutdown. Gives none when serving ended because of Shutdown; otherwise the
  // error that ended it (a non-transient accept failure). Transient accept failures are
  // retried after a short, growing pause.
  boost::asio::awaitable<errors::Error> Serve();

  // Stops accepting and closes the acceptor, closes idle connections and waits up to `limit`
  // for requests in progress; connections still open then are closed. Safe to call from any
  // coroutine or executor, and more than once.
  boost::asio::awaitable<void> Shutdown(std::chrono::milliseconds limit);

  // Shared by the accept task and the connection tasks; defined in the .cpp.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ferrox::gateway
