// JSON decoding rules, the trailer check and Load.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/config/config_internal.h"

namespace ferrox::config {
namespace {

// A configuration that decodes and passes every static rule.
const std::string kValid = R"({
  "schema_version": 1,
  "mode": "relay",
  "allowed_origin_cidrs": ["192.0.2.0/24", "2001:db8:100::/48"],
  "trusted_proxy_cidrs_file": "/etc/ferrox/trusted.txt",
  "allowed_proxy_destinations": ["192.0.2.20", "2001:db8:100::20"],
  "proxy_header_timeout": "5s",
  "backend_dial_timeout": "3s",
  "shutdown_grace": "30s",
  "max_connections": 512,
  "transparent": {"socket_mark": 1, "route_table": 100, "rule_priority": 100},
  "listeners": [
    {"name": "web-ipv4", "listen": "192.0.2.10:443", "backend": "proxy-destination",
     "allowed_destination_ports": ["80", "443", "800-899"],
     "require_original_destination_port": false, "missing_proxy_policy": "reject",
     "address_family": "tcp4"},
    {"name": "web-ipv6", "listen": "[2001:db8:100::10]:443", "backend": "proxy-destination",
     "allowed_destination_ports": ["443"], "require_original_destination_port": false,
     "missing_proxy_policy": "", "address_family": "tcp6"},
    {"name": "redirected", "listen": "192.0.2.10:150", "backend": "proxy-destination",
     "allowed_destination_ports": ["1-65535"], "require_original_destination_port": true,
     "missing_proxy_policy": "passthrough-original", "address_family": "tcp4"}
  ],
  "admin_listen": "127.0.0.1:900"
})";

// The message of Decode, or "" when it succeeds.
std::string decodeError(std::string_view json) {
  Config c;
  return Decode(json, c).Message();
}

// Uses EXPECT because a fatal assertion cannot be used in a function that returns a value. After a
// failure the caller therefore goes on with a partly decoded configuration.
Config decodeOK(std::string_view json) {
  Config c;
  auto err = Decode(json, c);
  EXPECT_FALSE(err) << json << "\n-> " << err.Message();
  return c;
}

// Also guards the sample itself: later tests extend kValid by inserting text, and would mislead if
// it stopped decoding or validating.
TEST(Decode, FullConfiguration) {
  Config c = decodeOK(kValid);
  EXPECT_EQ(c.SchemaVersion, 1);
  EXPECT_EQ(c.Mode, "relay");
  EXPECT_EQ(c.AllowedOriginCIDRs, (std::vector<std::string>{"192.0.2.0/24", "2001:db8:100::/48"}));
  EXPECT_EQ(c.TrustedProxyCIDRsFile, "/etc/ferrox/trusted.txt");
  EXPECT_EQ(c.AllowedProxyDestinations,
            (std::vector<std::string>{"192.0.2.20", "2001:db8:100::20"}));
  // Durations are held in nanoseconds, so "5s" is 5 * 1000000000.
  EXPECT_EQ(c.ProxyHeaderTimeout.ns, 5000000000);
  EXPECT_EQ(c.BackendDialTimeout.ns, 3000000000);
  EXPECT_EQ(c.ShutdownGrace.ns, 30000000000);
  EXPECT_EQ(c.MaxConnections, 512);
  EXPECT_EQ(c.Transparent.SocketMark, 1);
  EXPECT_EQ(c.Transparent.RouteTable, 100);
  EXPECT_EQ(c.Transparent.RulePriority, 100);
  // Fatal, because the lines below index into the list.
  ASSERT_EQ(c.Listeners.size(), 3u);
  const ListenerConfig& l0 = c.Listeners[0];
  EXPECT_EQ(l0.Name, "web-ipv4");
  EXPECT_EQ(l0.Listen, "192.0.2.10:443");
  EXPECT_EQ(l0.Backend, "proxy-destination");
  // A single port becomes a range whose two ends are equal, so "80" is {80, 80}.
  EXPECT_EQ(l0.AllowedDestinationPorts, (std::vector<PortRange>{{80, 80}, {443, 443}, {800, 899}}));
  EXPECT_FALSE(l0.RequireOriginalDestinationPort);
  EXPECT_EQ(l0.MissingProxyPolicy, "reject");
  EXPECT_EQ(l0.AddressFamily, "tcp4");
  EXPECT_EQ(c.Listeners[1].AddressFamily, "tcp6");
  EXPECT_TRUE(c.Listeners[2].RequireOriginalDestinationPort);
  EXPECT_EQ(c.Listeners[2].AllowedDestinationPorts, (std::vector<PortRange>{{1, 65535}}));
  EXPECT_EQ(c.AdminListen, "127.0.0.1:900");
  // An error converts to true when it is set, so EXPECT_FALSE asserts success and the streamed
  // message shows the cause if it fails.
  EXPECT_FALSE(c.ValidateStatic()) << c.ValidateStatic().Message();
}

