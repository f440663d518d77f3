#include "internal/originaldst/originaldst.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace ferrox::originaldst {
namespace {

constexpr const char* kUnexpected = "get SO_ORIGINAL_DST: unexpected SO_ORIGINAL_DST result";

struct AnswerCase {
  const char* name;
  std::vector<uint8_t> bytes;
  const char* want;  // canonical address-and-port, or the error message
};

// Bytes 0-1 hold the family in host order (little-endian here), 2-3 the port and 4-7 the
// address in network order.
const AnswerCase kAnswers[] = {
    {"https_on_doc_address",
     {2, 0, 0x01, 0xBB, 0xC0, 0x00, 0x02, 0x01, 0, 0, 0, 0, 0, 0, 0, 0},
     "192.0.2.1:443"},
    {"high_port_padding_ignored",
     {2, 0, 0xFF, 0xFE, 10, 1, 2, 3, 9, 9, 9, 9, 9, 9, 9, 9},
     "10.1.2.3:65534"},
    {"short_answer", {2, 0, 0x01, 0xBB, 0xC0, 0x00, 0x02, 0x01}, kUnexpected},
    {"empty_answer", {}, kUnexpected},
    {"ipv6_family",
     {10, 0, 0x01, 0xBB, 0xC0, 0x00, 0x02, 0x01, 0, 0, 0, 0, 0, 0, 0, 0},
     kUnexpected},
    {"family_in_network_order",
     {0, 2, 0x01, 0xBB, 0xC0, 0x00, 0x02, 0x01, 0, 0, 0, 0, 0, 0, 0, 0},
     kUnexpected},
};

TEST(DecodeAnswer, Table) {
  for (const auto& c : kAnswers) {
    SCOPED_TRACE(c.name);
    auto r = decodeAnswer(c.bytes.data(), static_cast<socklen_t>(c.bytes.size()));
    if (r) {
      EXPECT_TRUE(r->addr().Is4());
      EXPECT_EQ(r->String(), c.want);
    } else {
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
}

TEST(Get, ClosedSocketFailsWithoutTouchingADescriptor) {
  // A closed socket reports descriptor -1; no lookup is made on whatever -1 would be.
  auto r = Get(-1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "control TCP connection: use of closed network connection");
  EXPECT_TRUE(errors::Is(r.error(), errors::ErrClosed()));
}

TEST(Get, NonTCPDescriptorIsRefused) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(udp, 0);
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  struct Case {
    const char* name;
    int fd;
  } cases[] = {{"unix_stream", pair[0]}, {"udp", udp}, {"pipe", pipeFds[0]}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Get(c.fd);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "SO_ORIGINAL_DST requires a TCP connection");
    EXPECT_FALSE(r.error().Cause());
  }
  for (int fd : {pair[0], pair[1], udp, pipeFds[0], pipeFds[1]}) ::close(fd);
}

TEST(Get, UnconnectedSocketReportsTheSystemError) {
  // No connection, so the kernel has no tracked original destination (or no tracking at all).
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family);
    int s = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (s < 0 && family == AF_INET6) continue;  // no IPv6 here
    ASSERT_GE(s, 0);
    auto r = Get(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message().rfind("get SO_ORIGINAL_DST: ", 0), 0u) << r.error().Message();
    EXPECT_TRUE(errors::SystemCode(r.error())) << r.error().Message();
    // The descriptor is the caller's: still open.
    EXPECT_EQ(::fcntl(s, F_GETFD), FD_CLOEXEC);
    ::close(s);
  }
}

}  // namespace
}  // namespace ferrox::originaldst
