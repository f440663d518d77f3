// Original destinations of connections that a REDIRECT rule sent to a listener, inside a
// namespace of the test's own.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "internal/originaldst/originaldst.h"
#include "test/support/net.h"
#include "test/support/netns.h"

namespace ferrox::originaldst {
namespace {

using testsupport::Sh;

TEST(GetNetns, RedirectedConnectionYieldsPreRedirectDestination) {
  if (!testsupport::HaveNetAdmin()) GTEST_SKIP() << "cannot create network namespaces";
  testsupport::RunInNewNetns([] {
    // 192.0.2.1 exists only inside this namespace.
    Sh("ip addr add 192.0.2.1/32 dev lo");
    const int listener = testsupport::ListenOn("127.0.0.1", 0);
    ASSERT_GE(listener, 0);
    const uint16_t listenPort = testsupport::LocalPort(listener);
    for (const char* dst : {"192.0.2.1", "127.0.0.5"}) {
      Sh(std::string("iptables -t nat -A OUTPUT -p tcp -d ") + dst +
         " --dport 443 -j REDIRECT --to-ports " + std::to_string(listenPort));
    }
    for (const char* dst : {"192.0.2.1", "127.0.0.5"}) {
      SCOPED_TRACE(dst);
      const int client = testsupport::Dial(dst, 443);
      const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      ASSERT_GE(conn, 0);
      ASSERT_EQ(testsupport::LocalPort(conn), listenPort);
      auto r = Get(conn);
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->String(), std::string(dst) + ":443");
      // The lookup leaves the connection usable.
      testsupport::SendAll(client, "x");
      char got = 0;
      EXPECT_EQ(::recv(conn, &got, 1, 0), 1);
      EXPECT_EQ(got, 'x');
      ::close(conn);
      ::close(client);
    }
    ::close(listener);
  });
}

}  // namespace
}  // namespace ferrox::originaldst
