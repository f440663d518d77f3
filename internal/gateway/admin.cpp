#include "internal/gateway/admin.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <ctime>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "internal/gateway/accept_errors.h"
#include "internal/observability/metrics.h"
#include "internal/sockopt/sockopt.h"

namespace ferrox::gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

using Response = http::response<http::string_body>;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// Bytes of an unwanted request body read and dropped so that the connection can be kept;
// past this the body is left unread and the connection is closed after the answer.
constexpr std::uint64_t kDiscardLimit = 256 * 1024;
// A closing connection keeps reading (and dropping) what the client still sends for this
// long, so that unread bytes do not turn the close into a reset that destroys the answer.
constexpr auto kLingerTime = 500ms;

// ---- routing ----

enum class route { healthz, readyz, metrics };

std::optional<route> findRoute(std::string_view path) {
  if (path == "/healthz") return route::healthz;
  if (path == "/readyz") return route::readyz;
  if (path == "/metrics") return route::metrics;
  return std::nullopt;
}

Response newResponse(http::status status, unsigned version, bool keepAlive) {
  Response res{status, version};
  res.keep_alive(keepAlive);
  return res;
}

void setBody(Response& res, std::string_view contentType, std::string body) {
  res.set(http::field::content_type, contentType);
  res.body() = std::move(body);
  res.content_length(res.body().size());
}

// An absolute-form target ("http://host/path?q") stands for the path and query after its
// authority.
std::string_view stripAuthority(std::string_view target) {
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (target.size() >= scheme.size() && beast::iequals(target.substr(0, scheme.size()), scheme)) {
      std::string_view rest = target.substr(scheme.size());
      std::size_t end = rest.find_first_of("/?");
      return end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
  }
  return target;
}

// The canonical form of a path: rooted, repeated slashes collapsed, "." and ".." segments
// resolved (".." at the root stays at the root), a trailing slash kept.
std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(pos, slash - pos);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    pos = slash + 1;
  }
  std::string out;
  for (std::string_view seg : segments) {
    out += '/';
    out += seg;
  }
  if (out.empty() || (!path.empty() && path.back() == '/')) out += '/';
  return out;
}

}  // namespace

Response RouteAdmin(const AdminRoutes& routes, http::verb method, std::string_view target,
                    unsigned version, bool keepAlive) {
  if (method == http::verb::options && target == "*") {
    Response res = newResponse(http::status::ok, version, keepAlive);
    res.content_length(0);
    return res;
  }

  target = stripAuthority(target);
  std::size_t mark = target.find('?');
  std::string_view path = target.substr(0, mark);
  std::string_view query = mark == std::string_view::npos ? "" : target.substr(mark + 1);

  // Any method: a client that asked for an unclean path is sent to the clean one first.
  std::string clean = cleanPath(path);
  if (clean != path) {
    Response res = newResponse(http::status::moved_permanently, version, keepAlive);
    if (!query.empty()) {
      clean += '?';
      clean += query;
    }
    res.set(http::field::location, clean);
    res.content_length(0);
    return res;
  }

  std::optional<route> found = findRoute(path);
  if (!found) {
    Response res = newResponse(http::status::not_found, version, keepAlive);
    res.set("X-Content-Type-Options", "nosniff");
    setBody(res, kTextPlain, "404 page not found\n");
    return res;
  }
  if (method != http::verb::get && method != http::verb::head) {
    Response res = newResponse(http::status::method_not_allowed, version, keepAlive);
    res.set(http::field::allow, "GET, HEAD");
    res.set("X-Content-Type-Options", "nosniff");
    setBody(res, kTextPlain, "Method Not Allowed\n");
    return res;
  }

  Response res = newResponse(http::status::ok, version, keepAlive);
  switch (*found) {
    case route::healthz:
      setBody(res, kTextPlain, "ok\n");
      break;
    case route::readyz:
      if (routes.ready && routes.ready()) {
        setBody(res, kTextPlain, "ready\n");
      } else {
        res.result(http::status::service_unavailable);
        setBody(res, kTextPlain, "not ready\n");
      }
      break;
    case route::metrics: {
      // Rendered into memory first: the registry's lock is never held while the network is
      // slow.
      std::string body;
      if (routes.metrics) routes.metrics->WritePrometheus(body);
      setBody(res, kMetricsContentType, std::move(body));
      break;
    }
  }
  // HEAD: the GET answer's status and headers, Content-Length included, without the body.
  if (method == http::verb::head) res.body().clear();
  return res;
}

// ---- server ----

namespace {

// One admin connection. Touched only on its own strand (the stream's executor).
struct adminConn {
  explicit adminConn(tcp::socket socket) : stream(std::move(socket)) {}

  void close() { stream.close(); }
  void closeIfIdle() {
    if (idle) close();
  }

