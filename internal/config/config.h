// The gateway's configuration: the records decoded from the JSON file, their text forms,
// loading with strict decoding, and the static and host checks.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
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
  // now + this, clamped to the clock's range: the largest duration a configuration accepts
  // (2562047h...) gives a far-future deadline instead of one that wrapped into the past.
  std::chrono::steady_clock::time_point SaturatingAfter(
      std::chrono::steady_clock::time_point now) const;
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
  // Header versions accepted: a subset of "v1" and "v2"; empty means ["v1"].
  std::vector<std::string> ProxyProtocol;
  // Set when the file gave "proxy_protocol" as an array, so that an explicit empty list is
  // refused while an absent (or null) one means ["v1"].
  bool ProxyProtocolListed = false;
  bool HealthProbes = false;
  // Address and port dialled by a "static" backend.
  std::string BackendAddress;
  // Header written to the backend first: "" (none), "v1" or "v2".
  std::string BackendProxyProtocol;

  // True when some range of AllowedDestinationPorts holds the port.
  bool AllowsDestinationPort(uint16_t port) const;
  // True exactly for the policy "passthrough-original".
  bool AllowsMissingProxyPassthrough() const;
  // True when ProxyProtocol is empty or lists "v1".
  bool AcceptsV1() const;
  bool AcceptsV2() const;
  // True exactly for the backend "static".
  bool StaticBackend() const;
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
  // Longest silence of a relay in both directions; zero means none.
  Duration IdleTimeout;
  // How long a process that handed its listeners to a new one (SIGUSR2) lets its relays run
  // on before closing them; absent means kDefaultReloadDrainTimeout.
  std::optional<Duration> ReloadDrainTimeout;

  // Five minutes: long enough for the downloads, uploads and sessions of a typical service to
  // end on their own, short enough that a day of frequent reloads never piles up more than a
  // few draining processes holding memory and descriptors.
  static constexpr Duration kDefaultReloadDrainTimeout{int64_t{300} * 1000 * 1000 * 1000};
  // ReloadDrainTimeout, or the default when the file has none.
  Duration ReloadDrain() const { return ReloadDrainTimeout.value_or(kDefaultReloadDrainTimeout); }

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