TEST(Decode, ReloadDrainTimeout) {
  // Absent: the default; given: the value, a later duplicate replacing an earlier one.
  const Config absent = decodeOK(kValid);
  EXPECT_FALSE(absent.ReloadDrainTimeout.has_value());
  EXPECT_EQ(absent.ReloadDrain(), Config::kDefaultReloadDrainTimeout);
  EXPECT_EQ(absent.ReloadDrain().String(), "5m0s");
  std::string json = kValid;
  // The last brace closes the outer object, and a replaced length of 0 makes this an insertion.
  // The two spellings fold to the same field, so the second must win.
  json.replace(json.rfind('}'), 0,
               R"(, "reload_drain_timeout": "1s", "Reload_Drain_Timeout": "90s")");
  const Config given = decodeOK(json);
  ASSERT_TRUE(given.ReloadDrainTimeout.has_value());
  // The int64_t operand keeps the product, 90000000000, from overflowing a 32-bit int.
  EXPECT_EQ(given.ReloadDrain().ns, 90 * int64_t{1000000000});
}

TEST(Decode, HeaderVersionsStaticBackendAndIdleTimeout) {
  // The example with a static-backend v2 listener and an idle timeout added.
  std::string json = kValid;
  // Only the listeners array closes on a line of its own, so this text finds its end. The
  // insertion goes before the line break and begins with a comma, adding a fourth listener.
  json.replace(json.rfind("\n  ],"), 0,
               R"(,
    {"name": "behind-lb", "listen": "192.0.2.10:8443", "backend": "static",
     "allowed_destination_ports": ["443"], "address_family": "tcp4",
     "Proxy_Protocol": ["v2", "v1"], "health_probes": true,
     "backend_address": "192.0.2.30:8443", "backend_proxy_protocol": "v2"})");
  json.replace(json.rfind('}'), 0, R"(, "idle_timeout": "15m")");
  Config c = decodeOK(json);
  // 15 minutes are 900 seconds.
  EXPECT_EQ(c.IdleTimeout.ns, 900 * int64_t{1000000000});
  ASSERT_EQ(c.Listeners.size(), 4u);
  const ListenerConfig& l = c.Listeners[3];
  // The order of the versions is kept as given, and the mixed-case key still reaches the field.
  EXPECT_EQ(l.ProxyProtocol, (std::vector<std::string>{"v2", "v1"}));
  EXPECT_TRUE(l.ProxyProtocolListed);
  EXPECT_TRUE(l.HealthProbes);
  EXPECT_TRUE(l.StaticBackend());
  EXPECT_EQ(l.BackendAddress, "192.0.2.30:8443");
  EXPECT_EQ(l.BackendProxyProtocol, "v2");
  EXPECT_FALSE(c.ValidateStatic()) << c.ValidateStatic().Message();
  // Without the new keys a listener keeps today's behaviour.
  const ListenerConfig& old = c.Listeners[0];
  EXPECT_TRUE(old.ProxyProtocol.empty());
  EXPECT_FALSE(old.ProxyProtocolListed);
  EXPECT_FALSE(old.HealthProbes);
  EXPECT_EQ(old.BackendAddress, "");
  EXPECT_EQ(old.BackendProxyProtocol, "");
  // An absent idle timeout stays at zero, with no separate mark for "not given" as the reload
  // drain timeout has.
  EXPECT_EQ(decodeOK(kValid).IdleTimeout.ns, 0);

  // An array counts as listed, even when empty; null makes the list absent again.
  struct Case {
    // Text placed inside a single listener object. Repeating the key within it shows that the flag
    // follows the last occurrence, while ["v1", "v2"] followed by ["v2"] overwrites position 0 and
    // cuts the list to one.
    std::string members;
    std::vector<std::string> versions;
    bool listed;
  } cases[] = {
      {R"("proxy_protocol": [])", {}, true},
      {R"("proxy_protocol": null)", {}, false},
      {R"("proxy_protocol": ["v2"], "proxy_protocol": null)", {}, false},
      {R"("proxy_protocol": null, "proxy_protocol": [])", {}, true},
      {R"("proxy_protocol": ["v1", "v2"], "proxy_protocol": ["v2"])", {"v2"}, true},
  };
  for (const auto& k : cases) {
    Config d = decodeOK(R"({"listeners": [{)" + k.members + "}]}");
    ASSERT_EQ(d.Listeners.size(), 1u);
    EXPECT_EQ(d.Listeners[0].ProxyProtocol, k.versions) << k.members;
    EXPECT_EQ(d.Listeners[0].ProxyProtocolListed, k.listed) << k.members;
  }
}

