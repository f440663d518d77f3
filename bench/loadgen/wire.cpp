// ferrox-wire: a delay line between two network interfaces, for the benchmark's link runs on
// kernels without the netem queueing discipline. Every frame that arrives on one interface is
// sent out of the other after a fixed delay, in order. Frames keep their offload state (the
// virtio-net header of PACKET_VNET_HDR carries segmentation and checksum offsets), so TCP's
// 64 KiB segments cross as one frame each and the interfaces keep their usual 1500-byte MTU.
// One thread, one epoll loop; runs until SIGTERM or SIGINT and then prints its counters.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

// A virtio-net header, an Ethernet header and a 64 KiB segment, with room to spare.
constexpr std::size_t kFrameMax = 65536 + 512;
// Frames read from one interface before the loop looks at the other one.
constexpr int kReadBatch = 64;
// Socket buffers large enough to hold a burst while the loop is busy with the other side.
constexpr int kSocketBuffer = 64 << 20;

volatile sig_atomic_t stopping = 0;

void onSignal(int) {
  stopping = 1;
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "ferrox-wire: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

int64_t nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

int openPort(const char* ifname) {
  int fd = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (fd < 0) die("socket");
  int one = 1;
  if (setsockopt(fd, SOL_PACKET, PACKET_VNET_HDR, &one, sizeof one) < 0) die("PACKET_VNET_HDR");
  // Frames this program sends must not come back to it as outgoing copies.
  if (setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one) < 0) {
    die("PACKET_IGNORE_OUTGOING");
  }
  (void)setsockopt(fd, SOL_PACKET, PACKET_QDISC_BYPASS, &one, sizeof one);
  int size = kSocketBuffer;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) < 0) {
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) < 0) {
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  sockaddr_ll addr{};
  addr.sll_family = AF_PACKET;
  addr.sll_protocol = htons(ETH_P_ALL);
  addr.sll_ifindex = static_cast<int>(if_nametoindex(ifname));
  if (addr.sll_ifindex == 0) die(ifname);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) die("bind");
  return fd;
}

struct Frame {
  int64_t due;
  std::vector<char> bytes;
};

