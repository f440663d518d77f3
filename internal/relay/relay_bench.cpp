// Bulk throughput of the relay on loopback, for both copy modes: N connections, each a writer
// thread -> client socket -> relay -> backend socket -> reader thread, moving one direction in
// bulk. Reports Gbit/s and the CPU seconds the relay's own threads spent per GB relayed.
//
//   relay_bench [--mode copy|splice|both] [--conns 1,8] [--gib 4] [--threads 2]
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "internal/relay/copy.h"
#include "internal/relay/relay.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using ferrox::relay::CopyMode;

constexpr std::size_t kPeerChunk = 1 << 20;
constexpr uint64_t kSourceSize = 16 << 20;

double cpuSeconds(const rusage& ru) {
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double threadCpu() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return cpuSeconds(ru);
}

double processCpu() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return cpuSeconds(ru);
}

std::pair<tcp::socket, tcp::socket> loopbackPair(asio::io_context& io, tcp::acceptor& acc,
                                                 const asio::any_io_executor& relayEx) {
  tcp::socket peer(io);
  tcp::socket relay(relayEx);
  peer.connect(acc.local_endpoint());
  acc.accept(relay);
  return {std::move(relay), std::move(peer)};
}

// The peers stay cheap so that the two shared cores go to the relay: the writer sends from a
// memory file with sendfile, the reader discards with MSG_TRUNC, neither copies the payload.
int makeSource() {
  int fd = ::memfd_create("relay_bench", MFD_CLOEXEC);
  std::vector<char> buf(kPeerChunk, 'x');
  for (std::size_t i = 0; i < kSourceSize / kPeerChunk; ++i) {
    if (::write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) {
      std::perror("memfd write");
      std::exit(1);
    }
  }
  return fd;
}

void writeAllBlocking(int fd, int source, uint64_t total) {
  for (uint64_t sent = 0; sent < total;) {
    off_t off = static_cast<off_t>(sent % kSourceSize);
    std::size_t n = static_cast<std::size_t>(
        std::min<uint64_t>({kPeerChunk, total - sent, kSourceSize - static_cast<uint64_t>(off)}));
    ssize_t w = ::sendfile(fd, source, &off, n);
    if (w <= 0) {
      std::perror("sendfile");
      std::exit(1);
    }
    sent += static_cast<uint64_t>(w);
  }
  ::shutdown(fd, SHUT_WR);
}

uint64_t readToEof(int fd) {
  uint64_t got = 0;
  for (;;) {
    ssize_t n = ::recv(fd, nullptr, kPeerChunk, MSG_TRUNC);
    if (n < 0) {
      std::perror("recv");
      std::exit(1);
    }
    if (n == 0) return got;
    got += static_cast<uint64_t>(n);
  }
}

struct RunResult {
  double seconds = 0;
  double relayCpu = 0;
  double processCpu = 0;
  uint64_t bytes = 0;
};

RunResult runOnce(CopyMode mode, int conns, uint64_t totalBytes, int threads) {
  ferrox::relay::setRelayMode(mode);
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::vector<tcp::socket> clientRelay, clientPeer, backendRelay, backendPeer;
  for (int i = 0; i < conns; ++i) {
    auto strand = asio::make_strand(io);
    auto [cr, cp] = loopbackPair(io, acc, strand);
    auto [br, bp] = loopbackPair(io, acc, strand);
    clientRelay.push_back(std::move(cr));
    clientPeer.push_back(std::move(cp));
    backendRelay.push_back(std::move(br));
    backendPeer.push_back(std::move(bp));
  }

  std::vector<std::future<ferrox::relay::Result>> results;
  for (int i = 0; i < conns; ++i) {
    auto relay = ferrox::relay::Bidirectional(clientRelay[i], backendRelay[i], {});
    results.push_back(
        asio::co_spawn(clientRelay[i].get_executor(), std::move(relay), asio::use_future));
  }

  std::atomic<double> relayCpu{0};
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> ioThreads;
  for (int t = 0; t < threads; ++t) {
    ioThreads.emplace_back([&] {
      double start = threadCpu();
      io.run();
      double used = threadCpu() - start;
      double cur = relayCpu.load();
      while (!relayCpu.compare_exchange_weak(cur, cur + used)) {
      }
    });
  }

  const uint64_t perConn = totalBytes / static_cast<uint64_t>(conns);
  const int source = makeSource();
  double cpu0 = processCpu();
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> peers;
  std::vector<uint64_t> got(conns);
  for (int i = 0; i < conns; ++i) {
    peers.emplace_back(writeAllBlocking, clientPeer[i].native_handle(), source, perConn);
    peers.emplace_back([&, i] {
      got[i] = readToEof(backendPeer[i].native_handle());
      ::shutdown(backendPeer[i].native_handle(), SHUT_WR);  // ends the idle down direction
    });
  }
  for (auto& p : peers) p.join();
  auto t1 = std::chrono::steady_clock::now();

  RunResult r;
  for (int i = 0; i < conns; ++i) {
    ferrox::relay::Result res = results[i].get();
    if (res.UpErr || res.DownErr || static_cast<uint64_t>(res.BytesUp) != perConn ||
        got[i] != perConn) {
      std::fprintf(stderr, "connection %d: wrong result (up %lld, got %llu)\n", i,
                   static_cast<long long>(res.BytesUp), static_cast<unsigned long long>(got[i]));
      std::exit(1);
    }
    r.bytes += got[i];
  }
  ::close(source);
  guard.reset();
  for (auto& t : ioThreads) t.join();
  r.seconds = std::chrono::duration<double>(t1 - t0).count();
  r.relayCpu = relayCpu.load();
  r.processCpu = processCpu() - cpu0;
  return r;
}

std::vector<int> parseList(const char* s) {
  std::vector<int> out;
  for (const char* p = s; *p != '\0';) {
    char* end = nullptr;
    out.push_back(static_cast<int>(std::strtol(p, &end, 10)));
    p = *end == ',' ? end + 1 : end;
    if (end == p && *p != '\0') break;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);  // as the gateway does; the splice path depends on it
  std::vector<CopyMode> modes{CopyMode::copy, CopyMode::splice};
  std::vector<int> connCounts{1, 8};
  double gib = 4;
  int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    const char* val = argv[i + 1];
    if (opt == "--mode") {
      std::string m = val;
      if (m == "copy") modes = {CopyMode::copy};
      if (m == "splice") modes = {CopyMode::splice};
    } else if (opt == "--conns") {
      connCounts = parseList(val);
    } else if (opt == "--gib") {
      gib = std::atof(val);
    } else if (opt == "--threads") {
      threads = std::atoi(val);
    } else {
      std::fprintf(stderr,
                   "usage: relay_bench [--mode copy|splice|both] [--conns 1,8] "
                   "[--gib 4] [--threads N]\n");
      return 2;
    }
  }
  const auto total = static_cast<uint64_t>(gib * static_cast<double>(1ULL << 30));
  std::printf("%-7s %5s %8s %8s %12s %14s\n", "mode", "conns", "GB", "Gbit/s", "relay_cpu_s/GB",
              "process_cpu_s/GB");
  for (int conns : connCounts) {
    for (CopyMode mode : modes) {
      RunResult r = runOnce(mode, conns, total, threads);
      double gb = static_cast<double>(r.bytes) / 1e9;
      std::printf("%-7s %5d %8.2f %8.2f %12.3f %14.3f\n",
                  mode == CopyMode::copy ? "copy" : "splice", conns, gb, gb * 8 / r.seconds,
                  r.relayCpu / gb, r.processCpu / gb);
      std::fflush(stdout);
    }
  }
  return 0;
}
