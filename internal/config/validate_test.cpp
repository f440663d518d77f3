// Static validation: each rule's message, the order of the rules, and the helpers.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/config/config_internal.h"

namespace ferrox::config {
namespace {

// Breaks a known good configuration and compares the exact message that ValidateStatic returns.
// The tables hold Case entries; runCases builds a fresh validConfig for each, applies its change
// and checks the outcome, so one case can't disturb the next. Small lambdas in the tests turn a
// value into such a change. The last two tests call the prefix and address helpers directly.
// Durations are counted in nanoseconds, hence this constant.
constexpr int64_t kSecond = 1000000000;

// Fills in what the listener rules demand and leaves the other fields at their defaults. The
// result passes only if the address lies in the allowed origins, fits the family and does not
// reuse a name or socket.
ListenerConfig listener(std::string name, std::string listen, std::string family) {
  ListenerConfig l;
  l.Name = std::move(name);
  l.Listen = std::move(listen);
  l.Backend = "proxy-destination";
  l.AllowedDestinationPorts = {{443, 443}};
  l.MissingProxyPolicy = "reject";
  l.AddressFamily = std::move(family);
  return l;
}

// Starting point of the table cases. A new mandatory setting has to be filled in here too, or the
// cases that expect no error will fail.
Config validConfig() {
  Config c;
  c.SchemaVersion = 1;
  c.Mode = "relay";
  c.AllowedOriginCIDRs = {"192.0.2.0/24", "2001:db8:100::/48"};
  c.TrustedProxyCIDRsFile = "/etc/ferrox/trusted.txt";
  c.AllowedProxyDestinations = {"192.0.2.20", "2001:db8:100::20"};
  c.ProxyHeaderTimeout = {5 * kSecond};
  c.BackendDialTimeout = {3 * kSecond};
  c.ShutdownGrace = {30 * kSecond};
  c.MaxConnections = 512;
  // Relay mode ignores these, but they are within range so that a case which only switches Mode to
  // transparent still passes.
  c.Transparent = {1, 100, 100};
  c.Listeners = {listener("web-ipv4", "192.0.2.10:443", "tcp4"),
                 listener("web-ipv6", "[2001:db8:100::10]:443", "tcp6")};
  // The "static to admin" case repeats this address and port literally, so the two must change
  // together.
  c.AdminListen = "127.0.0.1:900";
  return c;
}

// One table row: a label for failure output, an edit to the good configuration, and the expected
// result.
struct Case {
  std::string what;
  std::function<void(Config&)> mutate;
  // Expected message; "" for none. A trailing "*" matches any parser cause after it.
  std::string want;
};

// Uses EXPECT, not ASSERT, so a failing row is reported with its label and the remaining rows
// still run.
void runCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    Config cfg = validConfig();
    c.mutate(cfg);
    // Success is taken to give an empty message, which lets rows that expect no error go through
    // the same comparison.
    std::string got = cfg.ValidateStatic().Message();
    if (!c.want.empty() && c.want.back() == '*') {
      std::string prefix = c.want.substr(0, c.want.size() - 1);
      // substr clamps to the text's length, so a message shorter than the prefix fails the
      // comparison instead of throwing.
      EXPECT_EQ(got.substr(0, prefix.size()), prefix) << c.what << ": " << got;
      // At least one character must follow the prefix. This catches a wrapped error that keeps its
      // field name but loses the parser's reason.
      EXPECT_GT(got.size(), prefix.size()) << c.what << ": the cause is missing";
    } else {
      EXPECT_EQ(got, c.want) << c.what;
    }
  }
}

// Guards the tables: if the base were invalid, a row could report the base's fault instead of the
// one it introduces.
TEST(ValidateStatic, BaseConfigIsValid) {
  EXPECT_FALSE(validConfig().ValidateStatic());
}

