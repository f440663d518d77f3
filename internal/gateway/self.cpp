/*
 * Answers whether an address belongs to the gateway or its host, using tables built once from the
 * configuration. Socket and query addresses are brought to one form first, which lets set lookups
 * do most of the work. NeedsHost tells a caller whether host addresses must be gathered for Of;
 * the two queries then only read.
 */
#include "internal/gateway/self.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace ferrox::gateway {

namespace {

netip::Addr plain(const netip::Addr& a) {
  netip::Addr u = a.Unmap();
  return u.Zone().empty() ? u : u.WithZone({});
}

std::vector<netip::AddrPort> listeningSockets(const config::Config& cfg) {
  std::vector<netip::AddrPort> out;
  auto add = [&out](std::string_view text) {
    auto ap = netip::ParseAddrPort(text);
    // Text that does not parse is left out without an error.
    if (ap.ok()) out.emplace_back(plain(ap->addr()), ap->port());
  };
  for (const config::ListenerConfig& l : cfg.Listeners) add(l.Listen);
  add(cfg.AdminListen);
  return out;
}

const netip::Addr& limitedBroadcast() {
  static const netip::Addr a = netip::Addr::From4(0xFFFFFFFFu);
  return a;
}

}  // namespace

selfAddresses selfAddresses::Of(const config::Config& cfg, std::unordered_set<netip::Addr> host) {
  selfAddresses s;
  for (netip::AddrPort& ap : listeningSockets(cfg)) {
    if (ap.addr().IsUnspecified()) {
      s.anyAddressPorts_.push_back(ap.port());
    } else {
      s.sockets_.insert(std::move(ap));
    }
  }
  // Stored as given: lookups use plain addresses, so entries must already have that form to match.
  s.host_ = std::move(host);
  return s;
}

bool selfAddresses::NeedsHost(const config::Config& cfg) {
  if (cfg.Mode == "transparent") return true;
  auto sockets = listeningSockets(cfg);
  return std::any_of(sockets.begin(), sockets.end(),
                     [](const netip::AddrPort& ap) { return ap.addr().IsUnspecified(); });
}

bool selfAddresses::NamesGateway(const netip::Addr& ip, uint16_t port) const {
  netip::Addr a = plain(ip);
  auto onAnyAddress = [&] {
    return std::find(anyAddressPorts_.begin(), anyAddressPorts_.end(), port) !=
           anyAddressPorts_.end();
  };
  // A connection to the unspecified address reaches the host itself, on whatever address
  // listens there.
  if (a.IsUnspecified()) {
    return onAnyAddress() ||
           std::any_of(sockets_.begin(), sockets_.end(),
                       [port](const netip::AddrPort& s) { return s.port() == port; });
  }
  if (sockets_.count(netip::AddrPort(a, port)) > 0) return true;
  return onAnyAddress() && host_.count(a) > 0;
}

bool selfAddresses::UnusableClient(const netip::Addr& ip) const {
  netip::Addr a = plain(ip);
  return a.IsLoopback() || a.IsUnspecified() || a.IsMulticast() || a == limitedBroadcast() ||
         host_.count(a) > 0;
}

}  // namespace ferrox::gateway