TEST(Decode, KeysMatchWithoutRegardToCase) {
  Config c =
      decodeOK(R"({"Schema_Version": 1, "MODE": "relay", "\u017fhutdown_grace": "1s",)"
               R"( "listeners": [{"LISTEN": "192.0.2.1:1", "Bac\u212Aend": "x", "nAmE": "n"}]})");
  EXPECT_EQ(c.SchemaVersion, 1);
  EXPECT_EQ(c.Mode, "relay");
  EXPECT_EQ(c.ShutdownGrace.ns, 1000000000);
  ASSERT_EQ(c.Listeners.size(), 1u);
  EXPECT_EQ(c.Listeners[0].Listen, "192.0.2.1:1");
  EXPECT_EQ(c.Listeners[0].Backend, "x");
  EXPECT_EQ(c.Listeners[0].Name, "n");
  // Only case is ignored: other spellings are unknown.
  EXPECT_EQ(decodeError(R"({"schema-version": 1})"),
            "decode config: json: unknown field \"schema-version\"");
}

// The nested value in the first case must be skipped as a whole, or its inner keys would be read
// as members. Messages give the bare key without its path, and an escaped letter in it appears
// decoded.
TEST(Decode, UnknownKeysAtEveryLevel) {
  struct Case {
    std::string json, message;
  } cases[] = {
      {R"({"bogus": {"deep": [1, {"x": "5"}]}})", "decode config: json: unknown field \"bogus\""},
      {R"({"transparent": {"socket_mark": 1, "mark": 2}})",
       "decode config: json: unknown field \"mark\""},
      {R"({"listeners": [{"name": "a"}, {"listen_address": "192.0.2.1:1"}]})",
       "decode config: json: unknown field \"listen_address\""},
      // The first in document order is the one reported.
      {R"({"b": 1, "listeners": [{"c": 1}]})", "decode config: json: unknown field \"b\""},
      {"{\"k\\u00e9y\": 1}", "decode config: json: unknown field \"k\xC3\xA9y\""},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeError(c.json), c.message) << c.json;
}

