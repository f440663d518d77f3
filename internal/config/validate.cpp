// Static validation: every rule that needs no knowledge of the host, first failure wins.
#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/config/config.h"
#include "internal/config/config_internal.h"

namespace ferrox::config {

namespace {

constexpr int64_t kSchemaVersion = 1;
// The largest signed 32-bit value, held in 64 bits so that a configured 2147483648 compares as too
// large instead of wrapping.
constexpr int64_t kMaxMarkOrTable = 2147483647;
constexpr int64_t kMaxRulePriority = 32765;
constexpr size_t kMaxListenerNameLen = 64;

// The rest is appended as given, so the caller brings its own dot or space: (2, ".name is
// invalid") gives "listeners[2].name is invalid".
std::string listenerField(size_t i, std::string_view rest) {
  return "listeners[" + std::to_string(i) + "]" + std::string(rest);
}

// An array given in the file must name each version at most once and at least one.
errors::Error validateProxyProtocol(size_t i, const ListenerConfig& l) {
  // The flag tells an explicit empty list, which is refused, from a key that was not given. The
  // latter passes, and AcceptsV1 then reads the empty list as v1.
  if (l.ProxyProtocolListed && l.ProxyProtocol.empty()) {
    return errors::New(listenerField(i, ".proxy_protocol must list v1 and/or v2"));
  }
  for (size_t j = 0; j < l.ProxyProtocol.size(); ++j) {
    const std::string& v = l.ProxyProtocol[j];
    std::string entry = listenerField(i, ".proxy_protocol entry ") + std::to_string(j);
    if (v != "v1" && v != "v2") return errors::New(entry + " must be v1 or v2");
    // Looks only at entries before j, so the later copy is the one reported: {"v2", "v1", "v2"}
    // fails at entry 2. With two legal values, the loop can't get past that entry.
    if (std::find(l.ProxyProtocol.begin(), l.ProxyProtocol.begin() + j, v) !=
        l.ProxyProtocol.begin() + j) {
      return errors::New(entry + " repeats " + errors::Quote(v));
    }
  }
  return {};
}

// Only a static backend names an address, and it must be one that can be dialled; the
// transparent dialer binds the client's IPv4 address, so there it must be IPv4 too.
errors::Error validateBackendAddress(size_t i, const ListenerConfig& l, bool transparent) {
  // An address beside any other backend kind is refused instead of being silently ignored.
  if (!l.StaticBackend()) {
    if (l.BackendAddress.empty()) return {};
    return errors::New(listenerField(i, ".backend_address requires backend static"));
  }
  if (l.BackendAddress.empty()) {
    return errors::New(listenerField(i, ".backend static requires backend_address"));
  }
  auto backend = netip::ParseAddrPort(l.BackendAddress);
  if (!backend) {
    return errors::Wrap(listenerField(i, ".backend_address must be a numeric IP and port"),
                        backend.error());
  }
  netip::Addr addr = backend->addr().Unmap();
  if (addr.IsUnspecified() || addr.IsMulticast() || backend->port() == 0) {
    return errors::New(
        listenerField(i, ".backend_address must not be wildcard, multicast or port zero"));
  }
  if (transparent && !addr.Is4()) {
    return errors::New(listenerField(i, ".backend_address must be IPv4 in mode transparent"));
  }
  return {};
}

// ASCII only. Unlike std::isalnum, it does not depend on the locale and is well defined for
// negative char values.
bool isAlnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

// The length limit counts bytes. The empty test must stay first, because name[0] and begin() + 1
// need at least one character.
bool validListenerName(std::string_view name) {
  if (name.empty() || name.size() > kMaxListenerNameLen || !isAlnum(name[0])) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [](char c) { return isAlnum(c) || c == '.' || c == '_' || c == '-'; });
}

errors::Result<std::vector<netip::Prefix>> parsePrefixes(const std::vector<std::string>& texts) {
  std::vector<netip::Prefix> out;
  out.reserve(texts.size());
  std::unordered_set<netip::Prefix> seen;
  for (size_t i = 0; i < texts.size(); ++i) {
    std::string entry = "entry " + std::to_string(i);
    auto p = netip::ParsePrefix(texts[i]);
    if (!p) return errors::Wrap(entry, p.error());
    netip::Prefix masked = p->Masked();
    if (masked.bits() == 0) return errors::New(entry + ": default route is not allowed");
    if (!seen.insert(masked).second) {
      return errors::New(entry + ": duplicate prefix " + masked.String());
    }
    out.push_back(masked);
  }
  return out;
}

// Works like parsePrefixes, but returns unmapped addresses. The zone is part of an address, so
// fe80::1 and fe80::1%eth0 are not duplicates.
errors::Result<std::vector<netip::Addr>> parseAddresses(const std::vector<std::string>& texts) {
  std::vector<netip::Addr> out;
  out.reserve(texts.size());
  std::unordered_set<netip::Addr> seen;
  for (size_t i = 0; i < texts.size(); ++i) {
    std::string entry = "entry " + std::to_string(i);
    auto a = netip::ParseAddr(texts[i]);
    if (!a) return errors::Wrap(entry, a.error());
    netip::Addr u = a->Unmap();
    if (u.IsUnspecified() || u.IsMulticast()) {
      return errors::New(entry + ": unusable destination " + u.String());
    }
    if (!seen.insert(u).second) return errors::New(entry + ": duplicate address " + u.String());
    out.push_back(u);
  }
  return out;
}

bool prefixContains(const std::vector<netip::Prefix>& prefixes, const netip::Addr& addr) {
  netip::Addr u = addr.Unmap();
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&u](const netip::Prefix& p) { return p.Contains(u); });
}

