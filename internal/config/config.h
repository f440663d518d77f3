// The gateway's configuration: the records decoded from the JSON file, their text forms,
// loading with strict decoding, and the static and host checks.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/netip/netip.h"

namespace ferrox::config {

// A signed count of nanoseconds; written in JSON as a duration text such as "1m30s".
struct Duration {
  int64_t ns = 0;
  // Canonical text ("1m30s", "1.5µs", "0s").
  std::string String() const;
  std::chrono::nanoseconds Std() const { return std::chrono::nanoseconds(ns); }
  friend bool operator==(const Duration&, const Duration&) = default;
};

// Parses a duration text ("300ms", "1h30m", "-1.5s"). The error is only the cause (which
// rule broke); callers add the "invalid duration %q" context.
errors::Result<Duration> ParseDuration(std::string_view text);

// An inclusive range of ports; written in JSON as "80" or "1000-2000".
struct PortRange {
  uint16_t Start = 0, End = 0;
  bool Contains(uint16_t port) const { return Start <= port && port <= End; }
  std::string String() const;
  friend bool operator==(const PortRange&, const PortRange&) = default;
};

// Parses a port range text; errors carry their whole message ("invalid port range %q: %w").
errors::Result<PortRange> ParsePortRange(std::string_view text);

struct TransparentConfig {
  int64_t SocketMark = 0, RouteTable = 0, RulePriority = 0;
};

struct ListenerConfig {
  std::string Name, Listen, Backend;
  std::vector<PortRange> AllowedDestinationPorts;
  bool RequireOriginalDestinationPort = false;
  std::string MissingProxyPolicy, AddressFamily;

  // True when some range of AllowedDestinationPorts holds the port.
  bool AllowsDestinationPort(uint16_t port) const;
  // True exactly for the policy "passthrough-original".
  bool AllowsMissingProxyPassthrough() const;
};

struct Config {
  int64_t SchemaVersion = 0;
  std::string Mode;
  std::vector<std::string> AllowedOriginCIDRs;
  std::string TrustedProxyCIDRsFile;
  std::vector<std::string> AllowedProxyDestinations;
  Duration ProxyHeaderTimeout, BackendDialTimeout, ShutdownGrace;
  int64_t MaxConnections = 0;
  TransparentConfig Transparent;
  std::vector<ListenerConfig> Listeners;
  std::string AdminListen;

  // The listener names in ascending bytewise order.
  std::vector<std::string> SortedListenerNames() const;
  // Every rule that needs no knowledge of the host; the first failing rule's error.
  errors::Error ValidateStatic() const;
  // Every listen address and allowed destination must be an address of this host.
  errors::Error ValidateHost() const;
};

// Decodes the first JSON value of `bytes` onto `out` and checks that nothing but white
// space follows it. Errors read "decode config: %w", "decode config trailer: %w" or
// "decode config: multiple JSON values".
errors::Error Decode(std::string_view bytes, Config& out);

// Reads the file, decodes it and runs ValidateStatic.
errors::Result<Config> Load(const std::string& path);

// The value's text as a JSON string literal, quotes included.
std::string EncodeJSON(const Duration& d);
std::string EncodeJSON(const PortRange& r);

// The addresses assigned to the host's interfaces (up or down), unmapped, without zones.
errors::Result<std::unordered_set<netip::Addr>> LocalAddresses();

}  // namespace ferrox::config