TEST(ValidateStatic, TopLevelRules) {
  // Three separate fields share this text, so the row label is what tells them apart when a check
  // fails.
  const std::string timeouts = "all timeout values must be positive";
  // The rows sit on the limits. An idle timeout of 0 passes and -1 ns fails, while a drain timeout
  // needs at least 1 ns, so 0 fails there.
  runCases({
      {"schema 0", [](Config& c) { c.SchemaVersion = 0; }, "schema_version must be 1"},
      {"schema 2", [](Config& c) { c.SchemaVersion = 2; }, "schema_version must be 1"},
      {"mode Relay", [](Config& c) { c.Mode = "Relay"; }, "mode must be relay or transparent"},
      {"mode empty", [](Config& c) { c.Mode = ""; }, "mode must be relay or transparent"},
      {"header timeout 0", [](Config& c) { c.ProxyHeaderTimeout = {0}; }, timeouts},
      {"header timeout -1s", [](Config& c) { c.ProxyHeaderTimeout = {-kSecond}; }, timeouts},
      {"dial timeout 0", [](Config& c) { c.BackendDialTimeout = {0}; }, timeouts},
      {"grace -1ns", [](Config& c) { c.ShutdownGrace = {-1}; }, timeouts},
      {"max 0", [](Config& c) { c.MaxConnections = 0; }, "max_connections must be positive"},
      {"max -1", [](Config& c) { c.MaxConnections = -1; }, "max_connections must be positive"},
      {"no trusted file", [](Config& c) { c.TrustedProxyCIDRsFile = ""; },
       "trusted_proxy_cidrs_file is required"},
      {"no listeners", [](Config& c) { c.Listeners.clear(); }, "listeners must not be empty"},
      {"idle timeout 0 is none", [](Config& c) { c.IdleTimeout = {0}; }, ""},
      {"idle timeout longest", [](Config& c) { c.IdleTimeout = {INT64_MAX}; }, ""},
      {"idle timeout -1ns", [](Config& c) { c.IdleTimeout = {-1}; },
       "idle_timeout must not be negative"},
      {"drain timeout 1ns", [](Config& c) { c.ReloadDrainTimeout = Duration{1}; }, ""},
      {"drain timeout 0", [](Config& c) { c.ReloadDrainTimeout = Duration{0}; },
       "reload_drain_timeout must be positive"},
      {"drain timeout -1ns", [](Config& c) { c.ReloadDrainTimeout = Duration{-1}; },
       "reload_drain_timeout must be positive"},
  });
}

// The base listeners stay in place, so a list meant to pass must still contain both of their
// addresses. That is why the "nested" row carries 2001:db8::/32 next to the IPv4 prefixes.
TEST(ValidateStatic, OriginCIDRs) {
  auto origins = [](std::vector<std::string> v) {
    // The list is captured by value because the returned lambda runs later in runCases, when the
    // parameter v no longer exists.
    return [v](Config& c) { c.AllowedOriginCIDRs = v; };
  };
  runCases({
      {"masked duplicate", origins({"192.0.2.0/24", "192.0.2.77/24"}),
       "allowed_origin_cidrs: entry 1: duplicate prefix 192.0.2.0/24"},
      {"nested", origins({"192.0.2.0/24", "192.0.2.0/25", "2001:db8::/32"}), ""},
      {"default route", origins({"198.51.100.7/0"}),
       "allowed_origin_cidrs: entry 0: default route is not allowed"},
      {"v6 default route", origins({"192.0.2.0/24", "::/0"}),
       "allowed_origin_cidrs: entry 1: default route is not allowed"},
      {"leading zero length", origins({"192.0.2.0/024"}), "allowed_origin_cidrs: entry 0: *"},
      {"zone", origins({"fe80::%eth0/64"}), "allowed_origin_cidrs: entry 0: *"},
      {"empty", origins({}), "allowed_origin_cidrs must not be empty"},
  });
}

// Unlike the origins, these addresses are not compared with the listeners, so a row may replace
// the whole list and still pass.
TEST(ValidateStatic, ProxyDestinations) {
  auto dests = [](std::vector<std::string> v) {
    return [v](Config& c) { c.AllowedProxyDestinations = v; };
  };
  std::vector<Case> cases = {
      {"mapped duplicate", dests({"::ffff:192.0.2.20", "192.0.2.20"}),
       "allowed_proxy_destinations: entry 1: duplicate address 192.0.2.20"},
      {"zones differ", dests({"fe80::1", "fe80::1%eth0"}), ""},
      {"same zone", dests({"fe80::1%eth0", "fe80::1%eth0"}),
       "allowed_proxy_destinations: entry 1: duplicate address fe80::1%eth0"},
      {"usable", dests({"127.0.0.1", "255.255.255.255", "fe80::1%eth0"}), ""},
      {"host name", dests({"localhost"}), "allowed_proxy_destinations: entry 0: *"},
      {"empty", dests({}), "allowed_proxy_destinations must not be empty"},
  };
  // Each unusable address goes second, after a good one, so the message has to name entry 1 and
  // not just the first position.
  for (const char* bad : {"0.0.0.0", "::", "::ffff:0.0.0.0", "239.1.1.1", "ff02::1"}) {
    // The address is unmapped before it is printed, so the mapped wildcard shows up in the message
    // as 0.0.0.0.
    std::string shown = std::string(bad) == "::ffff:0.0.0.0" ? "0.0.0.0" : bad;
    cases.push_back({bad, dests({"192.0.2.20", bad}),
                     "allowed_proxy_destinations: entry 1: unusable destination " + shown});
  }
  runCases(cases);
}

