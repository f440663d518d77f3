// A data listener's configuration compiled once, when its socket is opened, into the values
// the connection path reads: no text is compared and no list searched per connection.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>

#include "internal/config/config.h"
#include "internal/errors/errors.h"
#include "internal/netip/netip.h"
#include "internal/proxyproto/proxyproto.h"

namespace ferrox::gateway {

// The header family a listener demands.
enum class listenerFamily : uint8_t { any, tcp4, tcp6 };

// What a connection with a header is dialled to.
enum class backendKind : uint8_t {
  original,      // the destination the header names
  staticAddress  // the listener's own backend address, whatever the header names
};

// What becomes of a connection that arrives without a header.
enum class missingHeader : uint8_t { reject, passthrough };

// The header written to the backend before the client's bytes.
enum class backendHeader : uint8_t { none, v1, v2 };

struct listenerPolicy {
  std::string name;         // for the records and the counters
  netip::AddrPort address;  // the listen address, parsed and unmapped
  proxyproto::Versions versions;
  listenerFamily family = listenerFamily::any;
  backendKind backend = backendKind::original;
  netip::AddrPort staticBackend;  // unmapped; set only for backendKind::staticAddress
  missingHeader missing = missingHeader::reject;
  backendHeader sendHeader = backendHeader::none;
  bool healthProbes = false;
  bool requireOriginalDestination = false;
  // Bit p is set when destination port p is allowed: one lookup whatever the ranges.
  std::bitset<65536> ports;

  bool StaticBackend() const { return backend == backendKind::staticAddress; }
  bool AllowsPort(uint16_t port) const { return ports.test(port); }
  // The header's family is the one the listener demands.
  bool AcceptsFamily(proxyproto::Family f) const {
    switch (family) {
      case listenerFamily::tcp4:
        return f == proxyproto::Family::TCP4;
      case listenerFamily::tcp6:
        return f == proxyproto::Family::TCP6;
      case listenerFamily::any:
        break;
    }
    return true;
  }
};

// The policy of a listener whose listen address parsed to `address` (unmapped). Fails only
// when a static backend's address does not parse.
errors::Result<listenerPolicy> compileListener(const config::ListenerConfig& lc,
                                               const netip::AddrPort& address);

}  // namespace ferrox::gateway
