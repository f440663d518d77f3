// ferrox-loadgen: the client side of the side-by-side benchmark. One process, one thread,
// one epoll loop over many non-blocking connections. It connects to a target (a gateway,
// or ferrox-benchd itself for the direct path), optionally sends a PROXY v1 line naming the
// backend as destination, picks the backend's mode with one byte, runs one workload and
// prints one JSON object on standard output.
//
// Workloads: bulk-up / bulk-down (as fast as the path takes bytes), short (connect, one small
// exchange, close), pingpong (one connection, request and response), idle (connections that
// exchange once and then stay open; with --window 0 all of them are opened at once, an
// accept storm) and active (many connections echoing at a fixed total rate, paced per
// connection, with Jain's fairness index over the bytes each got back) and refused
// (connections from a --source the gateway does not trust, each waiting until the gateway
// closes it: refusals per second).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Bytes a bulk connection moves per turn before the others go (what a busy peer's buffer
// would hold).
constexpr int64_t kTurnBytes = 256 * 1024;

// Default bytes per read or write of the bulk and active workloads (--io-size).
constexpr std::size_t kDefaultIoSize = 256 * 1024;
// Bytes of a short-connection exchange and of the idle connections' one exchange.
constexpr std::size_t kExchange = 64;
// Connects in flight at once while opening many connections (--window; 0 opens all at
// once). More than this only overflows the listeners' backlogs.
constexpr int kDefaultConnectWindow = 128;
// How often the active workload hands out sending credit.
constexpr double kActiveTick = 0.001;

struct Options {
  std::string workload;
  sockaddr_in target{};
  std::string targetText;
  bool proxyLine = false;
  std::string proxyDstIp;
  int proxyDstPort = 0;
  int conns = 1;
  int concurrency = 64;
  double duration = 5;
  double warmup = -1;  // negative: a default per workload
  std::size_t size = 1;
  long count = 0;                       // pingpong: stop after this many round trips when positive
  std::size_t ioSize = kDefaultIoSize;  // bulk and active: bytes per read or write call
  int window = kDefaultConnectWindow;   // idle and active: connects in flight; 0 = no limit
  double rateGbps = 1;                  // active: total echo rate offered, Gbit/s
  bool haveSource = false;              // refused: bind the client side to this address
  in_addr source{};
};

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "ferrox-loadgen: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "ferrox-loadgen: %s\n"
               "usage: ferrox-loadgen --target IPv4:PORT --workload "
               "bulk-up|bulk-down|short|pingpong|idle|active|refused\n"
               "  [--proxy-line BACKEND_IPv4:PORT] [--conns N] [--concurrency C]\n"
               "  [--duration S] [--warmup S] [--size BYTES] [--count N]\n"
               "  [--io-size BYTES] [--window N] [--rate GBPS] [--source IPv4]\n",
               why);
  std::exit(2);
}

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

bool parseAddr(const std::string& text, sockaddr_in& out, std::string& ip, int& port) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  ip = text.substr(0, colon);
  port = std::atoi(text.c_str() + colon + 1);
  out = {};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<uint16_t>(port));
  return port > 0 && port < 65536 && inet_pton(AF_INET, ip.c_str(), &out.sin_addr) == 1;
}

// What a connection sends before its payload: the PROXY line when asked for, then the byte
// that picks the backend's mode. The client named in the line is made up; only its shape
// matters to the gateways.
std::string prefix(const Options& o, char mode, unsigned serial) {
  std::string p;
  if (o.proxyLine) {
    char line[128];
    std::snprintf(line, sizeof line, "PROXY TCP4 127.0.0.2 %s %u %d\r\n", o.proxyDstIp.c_str(),
                  10000 + serial % 50000, o.proxyDstPort);
    p = line;
  }
  p.push_back(mode);
  return p;
}

// With `from`, the connection leaves from that address; its port is picked at connect, for
// the whole 4-tuple (bind alone would soon run out of ports).
int connectNonBlocking(const sockaddr_in& to, const in_addr* from = nullptr) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (from != nullptr) {
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = *from;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) < 0) {
      int e = errno;
      close(fd);
      errno = e;
      return -1;
    }
  }
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0 && errno != EINPROGRESS) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

bool connectFailed(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  return getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0 || err != 0;
}

