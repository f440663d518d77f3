// ferrox-soak: the traffic side of the soak test. One process, one thread, one epoll loop
// that runs both ends of every relayed connection: the backends (echo, and the faulty kinds:
// reset after N bytes, stall, close early, silent, held without reading; a refused port has
// no listener) and the clients, which reach them through the gateway with a PROXY v1 line
// naming the backend.
//
// Every payload is a pure function of its connection id, so each side checks every byte it
// receives against what the other side sent without storing it: the backend checks the
// upload, the client checks the echo. A payload starts with a preamble (magic, id, length),
// which also lets the backend check that the gateway delivered the connection to the
// backend its header named.
//
// Prints one JSON object with the counts on standard output; every failed connection is
// described on standard error. Exit status 0 when no connection failed, 1 otherwise, 2 on a
// usage error. SIGTERM ends the spawning early, as the end of --duration does.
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
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Backend behaviour by port, counted from the base port. A refused port has no listener.
enum BackendKind {
  kEchoPort = 0,
  kResetPort,
  kStallPort,
  kEarlyPort,
  kSilentPort,  // reads and checks everything, never writes; closes when the gateway does
  kHoldPort,    // reads nothing and holds the connection for --hold seconds
  kRefusePort,
  kPortKinds
};
constexpr int kListenedPorts = kRefusePort;

enum Kind {
  kEcho,               // full echo, checked both ways
  kClientReset,        // client resets once part of the echo came back
  kHalfHeader,         // half a PROXY line, then close
  kSilent,             // nothing until the gateway's header deadline
  kGarbage,            // something other than a PROXY line
  kFamilyMismatch,     // a well-formed header of the other family
  kDestinationDenied,  // a destination address the gateway does not allow
  kPortDenied,         // a destination port outside the listener's ranges
  kBackendRefused,     // a backend port with no listener
  kBackendReset,       // the backend resets after N bytes
  kBackendStall,       // the backend reads nothing for a while, then closes
  kBackendEarlyClose,  // the backend echoes K bytes, ends its side and drains the rest
  // Kinds only asked for by name (--kinds), never part of the default mix:
  kUntrusted,     // from an address the gateway does not trust: refused, then closed at once
  kResetSilent,   // the client resets while its backend reads but never answers
  kResetStalled,  // the client resets while its backend has stopped reading
  kKinds
};
constexpr int kMixKinds = kBackendEarlyClose + 1;
constexpr std::array<const char*, kKinds> kKindNames = {"echo",
                                                        "client_reset",
                                                        "half_header",
                                                        "silent_header",
                                                        "garbage",
                                                        "family_mismatch",
                                                        "destination_denied",
                                                        "port_denied",
                                                        "backend_refused",
                                                        "backend_reset",
                                                        "backend_stall",
                                                        "backend_early_close",
                                                        "untrusted",
                                                        "reset_silent",
                                                        "reset_stalled"};

constexpr std::size_t kPreamble = 16;
constexpr uint32_t kMagic = 0x4b414f53;  // "SOAK" little-endian
constexpr std::size_t kChunk = 64 * 1024;
// How often client deadlines and stalled backends are looked at.
constexpr double kSweepEvery = 0.05;
// Backends left open this long after the last client ended were never closed by the gateway.
constexpr double kBackendDrainGrace = 10;

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

uint64_t splitmix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

uint64_t runSeed = 1;

// Byte `off` onwards of connection `id`'s payload of `len` bytes, `n` of them.
void fillPayload(uint32_t id, uint64_t len, uint64_t off, uint8_t* out, std::size_t n) {
  uint8_t pre[kPreamble];
  std::memcpy(pre, &kMagic, 4);
  std::memcpy(pre + 4, &id, 4);
  std::memcpy(pre + 8, &len, 8);
  const uint64_t key = runSeed ^ (static_cast<uint64_t>(id) << 32);
  std::size_t i = 0;
  while (i < n && off + i < kPreamble) {
    out[i] = pre[off + i];
    ++i;
  }
  while (i < n) {
    uint64_t pos = off + i;
    uint64_t word = splitmix(key + pos / 8);
    std::size_t in = pos % 8;
    std::size_t take = std::min<std::size_t>(8 - in, n - i);
    std::memcpy(out + i, reinterpret_cast<uint8_t*>(&word) + in, take);
    i += take;
  }
}

// Deterministic per-connection choices that both ends can compute.
uint64_t pick(uint32_t id, uint64_t salt, uint64_t bound) {
  return bound == 0 ? 0 : splitmix(runSeed * 31 + id * 1000003ULL + salt) % bound;
}
// How many payload bytes a resetting backend takes before its reset.
uint64_t resetAfter(uint32_t id, uint64_t len) {
  return 1 + pick(id, 1, len);
}
// How many payload bytes an early-closing backend echoes before ending its side.
uint64_t earlyAfter(uint32_t id, uint64_t len) {
  return 1 + pick(id, 2, len);
}
// How long a stalling backend holds the connection.
double stallFor(uint32_t id) {
  return 0.2 + static_cast<double>(pick(id, 3, 800)) / 1000;
}
// How long a client of the reset kinds waits before its reset, once its backend has the
// connection.
double resetDelay(uint32_t id) {
  return 0.2 + static_cast<double>(pick(id, 4, 500)) / 1000;
}
// How long a holding backend keeps its connection (--hold).
double holdSeconds = 6;