TEST(Decode, TypeMismatches) {
  // Shared start of the messages. After it come the kind of value found, with the literal added
  // for numbers, then the field's path and the type it wanted.
  const std::string p = "decode config: json: cannot unmarshal ";
  struct Case {
    std::string json, message;
  } cases[] = {
      {R"({"max_connections": 512.0})", p + "number 512.0 into max_connections of type int64"},
      {R"({"max_connections": 5.12e2})", p + "number 5.12e2 into max_connections of type int64"},
      {R"({"max_connections": "512"})", p + "string into max_connections of type int64"},
      {R"({"max_connections": 9223372036854775808})",
       p + "number 9223372036854775808 into max_connections of type int64"},
      {R"({"max_connections": 1e400})", p + "number 1e400 into max_connections of type int64"},
      {R"({"schema_version": true})", p + "bool into schema_version of type int64"},
      {R"({"mode": 1})", p + "number 1 into mode of type string"},
      {R"({"mode": ["relay"]})", p + "array into mode of type string"},
      {R"({"allowed_origin_cidrs": "192.0.2.0/24"})",
       p + "string into allowed_origin_cidrs of type array"},
      {R"({"allowed_origin_cidrs": ["192.0.2.0/24", 7]})",
       p + "number 7 into allowed_origin_cidrs[1] of type string"},
      {R"({"transparent": []})", p + "array into transparent of type object"},
      {R"({"transparent": {"route_table": "1"}})",
       p + "string into transparent.route_table of type int64"},
      {R"({"listeners": {}})", p + "object into listeners of type array"},
      {R"({"listeners": [{}, 5]})", p + "number 5 into listeners[1] of type object"},
      {R"({"listeners": [{"require_original_destination_port": "true"}]})",
       p + "string into listeners[0].require_original_destination_port of type bool"},
      {R"({"listeners": [{"allowed_destination_ports": "80"}]})",
       p + "string into listeners[0].allowed_destination_ports of type array"},
      {R"({"listeners": [{"proxy_protocol": "v2"}]})",
       p + "string into listeners[0].proxy_protocol of type array"},
      {R"({"listeners": [{"proxy_protocol": ["v1", 2]}]})",
       p + "number 2 into listeners[0].proxy_protocol[1] of type string"},
      {R"({"listeners": [{"health_probes": "true"}]})",
       p + "string into listeners[0].health_probes of type bool"},
      {R"({"listeners": [{"backend_address": ["192.0.2.1:80"]}]})",
       p + "array into listeners[0].backend_address of type string"},
      {R"({"listeners": [{"backend_proxy_protocol": 2}]})",
       p + "number 2 into listeners[0].backend_proxy_protocol of type string"},
      {"[]", p + "array into config of type object"},
      {"5", p + "number 5 into config of type object"},
      {R"("x")", p + "string into config of type object"},
      // A mismatch before an unknown key is reported, and the other way round.
      {R"({"mode": 1, "x": 1})", p + "number 1 into mode of type string"},
      {R"({"x": 1, "mode": 1})", "decode config: json: unknown field \"x\""},
  };
  // 512.0 and 5.12e2 both equal 512 but are refused for their form, while 9223372036854775808 is
  // one more than an int64 can hold. Indexes in the paths count from 0, so listeners[1] is the
  // second element.
  for (const auto& c : cases) EXPECT_EQ(decodeError(c.json), c.message) << c.json;
}

// The lowest value matters because its magnitude alone would not fit; the sign has to be read
// together with the digits. The literal -0 is an integer too and gives plain 0.
TEST(Decode, IntegersTakeExactIntegerLiterals) {
  EXPECT_EQ(decodeOK(R"({"max_connections": -9223372036854775808})").MaxConnections, INT64_MIN);
  EXPECT_EQ(decodeOK(R"({"max_connections": 9223372036854775807})").MaxConnections, INT64_MAX);
  EXPECT_EQ(decodeOK(R"({"max_connections": -0})").MaxConnections, 0);
}

