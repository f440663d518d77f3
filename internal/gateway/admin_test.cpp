#include "internal/gateway/admin.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/observability/metrics.h"

namespace ferrox::gateway {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
constexpr std::string_view kMetricsType = "text/plain; version=0.0.4; charset=utf-8";

std::shared_ptr<observability::Metrics> sampleMetrics() {
  auto m = observability::NewMetrics();
  m->Accepted("public");
  m->Rejected("public", "untrusted_proxy");
  return m;
}

std::string exposition(const observability::Metrics& m) {
  std::string out;
  m.WritePrometheus(out);
  return out;
}

// The process's own figures are read afresh at every scrape, so two expositions agree only
// without them, and their lengths only within a few digits.
std::string withoutProcessFigures(std::string_view expo) {
  std::string out;
  while (!expo.empty()) {
    std::size_t end = expo.find('\n');
    std::string_view line = expo.substr(0, end == std::string_view::npos ? expo.size() : end + 1);
    expo.remove_prefix(line.size());
    if (!line.starts_with("process_") && !line.starts_with("# HELP process_") &&
        !line.starts_with("# TYPE process_")) {
      out += line;
    }
  }
  return out;
}
constexpr double kProcessFiguresSlack = 32;

struct RouteCase {
  http::verb method;
  std::string target;
  bool ready;
  http::status status;
  // Headers that must be present with these values; "" means the header must be absent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Content-Length when it differs from the body's size (HEAD).
  std::optional<std::size_t> contentLength;
};

TEST(RouteAdmin, AnswersEveryRoute) {
  auto metrics = sampleMetrics();
  const std::string expo = exposition(*metrics);
  ASSERT_NE(expo, "");
  const std::string plain(kTextPlain), metricsType(kMetricsType);
  const std::pair<std::string, std::string> nosniff{"X-Content-Type-Options", "nosniff"};
  const std::pair<std::string, std::string> noLocation{"Location", ""};

  const std::vector<RouteCase> cases = {
      {http::verb::get,
       "/healthz",
       true,
       http::status::ok,
       {{"Content-Type", plain}, {"X-Content-Type-Options", ""}},
       "ok\n",
       {}},
      {http::verb::get, "/healthz", false, http::status::ok, {{"Content-Type", plain}}, "ok\n", {}},
      {http::verb::head, "/healthz", true, http::status::ok, {{"Content-Type", plain}}, "", 3},
      {http::verb::get,
       "/readyz",
       true,
       http::status::ok,
       {{"Content-Type", plain}},
       "ready\n",
       {}},
      {http::verb::get,
       "/readyz",
       false,
       http::status::service_unavailable,
       {{"Content-Type", plain}},
       "not ready\n",
       {}},
      {http::verb::head,
       "/readyz",
       false,
       http::status::service_unavailable,
       {{"Content-Type", plain}},
       "",
       10},
      {http::verb::get,
       "/readyz?verbose=1",
       true,
       http::status::ok,
       {{"Content-Type", plain}},
       "ready\n",
       {}},
      {http::verb::get,
       "/metrics",
       false,
       http::status::ok,
       {{"Content-Type", metricsType}},
       expo,
       {}},
      {http::verb::head,
       "/metrics",
       true,
       http::status::ok,
       {{"Content-Type", metricsType}},
       "",
       expo.size()},
      // Absolute-form targets name the same resources.
      {http::verb::get, "http://localhost:9090/healthz", true, http::status::ok, {}, "ok\n", {}},

      {http::verb::post,
       "/healthz",
       true,
       http::status::method_not_allowed,
       {{"Allow", "GET, HEAD"}, {"Content-Type", plain}, nosniff},
       "Method Not Allowed\n",
       {}},
      {http::verb::delete_,
       "/metrics?x=1",
       true,
       http::status::method_not_allowed,
       {{"Allow", "GET, HEAD"}, nosniff},
       "Method Not Allowed\n",
       {}},
      {http::verb::unknown,
       "/readyz",
       true,
       http::status::method_not_allowed,
       {{"Allow", "GET, HEAD"}},
       "Method Not Allowed\n",
       {}},

      {http::verb::get,
       "/healthz/",
       true,
       http::status::not_found,
       {{"Content-Type", plain}, nosniff, {"Allow", ""}},
       "404 page not found\n",
       {}},
      {http::verb::get,
       "/status",
       true,
       http::status::not_found,
       {{"Content-Type", plain}, nosniff},
       "404 page not found\n",
       {}},
      {http::verb::post, "/", true, http::status::not_found, {nosniff}, "404 page not found\n", {}},
      {http::verb::get, "/HEALTHZ", true, http::status::not_found, {}, "404 page not found\n", {}},

      // Unclean paths are redirected before any lookup, for every method, query kept.
      {http::verb::get,
       "//healthz?verbose=1",
       true,
       http::status::moved_permanently,
       {{"Location", "/healthz?verbose=1"}},
       "",
       {}},
      {http::verb::post,
       "/a/../metrics",
       true,
       http::status::moved_permanently,
       {{"Location", "/metrics"}},
       "",
       {}},
      {http::verb::get,
       "/./readyz/",
       true,
       http::status::moved_permanently,
       {{"Location", "/readyz/"}},
       "",
       {}},
      {http::verb::get,
       "/healthz/.",
       true,
       http::status::moved_permanently,
       {{"Location", "/healthz"}},
       "",
       {}},
      {http::verb::get,
       "/x//y/",
       true,
       http::status::moved_permanently,
       {{"Location", "/x/y/"}},
       "",
       {}},
      {http::verb::get,
       "/../../healthz",
       true,
       http::status::moved_permanently,
       {{"Location", "/healthz"}},
       "",
       {}},
      {http::verb::get,
       "/a/..",
       true,
       http::status::moved_permanently,
       {{"Location", "/"}},
       "",
       {}},
      {http::verb::get,
       "healthz",
       true,
       http::status::moved_permanently,
       {{"Location", "/healthz"}},
       "",
       {}},
      {http::verb::get, "", true, http::status::moved_permanently, {{"Location", "/"}}, "", {}},
      {http::verb::get, "?q", true, http::status::moved_permanently, {{"Location", "/?q"}}, "", {}},
      // Dots inside a segment are not dot segments.
      {http::verb::get,
       "/..healthz",
       true,
       http::status::not_found,
       {noLocation},
       "404 page not found\n",
       {}},
  };

  std::atomic<bool> ready = false;
  AdminRoutes routes{[&ready] { return ready.load(); }, metrics};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(http::to_string(c.method)) + " \"" + c.target +
                 "\" ready=" + (c.ready ? "true" : "false"));
    ready = c.ready;
    auto res = RouteAdmin(routes, c.method, c.target, 11, true);
    EXPECT_EQ(res.result(), c.status);
    EXPECT_EQ(withoutProcessFigures(res.body()), withoutProcessFigures(c.body));
    const std::string length(res[http::field::content_length]);
    const std::size_t want = c.contentLength.value_or(c.body.size());
    if (c.target.find("/metrics") == std::string::npos) {
      EXPECT_EQ(length, std::to_string(want));
    } else if (!res.body().empty()) {
      EXPECT_EQ(length, std::to_string(res.body().size()));
    } else {
      EXPECT_NEAR(std::stod(length), static_cast<double>(want), kProcessFiguresSlack);
    }
    for (const auto& [name, value] : c.headers) {
      EXPECT_EQ(std::string(res[name]), value) << name;
    }
  }
}