struct Endpoint {
  sockaddr_storage sa{};
  socklen_t len = 0;
  int family = 0;
  std::string ip;  // canonical text
  int port = 0;
};

bool parseIp(const std::string& text, int port, Endpoint& e) {
  e = {};
  e.port = port;
  if (text.find(':') == std::string::npos) {
    auto* s = reinterpret_cast<sockaddr_in*>(&e.sa);
    s->sin_family = AF_INET;
    s->sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, text.c_str(), &s->sin_addr) != 1) return false;
    e.len = sizeof(sockaddr_in);
    e.family = AF_INET;
  } else {
    auto* s = reinterpret_cast<sockaddr_in6*>(&e.sa);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, text.c_str(), &s->sin6_addr) != 1) return false;
    e.len = sizeof(sockaddr_in6);
    e.family = AF_INET6;
  }
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(e.family,
            e.family == AF_INET
                ? static_cast<void*>(&reinterpret_cast<sockaddr_in*>(&e.sa)->sin_addr)
                : static_cast<void*>(&reinterpret_cast<sockaddr_in6*>(&e.sa)->sin6_addr),
            buf, sizeof buf);
  e.ip = buf;
  return true;
}

// "192.0.2.10:7000" or "[2001:db8::10]:7000".
bool parseAddrPort(const std::string& text, Endpoint& e) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  int port = std::atoi(text.c_str() + colon + 1);
  return port > 0 && port < 65536 && parseIp(host, port, e);
}

std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    if (comma > start) out.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

struct Options {
  std::vector<Endpoint> gateways;
  std::vector<Endpoint> clients;    // source addresses, port 0
  std::vector<Endpoint> backends;   // addresses; ports from basePort
  std::vector<Endpoint> denied;     // destinations the gateway refuses, one per family
  std::vector<Endpoint> untrusted;  // source addresses the gateway does not trust
  std::vector<Kind> kinds;          // when given, every connection is one of these
  bool runBackends = true;          // false: run no backends (another driver runs them)
  int basePort = 8000;
  int deniedPort = 9999;
  double duration = 10;
  long connections = 0;  // stop after this many when positive
  int concurrency = 64;
  int faultPercent = 30;
  bool tolerant = false;  // a connection closed before any byte came back is not a failure
  double timeout = 20;
  uint64_t seed = 1;
};

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr,
               "ferrox-soak: %s\n"
               "usage: ferrox-soak --gateway ADDR:PORT [--gateway ...] --clients IP,IP,...\n"
               "  --backends IP,IP,... --denied IP,IP [--port BASE] [--denied-port PORT]\n"
               "  [--duration S] [--connections N] [--concurrency C] [--faults PERCENT]\n"
               "  [--tolerant] [--timeout S] [--seed N] [--kinds NAME,...]\n"
               "  [--untrusted IP,...] [--hold S] [--no-backends]\n",
               why.c_str());
  std::exit(2);
}

Options parseOptions(int argc, char** argv) {
  Options o;
  std::string clients, backends, denied, untrusted, kinds;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(a + " needs a value");
      return argv[++i];
    };
    if (a == "--gateway") {
      Endpoint e;
      std::string v = value();
      if (!parseAddrPort(v, e)) usage("bad --gateway " + v);
      o.gateways.push_back(e);
    } else if (a == "--clients") {
      clients = value();
    } else if (a == "--backends") {
      backends = value();
    } else if (a == "--denied") {
      denied = value();
    } else if (a == "--port") {
      o.basePort = std::atoi(value().c_str());
    } else if (a == "--denied-port") {
      o.deniedPort = std::atoi(value().c_str());
    } else if (a == "--duration") {
      o.duration = std::atof(value().c_str());
    } else if (a == "--connections") {
      o.connections = std::atol(value().c_str());
    } else if (a == "--concurrency") {
      o.concurrency = std::atoi(value().c_str());
    } else if (a == "--faults") {
      o.faultPercent = std::atoi(value().c_str());
    } else if (a == "--tolerant") {
      o.tolerant = true;
    } else if (a == "--timeout") {
      o.timeout = std::atof(value().c_str());
    } else if (a == "--seed") {
      o.seed = std::strtoull(value().c_str(), nullptr, 10);
    } else if (a == "--kinds") {
      kinds = value();
    } else if (a == "--untrusted") {
      untrusted = value();
    } else if (a == "--hold") {
      holdSeconds = std::atof(value().c_str());
    } else if (a == "--no-backends") {
      o.runBackends = false;
    } else {
      usage("unknown option " + a);
    }
  }
  auto addrs = [](const std::string& list, std::vector<Endpoint>& out, const char* what) {
    for (const auto& t : splitList(list)) {
      Endpoint e;
      if (!parseIp(t, 0, e)) usage(std::string("bad address in ") + what + ": " + t);
      out.push_back(e);
    }
  };
  addrs(clients, o.clients, "--clients");
  addrs(backends, o.backends, "--backends");
  addrs(denied, o.denied, "--denied");
  addrs(untrusted, o.untrusted, "--untrusted");
  for (const auto& name : splitList(kinds)) {
    auto at = std::find(kKindNames.begin(), kKindNames.end(), name);
    if (at == kKindNames.end()) usage("unknown kind " + name);
    o.kinds.push_back(static_cast<Kind>(at - kKindNames.begin()));
  }
  if (o.gateways.empty()) usage("no --gateway");
  for (const auto& g : o.gateways) {
    auto has = [&](const std::vector<Endpoint>& v) {
      return std::any_of(v.begin(), v.end(),
                         [&](const Endpoint& e) { return e.family == g.family; });
    };
    if (!has(o.clients) || !has(o.backends) || !has(o.denied)) {
      usage("every gateway family needs a client, a backend and a denied address");
    }
    if (std::find(o.kinds.begin(), o.kinds.end(), kUntrusted) != o.kinds.end() &&
        !has(o.untrusted)) {
      usage("kind untrusted needs an --untrusted address of every gateway family");
    }
  }
  if (o.concurrency < 1 || o.basePort < 1 || o.basePort + kPortKinds > 65535) usage("bad numbers");
  if (o.faultPercent < 0 || o.faultPercent > 100) usage("--faults is a percentage");
  return o;
}

