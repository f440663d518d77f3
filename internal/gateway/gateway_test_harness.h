// Test harness for the gateway: blocking loopback clients, a small backend, the log records
// read back from the logger's pipe, and a gateway run as the binary runs it: I/O threads of
// one io_context each, relaying with splice.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/config/config.h"
#include "internal/logging/logging.h"

#include "internal/gateway/gateway.h"
#include "internal/gateway/messages.h"
#include "internal/gateway/threads.h"
#include "internal/reason/reason.h"

namespace ferrox::gateway::gwtest {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// Blocking loopback sockets for the test's side of each connection.

inline sockaddr_storage sockAddr(const std::string& ip, uint16_t port, socklen_t& len) {
  sockaddr_storage ss{};
  if (ip.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
    len = sizeof(sockaddr_in);
  }
  return ss;
}

// A listening socket: holds a port, or proves it free. Address reuse only looks past
// connections in TIME_WAIT; a port that is still listening stays refused.
inline int listenOn(const std::string& ip, uint16_t port) {
  socklen_t len;
  auto ss = sockAddr(ip, port, len);
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline uint16_t localPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                  : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// A port for the gateway to listen on. It stays reserved for the rest of the process by a
// socket bound to it but not listening: no other bind to port 0 or outgoing connection, here
// or in a test running beside this one, can take it, while the gateway's own bind with address
// reuse still succeeds. (Closing the probe socket at once let the next call, or a concurrent
// test, get the same port.)
inline uint16_t freePort(const std::string& ip = "127.0.0.1") {
  socklen_t len;
  auto ss = sockAddr(ip, 0, len);
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    throw std::runtime_error("reserving a port on " + ip + ": " + std::strerror(errno));
  }
  return localPort(fd);  // the descriptor is left open on purpose
}

inline bool portFree(const std::string& ip, uint16_t port) {
  int fd = listenOn(ip, port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

inline int dial(const std::string& ip, uint16_t port, const std::string& from = "") {
  socklen_t len;
  auto ss = sockAddr(ip, port, len);
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (!from.empty()) {
    socklen_t flen;
    auto fs = sockAddr(from, 0, flen);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&fs), flen) != 0) ADD_FAILURE() << "bind " << from;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ADD_FAILURE() << "connect " << ip << ":" << port;
  }
  return fd;
}

inline void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

struct ReadOutcome {
  std::string data;
  bool ended = false;  // end of stream or reset, as opposed to the time running out
};

// Reads until end of stream, a reset or the time limit.
inline ReadOutcome readAll(int fd, std::chrono::milliseconds limit = 5s) {
  ReadOutcome out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      out.ended = true;
      return out;
    }
    out.data.append(buf, static_cast<size_t>(n));
  }
}

// A backend on 127.0.0.1: each connection is read to its end, then answered with `reply` and
// closed. What it received is kept per connection.
class Backend {
 public:
  explicit Backend(std::string reply) : reply_(std::move(reply)), fd_(listenOn("127.0.0.1", 0)) {
    port_ = localPort(fd_);
    thread_ = std::thread([this] { serve(); });
  }
  ~Backend() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  std::string received(size_t i) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 5s, [&] { return received_.size() > i; });
    return received_.size() > i ? received_[i] : "<nothing>";
  }

 private:
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      accepted_.fetch_add(1);
      conns_.emplace_back([this, c] {
        ReadOutcome got = readAll(c, 30s);
        {
          // Kept before the reply goes out: a test that has the reply may ask for what this
          // connection received, and must find it in the order the connections ended.
          std::lock_guard lock(mu_);
          received_.push_back(got.data);
          cv_.notify_all();
        }
        sendAll(c, reply_);
        ::close(c);
      });
    }
  }
  std::string reply_;
  int fd_;
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::vector<std::thread> conns_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> received_;
};

// Sends `bytes` from a fresh loopback client, closes its sending side, and gives what came
// back.
inline ReadOutcome talk(uint16_t port, const std::string& bytes) {
  int c = dial("127.0.0.1", port);
  sendAll(c, bytes);
  ::shutdown(c, SHUT_WR);
  ReadOutcome got = readAll(c);
  ::close(c);
  return got;
}

// One HTTP/1.0 GET on the admin listener; the body, or "" when nothing answered.
inline std::string httpGet(uint16_t port, const std::string& path) {
  int fd = dial("127.0.0.1", port);
  sendAll(fd, "GET " + path + " HTTP/1.0\r\n\r\n");
  ReadOutcome r = readAll(fd, 5s);
  ::close(fd);
  auto at = r.data.find("\r\n\r\n");
  return at == std::string::npos ? "" : r.data.substr(at + 4);
}