TEST(ValidateStatic, ListenerNames) {
  // Edits the second listener, so that a name can collide with "web-ipv4" on the first, which is
  // already in the set by then.
  auto name = [](std::string n) { return [n](Config& c) { c.Listeners[1].Name = n; }; };
  std::vector<Case> cases = {
      {"one letter", name("a"), ""},
      {"64 characters", name(std::string(64, 'x')), ""},
      {"all classes", name("web_1.prod-2"), ""},
      {"differs by case", name("Web-ipv4"), ""},
      {"duplicate", name("web-ipv4"), "duplicate listener name \"web-ipv4\""},
  };
  // The explicit length 4 keeps the trailing NUL in the last string; without it the constructor
  // would stop at "web", a legal name. The run of 65 characters is one over the limit, matching
  // the passing row with 64.
  for (std::string bad :
       {std::string(), std::string("-web"), std::string(".web"), std::string("_web"),
        std::string("we b"), std::string("we/b"), std::string(65, 'x'), std::string("web\n"),
        std::string("w\xC3\xA9"), std::string("web\0", 4)}) {
    cases.push_back({"bad " + bad, name(bad), "listeners[1].name is invalid"});
  }
  // The name rules run before the listen address is looked at.
  cases.push_back({"duplicate with broken listen",
                   [](Config& c) {
                     c.Listeners[1].Name = "web-ipv4";
                     c.Listeners[1].Listen = "nonsense";
                   },
                   "duplicate listener name \"web-ipv4\""});
  runCases(cases);
}

// Changes the first listener only, which is tcp4. The family rule comes after the origin rule, so
// an IPv6 address outside the origins is reported as outside, not as a wrong family.
TEST(ValidateStatic, ListenAddresses) {
  auto listen = [](std::string l) { return [l](Config& c) { c.Listeners[0].Listen = l; }; };
  const std::string wildcard = "listeners[0].listen must not be wildcard or port zero";
  // The colon and space before the star are compared too, so this also pins how the parser's
  // reason is joined on.
  const std::string unparsable = "listeners[0].listen must be a numeric IP and port: *";
  runCases({
      {"v4 wildcard", listen("0.0.0.0:443"), wildcard},
      {"v6 wildcard", listen("[::]:443"), "listeners[0].listen must not be wildcard or port zero"},
      {"mapped wildcard", listen("[::ffff:0.0.0.0]:443"), wildcard},
      {"port zero", listen("192.0.2.10:0"), wildcard},
      {"leading zero port", listen("192.0.2.10:080"), ""},
      {"bracketed v4", listen("[192.0.2.10]:443"), unparsable},
      {"unbracketed v6", listen("2001:db8:100::10:443"), unparsable},
      {"host name", listen("localhost:443"), unparsable},
      {"no port", listen("192.0.2.10"), unparsable},
      {"zone", listen("[fe80::1%eth0]:443"),
       "listeners[0].listen address fe80::1%eth0 is outside allowed_origin_cidrs"},
      {"outside", listen("198.51.100.1:443"),
       "listeners[0].listen address 198.51.100.1 is outside allowed_origin_cidrs"},
      {"mapped only in mapped prefix",
       [](Config& c) {
         c.AllowedOriginCIDRs = {"::ffff:192.0.2.0/120", "2001:db8:100::/48"};
         c.Listeners[0].Listen = "[::ffff:192.0.2.10]:443";
       },
       "listeners[0].listen address 192.0.2.10 is outside allowed_origin_cidrs"},
      {"same socket as mapped",
       [](Config& c) { c.Listeners.push_back(listener("b", "[::ffff:192.0.2.10]:443", "tcp4")); },
       "duplicate listener socket 192.0.2.10:443"},
      {"same address other port",
       [](Config& c) { c.Listeners.push_back(listener("b", "192.0.2.10:853", "tcp4")); }, ""},
  });
}