// ---- event loop plumbing ------------------------------------------------------------------

struct Handler {
  enum Type { kListener, kClient, kBackend } type;
  bool dead = false;
  explicit Handler(Type t) : type(t) {}
  virtual ~Handler() = default;
};

int epfd = -1;

void watch(int op, int fd, Handler* h, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = h;
  if (epoll_ctl(epfd, op, fd, &ev) < 0) {
    std::fprintf(stderr, "ferrox-soak: epoll_ctl: %s\n", std::strerror(errno));
    std::exit(1);
  }
}

void setLinger0(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// ---- counts -------------------------------------------------------------------------------

struct KindCounts {
  long started = 0, ok = 0, dropped = 0, failed = 0;
};

struct Stats {
  std::array<KindCounts, kKinds> kinds{};
  long started = 0, ok = 0, dropped = 0, failed = 0;
  long connectFailures = 0;
  uint64_t bytesUpChecked = 0;    // payload bytes the backends received and checked
  uint64_t bytesDownChecked = 0;  // echoed bytes the clients received and checked
  long backendAccepted = 0;
  long backendFailures = 0;  // misrouted, corrupt or excess bytes seen by a backend
  long lingeringBackends = 0;
  int printedFailures = 0;
} stats;

constexpr int kMaxPrintedFailures = 30;

void report(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void report(const char* fmt, ...) {
  if (stats.printedFailures++ >= kMaxPrintedFailures) return;
  va_list ap;
  va_start(ap, fmt);
  std::fputs("ferrox-soak: FAIL ", stderr);
  std::vfprintf(stderr, fmt, ap);
  std::fputc('\n', stderr);
  va_end(ap);
}

// What each issued connection id was sent to: backend address index and port kind. A backend
// checks the preamble's id against it.
struct Client;

struct Route {
  int16_t backend = -1;
  int8_t port = -1;
  bool arrived = false;       // its backend has read the preamble
  Client* waiting = nullptr;  // its client, holding its upload back until then
};
std::vector<Route> routes;

// ---- backends -----------------------------------------------------------------------------

void resumeUpload(Client* c);

struct Backend : Handler {
  int fd;
  int addrIndex;
  int port;  // kind, BackendKind
  uint8_t pre[kPreamble];
  std::size_t preN = 0;
  uint32_t id = 0;
  uint64_t len = 0;
  uint64_t rx = 0;  // payload bytes received and checked
  uint64_t echoLimit = UINT64_MAX;
  uint64_t queued = 0;  // payload bytes queued for echo
  std::string pending;
  std::size_t pendingOff = 0;
  bool eof = false;
  bool writeShut = false;
  double deadline = 0;  // stall backends close then
  Backend(int f, int a, int p) : Handler(kBackend), fd(f), addrIndex(a), port(p) {}
};

struct BackendListener : Handler {
  int fd;
  int addrIndex;
  int port;
  BackendListener(int f, int a, int p) : Handler(kListener), fd(f), addrIndex(a), port(p) {}
};

std::vector<std::unique_ptr<Handler>> graveyard;
std::vector<Backend*> liveBackends;
uint8_t scratch[kChunk];
uint8_t expect[kChunk];

void closeBackend(Backend* b, bool reset) {
  if (b->dead) return;
  if (reset) setLinger0(b->fd);
  close(b->fd);
  b->dead = true;
  liveBackends.erase(std::find(liveBackends.begin(), liveBackends.end(), b));
  graveyard.emplace_back(b);
}

void backendFail(Backend* b, const std::string& what) {
  ++stats.backendFailures;
  report("backend #%d port+%d id %u: %s", b->addrIndex, b->port, b->id, what.c_str());
  closeBackend(b, true);
}

void backendInterest(Backend* b) {
  uint32_t ev = 0;
  if (b->pendingOff < b->pending.size()) {
    ev = EPOLLOUT;
  } else if (!b->eof) {
    ev = EPOLLIN;
  }
  watch(EPOLL_CTL_MOD, b->fd, b, ev);
}

// Writes what is pending; false when the connection is gone.
bool backendFlush(Backend* b) {
  while (b->pendingOff < b->pending.size()) {
    ssize_t w = send(b->fd, b->pending.data() + b->pendingOff, b->pending.size() - b->pendingOff,
                     MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return true;
      closeBackend(b, false);
      return false;
    }
    b->pendingOff += static_cast<std::size_t>(w);
  }
  b->pending.clear();
  b->pendingOff = 0;
  return true;
}

// After reading or writing: ends the connection where its kind says so.
void backendProgress(Backend* b) {
  if (b->dead) return;
  bool flushed = b->pending.empty();
  if (b->port == kResetPort && b->id != 0 && b->rx >= b->echoLimit) {
    closeBackend(b, true);
    return;
  }
  if (b->port == kEarlyPort && b->id != 0 && b->queued >= b->echoLimit && flushed &&
      !b->writeShut) {
    shutdown(b->fd, SHUT_WR);
    b->writeShut = true;
  }
  if (b->eof && flushed) {
    // Everything was read, so this close is an orderly end, not a reset.
    closeBackend(b, false);
    return;
  }
  backendInterest(b);
}

// Reads only while nothing waits to be echoed, so a slow reader of the echo slows the
// upload down instead of growing a buffer here.
void backendRead(Backend* b) {
  for (int rounds = 0; rounds < 4 && !b->dead && b->pending.empty() && !b->eof; ++rounds) {
    // A holding backend reads the preamble only, to know whose connection it holds.
    const std::size_t want = b->port == kHoldPort ? kPreamble - b->preN : sizeof scratch;
    ssize_t r = recv(b->fd, scratch, want, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      // The gateway reset its side: fine for any kind; what arrived was checked.
      closeBackend(b, false);
      return;
    }
    if (r == 0) {
      b->eof = true;
      break;
    }
    const std::size_t n = static_cast<std::size_t>(r);
    const uint64_t from = b->rx;  // stream offset of scratch[0]
    for (std::size_t at = 0; b->preN < kPreamble && at < n;) b->pre[b->preN++] = scratch[at++];
    b->rx += n;
    if (b->preN < kPreamble) continue;
    if (b->id == 0) {
      uint32_t magic, id;
      std::memcpy(&magic, b->pre, 4);
      std::memcpy(&id, b->pre + 4, 4);
      std::memcpy(&b->len, b->pre + 8, 8);
      if (magic != kMagic || id == 0 || id >= routes.size()) {
        return backendFail(b, "payload without a valid preamble");
      }
      b->id = id;
      const Route& want = routes[id];
      if (want.backend != b->addrIndex || want.port != b->port) {
        return backendFail(b, "connection delivered to the wrong backend (its header named #" +
                                  std::to_string(want.backend) + " port+" +
                                  std::to_string(want.port) + ")");
      }
      routes[id].arrived = true;
      if (Client* w = routes[id].waiting) {
        routes[id].waiting = nullptr;
        resumeUpload(w);
      }
      if (b->port == kHoldPort) {
        stats.bytesUpChecked += kPreamble;
        watch(EPOLL_CTL_MOD, b->fd, b, 0);
        return;
      }
      if (b->port == kResetPort) b->echoLimit = resetAfter(id, b->len);
      if (b->port == kEarlyPort) b->echoLimit = earlyAfter(id, b->len);
    }
    // The preamble is part of the generated stream, so the whole chunk is checked at once.
    if (b->rx > b->len) return backendFail(b, "more bytes than the client sent");
    fillPayload(b->id, b->len, from, expect, n);
    if (std::memcmp(scratch, expect, n) != 0) {
      return backendFail(b, "corrupt upload between byte " + std::to_string(from) + " and " +
                                std::to_string(b->rx));
    }
    stats.bytesUpChecked += n;
    if (b->port != kStallPort && b->port != kSilentPort && b->queued < b->echoLimit) {
      uint64_t take = std::min<uint64_t>(n, b->echoLimit - b->queued);
      b->pending.append(reinterpret_cast<const char*>(scratch), static_cast<std::size_t>(take));
      b->queued += take;
    }
    if (!backendFlush(b)) return;
    if (b->port == kResetPort && b->id != 0 && b->rx >= b->echoLimit) break;
  }
  backendProgress(b);
}

void backendAccept(BackendListener* l) {
  for (int i = 0; i < 64; ++i) {
    int fd = accept4(l->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    ++stats.backendAccepted;
    auto* b = new Backend(fd, l->addrIndex, l->port);
    liveBackends.push_back(b);
    if (l->port == kStallPort) {
      // Reads nothing; the sweep closes it when the stall is over. The id is not known
      // without reading, so the stall time comes from the connection's arrival order.
      b->deadline = now() + stallFor(static_cast<uint32_t>(stats.backendAccepted));
      watch(EPOLL_CTL_ADD, fd, b, 0);
    } else if (l->port == kHoldPort) {
      b->deadline = now() + holdSeconds;
      watch(EPOLL_CTL_ADD, fd, b, EPOLLIN);
    } else {
      watch(EPOLL_CTL_ADD, fd, b, EPOLLIN);
    }
  }
}

int listenOn(const Endpoint& addr, int port) {
  Endpoint e;
  parseIp(addr.ip, port, e);
  int fd = socket(e.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&e.sa), e.len) < 0 || listen(fd, 4096) < 0) {
    std::fprintf(stderr, "ferrox-soak: listen on %s port %d: %s\n", e.ip.c_str(), port,
                 std::strerror(errno));
    std::exit(1);
  }
  return fd;
}

// ---- clients ------------------------------------------------------------------------------

struct Client : Handler {
  int fd = -1;
  uint32_t id = 0;
  Kind kind = kEcho;
  std::string head;  // sent before the payload: the PROXY line or its stand-in
  uint64_t len = 0;  // payload bytes to send after the head
  std::size_t headSent = 0;
  uint64_t sent = 0;
  uint64_t recv = 0;  // bytes received (all checked against the payload)
  uint64_t resetAt = 0;
  bool halfClose = true;
  bool closeWhenSent = false;
  bool connected = false;
  bool shut = false;
  bool eofSeen = false;  // the gateway ended the echo while we still send
  double started = 0;
  double resetTime = 0;  // reset kinds: when the client resets
  std::string target;
  Client() : Handler(kClient) {}
};

std::vector<Client*> liveClients;

void closeClient(Client* c, bool reset) {
  if (c->dead) return;
  if (routes[c->id].waiting == c) routes[c->id].waiting = nullptr;
  if (reset) setLinger0(c->fd);
  close(c->fd);
  c->dead = true;
  liveClients.erase(std::find(liveClients.begin(), liveClients.end(), c));
  graveyard.emplace_back(c);
}

// The `why` of a client that reset its connection on purpose.
constexpr const char* kResetByClient = "reset by the client";

void settle(Client* c, bool tolerant, bool clean, const char* why) {
  KindCounts& k = stats.kinds[c->kind];
  auto okay = [&] {
    ++k.ok;
    ++stats.ok;
  };
  auto drop = [&] {
    ++k.dropped;
    ++stats.dropped;
  };
  auto fail = [&](const std::string& what) {
    ++k.failed;
    ++stats.failed;
    report("client id %u %s via %s: %s (sent %llu+%zu of %llu, got %llu, %s, %.3fs)", c->id,
           kKindNames[c->kind], c->target.c_str(), what.c_str(),
           static_cast<unsigned long long>(c->sent), c->headSent,
           static_cast<unsigned long long>(c->len), static_cast<unsigned long long>(c->recv), why,
           now() - c->started);
  };
  const bool nothing = c->recv == 0;
  switch (c->kind) {
    case kEcho:
      if (clean && c->recv == c->len && c->sent == c->len) return okay();
      if (tolerant && nothing) return drop();
      return fail("echo incomplete");
    case kClientReset:
      if (c->recv >= c->resetAt) return okay();
      if (tolerant && nothing) return drop();
      return fail("ended before the reset point");
    case kBackendReset:
      if (c->recv <= resetAfter(c->id, c->len)) return okay();
      return fail("more echo than the backend sent before its reset");
    case kBackendEarlyClose:
      if (clean && c->recv == earlyAfter(c->id, c->len)) return okay();
      if (tolerant && nothing) return drop();
      return fail("echo of an early-closing backend has the wrong length");
    case kResetSilent:
    case kResetStalled:
      // The backend never answers; the gateway must not either.
      if (!nothing) return fail("bytes from a backend that never writes");
      // The client resets only once its backend has the connection, so the relay it cuts is
      // established. Ended any other way, the gateway gave the connection up before (or
      // instead of) relaying it, and the phase tested nothing.
      if (why == kResetByClient) return okay();
      return fail(routes[c->id].arrived ? "relay ended before the client's reset"
                                        : "ended before its backend had the connection");
    case kHalfHeader:
      if (c->closeWhenSent && c->headSent == c->head.size()) return okay();
      [[fallthrough]];
    default:
      // Refused by the gateway (or a backend that never answers): nothing may come back.
      if (nothing) return okay();
      return fail("a refused connection received bytes");
  }
}

void finish(Client* c, bool tolerant, bool clean, const char* why) {
  settle(c, tolerant, clean, why);
  closeClient(c, false);
}

// A client of the reset kinds sends its preamble and then holds the rest of its upload back
// until its backend has the connection: hundreds of bulk uploads starting at once would hold
// up the headers of the others past the gateway's header deadline on a loaded machine, and
// what the phase tests is a reset of a relay that is established.
bool holdsUpload(const Client* c) {
  return (c->kind == kResetSilent || c->kind == kResetStalled) && c->sent >= kPreamble &&
         !routes[c->id].arrived;
}

void clientInterest(Client* c) {
  uint32_t ev = c->eofSeen ? 0u : static_cast<uint32_t>(EPOLLIN);
  if (!c->connected ||
      (!c->shut && !holdsUpload(c) && (c->headSent < c->head.size() || c->sent < c->len))) {
    ev |= EPOLLOUT;
  }
  watch(EPOLL_CTL_MOD, c->fd, c, ev);
}

void resumeUpload(Client* c) {
  if (!c->dead) clientInterest(c);
}

void clientWrite(Client* c, const Options& o) {
  while (c->headSent < c->head.size()) {
    ssize_t w =
        send(c->fd, c->head.data() + c->headSent, c->head.size() - c->headSent, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return;
      return finish(c, o.tolerant, false, std::strerror(errno));
    }
    c->headSent += static_cast<std::size_t>(w);
  }
  while (c->sent < c->len) {
    if (holdsUpload(c)) {
      routes[c->id].waiting = c;
      return;
    }
    std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(kChunk, c->len - c->sent));
    if ((c->kind == kResetSilent || c->kind == kResetStalled) && c->sent < kPreamble) {
      n = kPreamble - static_cast<std::size_t>(c->sent);
    }
    // Past its preamble nobody reads a stalled upload: it costs no payload generation.
    if (c->kind != kResetStalled || c->sent < kPreamble) {
      fillPayload(c->id, c->len, c->sent, scratch, n);
    }
    ssize_t w = send(c->fd, scratch, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return;
      // The far side went away while we still had bytes to send; judged by what came back.
      return finish(c, o.tolerant, false, std::strerror(errno));
    }
    c->sent += static_cast<uint64_t>(w);
  }
  if (c->closeWhenSent) return finish(c, o.tolerant, true, "closed after sending");
  if (c->halfClose && !c->shut) {
    shutdown(c->fd, SHUT_WR);
    c->shut = true;
  }
  if (c->eofSeen) finish(c, o.tolerant, true, "end of stream");
}