errors::Error validatePortRanges(const std::vector<PortRange>& ranges) {
  if (ranges.empty()) return errors::New("must not be empty");
  // Sorts a copy, which leaves the configured order alone. The tie-break on End also fixes which
  // range an overlap message names first.
  std::vector<PortRange> sorted = ranges;
  std::sort(sorted.begin(), sorted.end(), [](const PortRange& a, const PortRange& b) {
    return a.Start != b.Start ? a.Start < b.Start : a.End < b.End;
  });
  // In this order any overlap shows between neighbours.
  for (size_t i = 0; i < sorted.size(); ++i) {
    const PortRange& r = sorted[i];
    if (r.Start == 0 || r.End == 0 || r.Start > r.End) {
      return errors::New("range must be within 1..65535");
    }
    // Earlier ranges have passed both tests, so their ends rise along with their starts and the
    // previous one has the highest end so far. 80-89 and 90-99 pass since 89 < 90; 80-443 and
    // 443-443 share a port and fail.
    if (i > 0 && sorted[i - 1].End >= r.Start) {
      const PortRange& p = sorted[i - 1];
      return errors::New("overlapping ranges " + std::to_string(p.Start) + "-" +
                         std::to_string(p.End) + " and " + std::to_string(r.Start) + "-" +
                         std::to_string(r.End));
    }
  }
  return {};
}