// Jain's fairness index of what each connection got: 1 when all got the same, 1/n when one
// got everything.
double jain(const std::vector<int64_t>& x) {
  double sum = 0, sq = 0;
  for (int64_t v : x) {
    sum += static_cast<double>(v);
    sq += static_cast<double>(v) * static_cast<double>(v);
  }
  return sq > 0 ? sum * sum / (static_cast<double>(x.size()) * sq) : 0;
}

// Per-connection byte counts as the JSON fields jain, min and max relative to the mean.
std::string fairness(const std::vector<int64_t>& x) {
  if (x.empty()) return "\"jain\":0,\"min_rel\":0,\"max_rel\":0";
  double sum = 0;
  for (int64_t v : x) sum += static_cast<double>(v);
  double mean = sum / static_cast<double>(x.size());
  auto [lo, hi] = std::minmax_element(x.begin(), x.end());
  char out[160];
  std::snprintf(out, sizeof out, "\"jain\":%.4f,\"min_rel\":%.3f,\"max_rel\":%.3f", jain(x),
                mean > 0 ? static_cast<double>(*lo) / mean : 0,
                mean > 0 ? static_cast<double>(*hi) / mean : 0);
  return out;
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

// Sends all of `data` from `done` on, as far as the socket takes it; false on failure.
bool sendSome(int fd, const std::string& data, std::size_t& done) {
  while (done < data.size()) {
    ssize_t w = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (w < 0) return errno == EAGAIN || errno == EINTR;
    done += static_cast<std::size_t>(w);
  }
  return true;
}

class Epoll {
 public:
  Epoll() : fd_(epoll_create1(EPOLL_CLOEXEC)), events_(1024) {
    if (fd_ < 0) die("epoll_create1");
  }
  void add(int fd, uint64_t key) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = key;
    if (epoll_ctl(fd_, EPOLL_CTL_ADD, fd, &ev) < 0) die("epoll_ctl");
  }
  // Waits at most until `deadline` (monotonic seconds); returns the ready events.
  std::vector<epoll_event>& wait(double deadline, int& n) {
    double left = deadline - now();
    int ms = left <= 0 ? 0 : static_cast<int>(left * 1000) + 1;
    n = epoll_wait(fd_, events_.data(), static_cast<int>(events_.size()), ms);
    if (n < 0) {
      if (errno != EINTR) die("epoll_wait");
      n = 0;
    }
    return events_;
  }

 private:
  int fd_;
  std::vector<epoll_event> events_;
};

// ---- bulk-up / bulk-down --------------------------------------------------------------