// These errors come from the two text-based types and name no field. Null is an error for them,
// unlike for other fields, since it is parsed as empty text. 2562048h is 9223372800000000000 ns,
// just above the int64 limit of 9223372036854775807.
TEST(Decode, DurationAndPortRangeValues) {
  struct Case {
    std::string json, message;
  } cases[] = {
      {R"({"proxy_header_timeout": 5})",
       "decode config: duration must be a string: json: cannot unmarshal number 5 into value of "
       "type string"},
      {R"({"proxy_header_timeout": null})", "decode config: invalid duration \"\": empty duration"},
      {R"({"shutdown_grace": "5"})",
       "decode config: invalid duration \"5\": missing unit in duration"},
      {R"({"idle_timeout": 30})",
       "decode config: duration must be a string: json: cannot unmarshal number 30 into value of "
       "type string"},
      {R"({"idle_timeout": "2562048h"})",
       "decode config: invalid duration \"2562048h\": duration out of range"},
      {R"({"listeners": [{"allowed_destination_ports": [80]}]})",
       "decode config: port range must be a string: json: cannot unmarshal number 80 into value "
       "of type string"},
      {R"({"listeners": [{"allowed_destination_ports": ["80", null]}]})",
       "decode config: invalid port range \"\": port must be canonical decimal 1..65535"},
      {R"({"listeners": [{"allowed_destination_ports": ["080"]}]})",
       "decode config: invalid port range \"080\": port must be canonical decimal 1..65535"},
      {R"({"listeners": [{"allowed_destination_ports": ["90-80"]}]})",
       "decode config: invalid descending port range \"90-80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeError(c.json), c.message) << c.json;
}

TEST(Decode, NullsAndMissingKeys) {
  // A top-level null leaves everything at zero.
  Config zero = decodeOK("null");
  EXPECT_EQ(zero.SchemaVersion, 0);
  EXPECT_TRUE(zero.Listeners.empty());

  // Each key is given a value first and null or a list with nulls afterwards, so that keeping the
  // old value can be told apart from a field that was never set.
  Config c = decodeOK(R"({
    "mode": "relay", "mode": null,
    "max_connections": 7, "max_connections": null,
    "transparent": {"socket_mark": 3}, "transparent": null,
    "allowed_origin_cidrs": ["192.0.2.0/24"], "allowed_origin_cidrs": null,
    "allowed_proxy_destinations": ["a", "b"], "allowed_proxy_destinations": [null, "c"],
    "listeners": [{"name": "a", "require_original_destination_port": true,
                   "allowed_destination_ports": ["80"]}],
    "listeners": [{"name": null, "require_original_destination_port": null,
                   "allowed_destination_ports": null}, null]
  })");
  EXPECT_EQ(c.Mode, "relay");
  EXPECT_EQ(c.MaxConnections, 7);
  EXPECT_EQ(c.Transparent.SocketMark, 3);
  // A list is the exception among these: null empties it, where text, integers, booleans and
  // objects keep what they had.
  EXPECT_TRUE(c.AllowedOriginCIDRs.empty());
  // Null at position 0 keeps the earlier "a", and "c" replaces "b" at position 1.
  EXPECT_EQ(c.AllowedProxyDestinations, (std::vector<std::string>{"a", "c"}));
  ASSERT_EQ(c.Listeners.size(), 2u);
  EXPECT_EQ(c.Listeners[0].Name, "a");
  EXPECT_TRUE(c.Listeners[0].RequireOriginalDestinationPort);
  EXPECT_TRUE(c.Listeners[0].AllowedDestinationPorts.empty());
  // The second element did not exist before, so its null leaves a fresh record with empty fields.
  EXPECT_EQ(c.Listeners[1].Name, "");

  // Missing, empty and null port lists all decode to the empty list.
  for (const char* ports :
       {"", R"(, "allowed_destination_ports": [])", R"(, "allowed_destination_ports": null)"}) {
    // The first variant adds nothing, which leaves the key out altogether.
    Config l = decodeOK(std::string(R"({"listeners": [{"name": "a")") + ports + "}]}");
    ASSERT_EQ(l.Listeners.size(), 1u);
    EXPECT_TRUE(l.Listeners[0].AllowedDestinationPorts.empty()) << ports;
  }
}

// The listeners key occurs four times and the list's length goes 2, 1, 2, 2. The checks below
// follow what each step keeps and what it drops.
TEST(Decode, DuplicateKeysMergeOntoEarlierValues) {
  Config c = decodeOK(R"({
    "transparent": {"socket_mark": 1, "route_table": 2},
    "transparent": {"route_table": 3},
    "listeners": [{"name": "a", "listen": "192.0.2.1:1"}, {"name": "b"}],
    "listeners": [{"listen": "192.0.2.2:2", "allowed_destination_ports": ["80"]}],
    "shutdown_grace": "1s", "shutdown_grace": "2s",
    "allowed_origin_cidrs": ["x", "y", "z"], "allowed_origin_cidrs": ["w"],
    "listeners": [{"allowed_destination_ports": ["81", "82"]}, {"listen": "192.0.2.3:3"}],
    "listeners": [{"allowed_destination_ports": ["83"]}, {}]
  })");
  EXPECT_EQ(c.Transparent.SocketMark, 1);
  // The second object names only route_table, so socket_mark keeps the 1 from the first.
  EXPECT_EQ(c.Transparent.RouteTable, 3);
  EXPECT_EQ(c.ShutdownGrace.ns, 2000000000);
  EXPECT_EQ(c.AllowedOriginCIDRs, (std::vector<std::string>{"w"}));
  ASSERT_EQ(c.Listeners.size(), 2u);
  // The name comes from the first occurrence and the address from the second; no later one
  // mentions either of them.
  EXPECT_EQ(c.Listeners[0].Name, "a");
  EXPECT_EQ(c.Listeners[0].Listen, "192.0.2.2:2");
  // Port lists merge by position as well: ["80"], then ["81", "82"], then ["83"], which overwrites
  // the first place and drops the second.
  EXPECT_EQ(c.Listeners[0].AllowedDestinationPorts, (std::vector<PortRange>{{83, 83}}));
  // The element named b was dropped by the one-element occurrence; its place starts fresh.
  EXPECT_EQ(c.Listeners[1].Name, "");
  // Set by the third occurrence and kept by the fourth, whose empty object changes nothing.
  EXPECT_EQ(c.Listeners[1].Listen, "192.0.2.3:3");
}