TEST(ValidateStatic, ListenerSettings) {
  // Adapts an edit of one listener to the signature Case needs, and applies it to the first
  // listener.
  auto edit = [](std::function<void(ListenerConfig&)> f) {
    return [f](Config& c) { f(c.Listeners[0]); };
  };
  auto ports = [](std::vector<PortRange> p) {
    return [p](Config& c) { c.Listeners[0].AllowedDestinationPorts = p; };
  };
  // The range checker returns text without a field name; ValidateStatic wraps it, which adds this
  // part in front.
  const std::string portsField = "listeners[0].allowed_destination_ports: ";
  const std::string policy =
      "listeners[0].missing_proxy_policy must be reject or passthrough-original";
  const std::string family = "listeners[0].address_family must be tcp4 or tcp6";
  // Overlap messages follow sorted order, not input order: {443, 443}, {80, 443} is reported as
  // 80-443 and 443-443. Ranges that merely touch, 80-89 and 90-99, pass.
  runCases({
      {"backend", edit([](ListenerConfig& l) { l.Backend = "Proxy-Destination"; }),
       "listeners[0].backend must be proxy-destination or static"},
      {"backend Static", edit([](ListenerConfig& l) { l.Backend = "Static"; }),
       "listeners[0].backend must be proxy-destination or static"},
      {"ports overlap", ports({{443, 443}, {80, 443}}),
       portsField + "overlapping ranges 80-443 and 443-443"},
      {"ports touch", ports({{90, 99}, {80, 89}}), ""},
      {"port twice", ports({{443, 443}, {443, 443}}),
       portsField + "overlapping ranges 443-443 and 443-443"},
      {"no ports", ports({}), portsField + "must not be empty"},
      {"zero port", ports({{0, 5}}), portsField + "range must be within 1..65535"},
      {"descending", ports({{9, 5}}), portsField + "range must be within 1..65535"},
      {"empty policy", edit([](ListenerConfig& l) { l.MissingProxyPolicy = ""; }), ""},
      {"Reject", edit([](ListenerConfig& l) { l.MissingProxyPolicy = "Reject"; }), policy},
      {"passthrough without original port",
       edit([](ListenerConfig& l) { l.MissingProxyPolicy = "passthrough-original"; }),
       "listeners[0].missing_proxy_policy passthrough-original requires "
       "require_original_destination_port"},
      {"passthrough with original port", edit([](ListenerConfig& l) {
         // This policy is accepted only together with the flag on the next line; the row above
         // sets it alone and expects the error.
         l.MissingProxyPolicy = "passthrough-original";
         l.RequireOriginalDestinationPort = true;
       }),
       ""},
      {"no family", edit([](ListenerConfig& l) { l.AddressFamily = ""; }), family},
      {"TCP4", edit([](ListenerConfig& l) { l.AddressFamily = "TCP4"; }), family},
      {"mapped as tcp6", edit([](ListenerConfig& l) {
         l.Listen = "[::ffff:192.0.2.10]:443";
         l.AddressFamily = "tcp6";
       }),
       "listeners[0] is tcp6 but listen address is not IPv6"},
      {"mapped as tcp4", edit([](ListenerConfig& l) { l.Listen = "[::ffff:192.0.2.10]:443"; }), ""},
      {"v6 as tcp4", edit([](ListenerConfig& l) { l.Listen = "[2001:db8:100::1]:443"; }),
       "listeners[0] is tcp4 but listen address is not IPv4"},
      {"third listener's ports",
       [](Config& c) {
         // A new name and a different address avoid the duplicate checks, so the overlapping ports
         // are the only fault and must be reported under index 2.
         c.Listeners.push_back(listener("third", "192.0.2.11:443", "tcp4"));
         c.Listeners[2].AllowedDestinationPorts = {{80, 90}, {85, 85}};
       },
       "listeners[2].allowed_destination_ports: overlapping ranges 80-90 and 85-85"},
  });
}