void runBulk(const Options& o, bool up) {
  struct Conn {
    int fd = -1;
    std::string head;
    std::size_t headSent = 0;
    bool connected = false;
    bool dead = false;
    bool again = false;  // used up its turn: in `again` for the next round
    int64_t bytes = 0;
    int64_t atMark = 0;
  };
  std::string buf(o.ioSize, 'b');
  std::vector<std::size_t> again, due;  // due: this round's share of again
  Epoll ep;
  std::vector<Conn> conns(static_cast<std::size_t>(o.conns));
  int errors = 0;
  for (std::size_t i = 0; i < conns.size(); ++i) {
    conns[i].fd = connectNonBlocking(o.target);
    if (conns[i].fd < 0) die("connect");
    conns[i].head = prefix(o, up ? 'S' : 'R', static_cast<unsigned>(i));
    ep.add(conns[i].fd, i);
  }
  double warmup = o.warmup >= 0 ? o.warmup : std::min(1.0, o.duration / 5);
  double start = now();
  double measureFrom = start + warmup;
  double end = measureFrom + o.duration;
  int64_t total = 0;
  int64_t atMark = -1;

  auto drive = [&](Conn& c) {
    if (c.dead) return;
    if (!c.connected) {
      if (connectFailed(c.fd)) {
        c.dead = true;
        ++errors;
        return;
      }
      c.connected = true;
    }
    if (!sendSome(c.fd, c.head, c.headSent)) {
      c.dead = true;
      ++errors;
      return;
    }
    if (c.headSent < c.head.size()) return;
    for (int64_t moved = 0;;) {
      if (moved >= kTurnBytes) {
        // The others go first: draining one fast connection until it blocks would hand it
        // the whole loop, and measure this loop's order instead of the path's fairness.
        if (!c.again) {
          c.again = true;
          again.push_back(static_cast<std::size_t>(&c - conns.data()));
        }
        return;
      }
      ssize_t r = up ? send(c.fd, buf.data(), buf.size(), MSG_NOSIGNAL)
                     : recv(c.fd, buf.data(), buf.size(), 0);
      if (r > 0) {
        total += r;
        c.bytes += r;
        moved += r;
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno == EAGAIN) return;
      // End of stream or a failure before the run ended: the path broke.
      c.dead = true;
      ++errors;
      return;
    }
  };

  for (;;) {
    double t = now();
    if (atMark < 0 && t >= measureFrom) {
      atMark = total;
      for (auto& c : conns) c.atMark = c.bytes;
      measureFrom = t;
      end = t + o.duration;
    }
    if (t >= end) break;
    int n;
    auto& evs = ep.wait(again.empty() ? (atMark < 0 ? measureFrom : end) : t, n);
    due.clear();
    due.swap(again);
    for (int i = 0; i < n; ++i) {
      Conn& c = conns[evs[i].data.u64];
      if (!c.again) drive(c);
    }
    for (std::size_t k : due) {
      conns[k].again = false;
      drive(conns[k]);
    }
  }
  double elapsed = now() - measureFrom;
  std::vector<int64_t> per;
  for (auto& c : conns) per.push_back(c.bytes - c.atMark);
  int64_t measured = total - atMark;
  std::printf(
      "{\"workload\":\"%s\",\"target\":\"%s\",\"connections\":%d,\"io_size\":%zu,"
      "\"duration_s\":%.3f,\"bytes\":%lld,\"bytes_total\":%lld,\"gbps\":%.3f,%s,"
      "\"errors\":%d}\n",
      up ? "bulk-up" : "bulk-down", o.targetText.c_str(), o.conns, o.ioSize, elapsed,
      static_cast<long long>(measured), static_cast<long long>(total),
      static_cast<double>(measured) * 8 / elapsed / 1e9, fairness(per).c_str(), errors);
  std::fflush(stdout);
  for (auto& c : conns) close(c.fd);
}

// The timed part of a run that counts events: a warm-up that is not counted, then
// o.duration seconds from the first turn after the warm-up.
struct Window {
  double measureFrom;
  double end;
  double duration;
  int64_t doneAtMark = -1;
  int64_t errorsAtMark = 0;

  explicit Window(const Options& o)
      : measureFrom(now() + (o.warmup >= 0 ? o.warmup : std::min(1.0, o.duration / 5))),
        end(measureFrom + o.duration),
        duration(o.duration) {}
  bool marked() const { return doneAtMark >= 0; }
  // Called every turn of the loop with the counts so far; false once the run is over.
  bool turn(double t, int64_t done, int64_t errors) {
    if (!marked() && t >= measureFrom) {
      doneAtMark = done;
      errorsAtMark = errors;
      measureFrom = t;
      end = t + duration;
    }
    return t < end;
  }
  // When the loop must wake up at the latest.
  double next() const { return marked() ? end : measureFrom; }
};

// ---- short ------------------------------------------------------------------------------