// ---------------------------------------------------------------------------------------------
// Log records, collected from the logger's pipe.

// A record's fields after "time", in order, every value rendered as text (numbers in decimal,
// arrays as compact JSON).
using Record = std::vector<std::pair<std::string, std::string>>;

inline Record parseRecord(const std::string& line) {
  Record out;
  rapidjson::Document d;
  d.Parse(line.c_str());
  if (d.HasParseError() || !d.IsObject()) return {{"unparsable", line}};
  for (auto m = d.MemberBegin(); m != d.MemberEnd(); ++m) {
    std::string key = m->name.GetString();
    if (key == "time") continue;
    std::string value;
    if (m->value.IsString()) {
      value = m->value.GetString();
    } else {
      rapidjson::StringBuffer sb;
      rapidjson::Writer<rapidjson::StringBuffer> w(sb);
      m->value.Accept(w);
      value = sb.GetString();
    }
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

inline std::string field(const Record& r, const std::string& key) {
  for (const auto& [k, v] : r) {
    if (k == key) return v;
  }
  return "<absent>";
}

inline std::string msgOf(const Record& r) {
  return field(r, "msg");
}

// The texts the gateway writes, from the one place that spells them.
inline std::string word(reason::Reason r) {
  return std::string(reason::Word(r));
}
inline std::string msgText(std::string_view m) {
  return std::string(m);
}
using reason::Reason;

// Compares a record with the expected fields in order; "*" matches any value.
inline void expectRecord(const Record& got, const Record& want) {
  std::string g, w;
  for (size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
    bool any = i < want.size() && want[i].second == "*";
    if (i < got.size()) g += got[i].first + "=" + (any ? "*" : got[i].second) + "\n";
    if (i < want.size()) w += want[i].first + "=" + want[i].second + "\n";
  }
  EXPECT_EQ(g, w);
}

class LogPipe {
 public:
  LogPipe() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) std::abort();
    reader_ = std::thread([this] { readLoop(); });
  }
  ~LogPipe() {
    ::close(fds_[1]);
    reader_.join();
    ::close(fds_[0]);
  }
  int writeFd() const { return fds_[1]; }

  // Waits for the first record with this message (after skipping `skip` such records) for
  // which `pred` holds.
  std::optional<Record> WaitFor(std::string_view msg,
                                const std::function<bool(const Record&)>& pred = nullptr,
                                std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    std::optional<Record> found;
    cv_.wait_for(lock, limit, [&] {
      for (const auto& r : records_) {
        if (msgOf(r) == msg && (!pred || pred(r))) {
          found = r;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Waits until `n` records with this message have arrived and gives them.
  std::vector<Record> WaitCount(std::string_view msg, size_t n,
                                std::chrono::milliseconds limit = 10s) {
    std::vector<Record> out;
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] {
      out.clear();
      for (const auto& r : records_) {
        if (msgOf(r) == msg) out.push_back(r);
      }
      return out.size() >= n;
    });
    return out;
  }
  std::vector<Record> All() {
    std::lock_guard lock(mu_);
    return records_;
  }
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const auto& r : All()) out.push_back(msgOf(r));
    return out;
  }

 private:
  void readLoop() {
    std::string pending;
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fds_[0], buf, sizeof buf);
      if (n <= 0) return;
      pending.append(buf, static_cast<size_t>(n));
      size_t at;
      while ((at = pending.find('\n')) != std::string::npos) {
        Record r = parseRecord(pending.substr(0, at));
        pending.erase(0, at + 1);
        std::lock_guard lock(mu_);
        records_.push_back(std::move(r));
        cv_.notify_all();
      }
    }
  }
  int fds_[2];
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Record> records_;
};

// ---------------------------------------------------------------------------------------------
// The gateway under test: a temporary directory with the trusted list, a configuration with
// listener "api" (tcp4, 127.0.0.1) and "v6" (tcp6, [::1]), and `threads` I/O threads.

inline config::Duration ms(int64_t n) {
  return config::Duration{n * 1'000'000};
}