TEST(ValidateStatic, HeaderVersionsAndBackends) {
  auto versions = [](std::vector<std::string> v) {
    return [v](Config& c) {
      c.Listeners[1].ProxyProtocol = v;
      // Marks the list as given, which makes versions({}) an explicit empty list. The "not listed"
      // row clears the list without the flag and expects success.
      c.Listeners[1].ProxyProtocolListed = true;
    };
  };
  // Mode defaults to relay; rows that test the IPv4-only rule pass "transparent" as the second
  // argument.
  auto backend = [](std::string address, std::string mode = "relay") {
    return [address, mode](Config& c) {
      c.Mode = mode;
      c.Listeners[0].Backend = "static";
      c.Listeners[0].BackendAddress = address;
    };
  };
  auto sendHeader = [](std::string v) {
    return [v](Config& c) { c.Listeners[0].BackendProxyProtocol = v; };
  };
  const std::string unusable =
      "listeners[0].backend_address must not be wildcard, multicast or port zero";
  const std::string unparsable = "listeners[0].backend_address must be a numeric IP and port: *";
  const std::string notV4 = "listeners[0].backend_address must be IPv4 in mode transparent";
  // The conflict rows get through all the listener and admin checks first. The one aimed at the
  // second listener shows that the sockets are collected before backends are compared, and port
  // 444 on a listener's address shows that the port counts as well.
  runCases({
      {"v1", versions({"v1"}), ""},
      {"v2", versions({"v2"}), ""},
      {"both", versions({"v2", "v1"}), ""},
      // Absent or null: the file did not list any, which means v1.
      {"not listed", [](Config& c) { c.Listeners[1].ProxyProtocol.clear(); }, ""},
      {"empty list", versions({}), "listeners[1].proxy_protocol must list v1 and/or v2"},
      {"empty entry", versions({"v1", ""}), "listeners[1].proxy_protocol entry 1 must be v1 or v2"},
      {"V2", versions({"V2"}), "listeners[1].proxy_protocol entry 0 must be v1 or v2"},
      {"v3", versions({"v3"}), "listeners[1].proxy_protocol entry 0 must be v1 or v2"},
      {"repeat", versions({"v2", "v1", "v2"}),
       "listeners[1].proxy_protocol entry 2 repeats \"v2\""},
      {"repeat before unknown", versions({"v1", "v1", "x"}),
       "listeners[1].proxy_protocol entry 1 repeats \"v1\""},
      {"probes", [](Config& c) { c.Listeners[0].HealthProbes = true; }, ""},

      {"static v4", backend("192.0.2.30:8080"), ""},
      {"static v6", backend("[2001:db8:100::30]:80"), ""},
      {"static link-local with zone", backend("[fe80::1%eth0]:80"), ""},
      {"static off this host", backend("198.51.100.9:25"), ""},
      {"static loopback", backend("127.0.0.1:80"), ""},
      {"static leading zero port", backend("192.0.2.30:080"), ""},
      {"static without address", backend(""),
       "listeners[0].backend static requires backend_address"},
      {"address without static", [](Config& c) { c.Listeners[0].BackendAddress = "192.0.2.30:80"; },
       "listeners[0].backend_address requires backend static"},
      {"static host name", backend("backend.example:80"), unparsable},
      {"static no port", backend("192.0.2.30"), unparsable},
      {"static unbracketed v6", backend("2001:db8::1:80"), unparsable},
      {"static v4 wildcard", backend("0.0.0.0:80"), unusable},
      {"static v6 wildcard", backend("[::]:80"), unusable},
      {"static mapped wildcard", backend("[::ffff:0.0.0.0]:80"), unusable},
      {"static multicast", backend("224.0.0.1:80"), unusable},
      {"static v6 multicast", backend("[ff02::1]:80"), unusable},
      {"static port zero", backend("192.0.2.30:0"), unusable},
      {"transparent v4", backend("192.0.2.30:80", "transparent"), ""},
      {"transparent mapped", backend("[::ffff:192.0.2.30]:80", "transparent"), ""},
      {"transparent v6", backend("[2001:db8:100::30]:80", "transparent"), notV4},
      {"static to a data listener", backend("[::ffff:192.0.2.10]:443"),
       "listeners[0].backend_address conflicts with a data listener"},
      {"static to a later data listener", backend("[2001:db8:100::10]:443"),
       "listeners[0].backend_address conflicts with a data listener"},
      {"static to admin", backend("127.0.0.1:900"),
       "listeners[0].backend_address conflicts with admin_listen"},
      {"static to a listener's other port", backend("192.0.2.10:444"), ""},

      {"send v1", sendHeader("v1"), ""},
      {"send v2", sendHeader("v2"), ""},
      {"send V1", sendHeader("V1"), "listeners[0].backend_proxy_protocol must be v1 or v2"},
      {"send both", sendHeader("v1,v2"), "listeners[0].backend_proxy_protocol must be v1 or v2"},
  });
}