void runShort(const Options& o) {
  struct Slot {
    int fd = -1;
    std::string out;
    std::size_t sent = 0;
    std::size_t got = 0;
    bool connected = false;
  };
  Epoll ep;
  std::vector<Slot> slots(static_cast<std::size_t>(o.concurrency));
  unsigned serial = 0;
  int64_t done = 0;
  int64_t errors = 0;
  std::string payload(kExchange - 1, 'p');
  char rbuf[512];
  Window win(o);

  // Slots whose connect failed at once (no free local port, say) retry on the next turn.
  std::vector<std::size_t> retry;
  auto open = [&](std::size_t i) {
    Slot& s = slots[i];
    s = Slot{};
    s.fd = connectNonBlocking(o.target);
    if (s.fd < 0) {
      ++errors;
      retry.push_back(i);
      return;
    }
    s.out = prefix(o, 'E', serial++) + payload;
    ep.add(s.fd, i);
  };
  auto finish = [&](std::size_t i, bool ok) {
    close(slots[i].fd);
    slots[i].fd = -1;
    if (ok) {
      ++done;
    } else {
      ++errors;
    }
    if (now() < win.end) open(i);
  };
  auto drive = [&](std::size_t i) {
    Slot& s = slots[i];
    if (s.fd < 0) return;
    if (!s.connected) {
      if (connectFailed(s.fd)) return finish(i, false);
      s.connected = true;
    }
    if (!sendSome(s.fd, s.out, s.sent)) return finish(i, false);
    for (;;) {
      ssize_t r = recv(s.fd, rbuf, sizeof rbuf, 0);
      if (r > 0) {
        s.got += static_cast<std::size_t>(r);
        if (s.got >= kExchange) return finish(i, s.got == kExchange);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno == EAGAIN) return;
      return finish(i, false);
    }
  };

  for (std::size_t i = 0; i < slots.size(); ++i) open(i);
  for (;;) {
    double t = now();
    if (!win.turn(t, done, errors)) break;
    std::vector<std::size_t> again;
    again.swap(retry);
    for (std::size_t i : again) open(i);
    int n;
    double until = win.next();
    auto& evs = ep.wait(retry.empty() ? until : std::min(until, t + 0.001), n);
    for (int i = 0; i < n; ++i) drive(evs[i].data.u64);
  }
  double elapsed = now() - win.measureFrom;
  for (auto& s : slots) {
    if (s.fd >= 0) close(s.fd);
  }
  std::printf(
      "{\"workload\":\"short\",\"target\":\"%s\",\"concurrency\":%d,\"duration_s\":%.3f,"
      "\"connections\":%lld,\"conns_per_s\":%.1f,\"errors\":%lld}\n",
      o.targetText.c_str(), o.concurrency, elapsed, static_cast<long long>(done - win.doneAtMark),
      static_cast<double>(done - win.doneAtMark) / elapsed,
      static_cast<long long>(errors - win.errorsAtMark));
}

// ---- pingpong -----------------------------------------------------------------------------

bool readFull(int fd, char* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool writeFull(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

void runPingpong(const Options& o) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&o.target), sizeof o.target) < 0) {
    die("connect");
  }
  // The mode byte comes back as the first echo: it also proves the path is up.
  std::string head = prefix(o, 'E', 0);
  char c;
  if (!writeFull(fd, head.data(), head.size()) || !readFull(fd, &c, 1)) die("first echo");

  std::string req(o.size, 'q');
  std::string resp(o.size, '\0');
  std::vector<double> rtts;
  rtts.reserve(1 << 20);
  double warmup = o.warmup >= 0 ? o.warmup : std::min(0.5, o.duration / 5);
  double start = now();
  double measureFrom = start + warmup;
  double end = measureFrom + o.duration;
  int errors = 0;
  for (;;) {
    double t0 = now();
    if (t0 >= end || (o.count > 0 && static_cast<long>(rtts.size()) >= o.count)) break;
    if (!writeFull(fd, req.data(), req.size()) || !readFull(fd, resp.data(), resp.size())) {
      ++errors;
      break;
    }
    double t1 = now();
    if (t0 >= measureFrom) rtts.push_back((t1 - t0) * 1e6);
  }
  close(fd);
  std::sort(rtts.begin(), rtts.end());
  auto pct = [&](double p) {
    if (rtts.empty()) return 0.0;
    auto i = static_cast<std::size_t>(p * static_cast<double>(rtts.size() - 1) + 0.5);
    return rtts[i];
  };
  double sum = 0;
  for (double v : rtts) sum += v;
  std::printf(
      "{\"workload\":\"pingpong\",\"target\":\"%s\",\"size\":%zu,\"round_trips\":%zu,"
      "\"p50_us\":%.2f,\"p90_us\":%.2f,\"p99_us\":%.2f,\"max_us\":%.2f,\"mean_us\":%.2f,"
      "\"errors\":%d}\n",
      o.targetText.c_str(), o.size, rtts.size(), pct(0.50), pct(0.90), pct(0.99),
      rtts.empty() ? 0.0 : rtts.back(), rtts.empty() ? 0.0 : sum / static_cast<double>(rtts.size()),
      errors);
}

// ---- idle and accept storm ---------------------------------------------------------------