void clientRead(Client* c, const Options& o) {
  for (int rounds = 0; rounds < 4; ++rounds) {
    ssize_t r = recv(c->fd, scratch, sizeof scratch, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return;
      return finish(c, o.tolerant, false, std::strerror(errno));
    }
    if (r == 0) {
      // An early-closing backend ends the echo first; the upload still goes on to its end.
      if (c->kind == kBackendEarlyClose && !c->shut) {
        c->eofSeen = true;
        return;
      }
      return finish(c, o.tolerant, true, "end of stream");
    }
    std::size_t n = static_cast<std::size_t>(r);
    if (c->recv + n > c->len) {
      c->recv += n;
      return finish(c, o.tolerant, false, "bytes beyond the payload");
    }
    fillPayload(c->id, c->len, c->recv, expect, n);
    if (std::memcmp(scratch, expect, n) != 0) {
      ++stats.kinds[c->kind].failed;
      ++stats.failed;
      report("client id %u %s via %s: corrupt echo between byte %llu and %llu", c->id,
             kKindNames[c->kind], c->target.c_str(), static_cast<unsigned long long>(c->recv),
             static_cast<unsigned long long>(c->recv + n));
      return closeClient(c, true);
    }
    c->recv += n;
    stats.bytesDownChecked += n;
    if (c->kind == kClientReset && c->recv >= c->resetAt) {
      settle(c, o.tolerant, false, kResetByClient);
      return closeClient(c, true);
    }
  }
}