// One direction: frames read from `in`, waiting for their time to go out of `out`.
struct Direction {
  int in;
  int out;
  std::deque<Frame> queue;
  std::size_t queued = 0;
  bool blocked = false;  // `out` refused a frame; wait for it to drain
  uint64_t frames = 0, bytes = 0, dropped = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::string a, b;
  double delayMs = 0;
  double queueMb = 256;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--a") {
      a = argv[i + 1];
    } else if (k == "--b") {
      b = argv[i + 1];
    } else if (k == "--delay-ms") {
      delayMs = std::atof(argv[i + 1]);
    } else if (k == "--queue-mb") {
      queueMb = std::atof(argv[i + 1]);
    } else {
      a.clear();
      break;
    }
  }
  if (a.empty() || b.empty() || delayMs < 0 || queueMb <= 0 || argc % 2 == 0) {
    std::fprintf(stderr,
                 "usage: ferrox-wire --a IFNAME --b IFNAME --delay-ms MS [--queue-mb MB]\n");
    return 2;
  }
  const auto delay = static_cast<int64_t>(delayMs * 1e6);
  const auto queueMax = static_cast<std::size_t>(queueMb * (1 << 20));
  signal(SIGTERM, onSignal);
  signal(SIGINT, onSignal);

  int fa = openPort(a.c_str());
  int fb = openPort(b.c_str());
  Direction dirs[2] = {{fa, fb, {}}, {fb, fa, {}}};
  int timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  int ep = epoll_create1(EPOLL_CLOEXEC);
  if (timer < 0 || ep < 0) die("timerfd/epoll");
  auto watch = [&](int fd, uint64_t key, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = key;
    if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) < 0) die("epoll_ctl");
  };
  watch(fa, 0, EPOLLIN | EPOLLOUT | EPOLLET);
  watch(fb, 1, EPOLLIN | EPOLLOUT | EPOLLET);
  watch(timer, 2, EPOLLIN);

  std::vector<std::vector<char>> spare;
  auto take = [&] {
    if (spare.empty()) return std::vector<char>(kFrameMax);
    std::vector<char> v = std::move(spare.back());
    spare.pop_back();
    v.resize(kFrameMax);
    return v;
  };

  auto readAll = [&](Direction& d) {
    for (int i = 0; i < kReadBatch; ++i) {
      std::vector<char> buf = take();
      ssize_t n = recv(d.in, buf.data(), buf.size(), MSG_TRUNC);
      if (n < 0) {
        spare.push_back(std::move(buf));
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return true;
        die("recv");
      }
      if (static_cast<std::size_t>(n) > buf.size() ||
          d.queued + static_cast<std::size_t>(n) > queueMax) {
        ++d.dropped;
        spare.push_back(std::move(buf));
        continue;
      }
      buf.resize(static_cast<std::size_t>(n));
      d.queued += buf.size();
      d.queue.push_back({nowNs() + delay, std::move(buf)});
    }
    return false;  // more may be waiting
  };

  auto sendDue = [&](Direction& d, int64_t now) {
    while (!d.blocked && !d.queue.empty() && d.queue.front().due <= now) {
      Frame& f = d.queue.front();
      ssize_t n = send(d.out, f.bytes.data(), f.bytes.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == ENOBUFS) {
          d.blocked = true;
          return;
        }
        ++d.dropped;  // a frame the interface refuses (too large, say) is lost like on a wire
      } else {
        ++d.frames;
        d.bytes += f.bytes.size();
      }
      d.queued -= f.bytes.size();
      spare.push_back(std::move(f.bytes));
      d.queue.pop_front();
    }
  };

  auto arm = [&] {
    int64_t next = INT64_MAX;
    for (auto& d : dirs) {
      if (!d.blocked && !d.queue.empty()) next = std::min(next, d.queue.front().due);
    }
    itimerspec its{};
    if (next != INT64_MAX) {
      its.it_value.tv_sec = next / 1000000000;
      its.it_value.tv_nsec = next % 1000000000;
      if (its.it_value.tv_sec == 0 && its.it_value.tv_nsec == 0) its.it_value.tv_nsec = 1;
    }
    timerfd_settime(timer, TFD_TIMER_ABSTIME, &its, nullptr);
  };

  std::vector<epoll_event> events(8);
  bool more[2] = {true, true};
  while (!stopping) {
    int n =
        epoll_wait(ep, events.data(), static_cast<int>(events.size()), more[0] || more[1] ? 0 : -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      die("epoll_wait");
    }
    for (int i = 0; i < n; ++i) {
      uint64_t k = events[i].data.u64;
      if (k == 2) {
        uint64_t ticks;
        // Only clears the expiry: a failed read changes nothing (the result is taken because
        // the fortified read must not be ignored).
        [[maybe_unused]] ssize_t cleared = read(timer, &ticks, sizeof ticks);
        continue;
      }
      if (events[i].events & EPOLLIN) more[k] = true;
      // `out` of the other direction is this socket: it can take frames again.
      if (events[i].events & EPOLLOUT) dirs[1 - k].blocked = false;
    }
    for (int k = 0; k < 2; ++k) {
      if (more[k]) more[k] = !readAll(dirs[k]);
    }
    int64_t now = nowNs();
    for (auto& d : dirs) sendDue(d, now);
    arm();
  }
  std::fprintf(stderr,
               "{\"a_to_b_frames\":%llu,\"a_to_b_bytes\":%llu,\"a_to_b_dropped\":%llu,"
               "\"b_to_a_frames\":%llu,\"b_to_a_bytes\":%llu,\"b_to_a_dropped\":%llu}\n",
               static_cast<unsigned long long>(dirs[0].frames),
               static_cast<unsigned long long>(dirs[0].bytes),
               static_cast<unsigned long long>(dirs[0].dropped),
               static_cast<unsigned long long>(dirs[1].frames),
               static_cast<unsigned long long>(dirs[1].bytes),
               static_cast<unsigned long long>(dirs[1].dropped));
  return 0;
}