// Opens o.conns connections, at most o.window connecting at once (all at once when 0), each
// doing one 64-byte echo exchange through the path. Prints how long until every connection
// was relayed and how the times spread, then holds the connections until SIGTERM or SIGINT.
void runIdle(const Options& o) {
  // Blocked from the start so that a SIGTERM arriving early is kept for sigwait below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigprocmask(SIG_BLOCK, &stopSignals, nullptr);

  struct Conn {
    int fd = -1;
    std::string out;
    std::size_t sent = 0;
    std::size_t got = 0;
    double opened = 0;
    bool connected = false;
    bool settled = false;  // exchanged, or failed
  };
  Epoll ep;
  std::vector<Conn> conns(static_cast<std::size_t>(o.conns));
  std::string payload(kExchange - 1, 'i');
  char rbuf[512];
  int opened = 0;
  int inFlight = 0;
  int ok = 0;
  int errors = 0;
  int refused = 0;  // connection refused or reset before the exchange ended
  std::vector<double> settleMs;
  settleMs.reserve(conns.size());

  auto settle = [&](Conn& c, bool good) {
    c.settled = true;
    --inFlight;
    if (good) {
      ++ok;
      settleMs.push_back((now() - c.opened) * 1e3);
    } else {
      ++errors;
      if (errno == ECONNREFUSED || errno == ECONNRESET) ++refused;
      if (c.fd >= 0) close(c.fd);
      c.fd = -1;
    }
  };
  auto openNext = [&] {
    while (opened < o.conns && (o.window == 0 || inFlight < o.window)) {
      Conn& c = conns[static_cast<std::size_t>(opened)];
      c.opened = now();
      c.out = prefix(o, 'E', static_cast<unsigned>(opened)) + payload;
      ++opened;
      ++inFlight;
      c.fd = connectNonBlocking(o.target);
      if (c.fd < 0) {
        settle(c, false);
        continue;
      }
      ep.add(c.fd, static_cast<uint64_t>(opened - 1));
    }
  };
  auto drive = [&](Conn& c) {
    if (c.settled || c.fd < 0) return;
    if (!c.connected) {
      int err = 0;
      socklen_t len = sizeof err;
      if (getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0 || err != 0) {
        errno = err;
        return settle(c, false);
      }
      c.connected = true;
    }
    if (!sendSome(c.fd, c.out, c.sent)) return settle(c, false);
    for (;;) {
      ssize_t r = recv(c.fd, rbuf, sizeof rbuf, 0);
      if (r > 0) {
        c.got += static_cast<std::size_t>(r);
        if (c.got >= kExchange) return settle(c, c.got == kExchange);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno == EAGAIN) return;
      if (r == 0) errno = ECONNRESET;
      return settle(c, false);
    }
  };

  double start = now();
  double giveUp = start + 60;
  openNext();
  while (ok + errors < o.conns && now() < giveUp) {
    int n;
    auto& evs = ep.wait(giveUp, n);
    for (int i = 0; i < n; ++i) drive(conns[evs[i].data.u64]);
    openNext();
  }
  double setup = now() - start;
  double p50 = percentile(settleMs, 0.5), p99 = percentile(settleMs, 0.99);
  double worst = settleMs.empty() ? 0 : settleMs.back();
  std::printf(
      "{\"workload\":\"idle\",\"target\":\"%s\",\"connections\":%d,\"window\":%d,\"open\":%d,"
      "\"setup_s\":%.3f,\"relay_p50_ms\":%.2f,\"relay_p99_ms\":%.2f,\"relay_max_ms\":%.2f,"
      "\"refused\":%d,\"errors\":%d,\"state\":\"holding\"}\n",
      o.targetText.c_str(), o.conns, o.window, ok, setup, p50, p99, worst, refused, o.conns - ok);
  std::fflush(stdout);
  int sig;
  sigwait(&stopSignals, &sig);
  for (auto& c : conns) {
    if (c.fd >= 0) close(c.fd);
  }
}

// ---- active -------------------------------------------------------------------------------

