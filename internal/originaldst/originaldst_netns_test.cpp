// Original destinations of connections that a REDIRECT rule sent to a listener, inside a
// namespace of the test's own.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "internal/originaldst/originaldst.h"
#include "test/support/netns.h"

namespace ferrox::originaldst {
namespace {

using boost::asio::ip::tcp;
using testsupport::Sh;

TEST(GetNetns, RedirectedConnectionYieldsPreRedirectDestination) {
  if (!testsupport::HaveNetAdmin()) GTEST_SKIP() << "cannot create network namespaces";
  testsupport::RunInNewNetns([] {
    // 192.0.2.1 exists only inside this namespace.
    Sh("ip addr add 192.0.2.1/32 dev lo");
    boost::asio::io_context ctx;
    tcp::acceptor listener(ctx, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    const auto port = std::to_string(listener.local_endpoint().port());
    for (const char* dst : {"192.0.2.1", "127.0.0.5"}) {
      Sh(std::string("iptables -t nat -A OUTPUT -p tcp -d ") + dst +
         " --dport 443 -j REDIRECT --to-ports " + port);
    }
    for (const char* dst : {"192.0.2.1", "127.0.0.5"}) {
      SCOPED_TRACE(dst);
      sockopt::TcpSocket client(ctx);
      client.connect(tcp::endpoint(boost::asio::ip::make_address(dst), 443));
      sockopt::TcpSocket conn = listener.accept(ctx);
      ASSERT_EQ(conn.local_endpoint().port(), listener.local_endpoint().port());
      auto r = Get(conn);
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->String(), std::string(dst) + ":443");
      EXPECT_TRUE(conn.is_open());
    }
  });
}

}  // namespace
}  // namespace ferrox::originaldst