TEST(Decode, StringEscapesAndUTF8) {
  Config c =
      decodeOK(R"({"listeners": [{"allowed_destination_ports": ["\u0038\u0030"]}],)"
               R"( "mode": "a\"b\\c\/d\b\f\n\r\t\u0000e",)"
               R"( "admin_listen": "\ud83d\ude00|\ud800|\udc00|\ud800\u0041|\ud800\ud800\udc00"})");
  // The escapes spell "80", so a port range is parsed from the decoded string and not from the raw
  // text.
  EXPECT_EQ(c.Listeners[0].AllowedDestinationPorts, (std::vector<PortRange>{{80, 80}}));
  // The length is given because the text contains a NUL, at which a plain C string would end. It
  // counts 14 characters, with the NUL as the thirteenth.
  EXPECT_EQ(c.Mode, std::string("a\"b\\c/d\b\f\n\r\t\0e", 14));
  const std::string fffd = "\xEF\xBF\xBD";
  // In order: a proper pair, a high surrogate alone, a low one alone, a high one before an
  // ordinary escape that must survive as A, and a high one before a proper pair, which decodes to
  // U+10000.
  EXPECT_EQ(c.AdminListen, "\xF0\x9F\x98\x80|" + fffd + "|" + fffd + "|" + fffd + "A|" + fffd +
                               "\xF0\x90\x80\x80");

  // Each byte that starts no valid UTF-8 sequence becomes one U+FFFD; valid text stays.
  Config raw =
      decodeOK("{\"mode\": \"\xC3\xA9\xFF\xC0\x80\xED\xA0\x80\xE2\x82x\xF4\x90\x80\x80\"}");
  // C3 A9 is valid and stays. Eight bytes are then replaced one by one: FF, the overlong C0 80,
  // the encoded surrogate ED A0 80 and the unfinished E2 82. After the x come four more, as F4 90
  // 80 80 would lie above U+10FFFF.
  EXPECT_EQ(raw.Mode, "\xC3\xA9" + fffd + fffd + fffd + fffd + fffd + fffd + fffd + fffd + "x" +
                          fffd + fffd + fffd + fffd);
}

