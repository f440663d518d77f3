// Bulk throughput of the relay on loopback, for each copy mode side by side: N connections, each
// a writer thread -> one socket -> relay -> the other socket -> reader thread, moving one
// direction in bulk (up: client to backend, down: backend to client). Reports the median Gbit/s
// of the repetitions with their range, and the CPU seconds the relay's own threads and the whole
// process spent per GB relayed.
//
//   relay_bench [--mode copy,splice,copy+idle,splice+idle,auto] [--conns 1,8] [--dir up,down]
//               [--gib 4] [--reps 3] [--threads N] [--peer-io BYTES]
//
// --peer-io makes the peers copy through buffers of that size, as ordinary programs do, instead
// of moving the payload without touching it.
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/loop/loop.h"
#include "internal/loop/socket.h"
#include "internal/loop/task.h"
#include "internal/relay/relay.h"

namespace {

namespace loop = ferrox::loop;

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

// A loopback connection: the peer's end blocking, the relay's end non-blocking.
std::pair<int, int> loopbackPair(int listener, const sockaddr_in& at) {
  int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(peer, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  int relay = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (relay < 0) {
    std::perror("accept");
    std::exit(1);
  }
  return {relay, peer};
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

// Bytes per read and write of the peers when they copy as ordinary programs do; zero keeps them
// on sendfile and MSG_TRUNC.
std::size_t peerIo = 0;

void writeAllBlocking(int fd, int source, uint64_t total) {
  if (peerIo > 0) {
    std::vector<char> buf(peerIo, 'x');
    for (uint64_t sent = 0; sent < total;) {
      ssize_t w = ::send(fd, buf.data(), std::min<uint64_t>(buf.size(), total - sent), 0);
      if (w <= 0) {
        std::perror("send");
        std::exit(1);
      }
      sent += static_cast<uint64_t>(w);
    }
    ::shutdown(fd, SHUT_WR);
    return;
  }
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
  std::vector<char> buf(peerIo);
  for (;;) {
    ssize_t n = peerIo > 0 ? ::recv(fd, buf.data(), buf.size(), 0)
                           : ::recv(fd, nullptr, kPeerChunk, MSG_TRUNC);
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

// How one cell of the table relays.
struct Variant {
  const char* name;
  bool splice;
  bool idleTimeout;
  bool copyWhileSpare = false;  // as serve relays: splice only while the loop is behind
};

constexpr Variant kVariants[] = {
    {"copy", false, false},      {"splice", true, false},     {"copy+idle", false, true},
    {"splice+idle", true, true}, {"auto", true, false, true},
};

// One loop's relays: the loop stops when the last of them is over.
struct loopRelays {
  loop::Loop lp;
  int running = 0;  // touched on the loop's thread alone once it runs
};

loop::Task<void> relayOne(loop::Socket& client, loop::Socket& backend, ferrox::relay::Options opts,
                          ferrox::relay::Result* out, loopRelays* owner) {
  auto relayed = ferrox::relay::Bidirectional(client, backend, {}, opts);
  *out = co_await relayed;
  if (--owner->running == 0) owner->lp.Stop();
}

// As the gateway runs: one loop per I/O thread, connections spread over them, the relay's own
// sockets on their connection's loop. `down` moves the bulk from backend to client.
RunResult runOnce(const Variant& v, bool down, int conns, uint64_t totalBytes, int threads) {
  ferrox::relay::Options opts;
  opts.Splice = v.splice;
  opts.CopyWhileSpare = v.copyWhileSpare;
  if (v.idleTimeout) opts.IdleTimeout = std::chrono::minutes(5);
  std::vector<std::unique_ptr<loopRelays>> loops;
  for (int t = 0; t < threads; ++t) loops.push_back(std::make_unique<loopRelays>());
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&at), len) != 0 || ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  std::vector<std::unique_ptr<loop::Socket>> clientRelay, backendRelay;
  std::vector<int> clientPeer, backendPeer;
  std::vector<ferrox::relay::Result> results(static_cast<std::size_t>(conns));
  for (int i = 0; i < conns; ++i) {
    loopRelays& lr = *loops[static_cast<std::size_t>(i % threads)];
    auto [cr, cp] = loopbackPair(listener, at);
    auto [br, bp] = loopbackPair(listener, at);
    clientRelay.push_back(std::make_unique<loop::Socket>());
    backendRelay.push_back(std::make_unique<loop::Socket>());
    if (clientRelay.back()->Open(lr.lp, cr) || backendRelay.back()->Open(lr.lp, br)) {
      std::fprintf(stderr, "cannot watch a socket\n");
      std::exit(1);
    }
    clientPeer.push_back(cp);
    backendPeer.push_back(bp);
    ++lr.running;
    lr.lp.Post([c = clientRelay.back().get(), b = backendRelay.back().get(), opts,
                out = &results[static_cast<std::size_t>(i)],
                owner = &lr] { loop::Spawn(relayOne(*c, *b, opts, out, owner)); });
  }
  ::close(listener);

  std::atomic<double> relayCpu{0};
  std::vector<std::thread> ioThreads;
  for (int t = 0; t < threads; ++t) {
    if (loops[static_cast<std::size_t>(t)]->running == 0) continue;
    ioThreads.emplace_back([&, t] {
      double start = threadCpu();
      loops[static_cast<std::size_t>(t)]->lp.Run();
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
    const int from = down ? backendPeer[i] : clientPeer[i];
    const int to = down ? clientPeer[i] : backendPeer[i];
    peers.emplace_back(writeAllBlocking, from, source, perConn);
    peers.emplace_back([&got, i, to] {
      got[i] = readToEof(to);
      ::shutdown(to, SHUT_WR);  // ends the idle direction
    });
  }
  for (auto& p : peers) p.join();
  auto t1 = std::chrono::steady_clock::now();
  for (auto& t : ioThreads) t.join();

  RunResult r;
  for (int i = 0; i < conns; ++i) {
    const ferrox::relay::Result& res = results[static_cast<std::size_t>(i)];
    const int64_t moved = down ? res.BytesDown : res.BytesUp;
    if (res.UpErr || res.DownErr || static_cast<uint64_t>(moved) != perConn || got[i] != perConn) {
      std::fprintf(stderr, "connection %d: wrong result (moved %lld, got %llu)\n", i,
                   static_cast<long long>(moved), static_cast<unsigned long long>(got[i]));
      std::exit(1);
    }
    r.bytes += got[i];
  }
  ::close(source);
  for (int fd : clientPeer) ::close(fd);
  for (int fd : backendPeer) ::close(fd);
  clientRelay.clear();  // their loops have stopped: closed on this thread
  backendRelay.clear();
  r.seconds = std::chrono::duration<double>(t1 - t0).count();
  r.relayCpu = relayCpu.load();
  r.processCpu = processCpu() - cpu0;
  return r;
}

template <typename T>
std::vector<T> parseList(const char* s, T (*parse)(std::string_view)) {
  std::vector<T> out;
  std::string_view rest = s;
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    out.push_back(parse(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return out;
}

int parseInt(std::string_view s) {
  return std::atoi(std::string(s).c_str());
}

const Variant* parseVariant(std::string_view s) {
  for (const Variant& v : kVariants) {
    if (s == v.name) return &v;
  }
  std::fprintf(stderr, "unknown mode %.*s\n", static_cast<int>(s.size()), s.data());
  std::exit(2);
}

bool parseDown(std::string_view s) {
  if (s != "up" && s != "down") {
    std::fprintf(stderr, "unknown direction %.*s\n", static_cast<int>(s.size()), s.data());
    std::exit(2);
  }
  return s == "down";
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);  // as the gateway does; the splice path depends on it
  std::vector<const Variant*> variants{&kVariants[0], &kVariants[1]};
  std::vector<int> connCounts{1, 8};
  std::vector<bool> directions{false, true};
  double gib = 4;
  int reps = 3;
  int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    const char* val = argv[i + 1];
    if (opt == "--mode") {
      variants = parseList(val, parseVariant);
    } else if (opt == "--conns") {
      connCounts = parseList(val, parseInt);
    } else if (opt == "--dir") {
      directions = parseList(val, parseDown);
    } else if (opt == "--gib") {
      gib = std::atof(val);
    } else if (opt == "--reps") {
      reps = std::max(1, std::atoi(val));
    } else if (opt == "--peer-io") {
      peerIo = static_cast<std::size_t>(std::atoll(val));
    } else if (opt == "--threads") {
      threads = std::max(1, std::atoi(val));
    } else {
      std::fprintf(
          stderr,
          "usage: relay_bench [--mode copy,splice,copy+idle,splice+idle,auto] [--conns 1,8] "
          "[--dir up,down] [--gib 4] [--reps 3] [--threads N] [--peer-io BYTES]\n");
      return 2;
    }
  }
  const auto total = static_cast<uint64_t>(gib * static_cast<double>(1ULL << 30));
  // Every cell once per repetition, the variants in a rotated order so that a slow moment of
  // the machine does not always fall on the same one.
  std::printf("%-5s %5s %-12s %8s %8s %8s %14s %14s\n", "dir", "conns", "mode", "Gbit/s", "min",
              "max", "relay_cpu_s/GB", "proc_cpu_s/GB");
  for (bool down : directions) {
    for (int conns : connCounts) {
      const std::size_t nv = variants.size();
      std::vector<std::vector<double>> gbps(nv), relayCpu(nv), procCpu(nv);
      for (int rep = 0; rep < reps; ++rep) {
        for (std::size_t k = 0; k < nv; ++k) {
          const std::size_t j = (k + static_cast<std::size_t>(rep)) % nv;
          RunResult r = runOnce(*variants[j], down, conns, total, threads);
          double gb = static_cast<double>(r.bytes) / 1e9;
          gbps[j].push_back(gb * 8 / r.seconds);
          relayCpu[j].push_back(r.relayCpu / gb);
          procCpu[j].push_back(r.processCpu / gb);
        }
      }
      for (std::size_t j = 0; j < nv; ++j) {
        auto [lo, hi] = std::minmax_element(gbps[j].begin(), gbps[j].end());
        std::printf("%-5s %5d %-12s %8.2f %8.2f %8.2f %14.3f %14.3f\n", down ? "down" : "up", conns,
                    variants[j]->name, median(gbps[j]), *lo, *hi, median(relayCpu[j]),
                    median(procCpu[j]));
      }
      std::fflush(stdout);
    }
  }
  return 0;
}
