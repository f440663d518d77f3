// What the gateway knows about itself so that no header can turn it against itself: its own
// listening sockets, which it must never dial, and the host's addresses, which it must never
// bind as a client's in mode transparent.
#pragma once

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "internal/config/config.h"
#include "internal/errors/errors.h"
#include "internal/netip/netip.h"

namespace ferrox::gateway {

class selfAddresses {
 public:
  selfAddresses() = default;

  // The data listeners and the admin listener of `cfg`. `host` are the host's own addresses;
  // they matter for a socket on an unspecified address, which takes its port on every one of
  // them, and for UnusableClient.
  static selfAddresses Of(const config::Config& cfg, std::unordered_set<netip::Addr> host);
  // True when `cfg` needs the host's addresses: mode transparent, or a listening socket on an
  // unspecified address.
  static bool NeedsHost(const config::Config& cfg);

  // A connection to ip:port would reach one of the gateway's own listening sockets.
  bool NamesGateway(const netip::Addr& ip, uint16_t port) const;
  // Binding `ip` as the source of a transparent dial would not make a connection from that
  // client: loopback, unspecified, multicast, limited broadcast, or one of the host's own.
  bool UnusableClient(const netip::Addr& ip) const;

 private:
  // Unmapped and without zone, as addresses are compared here.
  std::unordered_set<netip::AddrPort> sockets_;
  std::vector<uint16_t> anyAddressPorts_;  // sockets on an unspecified address
  std::unordered_set<netip::Addr> host_;
};

}  // namespace ferrox::gateway
