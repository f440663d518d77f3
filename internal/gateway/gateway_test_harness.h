// Test harness for the gateway: blocking loopback clients, a small backend, the log records
// read back from the logger's pipe, and a gateway started as the binary starts it (Running):
// I/O threads with a loop each, relaying with splice, the asynchronous logger.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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
#include "internal/gateway/startup.h"
#include "internal/reason/reason.h"
#include "test/support/net.h"

namespace ferrox::gateway::gwtest {

using namespace std::chrono_literals;

// Blocking loopback sockets for the test's side of each connection.

using testsupport::Dial;
using testsupport::HttpGet;
using testsupport::ListenOn;
using testsupport::LocalPort;
using testsupport::PortFree;
using testsupport::ReadAll;
using testsupport::ReadOutcome;
using testsupport::ReservePort;
using testsupport::SendAll;
using testsupport::SockAddr;
using testsupport::Talk;

// A backend on 127.0.0.1: each connection is read to its end, then answered with `reply` and
// closed. What it received is kept per connection.
class Backend {
 public:
  explicit Backend(std::string reply) : reply_(std::move(reply)), fd_(ListenOn("127.0.0.1", 0)) {
    port_ = LocalPort(fd_);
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
        ReadOutcome got = ReadAll(c, 30s);
        {
          // Kept before the reply goes out: a test that has the reply may ask for what this
          // connection received, and must find it in the order the connections ended.
          std::lock_guard lock(mu_);
          received_.push_back(got.data);
          cv_.notify_all();
        }
        SendAll(c, reply_);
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

// A "connection closed" record. The defaults are those of a header from 192.0.2.7:600 relayed
// on listener "api" from a loopback front; "*" matches any value.
struct Closed {
  std::string listener = "api";
  std::string peerIP = "127.0.0.1";
  bool header = true;  // false: passed through without a header, so no client fields
  std::string clientIP = "192.0.2.7";
  std::string clientPort = "600";
  std::string destinationIP = "127.0.0.1";
  uint16_t destinationPort = 0;
  std::string mode = "relay";
  std::string up = "*";
  std::string down = "*";
  std::string closeReason = "complete";
  Record extra{};  // what a v2 header adds, after the rest
};

inline Record closedRecord(const Closed& c) {
  Record r{{"level", "INFO"},
           {"msg", msgText(msg::kClosed)},
           {"listener", c.listener},
           {"peer_ip", c.peerIP}};
  if (c.header) {
    r.insert(r.end(), {{"client_ip", c.clientIP}, {"client_port", c.clientPort}});
  }
  r.insert(r.end(), {{"destination_ip", c.destinationIP},
                     {"destination_port", std::to_string(c.destinationPort)},
                     {"proxy_protocol", c.header ? "true" : "false"},
                     {"mode", c.mode},
                     {"bytes_up", c.up},
                     {"bytes_down", c.down},
                     {"duration_ms", "*"},
                     {"close_reason", c.closeReason}});
  r.insert(r.end(), c.extra.begin(), c.extra.end());
  return r;
}

// A "connection rejected" record: `attrs` after its level and message.
inline Record rejectedRecord(const Record& attrs) {
  Record r{{"level", "WARN"}, {"msg", msgText(msg::kRejected)}};
  r.insert(r.end(), attrs.begin(), attrs.end());
  return r;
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
  // Waits until every line written to the pipe before the call has been read. Only while no
  // one else writes: a marker line goes through the pipe behind them (and is not kept).
  void Sync() {
    const std::string marker = "{\"msg\":\"log pipe marker " + std::to_string(++marks_) + "\"}";
    const std::string line = marker + "\n";
    if (::write(fds_[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      ADD_FAILURE() << "writing the log pipe marker";
      return;
    }
    const Record want = parseRecord(marker);
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !records_.empty() && records_.back() == want; });
    records_.pop_back();
  }
  // Waits for the `nth` (from 0) "connection closed" record and compares it with `want`.
  void ExpectClosed(const Closed& want, size_t nth = 0) {
    expectNth(msg::kClosed, closedRecord(want), nth);
  }
  // Waits for the `nth` (from 0) "connection rejected" record and compares its attributes.
  void ExpectRejected(const Record& attrs, size_t nth = 0) {
    expectNth(msg::kRejected, rejectedRecord(attrs), nth);
  }
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const auto& r : All()) out.push_back(msgOf(r));
    return out;
  }

 private:
  void expectNth(std::string_view m, const Record& want, size_t nth) {
    std::vector<Record> got = WaitCount(m, nth + 1);
    if (got.size() <= nth) {
      ADD_FAILURE() << "no \"" << m << "\" record #" << nth;
      return;
    }
    expectRecord(got[nth], want);
  }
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
  int marks_ = 0;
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
  explicit Harness(unsigned threads = 2) : threads_(threads) {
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
    apiPort = ReservePort();
    v6Port = ReservePort("::1");
    adminPort = ReservePort();
    cfg.Listeners.push_back(listener("api", "127.0.0.1:" + std::to_string(apiPort), "tcp4"));
    cfg.Listeners.push_back(listener("v6", "[::1]:" + std::to_string(v6Port), "tcp6"));
    cfg.AdminListen = "127.0.0.1:" + std::to_string(adminPort);
  }
  ~Harness() {
    if (running_) Stop();
    // Before the log pipe closes: the records still queued are written out to it.
    run_.reset();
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
  // Started as serve starts the gateway, with its asynchronous logger writing to the pipe: a
  // record is there once the logger's writer has written it, so tests wait for records.
  errors::Error start() {
    auto v = Assemble(std::make_shared<const config::Config>(cfg));
    if (!v.ok()) return v.error();
    auto made = Running::Make(std::move(v).value(), {.logFd = logs.writeFd(), .threads = threads_});
    if (!made.ok()) return made.error();
    run_ = std::move(made).value();
    run_->Start();
    result = run_->Result();
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < deadline;) {
      if (result.wait_for(10ms) == std::future_status::ready) return result.get();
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
    run_->Context().Cancel();
    if (result.wait_for(20s) != std::future_status::ready) return errors::New("Run did not end");
    return result.get();
  }

  Gateway& gw() { return *run_->Gw(); }

  // After Run has returned (a failed start, or Stop): stops the threads and writes out the
  // log queue, then waits until the pipe's reader has every record the gateway logged.
  void DrainLogs() {
    if (run_) run_->Stop();
    logs.Sync();
  }

  std::string Metrics() { return HttpGet(adminPort, "/metrics"); }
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
  unsigned threads_;
  std::string dir_;
  std::unique_ptr<Running> run_;
  bool running_ = false;
};

inline std::string proxyLine(const std::string& fam, const std::string& src, const std::string& dst,
                             uint16_t sport, uint16_t dport) {
  return "PROXY " + fam + " " + src + " " + dst + " " + std::to_string(sport) + " " +
         std::to_string(dport) + "\r\n";
}

}  // namespace ferrox::gateway::gwtest