void clientEvent(Client* c, uint32_t events, const Options& o) {
  if (!c->connected) {
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      ++stats.connectFailures;
      if (o.tolerant) {
        ++stats.kinds[c->kind].dropped;
        ++stats.dropped;
        return closeClient(c, false);
      }
      return finish(c, false, false, std::strerror(err));
    }
    if (!(events & (EPOLLOUT | EPOLLIN | EPOLLHUP | EPOLLERR))) return;
    c->connected = true;
  }
  if (events & EPOLLIN || events & (EPOLLHUP | EPOLLERR)) clientRead(c, o);
  if (c->dead) return;
  if (events & EPOLLOUT) clientWrite(c, o);
  if (c->dead) return;
  clientInterest(c);
}

struct Spawner {
  const Options& o;
  uint64_t rng;
  std::vector<std::vector<int>> clientsOf, backendsOf, deniedOf;  // by gateway index
  std::size_t nextGateway = 0;
  std::vector<std::size_t> nextClient;

  explicit Spawner(const Options& opts) : o(opts), rng(opts.seed * 7919 + 17) {
    for (const auto& g : o.gateways) {
      auto of = [&](const std::vector<Endpoint>& v) {
        std::vector<int> out;
        for (std::size_t i = 0; i < v.size(); ++i) {
          if (v[i].family == g.family) out.push_back(static_cast<int>(i));
        }
        return out;
      };
      clientsOf.push_back(of(o.clients));
      backendsOf.push_back(of(o.backends));
      deniedOf.push_back(of(o.denied));
    }
    nextClient.assign(o.gateways.size(), 0);
  }

