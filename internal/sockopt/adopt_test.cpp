#include "internal/sockopt/adopt.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/version.hpp>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace ferrox::sockopt {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// The descriptor numbers registered in this process's epoll sets, read from the kernel's own
// account of them (one "tfd:" line per registration in /proc/self/fdinfo of an epoll fd).
std::set<int> epollTargets() {
  std::set<int> out;
  DIR* d = ::opendir("/proc/self/fdinfo");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/fdinfo/") + e->d_name);
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("tfd:", 0) != 0) continue;
      std::istringstream in(line.substr(4));
      int fd = -1;
      if (in >> fd) out.insert(fd);
    }
  }
  ::closedir(d);
  return out;
}

// A connected pair: `client` from a fresh non-blocking descriptor, `server` accepted by Asio.
struct pair {
  int clientFd = -1;
  sockopt::TcpSocket server;
};

pair connectPair(asio::io_context& ctx, tcp::acceptor& listener) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  const tcp::endpoint to = listener.local_endpoint();
  ::connect(fd, to.data(), static_cast<socklen_t>(to.size()));
  sockopt::TcpSocket server(ctx);
  listener.accept(server);
  return {fd, std::move(server)};
}

// The package writes into Asio's private socket state; on another Boost it falls back to the
// ordinary (slower) behaviour. This fails on a Boost upgrade so that the layout is checked
// again rather than the saving lost without notice.
TEST(Adopt, SupportsThisBoost) {
  EXPECT_TRUE(Supported()) << "Boost " << BOOST_LIB_VERSION
                           << ": check the socket state layout in adopt.cpp";
}

// What the package relies on: Asio takes a descriptor out of epoll explicitly on close only
// while it may be shared. With a duplicate kept open, the kernel shows whether it did: a
// registration not removed explicitly outlives the close as long as the duplicate does.
TEST(Adopt, UnsharedSocketsSkipTheExplicitEpollRemoval) {
  if (!Supported()) GTEST_SKIP() << "fallback Boost";
  asio::io_context ctx;
  tcp::acceptor listener(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  struct Case {
    const char* name;
    bool mark;
    bool registeredAfterClose;
  } cases[] = {{"as accepted", false, false}, {"marked unshared", true, true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    pair p = connectPair(ctx, listener);
    if (tc.mark) MarkUnshared(p.server);
    const int fd = p.server.native_handle();
    ASSERT_TRUE(epollTargets().count(fd));
    int dup = ::dup(fd);
    p.server.close();
    EXPECT_EQ(epollTargets().count(fd) == 1, tc.registeredAfterClose);
    ::close(dup);
    ::close(p.clientFd);
    EXPECT_FALSE(epollTargets().count(fd));
  }
}

// An adopted descriptor counts as non-blocking without being switched again, and leaves epoll
// with its close alone: the next socket given the same descriptor number registers and waits
// as a fresh one.
TEST(Adopt, AdoptedSocketWaitsAndLeavesNothingBehind) {
  asio::io_context ctx;
  tcp::acceptor listener(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const tcp::endpoint to = listener.local_endpoint();
  int lastFd = -1;
  for (int i = 0; i < 3; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    ASSERT_GE(fd, 0);
    if (lastFd >= 0) {
      EXPECT_EQ(fd, lastFd);
    }
    lastFd = fd;
    sockopt::TcpSocket s(ctx);
    ASSERT_FALSE(Adopt(s, tcp::v4(), fd));
    EXPECT_TRUE(s.non_blocking());
    EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
    ::connect(fd, to.data(), static_cast<socklen_t>(to.size()));
    sockopt::TcpSocket peer = listener.accept(ctx);
    bool readable = false;
    s.async_wait(sockopt::TcpSocket::wait_read,
                 [&](const boost::system::error_code& ec) { readable = !ec; });
    asio::write(peer, asio::buffer("x", 1));
    ctx.run_for(5s);
    ctx.restart();
    EXPECT_TRUE(readable);
    s.close();
    EXPECT_FALSE(epollTargets().count(fd));
  }
}

}  // namespace
}  // namespace ferrox::sockopt