// o.conns echo connections share a total rate of o.rateGbps: each gets credit at its share
// every tick and sends whole chunks of o.ioSize (a few at once when it fell behind), so
// the gateway sees every connection busy at a modest rate. Counts the bytes each connection
// gets back within the timed window.
void runActive(const Options& o) {
  struct Conn {
    int fd = -1;
    std::string head;
    std::size_t headSent = 0;
    bool connected = false;
    bool up = false;  // the mode byte came back: the path is relayed
    bool dead = false;
    bool blocked = false;
    double credit = 0;
    int64_t got = 0;
    int64_t atMark = 0;
  };
  const std::size_t chunk = o.ioSize;
  const double perConnRate = o.rateGbps * 1e9 / 8 / o.conns;  // bytes per second
  // A connection that fell behind may catch up by four chunks or 20 ms of its rate.
  const std::size_t capChunks =
      std::max<std::size_t>(4, static_cast<std::size_t>(perConnRate * 0.02) / chunk + 1);
  const double cap = static_cast<double>(capChunks * chunk);
  std::string sbuf(capChunks * chunk, 'a');
  std::vector<char> rbuf(std::max<std::size_t>(chunk, 64 * 1024));
  Epoll ep;
  std::vector<Conn> conns(static_cast<std::size_t>(o.conns));
  int opened = 0, inFlight = 0, upCount = 0, errors = 0;

  auto fail = [&](Conn& c) {
    if (c.dead) return;
    if (!c.up) --inFlight;
    c.dead = true;
    ++errors;
  };
  auto openNext = [&] {
    while (opened < o.conns && (o.window == 0 || inFlight < o.window)) {
      Conn& c = conns[static_cast<std::size_t>(opened)];
      c.head = prefix(o, 'E', static_cast<unsigned>(opened));
      ++inFlight;
      c.fd = connectNonBlocking(o.target);
      if (c.fd < 0) {
        fail(c);
      } else {
        ep.add(c.fd, static_cast<uint64_t>(opened));
      }
      ++opened;
    }
  };
  auto pump = [&](Conn& c) {
    while (!c.dead && !c.blocked && c.credit >= static_cast<double>(chunk)) {
      std::size_t n = std::min<std::size_t>(
          static_cast<std::size_t>(c.credit / static_cast<double>(chunk)) * chunk, sbuf.size());
      ssize_t w = send(c.fd, sbuf.data(), n, MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          c.blocked = true;
          return;
        }
        return fail(c);
      }
      c.credit -= static_cast<double>(w);
      if (static_cast<std::size_t>(w) < n) c.blocked = true;
    }
  };
  auto drive = [&](Conn& c, uint32_t events) {
    if (c.dead) return;
    if (!c.connected) {
      if (connectFailed(c.fd)) return fail(c);
      c.connected = true;
    }
    if (!sendSome(c.fd, c.head, c.headSent)) return fail(c);
    if (events & EPOLLOUT) c.blocked = false;
    for (;;) {
      ssize_t r = recv(c.fd, rbuf.data(), rbuf.size(), 0);
      if (r > 0) {
        c.got += r;
        if (!c.up) {
          c.up = true;
          --inFlight;
          ++upCount;
        }
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno == EAGAIN) break;
      return fail(c);
    }
    if (c.up) pump(c);
  };

  double start = now();
  double giveUp = start + 60;
  double setup = -1, measureFrom = 0, end = 0;
  bool marked = false;
  double lastTick = start;
  openNext();
  for (;;) {
    double t = now();
    if (setup < 0 && (upCount + errors >= o.conns || t >= giveUp)) {
      setup = t - start;
      measureFrom = t + (o.warmup >= 0 ? o.warmup : std::min(1.0, o.duration / 5));
      end = measureFrom + o.duration;
      // Credit starts staggered so that the connections do not send in lock step.
      for (std::size_t i = 0; i < conns.size(); ++i) {
        conns[i].credit =
            static_cast<double>(chunk) * static_cast<double>(i) / static_cast<double>(conns.size());
      }
      lastTick = t;
    }
    if (setup >= 0 && !marked && t >= measureFrom) {
      marked = true;
      for (auto& c : conns) c.atMark = c.got;
      measureFrom = t;
      end = t + o.duration;
      std::printf("{\"state\":\"measuring\"}\n");
      std::fflush(stdout);
    }
    if (marked && t >= end) break;
    if (setup >= 0 && t - lastTick >= kActiveTick) {
      double add = perConnRate * (t - lastTick);
      lastTick = t;
      for (auto& c : conns) {
        if (!c.up || c.dead) continue;
        c.credit = std::min(cap, c.credit + add);
        pump(c);
      }
    }
    int n;
    double until = setup < 0 ? std::min(giveUp, t + 0.01)
                             : std::min(lastTick + kActiveTick, marked ? end : measureFrom);
    auto& evs = ep.wait(until, n);
    for (int i = 0; i < n; ++i) drive(conns[evs[i].data.u64], evs[i].events);
    if (setup < 0) openNext();
  }
  double elapsed = now() - measureFrom;
  std::vector<int64_t> per;
  int64_t total = 0;
  for (auto& c : conns) {
    per.push_back(c.got - c.atMark);
    total += c.got - c.atMark;
  }
  std::printf(
      "{\"workload\":\"active\",\"target\":\"%s\",\"connections\":%d,\"open\":%d,"
      "\"io_size\":%zu,\"setup_s\":%.3f,\"duration_s\":%.3f,\"bytes\":%lld,\"gbps\":%.3f,"
      "\"offered_gbps\":%.3f,%s,\"errors\":%d}\n",
      o.targetText.c_str(), o.conns, upCount, chunk, setup, elapsed, static_cast<long long>(total),
      static_cast<double>(total) * 8 / elapsed / 1e9, o.rateGbps, fairness(per).c_str(), errors);
  std::fflush(stdout);
  for (auto& c : conns) {
    if (c.fd >= 0) close(c.fd);
  }
}

