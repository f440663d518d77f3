// Host validation against a fake address set, and the real interface listing.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <unordered_set>
#include <vector>

#include "internal/config/config.h"
#include "internal/config/config_internal.h"

namespace ferrox::config {
namespace {

// Dereferences the parse result unchecked, so pass only literals that are known to parse. It also
// runs during static initialization, to build kHost.
netip::Addr addr(const char* s) {
  return *netip::ParseAddr(s);
}

// A host with 192.0.2.10/24 and fe80::1/64 on one interface, 127.0.0.1/8 and ::1 on lo.
const std::unordered_set<netip::Addr> kHost = {addr("192.0.2.10"), addr("fe80::1"),
                                               addr("127.0.0.1"), addr("::1")};

// Fills in only the two lists that validateHost reads and leaves every other field at its default.
// ValidateStatic is not run, so the address texts reach validateHost exactly as given.
Config hostConfig(std::vector<std::string> listens, std::vector<std::string> destinations) {
  Config c;
  for (auto& l : listens) {
    ListenerConfig lc;
    lc.Listen = l;
    c.Listeners.push_back(lc);
  }
  c.AllowedProxyDestinations = std::move(destinations);
  return c;
}

TEST(ValidateHost, AgainstAGivenAddressSet) {
  struct Case {
    std::vector<std::string> listens, destinations;
    std::string want;
  } cases[] = {
      {{"192.0.2.10:443", "[::ffff:192.0.2.10]:443"},
       {"192.0.2.10", "::ffff:192.0.2.10", "127.0.0.1", "::1", "fe80::1"},
       ""},
      {{"192.0.2.11:443"},
       {},
       "listeners[0].listen address 192.0.2.11 is not configured on this host"},
      {{"192.0.2.10:443", "[::ffff:192.0.2.11]:443"},
       {},
       "listeners[1].listen address ::ffff:192.0.2.11 is not configured on this host"},
      {{},
       {"127.0.0.2"},
       "allowed_proxy_destinations[0] address 127.0.0.2 is not configured on this host"},
      {{},
       {"192.0.2.10", "::ffff:192.0.2.11"},
       "allowed_proxy_destinations[1] address ::ffff:192.0.2.11 is not configured on this host"},
      {{},
       {"fe80::1%eth0"},
       "allowed_proxy_destinations[0] address fe80::1%eth0 is not configured on this host"},
      // Listeners are checked before destinations.
      {{"192.0.2.12:1"},
       {"192.0.2.13"},
       "listeners[0].listen address 192.0.2.12 is not configured on this host"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validateHost(hostConfig(c.listens, c.destinations), kHost).Message(), c.want);
  }
  // A static backend may live on another host.
  Config remote = hostConfig({"192.0.2.10:443"}, {"192.0.2.10"});
  remote.Listeners[0].Backend = "static";
  remote.Listeners[0].BackendAddress = "198.51.100.9:443";
  EXPECT_FALSE(validateHost(remote, kHost));
}

TEST(LocalAddresses, LoopbackIsExact) {
  auto local = LocalAddresses();
  ASSERT_TRUE(local.ok()) << local.error().Message();
  EXPECT_EQ(local->count(addr("127.0.0.1")), 1u);
  EXPECT_EQ(local->count(addr("127.0.0.2")), 0u);
  for (const auto& a : *local) {
    EXPECT_TRUE(a.Zone().empty()) << a.String();
    // validateHost unmaps each address before its lookup, so an entry stored in mapped form could
    // never match.
    EXPECT_FALSE(a.Is4In6()) << a.String();
  }

  EXPECT_FALSE(hostConfig({"127.0.0.1:1"}, {"127.0.0.1"}).ValidateHost());
  EXPECT_EQ(hostConfig({"127.0.0.1:1"}, {"127.0.0.2"}).ValidateHost().Message(),
            "allowed_proxy_destinations[0] address 127.0.0.2 is not configured on this host");
}

// In a fresh network namespace: addresses on an interface that is down still count, and
// link-local addresses come without a zone.
TEST(LocalAddresses, DownInterfacesCount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  // Only the child changes namespace, which leaves the other tests on the real interfaces. It must
  // leave through _exit on every path, or it would carry on running the parent's test program;
  // each exit code names the step that failed.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(10);
    // The namespace, and everything made in it, ends with this child process.
    if (std::system("ip link add fxv0 type veth peer name fxv1 && "
                    "ip addr add 192.0.2.10/24 dev fxv0 && "
                    "ip -6 addr add fe80::1/64 dev fxv0 nodad") != 0) {
      ::_exit(11);
    }
    // Nothing has set fxv0 up, so its addresses are found only if the listing includes interfaces
    // that are down.
    auto local = LocalAddresses();
    if (!local.ok()) ::_exit(12);
    if (local->count(addr("192.0.2.10")) != 1) ::_exit(13);
    if (local->count(addr("fe80::1")) != 1) ::_exit(14);
    if (local->count(addr("192.0.2.11")) != 0) ::_exit(15);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The exit status has meaning only after a normal exit, so a child killed by a signal has to
  // fail here first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see the exit codes in the child above";
}

}  // namespace
}  // namespace ferrox::config