  uint64_t rand() { return rng = splitmix(rng); }
  uint64_t below(uint64_t n) { return n == 0 ? 0 : rand() % n; }

  uint64_t payloadSize() {
    uint64_t r = below(100);
    if (r < 70) return kPreamble + below(2048);
    if (r < 96) return kPreamble + below(64 * 1024);
    return kPreamble + below(1024 * 1024);
  }

  Kind kind() {
    if (!o.kinds.empty()) return o.kinds[below(o.kinds.size())];
    if (below(100) >= static_cast<uint64_t>(o.faultPercent)) return kEcho;
    return static_cast<Kind>(1 + below(kMixKinds - 1));
  }

  static std::string line(const char* fam, const std::string& src, const std::string& dst,
                          unsigned sport, int dport) {
    return std::string("PROXY ") + fam + " " + src + " " + dst + " " + std::to_string(sport) + " " +
           std::to_string(dport) + "\r\n";
  }

  void garbage(Client* c) {
    switch (below(5)) {
      case 0: {
        c->head.resize(1 + below(300));
        for (auto& ch : c->head) ch = static_cast<char>(rand() | 0x80);  // never a "P"
        break;
      }
      case 1:
        c->head = "GET / HTTP/1.1\r\nHost: soak\r\n\r\n";
        break;
      case 2:
        c->head = "PROXY TCP4 " + std::string(120, '9');  // longer than any PROXY line
        break;
      case 3:
        c->head = "PROXY TCP4 1.2.3.4 5.6.7.8 port port\r\n";
        break;
      default:
        c->head = "PROXY UNKNOWN\r\n";
        break;
    }
  }