// ---- refused -------------------------------------------------------------------------------

// o.concurrency connectors, each from o.source (an address the gateway does not trust):
// connect, send nothing, wait until the gateway ends the connection, reset our side (so no
// TIME_WAIT piles up on either side), connect again. A connection that gets a byte, fails to
// connect, or is still open after kRefusalPatience counts as an error: it was not refused.
void runRefused(const Options& o) {
  constexpr double kRefusalPatience = 5.0;
  struct Slot {
    int fd = -1;
    double opened = 0;
    bool connected = false;
  };
  Epoll ep;
  std::vector<Slot> slots(static_cast<std::size_t>(o.concurrency));
  int64_t refused = 0, resets = 0, errors = 0, answered = 0, stale = 0;
  std::vector<double> closeUs;
  closeUs.reserve(1 << 20);
  char rbuf[512];
  const linger hard{1, 0};
  Window win(o);
  // Slots whose connect failed at once retry on the next turn.
  std::vector<std::size_t> retry;

  auto open = [&](std::size_t i) {
    Slot& s = slots[i];
    s = Slot{};
    s.fd = connectNonBlocking(o.target, o.haveSource ? &o.source : nullptr);
    if (s.fd < 0) {
      ++errors;
      retry.push_back(i);
      return;
    }
    s.opened = now();
    ep.add(s.fd, i);
  };
  auto finish = [&](std::size_t i, bool ok, bool reset) {
    Slot& s = slots[i];
    setsockopt(s.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(s.fd);
    s.fd = -1;
    if (ok) {
      ++refused;
      if (reset) ++resets;
      if (win.marked()) closeUs.push_back((now() - s.opened) * 1e6);
    } else {
      ++errors;
    }
    if (now() < win.end) open(i);
  };
  auto drive = [&](std::size_t i) {
    Slot& s = slots[i];
    if (s.fd < 0) return;
    if (!s.connected) {
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      // A reset before the handshake was seen done is a refusal too; anything else is not.
      if (err == ECONNRESET) return finish(i, true, true);
      if (err != 0) return finish(i, false, false);
      s.connected = true;
    }
    for (;;) {
      ssize_t r = recv(s.fd, rbuf, sizeof rbuf, 0);
      if (r > 0) {
        ++answered;
        return finish(i, false, false);
      }
      if (r == 0) return finish(i, true, false);
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return;
      return finish(i, errno == ECONNRESET, true);
    }
  };

  for (std::size_t i = 0; i < slots.size(); ++i) open(i);
  double nextScan = now() + 0.1;
  for (;;) {
    double t = now();
    if (!win.turn(t, refused, errors)) break;
    if (t >= nextScan) {
      nextScan = t + 0.1;
      for (std::size_t i = 0; i < slots.size(); ++i) {
        if (slots[i].fd >= 0 && t - slots[i].opened > kRefusalPatience) {
          ++stale;
          finish(i, false, false);
        }
      }
    }
    std::vector<std::size_t> again;
    again.swap(retry);
    for (std::size_t i : again) open(i);
    int n;
    double until = std::min(win.next(), nextScan);
    auto& evs = ep.wait(retry.empty() ? until : std::min(until, t + 0.001), n);
    for (int i = 0; i < n; ++i) drive(evs[i].data.u64);
  }
  double elapsed = now() - win.measureFrom;
  // Still waiting when the run ended: in flight, or never refused (see open_at_end).
  int64_t openAtEnd = 0;
  for (auto& s : slots) {
    if (s.fd >= 0) {
      ++openAtEnd;
      setsockopt(s.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      close(s.fd);
    }
  }
  double p50 = percentile(closeUs, 0.5), p99 = percentile(closeUs, 0.99);
  std::printf(
      "{\"workload\":\"refused\",\"target\":\"%s\",\"concurrency\":%d,\"duration_s\":%.3f,"
      "\"refusals\":%lld,\"refusals_per_s\":%.1f,\"refusals_total\":%lld,\"resets\":%lld,"
      "\"close_p50_us\":%.1f,\"close_p99_us\":%.1f,\"answered\":%lld,\"stale\":%lld,"
      "\"open_at_end\":%lld,\"errors\":%lld}\n",
      o.targetText.c_str(), o.concurrency, elapsed,
      static_cast<long long>(refused - win.doneAtMark),
      static_cast<double>(refused - win.doneAtMark) / elapsed, static_cast<long long>(refused),
      static_cast<long long>(resets), p50, p99, static_cast<long long>(answered),
      static_cast<long long>(stale), static_cast<long long>(openAtEnd),
      static_cast<long long>(errors - win.errorsAtMark));
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(("missing value for " + a).c_str());
      return argv[++i];
    };
    if (a == "--target") {
      o.targetText = value();
      std::string ip;
      int port;
      if (!parseAddr(o.targetText, o.target, ip, port)) usage("bad --target");
    } else if (a == "--proxy-line") {
      sockaddr_in ignored;
      o.proxyLine = true;
      if (!parseAddr(value(), ignored, o.proxyDstIp, o.proxyDstPort)) usage("bad --proxy-line");
    } else if (a == "--workload") {
      o.workload = value();
    } else if (a == "--conns") {
      o.conns = std::atoi(value().c_str());
    } else if (a == "--concurrency") {
      o.concurrency = std::atoi(value().c_str());
    } else if (a == "--duration") {
      o.duration = std::atof(value().c_str());
    } else if (a == "--warmup") {
      o.warmup = std::atof(value().c_str());
    } else if (a == "--size") {
      o.size = static_cast<std::size_t>(std::atol(value().c_str()));
    } else if (a == "--count") {
      o.count = std::atol(value().c_str());
    } else if (a == "--io-size") {
      o.ioSize = static_cast<std::size_t>(std::atol(value().c_str()));
    } else if (a == "--window") {
      o.window = std::atoi(value().c_str());
    } else if (a == "--rate") {
      o.rateGbps = std::atof(value().c_str());
    } else if (a == "--source") {
      o.haveSource = true;
      if (inet_pton(AF_INET, value().c_str(), &o.source) != 1) usage("bad --source");
    } else {
      usage(("unknown option " + a).c_str());
    }
  }
  if (o.targetText.empty()) usage("--target is required");
  if (o.conns < 1 || o.concurrency < 1 || o.duration <= 0 || o.size < 1 || o.ioSize < 1 ||
      o.window < 0 || o.rateGbps <= 0) {
    usage("bad numbers");
  }

  // Idle runs hold thousands of sockets.
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  signal(SIGPIPE, SIG_IGN);

  if (o.workload == "bulk-up") {
    runBulk(o, true);
  } else if (o.workload == "bulk-down") {
    runBulk(o, false);
  } else if (o.workload == "short") {
    runShort(o);
  } else if (o.workload == "pingpong") {
    runPingpong(o);
  } else if (o.workload == "idle") {
    runIdle(o);
  } else if (o.workload == "active") {
    runActive(o);
  } else if (o.workload == "refused") {
    runRefused(o);
  } else {
    usage("unknown --workload");
  }
  return 0;
}