TEST(ValidateStatic, AdminListen) {
  auto admin = [](std::string a) { return [a](Config& c) { c.AdminListen = a; }; };
  const std::string loopback = "admin_listen must use a loopback address and non-zero port";
  const std::string conflict = "admin_listen conflicts with a data listener";
  auto dataOnLoopback = [](std::string a) {
    return [a](Config& c) {
      c.AllowedOriginCIDRs.push_back("127.0.0.0/8");
      c.Listeners.push_back(listener("local", "127.0.0.1:9090", "tcp4"));
      c.AdminListen = a;
    };
  };
  runCases({
      {"127.0.0.1", admin("127.0.0.1:9090"), ""},
      {"127/8", admin("127.8.9.10:9090"), ""},
      {"::1", admin("[::1]:9090"), ""},
      {"::1 with zone", admin("[::1%lo]:9090"), ""},
      {"mapped", admin("[::ffff:127.0.0.1]:9090"), ""},
      {"host name", admin("localhost:9090"),
       "admin_listen must be a numeric loopback IP and port: *"},
      {"empty", admin(""), "admin_listen must be a numeric loopback IP and port: *"},
      {"port zero", admin("127.0.0.1:0"), loopback},
      {"not loopback", admin("192.0.2.10:9090"), loopback},
      {"::2", admin("[::2]:9090"), loopback},
      {"same socket", dataOnLoopback("127.0.0.1:9090"), conflict},
      {"same socket mapped", dataOnLoopback("[::ffff:127.0.0.1]:9090"), conflict},
      {"other port", dataOnLoopback("127.0.0.1:9091"), ""},
  });
}

TEST(ValidateStatic, TransparentRanges) {
  // Parameters are 64-bit so that 2147483648, one above the limit, reaches the check unchanged.
  auto transparent = [](int64_t mark, int64_t table, int64_t priority) {
    return [=](Config& c) {
      c.Mode = "transparent";
      c.Transparent = {mark, table, priority};
    };
  };
  const std::string mark = "transparent.socket_mark must be 1..2147483647";
  const std::string table = "transparent.route_table must be 1..2147483647";
  const std::string priority = "transparent.rule_priority must be 1..32765";
  // Each failing row puts a single value out of range and keeps the others at 1, so the message
  // can only come from that field.
  runCases({
      {"mark 1", transparent(1, 1, 1), ""},
      {"maximums", transparent(2147483647, 2147483647, 32765), ""},
      {"mark 0", transparent(0, 1, 1), mark},
      {"mark 2^31", transparent(2147483648, 1, 1), mark},
      {"table 0", transparent(1, 0, 1), table},
      {"table 2^31", transparent(1, 2147483648, 1), table},
      {"priority 0", transparent(1, 1, 0), priority},
      {"priority 32766", transparent(1, 1, 32766), priority},
      {"relay ignores",
       [](Config& c) {
         // Mode is still relay here, so three values that transparent mode would refuse have no
         // effect.
         c.Transparent = {0, -1, 99999};
       },
       ""},
  });
}