  // Starts one connection; false when the system refused to make it at all.
  bool spawn() {
    std::size_t gi = nextGateway++ % o.gateways.size();
    const Endpoint& gw = o.gateways[gi];
    auto* c = new Client();
    c->id = static_cast<uint32_t>(routes.size());
    routes.push_back({});
    c->kind = kind();
    c->started = now();
    const auto& cl = clientsOf[gi];
    const Endpoint* srcp = &o.clients[static_cast<std::size_t>(cl[nextClient[gi]++ % cl.size()])];
    if (c->kind == kUntrusted) {
      for (const auto& u : o.untrusted) {
        if (u.family == gw.family) srcp = &u;
      }
    }
    const Endpoint& src = *srcp;
    int bi = backendsOf[gi][below(backendsOf[gi].size())];
    const Endpoint& be = o.backends[static_cast<std::size_t>(bi)];
    const char* fam = gw.family == AF_INET ? "TCP4" : "TCP6";
    unsigned sport = static_cast<unsigned>(1024 + below(64000));
    int port = kEchoPort;
    std::string dst = be.ip;
    int dport = 0;
    c->len = payloadSize();
    switch (c->kind) {
      case kBackendReset:
        port = kResetPort;
        break;
      case kBackendStall:
        port = kStallPort;
        c->len = kPreamble + below(4096);
        break;
      case kBackendEarlyClose:
        port = kEarlyPort;
        break;
      case kBackendRefused:
        port = kRefusePort;
        break;
      case kResetSilent:
        port = kSilentPort;
        c->len = kPreamble + below(64 * 1024);
        break;
      case kResetStalled:
        // More than the buffers on the way take, so the upload is blocked when it resets.
        port = kHoldPort;
        c->len = kPreamble + (1 << 20) + below(4 << 20);
        break;
      default:
        break;
    }
    dport = o.basePort + port;
    routes.back() = {static_cast<int16_t>(bi), static_cast<int8_t>(port)};
    c->head = line(fam, src.ip, dst, sport, dport);
    switch (c->kind) {
      case kClientReset:
        c->halfClose = false;
        c->resetAt = 1 + below(c->len);
        break;
      case kHalfHeader:
        c->head.resize(1 + below(c->head.size() - 2));
        c->len = 0;
        // Half of them close at once; the rest end their side and wait to be closed.
        c->closeWhenSent = below(2) == 0;
        break;
      case kSilent:
        c->head.clear();
        c->len = 0;
        c->halfClose = false;
        break;
      case kGarbage:
        garbage(c);
        c->len = 0;
        c->halfClose = false;
        break;
      case kFamilyMismatch: {
        const char* other = gw.family == AF_INET ? "TCP6" : "TCP4";
        std::string s = gw.family == AF_INET ? "2001:db8::1" : "192.0.2.1";
        std::string d = gw.family == AF_INET ? "2001:db8::2" : "192.0.2.2";
        c->head = line(other, s, d, sport, dport);
        break;
      }
      case kDestinationDenied:
        c->head =
            line(fam, src.ip, o.denied[static_cast<std::size_t>(deniedOf[gi][0])].ip, sport, dport);
        break;
      case kPortDenied:
        c->head = line(fam, src.ip, dst, sport, o.deniedPort);
        break;
      case kBackendRefused:
        break;
      case kUntrusted:
        // Refused before anything is read: the line goes out and the client closes at once.
        c->len = 0;
        c->closeWhenSent = true;
        break;
      case kResetSilent:
      case kResetStalled:
        c->halfClose = false;
        c->resetTime = c->started + resetDelay(c->id);
        break;
      default:
        break;
    }
    if (c->kind >= kFamilyMismatch && c->kind <= kBackendRefused) c->len = kPreamble + below(2048);
    c->target = gw.ip + ":" + std::to_string(gw.port) + " -> " + dst + ":" + std::to_string(dport);

    ++stats.started;
    ++stats.kinds[c->kind].started;
    c->fd = socket(gw.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c->fd < 0) {
      std::fprintf(stderr, "ferrox-soak: socket: %s\n", std::strerror(errno));
      std::exit(1);
    }
    int one = 1;
    setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The port is picked at connect time, so each source address offers every port once per
    // destination instead of once in all.
    setsockopt(c->fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    Endpoint from;
    parseIp(src.ip, 0, from);
    if (bind(c->fd, reinterpret_cast<sockaddr*>(&from.sa), from.len) < 0 ||
        (connect(c->fd, reinterpret_cast<const sockaddr*>(&gw.sa), gw.len) < 0 &&
         errno != EINPROGRESS)) {
      int e = errno;
      ++stats.connectFailures;
      liveClients.push_back(c);
      watch(EPOLL_CTL_ADD, c->fd, c, 0);
      finish(c, false, false, std::strerror(e));
      return false;
    }
    liveClients.push_back(c);
    watch(EPOLL_CTL_ADD, c->fd, c, EPOLLIN | EPOLLOUT);
    return true;
  }
};

void sweep(const Options& o) {
  double t = now();
  std::vector<Client*> late;
  std::vector<Client*> resets;
  for (Client* c : liveClients) {
    if (c->resetTime > 0 && c->resetTime <= t && routes[c->id].arrived) {
      resets.push_back(c);
    } else if (t - c->started > o.timeout) {
      late.push_back(c);
    }
  }
  for (Client* c : resets) {
    settle(c, o.tolerant, false, kResetByClient);
    closeClient(c, true);
  }
  for (Client* c : late) {
    // A hang is a failure in every phase: the gateway must end every connection.
    ++stats.kinds[c->kind].failed;
    ++stats.failed;
    report("client id %u %s via %s: no end after %.0fs (sent %llu+%zu of %llu, got %llu)", c->id,
           kKindNames[c->kind], c->target.c_str(), o.timeout,
           static_cast<unsigned long long>(c->sent), c->headSent,
           static_cast<unsigned long long>(c->len), static_cast<unsigned long long>(c->recv));
    closeClient(c, true);
  }
  std::vector<Backend*> due;
  for (Backend* b : liveBackends) {
    if ((b->port == kStallPort || b->port == kHoldPort) && b->deadline <= t) due.push_back(b);
  }
  for (Backend* b : due) closeBackend(b, false);
}

}  // namespace