// The order of the checks decides which message a configuration with several faults gets, so
// moving one changes what the user sees.
errors::Error Config::ValidateStatic() const {
  if (SchemaVersion != kSchemaVersion) {
    return errors::New("schema_version must be " + std::to_string(kSchemaVersion));
  }
  if (Mode != "relay" && Mode != "transparent") {
    return errors::New("mode must be relay or transparent");
  }
  // IdleTimeout is left out here because zero is a legal value for it; it has its own check near
  // the end.
  if (ProxyHeaderTimeout.ns <= 0 || BackendDialTimeout.ns <= 0 || ShutdownGrace.ns <= 0) {
    return errors::New("all timeout values must be positive");
  }
  if (MaxConnections <= 0) return errors::New("max_connections must be positive");
  if (TrustedProxyCIDRsFile.empty()) return errors::New("trusted_proxy_cidrs_file is required");

  auto origins = parsePrefixes(AllowedOriginCIDRs);
  if (!origins) return errors::Wrap("allowed_origin_cidrs", origins.error());
  if (origins->empty()) return errors::New("allowed_origin_cidrs must not be empty");
  auto destinations = parseAddresses(AllowedProxyDestinations);
  if (!destinations) return errors::Wrap("allowed_proxy_destinations", destinations.error());
  if (destinations->empty()) return errors::New("allowed_proxy_destinations must not be empty");
  if (Listeners.empty()) return errors::New("listeners must not be empty");

  std::unordered_set<std::string> names;
  // Holds unmapped address and port pairs. It is complete only after this loop, which is why
  // static backends are compared in a second one.
  std::unordered_set<netip::AddrPort> sockets;
  for (size_t i = 0; i < Listeners.size(); ++i) {
    const ListenerConfig& l = Listeners[i];
    if (!validListenerName(l.Name)) return errors::New(listenerField(i, ".name is invalid"));
    if (!names.insert(l.Name).second) {
      return errors::New("duplicate listener name " + errors::Quote(l.Name));
    }
    auto listen = netip::ParseAddrPort(l.Listen);
    if (!listen) {
      return errors::Wrap(listenerField(i, ".listen must be a numeric IP and port"),
                          listen.error());
    }
    netip::Addr addr = listen->addr().Unmap();
    // "::" with a zone is not the wildcard.
    if (addr.IsUnspecified() || listen->port() == 0) {
      return errors::New(listenerField(i, ".listen must not be wildcard or port zero"));
    }
    if (!prefixContains(*origins, addr)) {
      return errors::New(listenerField(i, ".listen address ") + addr.String() +
                         " is outside allowed_origin_cidrs");
    }
    netip::AddrPort socket(addr, listen->port());
    if (!sockets.insert(socket).second) {
      return errors::New("duplicate listener socket " + socket.String());
    }
    if (l.Backend != "proxy-destination" && !l.StaticBackend()) {
      return errors::New(listenerField(i, ".backend must be proxy-destination or static"));
    }
    // An Error tests true when it holds a failure, whereas a Result such as listen above tests
    // true when it holds a value.
    if (auto err = validatePortRanges(l.AllowedDestinationPorts); err) {
      return errors::Wrap(listenerField(i, ".allowed_destination_ports"), err);
    }
    // An empty policy is accepted and acts as no passthrough, since AllowsMissingProxyPassthrough
    // matches only the one exact string.
    if (!l.MissingProxyPolicy.empty() && l.MissingProxyPolicy != "reject" &&
        l.MissingProxyPolicy != "passthrough-original") {
      return errors::New(
          listenerField(i, ".missing_proxy_policy must be reject or passthrough-original"));
    }
    if (l.AllowsMissingProxyPassthrough() && !l.RequireOriginalDestinationPort) {
      return errors::New(listenerField(i,
                                       ".missing_proxy_policy passthrough-original requires "
                                       "require_original_destination_port"));
    }
    if (l.AddressFamily == "tcp4") {
      if (!addr.Is4())
        return errors::New(listenerField(i, " is tcp4 but listen address is not IPv4"));
    } else if (l.AddressFamily == "tcp6") {
      if (addr.Is4())
        return errors::New(listenerField(i, " is tcp6 but listen address is not IPv6"));
    } else {
      return errors::New(listenerField(i, ".address_family must be tcp4 or tcp6"));
    }
    if (auto err = validateProxyProtocol(i, l); err) return err;
    if (auto err = validateBackendAddress(i, l, Mode == "transparent"); err) return err;
    if (!l.BackendProxyProtocol.empty() && l.BackendProxyProtocol != "v1" &&
        l.BackendProxyProtocol != "v2") {
      return errors::New(listenerField(i, ".backend_proxy_protocol must be v1 or v2"));
    }
  }

  auto admin = netip::ParseAddrPort(AdminListen);
  if (!admin) {
    return errors::Wrap("admin_listen must be a numeric loopback IP and port", admin.error());
  }
  // 127.0.0.0/8, also written IPv4-mapped, or ::1 whatever its zone.
  if (!admin->addr().IsLoopback() || admin->port() == 0) {
    return errors::New("admin_listen must use a loopback address and non-zero port");
  }
  if (sockets.count(netip::AddrPort(admin->addr().Unmap(), admin->port())) > 0) {
    return errors::New("admin_listen conflicts with a data listener");
  }

  // In relay mode these values are not looked at, so out-of-range numbers pass.
  if (Mode == "transparent") {
    if (Transparent.SocketMark < 1 || Transparent.SocketMark > kMaxMarkOrTable) {
      return errors::New("transparent.socket_mark must be 1..2147483647");
    }
    if (Transparent.RouteTable < 1 || Transparent.RouteTable > kMaxMarkOrTable) {
      return errors::New("transparent.route_table must be 1..2147483647");
    }
    if (Transparent.RulePriority < 1 || Transparent.RulePriority > kMaxRulePriority) {
      return errors::New("transparent.rule_priority must be 1..32765");
    }
  }
  // A static backend that is one of the gateway's own sockets would make every connection
  // dial the gateway again.
  const netip::AddrPort adminSocket(admin->addr().Unmap(), admin->port());
  for (size_t i = 0; i < Listeners.size(); ++i) {
    if (!Listeners[i].StaticBackend()) continue;
    // Dereferenced without a test because validateBackendAddress has already parsed this same text
    // for each static listener; this loop must stay after that call.
    auto backend = netip::ParseAddrPort(Listeners[i].BackendAddress);
    netip::AddrPort socket(backend->addr().Unmap(), backend->port());
    if (sockets.count(socket) > 0) {
      return errors::New(listenerField(i, ".backend_address conflicts with a data listener"));
    }
    if (socket == adminSocket) {
      return errors::New(listenerField(i, ".backend_address conflicts with admin_listen"));
    }
  }
  if (IdleTimeout.ns < 0) return errors::New("idle_timeout must not be negative");
  // Absent means no check, but a given value must be above zero, so 0 is refused here although
  // IdleTimeout accepts it.
  if (ReloadDrainTimeout && ReloadDrainTimeout->ns <= 0) {
    return errors::New("reload_drain_timeout must be positive");
  }
  return {};
}

}  // namespace ferrox::config