TEST(RouteAdmin, ConnectionHeaderFollowsVersionAndKeepAlive) {
  AdminRoutes routes{[] { return true; }, nullptr};
  struct {
    unsigned version;
    bool keepAlive;
    std::string connection;
  } cases[] = {{11, true, ""}, {11, false, "close"}, {10, true, "keep-alive"}, {10, false, ""}};
  for (const auto& c : cases) {
    auto res = RouteAdmin(routes, http::verb::get, "/healthz", c.version, c.keepAlive);
    EXPECT_EQ(res.version(), c.version);
    EXPECT_EQ(std::string(res[http::field::connection]), c.connection)
        << c.version << " " << c.keepAlive;
    EXPECT_EQ(res.keep_alive(), c.keepAlive);
  }
}

// ---- a real server on loopback ----

// A blocking test client on a raw socket; every read gives up after `timeout`.
class Client {
 public:
  // A `receiveBuffer` other than 0 sets SO_RCVBUF before connecting, so that a client that
  // stops reading soon stops the server's writes.
  Client(uint16_t port, std::chrono::seconds timeout = 10s, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{static_cast<time_t>(timeout.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (receiveBuffer != 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }

  void send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << "send: " << errno;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Reads one response: head and a body of Content-Length bytes (none when `head`).
  struct Reply {
    std::string head;
    std::string body;
  };
  Reply readResponse(bool head = false) {
    Reply r;
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return r;
    }
    r.head = buf_.substr(0, end + 4);
    buf_.erase(0, end + 4);
    std::size_t len = 0;
    if (auto p = r.head.find("Content-Length: "); p != std::string::npos && !head) {
      len = std::stoul(r.head.substr(p + 16));
    }
    while (buf_.size() < len) {
      if (!fill()) break;
    }
    r.body = buf_.substr(0, len);
    buf_.erase(0, len);
    return r;
  }

  // True when the server closed the connection (end of stream or reset) before the timeout.
  bool closedByPeer() {
    for (;;) {
      char c[4096];
      ssize_t n = ::recv(fd_, c, sizeof c, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }

  // Bytes received until the server closed the connection, or nothing when it did not close it
  // before the timeout.
  std::optional<std::size_t> bytesUntilClosed() {
    std::size_t total = buf_.size();
    for (;;) {
      char c[65536];
      ssize_t n = ::recv(fd_, c, sizeof c, 0);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return total;
      if (n < 0) return std::nullopt;
      total += static_cast<std::size_t>(n);
    }
  }

  // Sends without failing the test, for a client racing the server's close.
  bool trySend(std::string_view data) {
    return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }

 private:
  bool fill() {
    char c[4096];
    ssize_t n = ::recv(fd_, c, sizeof c, 0);
    if (n <= 0) return false;
    buf_.append(c, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

std::string statusLine(const std::string& head) {
  return head.substr(0, head.find("\r\n"));
}

class AdminServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // On a strand, as the gateway opens it.
    asio::ip::tcp::acceptor acceptor(asio::make_strand(io_));
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    port_ = acceptor.local_endpoint().port();
    server_ = std::make_unique<AdminServer>(
        std::move(acceptor), AdminRoutes{[this] { return ready_.load(); }, metrics_}, limits_);
    served_ = asio::co_spawn(io_, server_->Serve(), asio::use_future);
    // Two threads, so that the strands matter.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    if (!shutDown_) shutdown(1s);
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  std::future<void> startShutdown(std::chrono::milliseconds limit) {
    shutDown_ = true;
    return asio::co_spawn(io_, server_->Shutdown(limit), asio::use_future);
  }
  void shutdown(std::chrono::milliseconds limit) { startShutdown(limit).get(); }

  AdminLimits limits_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      asio::make_work_guard(io_)};
  std::atomic<bool> ready_ = true;
  std::shared_ptr<observability::Metrics> metrics_ = sampleMetrics();
  uint16_t port_ = 0;
  std::unique_ptr<AdminServer> server_;
  std::future<errors::Error> served_;
  std::vector<std::thread> threads_;
  bool shutDown_ = false;
};

TEST_F(AdminServerTest, ServesKeepsAliveTimesOutAndShutsDown) {
  Client kept(port_);
  ASSERT_TRUE(kept.connected());

  // Two requests on one connection; readiness is read at request time, and a request body
  // is dropped without costing the connection.
  kept.send("GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n");
  auto r1 = kept.readResponse();
  EXPECT_EQ(statusLine(r1.head), "HTTP/1.1 200 OK");
  EXPECT_NE(r1.head.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(r1.head.find("Date: "), std::string::npos);
  EXPECT_EQ(r1.body, "ok\n");

  ready_ = false;
  kept.send("POST /readyz HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloGET /readyz HTTP/1.1\r\n\r\n");
  auto r2 = kept.readResponse();
  EXPECT_EQ(statusLine(r2.head), "HTTP/1.1 405 Method Not Allowed");
  EXPECT_EQ(r2.body, "Method Not Allowed\n");
  auto r3 = kept.readResponse();
  EXPECT_EQ(statusLine(r3.head), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(r3.body, "not ready\n");

  kept.send("HEAD /metrics HTTP/1.1\r\n\r\nGET /metrics HTTP/1.1\r\n\r\n");
  auto r4 = kept.readResponse(/*head=*/true);
  auto r5 = kept.readResponse();
  EXPECT_EQ(statusLine(r4.head), "HTTP/1.1 200 OK");
  EXPECT_EQ(r4.body, "");
  EXPECT_EQ(withoutProcessFigures(r5.body), withoutProcessFigures(exposition(*metrics_)));
  const std::size_t lengthAt = r4.head.find("Content-Length: ");
  ASSERT_NE(lengthAt, std::string::npos);
  EXPECT_NEAR(std::stod(r4.head.substr(lengthAt + 16)), static_cast<double>(r5.body.size()),
              kProcessFiguresSlack);

  // HTTP/1.0 without keep-alive: one answer, then the server closes.
  {
    Client old(port_);
    old.send("GET /healthz HTTP/1.0\r\n\r\n");
    auto r = old.readResponse();
    EXPECT_EQ(statusLine(r.head), "HTTP/1.0 200 OK");
    EXPECT_EQ(r.body, "ok\n");
    EXPECT_TRUE(old.closedByPeer());
  }

  // A large POST still gets its answer, then the connection is closed.
  {
    Client big(port_);
    big.send("POST /healthz HTTP/1.1\r\nContent-Length: 100000000\r\n\r\n");
    big.send(std::string(512 * 1024, 'x'));
    auto r = big.readResponse();
    EXPECT_EQ(statusLine(r.head), "HTTP/1.1 405 Method Not Allowed");
    EXPECT_NE(r.head.find("Connection: close\r\n"), std::string::npos);
    EXPECT_TRUE(big.closedByPeer());
  }

  // Malformed requests get a 400 and the connection is closed.
  {
    Client bad(port_);
    bad.send("GET /healthz HTTP/1.1\r\nBad Header\r\n\r\n");
    auto r = bad.readResponse();
    EXPECT_EQ(statusLine(r.head), "HTTP/1.1 400 Bad Request");
    EXPECT_TRUE(bad.closedByPeer());
  }

  // Headers that never complete: the server gives up after the header limit (2 s).
  {
    Client slow(port_);
    auto start = std::chrono::steady_clock::now();
    slow.send("GET /healthz HTTP/1.1\r\nHost: a");
    EXPECT_TRUE(slow.closedByPeer());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
  }

  // `kept` is idle now: shutdown closes it rather than waiting out the limit.
  auto stopped = startShutdown(60s);
  ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
  stopped.get();
  EXPECT_TRUE(kept.closedByPeer());
  ASSERT_EQ(served_.wait_for(20s), std::future_status::ready);
  errors::Error err = served_.get();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_FALSE(Client(port_).connected());
}

TEST_F(AdminServerTest, ShutdownWaitsForRequestsInProgressUpToTheLimit) {
  // Both requests are in progress (headers read, body still coming) when shutdown starts.
  Client finishing(port_), stuck(port_);
  finishing.send("POST /healthz HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
  stuck.send("POST /healthz HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
  // Loopback delivery is immediate; this only gives the server time to read the headers.
  std::this_thread::sleep_for(200ms);

  auto stopped = startShutdown(1500ms);
  // Shutdown has begun once new connections are refused.
  for (int i = 0; i < 500 && Client(port_).connected(); ++i) std::this_thread::sleep_for(2ms);
  // A request completed during the grace still gets its answer, with the connection closed.
  finishing.send("defghij");
  auto r = finishing.readResponse();
  EXPECT_EQ(statusLine(r.head), "HTTP/1.1 405 Method Not Allowed");
  EXPECT_NE(r.head.find("Connection: close\r\n"), std::string::npos);
  EXPECT_TRUE(finishing.closedByPeer());
  // The one that never completes is cut off at the limit.
  EXPECT_TRUE(stuck.closedByPeer());
  ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(served_.get());
}

// Limits small enough to watch them act.
class AdminLimitsTest : public AdminServerTest {
 protected:
  AdminLimitsTest() {
    limits_.maxConnections = 4;
    limits_.request = 500ms;
    limits_.write = 500ms;
    limits_.idle = 500ms;
  }

  // True once a fresh connection is served again, within a few seconds.
  bool servesAgain() {
    for (int i = 0; i < 200; ++i) {
      Client c(port_, 2s);
      c.send("GET /healthz HTTP/1.1\r\n\r\n");
      if (c.readResponse().body == "ok\n") return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

TEST_F(AdminLimitsTest, ConnectionsBeyondTheCapAreClosedUnanswered) {
  limits_.idle = 30s;  // the held connections stay for the whole test
  std::vector<std::unique_ptr<Client>> held;
  for (std::size_t i = 0; i < limits_.maxConnections; ++i) {
    held.push_back(std::make_unique<Client>(port_));
    held.back()->send("GET /healthz HTTP/1.1\r\n\r\n");
    ASSERT_EQ(held.back()->readResponse().body, "ok\n") << i;
  }
  for (int i = 0; i < 3; ++i) {
    Client extra(port_);
    ASSERT_TRUE(extra.connected());  // the kernel accepts; the server then closes it
    extra.trySend("GET /healthz HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(extra.closedByPeer()) << i;
  }
  // The held ones are still served.
  held[0]->send("GET /readyz HTTP/1.1\r\n\r\n");
  EXPECT_EQ(held[0]->readResponse().body, "ready\n");

  // Once some go, new connections are served again.
  held.resize(held.size() - 2);
  EXPECT_TRUE(servesAgain());
}

TEST_F(AdminLimitsTest, BodyTrickledPastTheRequestDeadlineIsCut) {
  Client slow(port_);
  slow.send("POST /healthz HTTP/1.1\r\nContent-Length: 1000\r\n\r\n");
  // One byte every 50 ms would take 50 s for the whole body; each byte keeps the connection
  // from ever being idle.
  std::atomic<bool> stop = false;
  std::thread trickle([&] {
    for (int i = 0; i < 1000 && !stop; ++i) {
      if (!slow.trySend("x")) break;
      std::this_thread::sleep_for(50ms);
    }
  });
  EXPECT_EQ(slow.bytesUntilClosed(), 0u);  // closed, without an answer
  stop = true;
  trickle.join();
  EXPECT_TRUE(servesAgain());
}

TEST_F(AdminLimitsTest, ClientThatDoesNotReadIsCutAtTheWriteDeadline) {
  // A large exposition, asked for many times in one go: far more than the socket buffers hold.
  for (int i = 0; i < 2000; ++i) metrics_->Rejected("listener-" + std::to_string(i), "tls");
  const std::size_t bodySize = exposition(*metrics_).size();
  const std::size_t requests = (16u << 20) / bodySize + 1;
  Client stalled(port_, 10s, 4096);
  std::string pipelined;
  for (std::size_t i = 0; i < requests; ++i) pipelined += "GET /metrics HTTP/1.1\r\n\r\n";
  stalled.send(pipelined);

  // Not reading for a while: the server's write stalls and runs out of time.
  std::this_thread::sleep_for(4 * limits_.write);
  std::optional<std::size_t> received = stalled.bytesUntilClosed();
  ASSERT_TRUE(received.has_value()) << "the server kept the stalled connection";
  EXPECT_LT(*received, requests * bodySize);
  EXPECT_TRUE(servesAgain());
}

TEST_F(AdminLimitsTest, IdleKeptAliveConnectionIsClosed) {
  Client kept(port_);
  kept.send("GET /healthz HTTP/1.1\r\n\r\n");
  ASSERT_EQ(kept.readResponse().body, "ok\n");
  EXPECT_EQ(kept.bytesUntilClosed(), 0u);
}

}  // namespace
}  // namespace ferrox::gateway