  beast::tcp_stream stream;
  // True while no byte of the next request has arrived; Shutdown closes idle connections.
  bool idle = true;
};

void setDate(Response& res) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  std::array<char, 64> buf{};
  std::size_t n = std::strftime(buf.data(), buf.size(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  res.set(http::field::date, std::string_view(buf.data(), n));
}

bool isHttpError(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category();
}

// The executor under a strand, so that connection strands are not nested in the acceptor's
// (which would serialise every connection).
asio::any_io_executor unstranded(const asio::any_io_executor& ex) {
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) {
    return s->get_inner_executor();
  }
  if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    return s->get_inner_executor();
  }
  return ex;
}

// A strand on the io_context's own executor where there is one: a strand over the
// type-erased executor keeps its target in a block whose reference count ThreadSanitizer
// cannot follow.
asio::any_io_executor newStrand(const asio::any_io_executor& ex) {
  if (const auto* io = ex.target<asio::io_context::executor_type>()) {
    return asio::make_strand(*io);
  }
  return asio::make_strand(ex);
}

}  // namespace

struct AdminServer::State {
  State(tcp::acceptor a, AdminRoutes r, AdminLimits l)
      : base(unstranded(a.get_executor())),
        strand(newStrand(base)),
        acceptor(std::move(a)),
        routes(std::move(r)),
        limits(l) {}

  // Where connection strands are made.
  asio::any_io_executor base;

  // Owns the acceptor, the connection set and the waiters below: touched only on this strand.
  asio::any_io_executor strand;  // a strand (see newStrand)
  tcp::acceptor acceptor;
  const AdminRoutes routes;
  const AdminLimits limits;
  // Set once by Shutdown; read by connections (on their own strands) to stop keeping alive.
  std::atomic<bool> stopping{false};
  std::unordered_set<std::shared_ptr<adminConn>> conns;
  // Timers of Shutdown calls waiting for the connections to drain.
  std::vector<asio::steady_timer*> drainWaiters;
  asio::steady_timer* acceptPause = nullptr;
};

namespace {

using State = AdminServer::State;

// Reads and drops the rest of what the client sends, briefly, then returns; the caller closes.
asio::awaitable<void> linger(adminConn& c) {
  beast::error_code ignored;
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  c.stream.expires_after(kLingerTime);
  std::array<char, 4096> scratch;
  for (;;) {
    auto [ec, n] = co_await c.stream.async_read_some(asio::buffer(scratch), kAwait);
    if (ec) break;
  }
}

asio::awaitable<void> writeError(const State& st, adminConn& c, http::status status,
                                 std::string body) {
  Response res = newResponse(status, 11, false);
  setBody(res, kTextPlain, std::move(body));
  setDate(res);
  c.stream.expires_after(st.limits.write);
  auto [ec, n] = co_await http::async_write(c.stream, res, kAwait);
  if (!ec) co_await linger(c);
}

// Serves requests on one connection until it is closed, times out, or asks to close.
asio::awaitable<void> serveRequests(State& st, adminConn& c) {
  const AdminLimits& limits = st.limits;
  beast::flat_buffer buf;
  std::array<char, 8192> scratch;
  // A new connection's first request is timed from the connection's start; a kept-alive
  // one's from its first byte, since it may wait longer for it.
  auto start = std::chrono::steady_clock::now();
  bool first = true;
  for (;;) {
    if (buf.size() == 0) {
      // Checked in the same strand step that marks the connection idle, so Shutdown either
      // sees it idle and closes it, or it sees `stopping` here.
      if (st.stopping) co_return;
      c.idle = true;
      c.stream.expires_at(first ? start + limits.header
                                : std::chrono::steady_clock::now() + limits.idle);
      auto [ec, n] = co_await c.stream.async_read_some(buf.prepare(4096), kAwait);
      c.idle = false;
      if (ec) co_return;
      buf.commit(n);
    }
    c.idle = false;
    if (!first) start = std::chrono::steady_clock::now();
    first = false;
    const auto requestDeadline = start + limits.request;
    c.stream.expires_at(std::min(start + limits.header, requestDeadline));

    http::request_parser<http::buffer_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);
    auto [hec, hn] = co_await http::async_read_header(c.stream, buf, parser, kAwait);
    if (hec) {
      if (hec == http::error::header_limit) {
        co_await writeError(st, c, http::status::request_header_fields_too_large,
                            "431 Request Header Fields Too Large");
      } else if (isHttpError(hec) && hec != http::error::partial_message &&
                 hec != http::error::end_of_stream) {
        co_await writeError(st, c, http::status::bad_request, "400 Bad Request");
      }
      co_return;
    }

    // The body is of no use to any route: drop it, up to a limit, within the request's time.
    // A client that waits for "100 Continue" is not asked for it.
    bool bodyUnread = false;
    if (!parser.is_done()) {
      if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        bodyUnread = true;
      } else {
        c.stream.expires_at(requestDeadline);
        std::uint64_t dropped = 0;
        while (!parser.is_done()) {
          if (dropped >= kDiscardLimit) {
            bodyUnread = true;
            break;
          }
          parser.get().body().data = scratch.data();
          parser.get().body().size = scratch.size();
          auto [bec, bn] = co_await http::async_read(c.stream, buf, parser, kAwait);
          if (bec && bec != http::error::need_buffer) co_return;
          dropped += scratch.size() - parser.get().body().size;
        }
      }
    }

