#include "internal/originaldst/originaldst.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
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
  boost::asio::io_context ctx;
  sockopt::TcpSocket never(ctx);
  sockopt::TcpSocket closed(ctx);
  closed.open(boost::asio::ip::tcp::v4());
  closed.close();
  for (auto* s : {&never, &closed}) {
    auto r = Get(*s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "control TCP connection: use of closed network connection");
    EXPECT_TRUE(errors::Is(r.error(), errors::ErrClosed()));
  }
}

TEST(Get, NonTCPConnectionIsRefused) {
  boost::asio::io_context ctx;
  boost::asio::local::stream_protocol::socket a(ctx), b(ctx);
  boost::asio::local::connect_pair(a, b);
  auto r = Get(a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "SO_ORIGINAL_DST requires a TCP connection");
  EXPECT_FALSE(r.error().Cause());
}

TEST(Get, UnconnectedSocketReportsTheSystemError) {
  // No connection, so the kernel has no tracked original destination (or no tracking at all).
  boost::asio::io_context ctx;
  sockopt::TcpSocket s(ctx);
  s.open(boost::asio::ip::tcp::v4());
  auto r = Get(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("get SO_ORIGINAL_DST: ", 0), 0u) << r.error().Message();
  EXPECT_TRUE(errors::SystemCode(r.error())) << r.error().Message();
  EXPECT_TRUE(s.is_open());
}

}  // namespace
}  // namespace ferrox::originaldst