// Each row plants two faults and expects the message of the rule that runs earlier. A reordering
// inside ValidateStatic shows up here even when the rules themselves still work.
TEST(ValidateStatic, FirstFailingRuleWins) {
  runCases({
      {"schema before mode",
       [](Config& c) {
         c.SchemaVersion = 0;
         c.Mode = "";
       },
       "schema_version must be 1"},
      {"origins before destinations",
       [](Config& c) {
         c.AllowedOriginCIDRs = {};
         c.AllowedProxyDestinations = {};
       },
       "allowed_origin_cidrs must not be empty"},
      {"listeners before admin",
       [](Config& c) {
         // The fault is in the second listener, which shows that the whole listener loop finishes
         // before the admin address is parsed.
         c.Listeners[1].Backend = "";
         c.AdminListen = "";
       },
       "listeners[1].backend must be proxy-destination or static"},
      {"admin before transparent",
       [](Config& c) {
         c.Mode = "transparent";
         c.Transparent = {};
         // Parses correctly but is not loopback, so the error comes from the loopback rule and not
         // from the parser.
         c.AdminListen = "192.0.2.10:1";
       },
       "admin_listen must use a loopback address and non-zero port"},
      {"first listener first",
       [](Config& c) {
         // Listeners are checked one at a time. The family rule of the first therefore beats the
         // name rule of the second, although within one listener the name comes first.
         c.Listeners[0].AddressFamily = "";
         c.Listeners[1].Name = "";
       },
       "listeners[0].address_family must be tcp4 or tcp6"},
      // The newer listener keys are checked after a listener's older ones, in key order.
      {"family before header versions",
       [](Config& c) {
         c.Listeners[0].AddressFamily = "";
         // The flag with an empty list is the second fault; its message must not appear, because
         // the family is checked before it.
         c.Listeners[0].ProxyProtocolListed = true;
       },
       "listeners[0].address_family must be tcp4 or tcp6"},
      {"ports before static address",
       [](Config& c) {
         // A static backend without an address is already one fault, so clearing the ports shows
         // that the port rule runs first.
         c.Listeners[0].Backend = "static";
         c.Listeners[0].AllowedDestinationPorts.clear();
       },
       "listeners[0].allowed_destination_ports: must not be empty"},
      {"header versions before static address",
       [](Config& c) {
         c.Listeners[0].ProxyProtocol = {"v3"};
         c.Listeners[0].Backend = "static";
       },
       "listeners[0].proxy_protocol entry 0 must be v1 or v2"},
      {"static address before header to backend",
       [](Config& c) {
         c.Listeners[0].Backend = "static";
         // The missing backend address is reported before this bad version, as
         // validateBackendAddress runs ahead of that comparison.
         c.Listeners[0].BackendProxyProtocol = "v3";
       },
       "listeners[0].backend static requires backend_address"},
      {"first listener's new keys before second's name",
       [](Config& c) {
         c.Listeners[0].BackendProxyProtocol = "v3";
         c.Listeners[1].Name = "";
       },
       "listeners[0].backend_proxy_protocol must be v1 or v2"},
      {"transparent before idle timeout",
       [](Config& c) {
         c.Mode = "transparent";
         c.Transparent = {};
         // The value-initialised transparent settings above fail on the socket mark before this
         // negative timeout is reached.
         c.IdleTimeout = {-1};
       },
       "transparent.socket_mark must be 1..2147483647"},
  });
}

// Checks the asymmetry in prefixContains: the address is unmapped, the prefixes are not. The
// literals passed to contains must be valid, as the parse result is dereferenced without a test.
TEST(PrefixContains, UnmapsAndRespectsFamilyAndZone) {
  auto prefixes = parsePrefixes({"192.0.2.0/24", "2001:db8::/32"});
  ASSERT_TRUE(prefixes.ok());
  auto contains = [&](const char* a) { return prefixContains(*prefixes, *netip::ParseAddr(a)); };
  EXPECT_TRUE(contains("192.0.2.77"));
  EXPECT_TRUE(contains("::ffff:192.0.2.77"));
  EXPECT_TRUE(contains("2001:db8::1"));
  // An address with a zone lies in no prefix, even though its bits match 2001:db8::/32.
  EXPECT_FALSE(contains("2001:db8::1%eth0"));
  EXPECT_FALSE(contains("192.0.3.1"));
  auto mapped = parsePrefixes({"::ffff:192.0.2.0/120"});
  ASSERT_TRUE(mapped.ok());
  // Confirms that parsePrefixes keeps the mapped spelling, which is the reason the address in the
  // next check is not contained.
  EXPECT_EQ((*mapped)[0].String(), "::ffff:192.0.2.0/120");
  EXPECT_FALSE(prefixContains(*mapped, *netip::ParseAddr("::ffff:192.0.2.1")));
}

// Callers get the unmapped form in input order, with a zone kept as part of the address.
TEST(ParseAddresses, KeepsUnmappedAddressesInOrder) {
  auto addrs = parseAddresses({"::ffff:192.0.2.1", "fe80::1%eth0", "2001:db8::1"});
  ASSERT_TRUE(addrs.ok());
  ASSERT_EQ(addrs->size(), 3u);
  EXPECT_EQ((*addrs)[0].String(), "192.0.2.1");
  EXPECT_EQ((*addrs)[1].String(), "fe80::1%eth0");
  // An empty list is no error at this level; ValidateStatic is what refuses it.
  EXPECT_TRUE(parseAddresses({}).ok());
}

}  // namespace
}  // namespace ferrox::config