// SIGTERM ends the spawning as the end of --duration would: the clients under way finish and
// the counts are printed.
volatile sig_atomic_t stopRequested = 0;

void requestStop(int) {
  stopRequested = 1;
}

int main(int argc, char** argv) {
  Options o = parseOptions(argc, argv);
  runSeed = splitmix(o.seed);
  signal(SIGPIPE, SIG_IGN);
  signal(SIGTERM, requestStop);
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  epfd = epoll_create1(EPOLL_CLOEXEC);
  routes.push_back({});  // id 0 is never issued

  std::vector<std::unique_ptr<BackendListener>> listeners;
  for (std::size_t a = 0; o.runBackends && a < o.backends.size(); ++a) {
    for (int p = 0; p < kListenedPorts; ++p) {
      int fd = listenOn(o.backends[a], o.basePort + p);
      listeners.push_back(std::make_unique<BackendListener>(fd, static_cast<int>(a), p));
      watch(EPOLL_CTL_ADD, fd, listeners.back().get(), EPOLLIN);
    }
  }

  Spawner spawner(o);
  const double start = now();
  const double end = start + o.duration;
  double lastSweep = start;
  double clientsDone = 0;
  std::vector<epoll_event> events(1024);
  for (;;) {
    double t = now();
    bool spawning =
        !stopRequested && t < end && (o.connections <= 0 || stats.started < o.connections);
    while (spawning && static_cast<int>(liveClients.size()) < o.concurrency) {
      spawner.spawn();
      spawning = o.connections <= 0 || stats.started < o.connections;
    }
    if (!spawning && liveClients.empty()) {
      if (clientsDone == 0) clientsDone = t;
      if (liveBackends.empty()) break;
      if (t - clientsDone > kBackendDrainGrace) {
        stats.lingeringBackends = static_cast<long>(liveBackends.size());
        report("%zu backend connections still open %.0fs after the last client ended",
               liveBackends.size(), kBackendDrainGrace);
        break;
      }
    }
    int n = epoll_wait(epfd, events.data(), static_cast<int>(events.size()), 20);
    if (n < 0 && errno != EINTR) {
      std::fprintf(stderr, "ferrox-soak: epoll_wait: %s\n", std::strerror(errno));
      return 1;
    }
    for (int i = 0; i < n; ++i) {
      auto* h = static_cast<Handler*>(events[i].data.ptr);
      if (h->dead) continue;
      switch (h->type) {
        case Handler::kListener:
          backendAccept(static_cast<BackendListener*>(h));
          break;
        case Handler::kBackend: {
          auto* b = static_cast<Backend*>(h);
          if (events[i].events & EPOLLOUT) {
            if (backendFlush(b)) backendProgress(b);
          } else {
            backendRead(b);
          }
          break;
        }
        case Handler::kClient:
          clientEvent(static_cast<Client*>(h), events[i].events, o);
          break;
      }
    }
    graveyard.clear();
    if (now() - lastSweep >= kSweepEvery) {
      sweep(o);
      graveyard.clear();
      lastSweep = now();
    }
  }
  for (Backend* b : std::vector<Backend*>(liveBackends)) closeBackend(b, true);
  graveyard.clear();
  for (auto& l : listeners) close(l->fd);

  double elapsed = now() - start;
  std::printf(
      "{\"seconds\":%.3f,\"connections\":%ld,\"ok\":%ld,\"dropped\":%ld,\"failed\":%ld,"
      "\"connect_failures\":%ld,\"bytes_up_checked\":%llu,\"bytes_down_checked\":%llu,"
      "\"backend_accepted\":%ld,\"backend_failures\":%ld,\"lingering_backends\":%ld,"
      "\"kinds\":{",
      elapsed, stats.started, stats.ok, stats.dropped, stats.failed, stats.connectFailures,
      static_cast<unsigned long long>(stats.bytesUpChecked),
      static_cast<unsigned long long>(stats.bytesDownChecked), stats.backendAccepted,
      stats.backendFailures, stats.lingeringBackends);
  for (int k = 0; k < kKinds; ++k) {
    const KindCounts& c = stats.kinds[k];
    std::printf("%s\"%s\":{\"started\":%ld,\"ok\":%ld,\"dropped\":%ld,\"failed\":%ld}",
                k ? "," : "", kKindNames[k], c.started, c.ok, c.dropped, c.failed);
  }
  std::printf("}}\n");
  bool good = stats.failed == 0 && stats.backendFailures == 0 && stats.lingeringBackends == 0;
  return good ? 0 : 1;
}
