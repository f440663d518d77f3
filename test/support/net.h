// Blocking sockets for the test's side of a connection: ports, listeners, clients that send
// and read to the end, and one HTTP GET. Loopback (or a test's own namespace) only.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ferrox::testsupport {

// `ip` is IPv4 or IPv6 text, without brackets.
inline sockaddr_storage SockAddr(const std::string& ip, uint16_t port, socklen_t& len) {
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

inline uint16_t LocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                  : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// A listening socket (port 0: any), or -1. Address reuse only looks past connections in
// TIME_WAIT: a port that is still listening stays refused, so this also proves a port free.
inline int ListenOn(const std::string& ip, uint16_t port) {
  socklen_t len;
  auto ss = SockAddr(ip, port, len);
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A port for a gateway to listen on. It stays reserved for the rest of the process by a
// socket bound to it but not listening: no other bind to port 0 or outgoing connection, here
// or in a test running beside this one, can take it, while the gateway's own bind with
// address reuse still succeeds. (Closing the probe socket at once let the next call, or a
// concurrent test, get the same port.)
inline uint16_t ReservePort(const std::string& ip = "127.0.0.1") {
  socklen_t len;
  auto ss = SockAddr(ip, 0, len);
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    throw std::runtime_error("reserving a port on " + ip + ": " + std::strerror(errno));
  }
  return LocalPort(fd);  // the descriptor is left open on purpose
}

inline bool PortFree(const std::string& ip, uint16_t port) {
  int fd = ListenOn(ip, port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// A connected client, optionally bound to `from` first; a failure to connect fails the test
// (the descriptor is still given, for the caller to close).
inline int Dial(const std::string& ip, uint16_t port, const std::string& from = "") {
  socklen_t len;
  auto ss = SockAddr(ip, port, len);
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (!from.empty()) {
    socklen_t flen;
    auto fs = SockAddr(from, 0, flen);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&fs), flen) != 0) ADD_FAILURE() << "bind " << from;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ADD_FAILURE() << "connect " << ip << ":" << port << ": " << std::strerror(errno);
  }
  return fd;
}

inline void SendAll(int fd, std::string_view data) {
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
inline ReadOutcome ReadAll(int fd,
                           std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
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

// Sends `bytes` from a fresh loopback client, closes its sending side, and gives what came
// back.
inline ReadOutcome Talk(uint16_t port, const std::string& bytes) {
  int c = Dial("127.0.0.1", port);
  SendAll(c, bytes);
  ::shutdown(c, SHUT_WR);
  ReadOutcome got = ReadAll(c);
  ::close(c);
  return got;
}

// One HTTP/1.0 GET on 127.0.0.1; the body, or "" when nothing answered.
inline std::string HttpGet(uint16_t port, const std::string& path) {
  int fd = Dial("127.0.0.1", port);
  SendAll(fd, "GET " + path + " HTTP/1.0\r\n\r\n");
  ReadOutcome r = ReadAll(fd);
  ::close(fd);
  auto at = r.data.find("\r\n\r\n");
  return at == std::string::npos ? "" : r.data.substr(at + 4);
}

}  // namespace ferrox::testsupport