// Several inputs, such as [1 2], would also have the wrong type for a configuration; they must
// still be reported as syntax faults, because the scan runs first.
TEST(Decode, SyntaxFaults) {
  const char* cases[] = {
      "{",
      R"({"mode": "relay",})",
      R"({"mode" "relay"})",
      R"({mode: "relay"})",
      R"({"mode": 'relay'})",
      R"({"mode": "a)"
      "\x01"
      R"("})",
      R"({"mode": "\x"})",
      R"({"mode": "\u12"})",
      R"({"max_connections": 01})",
      R"({"max_connections": -})",
      R"({"max_connections": 1.})",
      R"({"max_connections": 1e})",
      R"({"max_connections": +1})",
      R"({"max_connections": NaN})",
      R"({"ok": tru})",
      R"({"ok": nul)",
      R"([1 2])",
      R"([1,])",
      "\xEF\xBB\xBF{}",  // byte-order mark
  };
  for (const char* json : cases) {
    std::string msg = decodeError(json);
    // A result of 0 from rfind() with position 0 means that the message starts with that text. The
    // loop checks only the sort of error; exact wording and offsets follow below.
    EXPECT_TRUE(msg.rfind("decode config: invalid character", 0) == 0 ||
                msg.rfind("decode config: unexpected end of JSON input", 0) == 0 ||
                msg.rfind("decode config trailer: invalid character", 0) == 0)
        << json << " -> " << msg;
  }
  // The quote sits at offset 9: the brace, the six characters of the key with its quotes, the
  // colon and the space fill 0 to 8.
  EXPECT_EQ(decodeError(R"({"mode": 'relay'})"),
            "decode config: invalid character '\\'' looking for beginning of value at offset 9");
  EXPECT_EQ(decodeError("{\"a\":"), "decode config: unexpected end of JSON input");
  // The explicit length keeps the NUL in the input. It is not white space, so it counts as a
  // faulty trailer rather than as the end.
  EXPECT_EQ(decodeError(std::string("{}\0", 3)),
            "decode config trailer: invalid character '\\x00' looking for beginning of value at "
            "offset 2");
}

// Each input holds at least two problems, and the expected message shows which one wins. In the
// second case both durations are bad, and shutdown_grace is reported because it comes first in the
// document.
TEST(Decode, ErrorPrecedence) {
  struct Case {
    std::string json, message;
  } cases[] = {
      // A syntax fault anywhere in the value comes first.
      {R"({"proxy_header_timeout": "5", "x": 1, "mode": })",
       "decode config: invalid character '}' looking for beginning of value at offset 46"},
      // Then the first failing duration or port range, even after an unknown key or mismatch.
      {R"({"x": 1, "mode": 1, "shutdown_grace": "5", "backend_dial_timeout": "x"})",
       "decode config: invalid duration \"5\": missing unit in duration"},
      {R"({"listeners": [{"name": 1}, {"allowed_destination_ports": ["0"]}]})",
       "decode config: invalid port range \"0\": port must be canonical decimal 1..65535"},
      // Values under an unknown key or of the wrong type are not decoded at all.
      {R"({"x": {"proxy_header_timeout": "5"}, "listeners": {"a": ["0"]}})",
       "decode config: json: unknown field \"x\""},
      // The value's own faults come before anything about a trailer.
      {R"({"x": 1} })", "decode config: json: unknown field \"x\""},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeError(c.json), c.message) << c.json;
}