    const auto& req = parser.get();
    bool keepAlive = req.keep_alive() && !bodyUnread && !st.stopping;
    Response res =
        RouteAdmin(st.routes, req.method(), req.target(), std::min(req.version(), 11u), keepAlive);
    setDate(res);
    // A client that does not read its answer is cut off rather than held on to.
    c.stream.expires_after(limits.write);
    auto [wec, wn] = co_await http::async_write(c.stream, res, kAwait);
    if (wec) co_return;
    if (!keepAlive) {
      co_await linger(c);
      co_return;
    }
  }
}

void forget(const std::shared_ptr<State>& st, const std::shared_ptr<adminConn>& c) {
  st->conns.erase(c);
  if (st->stopping && st->conns.empty()) {
    for (asio::steady_timer* waiter : st->drainWaiters) waiter->cancel();
  }
}

asio::awaitable<void> serveConn(std::shared_ptr<State> st, std::shared_ptr<adminConn> c) {
  co_await serveRequests(*st, *c);
  c->close();
  asio::post(st->strand, [st, c] { forget(st, c); });
}

asio::awaitable<errors::Error> acceptLoop(std::shared_ptr<State> st) {
  std::chrono::milliseconds pause{0};
  for (;;) {
    if (st->stopping) co_return errors::Error();
    // Each connection runs on a strand of its own.
    asio::any_io_executor connExecutor = newStrand(st->base);
    auto [ec, socket] = co_await st->acceptor.async_accept(connExecutor, kAwait);
    if (st->stopping) {
      // Shutdown closed the acceptor; a connection taken just before is not served.
      boost::system::error_code ignored;
      socket.close(ignored);
      co_return errors::Error();
    }
    if (ec) {
      if (retryAcceptAtOnce(ec)) continue;
      if (!transientAcceptFailure(ec)) co_return errors::Wrap("accept", errors::FromCode(ec));
      pause = nextAcceptPause(pause);
      asio::steady_timer timer(st->strand, pause);
      st->acceptPause = &timer;
      co_await timer.async_wait(kAwait);
      st->acceptPause = nullptr;
      continue;
    }
    pause = std::chrono::milliseconds(0);
    if (st->conns.size() >= st->limits.maxConnections) {
      // Closed unread: the client learns at once, and the server keeps its descriptors.
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    auto conn = std::make_shared<adminConn>(std::move(socket));
    st->conns.insert(conn);
    asio::co_spawn(conn->stream.get_executor(), serveConn(st, conn), asio::detached);
  }
}

asio::awaitable<void> shutdownOnStrand(std::shared_ptr<State> st, std::chrono::milliseconds limit) {
  st->stopping = true;
  boost::system::error_code ignored;
  st->acceptor.close(ignored);
  if (st->acceptPause != nullptr) st->acceptPause->cancel();
  for (const auto& c : st->conns) {
    asio::post(c->stream.get_executor(), [c] { c->closeIfIdle(); });
  }
  if (!st->conns.empty()) {
    // Cancelled by the last connection to leave; otherwise it runs out.
    asio::steady_timer limitTimer(st->strand, limit);
    st->drainWaiters.push_back(&limitTimer);
    co_await limitTimer.async_wait(kAwait);
    std::erase(st->drainWaiters, &limitTimer);
  }
  for (const auto& c : st->conns) {
    asio::post(c->stream.get_executor(), [c] { c->close(); });
  }
}

}  // namespace

AdminServer::AdminServer(tcp::acceptor acceptor, AdminRoutes routes, AdminLimits limits) {
  // Accepted connections inherit no-delay and keep-alive from the listener.
  sockopt::TuneAccepted(acceptor.native_handle());
  state_ = std::make_shared<State>(std::move(acceptor), std::move(routes), limits);
}

AdminServer::~AdminServer() = default;

asio::awaitable<errors::Error> AdminServer::Serve() {
  std::shared_ptr<State> st = state_;
  auto loop = asio::co_spawn(st->strand, acceptLoop(st), asio::use_awaitable);
  errors::Error err = co_await std::move(loop);
  co_return err;
}

asio::awaitable<void> AdminServer::Shutdown(std::chrono::milliseconds limit) {
  std::shared_ptr<State> st = state_;
  auto op = asio::co_spawn(st->strand, shutdownOnStrand(st, limit), asio::use_awaitable);
  co_await std::move(op);
}

}  // namespace ferrox::gateway
