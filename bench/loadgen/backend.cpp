// ferrox-benchd: the backend of the side-by-side benchmark. One listening port; the first
// byte a connection sends picks what the backend does with it for the rest of its life:
//   'S' sink: read and discard everything;
//   'R' source: send bytes as fast as the peer takes them (input is read and discarded);
//   'E' echo: send back every byte, the first one included.
// A connection closes when its peer does. One epoll loop per thread; with --threads N each
// thread has its own SO_REUSEPORT listener. --io-size sets the bytes per read and write
// (256 KiB by default), the size a real server's buffers would have. A sink or source takes at
// most --turn bytes (256 KiB by default) per turn and then lets the other connections go first,
// as many independent servers would: one that drained a fast connection until it blocked
// would hand it the whole loop, and measure its own order instead of the path's fairness.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Large enough that bulk runs are not limited by system calls per byte.
constexpr std::size_t kDefaultIoSize = 256 * 1024;

enum class Mode { unknown, sink, source, echo };

// Bytes a sink or source moves per turn by default.
constexpr std::size_t kDefaultTurn = 256 * 1024;

struct Conn {
  int fd = -1;
  Mode mode = Mode::unknown;
  std::string pending;  // echo bytes not yet written back
  bool again = false;   // waits for its next turn (in Loop::again_)
  bool dead = false;    // closed while waiting for its turn
};

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "ferrox-benchd: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

int openListener(const sockaddr_in& addr) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) die("bind");
  if (listen(fd, 4096) < 0) die("listen");
  return fd;
}

class Loop {
 public:
  Loop(const sockaddr_in& addr, std::size_t ioSize, std::size_t turn)
      : listenFd_(openListener(addr)), buf_(ioSize, 'x'), turn_(turn) {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) die("epoll_create1");
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;  // the listener
    if (epoll_ctl(ep_, EPOLL_CTL_ADD, listenFd_, &ev) < 0) die("epoll_ctl");
  }

  void run() {
    std::vector<epoll_event> events(256);
    for (;;) {
      int n =
          epoll_wait(ep_, events.data(), static_cast<int>(events.size()), again_.empty() ? -1 : 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        die("epoll_wait");
      }
      // Those that used up their turn before this wait go after everything it reported.
      due_.clear();
      due_.swap(again_);
      for (int i = 0; i < n; ++i) {
        auto* c = static_cast<Conn*>(events[i].data.ptr);
        if (c == nullptr) {
          acceptAll();
        } else if (!c->again && !c->dead) {
          service(c, events[i].events);
        }
      }
      for (Conn* c : due_) {
        c->again = false;
        if (c->dead) {
          delete c;
        } else {
          service(c, EPOLLIN | EPOLLOUT);
        }
      }
    }
  }

 private:
  void acceptAll() {
    for (;;) {
      int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) return;
        if (errno == EMFILE || errno == ENFILE) return;  // retried on the next wake-up
        die("accept4");
      }
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto* c = new Conn{fd, Mode::unknown, {}};
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
      ev.data.ptr = c;
      if (epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) < 0) die("epoll_ctl");
    }
  }

  static void close(Conn* c) {
    ::close(c->fd);
    c->fd = -1;
    c->dead = true;
    if (!c->again) delete c;  // else when its turn comes
  }

  void later(Conn* c) {
    if (c->again) return;
    c->again = true;
    again_.push_back(c);
  }

  // Writes the echo backlog; false when the socket failed.
  static bool flush(Conn* c) {
    while (!c->pending.empty()) {
      ssize_t w = send(c->fd, c->pending.data(), c->pending.size(), MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EAGAIN) return true;
        if (errno == EINTR) continue;
        return false;
      }
      c->pending.erase(0, static_cast<std::size_t>(w));
    }
    return true;
  }

  // Fills the socket until it would block or the turn is used up; false when the socket failed.
  bool pump(Conn* c) {
    for (std::size_t sent = 0; sent < turn_;) {
      ssize_t w = send(c->fd, buf_.data(), buf_.size(), MSG_NOSIGNAL);
      if (w < 0) return errno == EAGAIN || errno == EINTR;
      sent += static_cast<std::size_t>(w);
    }
    later(c);
    return true;
  }

  void service(Conn* c, uint32_t events) {
    if (c->mode == Mode::echo && !flush(c)) return close(c);
    if (c->mode == Mode::source && (events & EPOLLOUT) && !pump(c)) return close(c);
    // Echo stops reading while a backlog waits, so a fast sender cannot grow it unbounded;
    // edge-triggered readiness is not lost because the read resumes right after a flush.
    std::size_t got = 0;
    while (c->pending.empty()) {
      if (got >= turn_ && c->mode != Mode::echo) {
        later(c);
        return;
      }
      ssize_t r = recv(c->fd, buf_.data(), buf_.size(), 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return;
        return close(c);
      }
      if (r == 0) return close(c);
      std::size_t n = static_cast<std::size_t>(r);
      got += n;
      if (c->mode == Mode::unknown) {
        switch (buf_[0]) {
          case 'S':
            c->mode = Mode::sink;
            break;
          case 'R':
            c->mode = Mode::source;
            break;
          case 'E':
            c->mode = Mode::echo;
            break;
          default:
            return close(c);
        }
        if (c->mode == Mode::source && !pump(c)) return close(c);
      }
      if (c->mode == Mode::echo) {
        c->pending.assign(buf_.data(), n);
        if (!flush(c)) return close(c);
      }
    }
  }

  int listenFd_;
  int ep_ = -1;
  std::string buf_;
  std::size_t turn_;
  std::vector<Conn*> again_;
  std::vector<Conn*> due_;  // this round's share of again_; kept for its capacity
};

void usage() {
  std::fprintf(stderr,
               "usage: ferrox-benchd --listen IPv4:PORT [--threads N] [--io-size BYTES] "
               "[--turn BYTES]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen;
  int threads = 1;
  long ioSize = static_cast<long>(kDefaultIoSize);
  long turn = static_cast<long>(kDefaultTurn);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--listen" && i + 1 < argc) {
      listen = argv[++i];
    } else if (a == "--threads" && i + 1 < argc) {
      threads = std::atoi(argv[++i]);
    } else if (a == "--io-size" && i + 1 < argc) {
      ioSize = std::atol(argv[++i]);
    } else if (a == "--turn" && i + 1 < argc) {
      turn = std::atol(argv[++i]);
    } else {
      usage();
    }
  }
  auto colon = listen.rfind(':');
  if (colon == std::string::npos || threads < 1 || ioSize < 1 || turn < 1) usage();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(listen.c_str() + colon + 1)));
  if (inet_pton(AF_INET, listen.substr(0, colon).c_str(), &addr.sin_addr) != 1) usage();
  signal(SIGPIPE, SIG_IGN);
  // Idle runs hold thousands of connections.
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }

  // Every listener is open before the first thread serves, so a caller that sees the port
  // answer can rely on all of them.
  std::vector<Loop*> loops;
  for (int i = 0; i < threads; ++i)
    loops.push_back(
        new Loop(addr, static_cast<std::size_t>(ioSize), static_cast<std::size_t>(turn)));
  std::vector<std::thread> workers;
  for (int i = 1; i < threads; ++i) workers.emplace_back([l = loops[i]] { l->run(); });
  loops[0]->run();
}