class Harness {
 public:
  explicit Harness(unsigned threads = 2) : io_(threads) {
    // As the binary does: the relay splices only where SIGPIPE cannot end the process.
    ::signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/gateway_test.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    trustedPath = dir_ + "/trusted.txt";
    WriteTrusted("127.0.0.1/32\n::1/128\n");
    cfg.SchemaVersion = 1;
    cfg.Mode = "relay";
    cfg.TrustedProxyCIDRsFile = trustedPath;
    cfg.AllowedProxyDestinations = {"127.0.0.1", "::1"};
    cfg.ProxyHeaderTimeout = ms(2000);
    cfg.BackendDialTimeout = ms(2000);
    cfg.ShutdownGrace = ms(2000);
    cfg.MaxConnections = 64;
    apiPort = freePort();
    v6Port = freePort("::1");
    adminPort = freePort();
    cfg.Listeners.push_back(listener("api", "127.0.0.1:" + std::to_string(apiPort), "tcp4"));
    cfg.Listeners.push_back(listener("v6", "[::1]:" + std::to_string(v6Port), "tcp6"));
    cfg.AdminListen = "127.0.0.1:" + std::to_string(adminPort);
  }
  ~Harness() {
    if (running_) Stop();
    Join();
    gw_.reset();
    std::filesystem::remove_all(dir_);
  }

  static config::ListenerConfig listener(std::string name, std::string listen, std::string family) {
    config::ListenerConfig l;
    l.Name = std::move(name);
    l.Listen = std::move(listen);
    l.Backend = "proxy-destination";
    l.AllowedDestinationPorts = {config::PortRange{1024, 65535}};
    l.MissingProxyPolicy = "reject";
    l.AddressFamily = std::move(family);
    return l;
  }

  void WriteTrusted(const std::string& text) {
    std::ofstream(trustedPath, std::ios::trunc) << text;
  }

  // Builds and runs the gateway; gives the error of a failed start, or none once it is ready.
  // A failed start also says why on stderr, which the failing test's output then shows.
  errors::Error Start() {
    errors::Error err = start();
    if (err) std::cerr << "gateway start failed: " << err.Message() << "\n";
    return err;
  }

 private:
  errors::Error start() {
    auto made = Gateway::New(std::make_shared<const config::Config>(cfg),
                             std::make_shared<logging::Logger>(logs.writeFd()),
                             Options{.Executors = io_.Executors(), .Splice = true});
    if (!made.ok()) return made.error();
    gw_ = made.value();
    ctx_ = std::make_unique<RunContext>(io_.Main().get_executor());
    io_.Start();
    asio::co_spawn(io_.Main(), gw_->Run(*ctx_), [this](std::exception_ptr e, errors::Error err) {
      if (e) err = errors::New("Run threw");
      result_.set_value(std::move(err));
    });
    auto fut = result_.get_future().share();
    result = fut;
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < deadline;) {
      if (fut.wait_for(10ms) == std::future_status::ready) return fut.get();
      if (logs.WaitFor(msg::kReady, nullptr, 0ms)) {
        running_ = true;
        return {};
      }
    }
    return errors::New("gateway did not become ready");
  }

 public:
  // Cancels the run context and gives Run's result.
  errors::Error Stop() {
    running_ = false;
    ctx_->Cancel();
    if (result.wait_for(20s) != std::future_status::ready) return errors::New("Run did not end");
    return result.get();
  }

  Gateway& gw() { return *gw_; }

  std::string Metrics() { return httpGet(adminPort, "/metrics"); }
  // Polls the metrics endpoint until it holds `line`.
  bool WaitMetric(const std::string& line) {
    for (int i = 0; i < 200; ++i) {
      if (Metrics().find(line + "\n") != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "metric line never appeared: " << line << "\n" << Metrics();
    return false;
  }

  config::Config cfg;
  std::string trustedPath;
  uint16_t apiPort = 0, v6Port = 0, adminPort = 0;
  LogPipe logs;
  std::shared_future<errors::Error> result;

 private:
  void Join() {
    // Detached tasks that outlive Run (nothing should) must not keep the test waiting.
    if (result.valid() && result.wait_for(0s) == std::future_status::ready) {
      io_.Stop();
    } else {
      io_.Join();
    }
  }

  std::string dir_;
  IoThreads io_;
  std::shared_ptr<Gateway> gw_;
  std::unique_ptr<RunContext> ctx_;
  std::promise<errors::Error> result_;
  bool running_ = false;
};

inline std::string proxyLine(const std::string& fam, const std::string& src, const std::string& dst,
                             uint16_t sport, uint16_t dport) {
  return "PROXY " + fam + " " + src + " " + dst + " " + std::to_string(sport) + " " +
         std::to_string(dport) + "\r\n";
}

}  // namespace ferrox::gateway::gwtest
