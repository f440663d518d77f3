/*
 * Compiles one listener's configuration into a listenerPolicy: the helpers turn option texts into
 * enums, and compileListener copies the flags, parses a static backend and expands the port ranges
 * into a bitset. Only the static backend's address can make it fail, and then no policy is
 * returned.
 */
#include "internal/gateway/policy.h"

#include <utility>

namespace ferrox::gateway {

namespace {

listenerFamily familyOf(const config::ListenerConfig& lc) {
  if (lc.AddressFamily == "tcp4") return listenerFamily::tcp4;
  if (lc.AddressFamily == "tcp6") return listenerFamily::tcp6;
  return listenerFamily::any;  // validation admits no other value; nothing to demand
}

// Any value but v2 sends v1, as validation admits only these two.
backendHeader sendHeaderOf(const config::ListenerConfig& lc) {
  if (lc.BackendProxyProtocol.empty()) return backendHeader::none;
  return lc.BackendProxyProtocol == "v2" ? backendHeader::v2 : backendHeader::v1;
}

}  // namespace

errors::Result<listenerPolicy> compileListener(const config::ListenerConfig& lc,
                                               const netip::AddrPort& address) {
  listenerPolicy p;
  p.name = lc.Name;
  p.address = address;
  p.versions = {.V1 = lc.AcceptsV1(), .V2 = lc.AcceptsV2()};
  p.family = familyOf(lc);
  if (lc.StaticBackend()) {
    auto backend = netip::ParseAddrPort(lc.BackendAddress);
    if (!backend.ok()) return errors::Wrap("backend_address", backend.error());
    p.backend = backendKind::staticAddress;
    p.staticBackend = netip::AddrPort(backend->addr().Unmap(), backend->port());
  }
  p.missing =
      lc.AllowsMissingProxyPassthrough() ? missingHeader::passthrough : missingHeader::reject;
  p.sendHeader = sendHeaderOf(lc);
  p.healthProbes = lc.HealthProbes;
  p.requireOriginalDestination = lc.RequireOriginalDestinationPort;
  for (const config::PortRange& r : lc.AllowedDestinationPorts) {
    // The counter is 32 bits wide so that a range ending at 65535 terminates; a 16-bit one would
    // wrap to 0. Overlapping ranges just set the same bit again.
    for (uint32_t port = r.Start; port <= r.End; ++port) p.ports.set(port);
  }
  return p;
}

}  // namespace ferrox::gateway