TEST(Decode, NestingDepthIsBounded) {
  // Puts the brackets under an unknown key, so an accepted depth shows up as the unknown-field
  // error. That also sends the skipping code through the whole nest.
  auto nested = [](size_t depth) {
    return R"({"x": )" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  // The object itself is one level.
  EXPECT_EQ(decodeError(nested(9999)), "decode config: json: unknown field \"x\"");
  // One object and 10000 arrays make 10001 levels, one more than the limit.
  EXPECT_NE(decodeError(nested(10000)).find("maximum nesting depth"), std::string::npos);
  // None of these brackets is closed. The depth error must come before the end of input is
  // reached, so the scan stops long before the millionth bracket.
  EXPECT_NE(decodeError(std::string(1000000, '[')).find("maximum nesting depth"),
            std::string::npos);
}

// Only white space may follow the value. A complete second value gives one message whatever its
// type, while a broken or unfinished one gives the scanner's fault with the trailer prefix.
TEST(Decode, Trailer) {
  struct Case {
    std::string json, message;
  } cases[] = {
      {"{} \n\t\r ", ""},
      {"{}{}", "decode config: multiple JSON values"},
      {"{} 5", "decode config: multiple JSON values"},
      {"{} null x", "decode config: multiple JSON values"},
      {"{} }",
       "decode config trailer: invalid character '}' looking for beginning of value at "
       "offset 3"},
      {"{} {\"a\":", "decode config trailer: unexpected end of JSON input"},
      {"{} \"abc", "decode config trailer: unexpected end of JSON input"},
      {"", "decode config: no JSON value before end of input"},
      {" \n ", "decode config: no JSON value before end of input"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeError(c.json), c.message) << c.json;
  // Position 2 is just past the braces, which is where Decode() would start this check.
  EXPECT_FALSE(ensureJSONEOF("{} ", 2));
}

// Gives each test a directory of its own, removed with its contents afterwards, so tests running
// side by side do not share files.
class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be a writable array, since mkdtemp() replaces the X characters in place; the resulting
    // name is copied to dir_ only after the call.
    char tmpl[] = "/tmp/ferrox-config-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the content is on file
    // before the path is returned. Binary mode keeps the bytes, and so the expected offsets, as
    // they are.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::string dir_;
};

// The last two inputs decode without error and fail only in the static validation, so their
// messages carry no "decode config" prefix.
TEST_F(LoadTest, FileCases) {
  struct Case {
    std::string content, message;
  } cases[] = {
      {kValid, ""},
      {kValid + "\n\n  \t\n", ""},
      {kValid + "\n{}\n", "decode config: multiple JSON values"},
      {kValid + "\n}",
       "decode config trailer: invalid character '}' looking for beginning of "
       "value at offset " +
           std::to_string(kValid.size() + 1)},
      {"", "decode config: no JSON value before end of input"},
      {"{}", "schema_version must be 1"},
      {R"({"schema_version": 1})", "mode must be relay or transparent"},
  };
  for (const auto& c : cases) {
    // Each case writes to the same name, and opening the stream truncates what the previous case
    // left there.
    auto cfg = Load(write("c.json", c.content));
    // error() is read after a success too, where its message is expected to be empty.
    EXPECT_EQ(cfg.error().Message(), c.message) << c.content;
    if (c.message.empty()) {
      EXPECT_EQ(cfg->Listeners.size(), 3u);
    }
  }
}

TEST_F(LoadTest, ReadErrors) {
  std::string missing = dir_ + "/missing.json";
  auto cfg = Load(missing);
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().Message(), "read config: open " + missing + ": no such file or directory");
  // The system code must remain reachable through both wrappings, "read config" and "open", so
  // that callers need not compare message texts.
  EXPECT_EQ(errors::SystemCode(cfg.error()), std::errc::no_such_file_or_directory);

  // A directory can be opened for reading, and only read() refuses it, so this reaches the second
  // error path of the file reader.
  auto dir = Load(dir_);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().Message(), "read config: read " + dir_ + ": is a directory");
}

}  // namespace
}  // namespace ferrox::config
