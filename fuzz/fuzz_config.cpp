// The configuration decoder and the static rules on arbitrary bytes: nothing crashes or
// throws, decoding the same bytes twice gives the same outcome, and a configuration that
// passes the rules is consistent with them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/config/config.h"
#include "internal/errors/errors.h"
#include "internal/netip/netip.h"

using namespace ferrox;

namespace {

// Each input goes to run, which decodes it into two separate configurations and compares both the
// error messages and the decoded fields. A refused input ends there; a decoded one goes on to
// checkDecoded, whether or not its values make sense. Only when ValidateStatic finds no error does
// checkValid test the rules themselves, so breaking a static rule is a normal end of a run. No
// state is kept between inputs, and a broken property ends the process through FUZZ_CHECK.
std::string Q(std::string_view s) {
  return errors::Quote(s);
}

// Compares field by field, so a field left out of this list can differ between two decodings
// without notice. ProxyProtocolListed counts on its own, because an absent list and a listed empty
// one hold the same versions.
bool same(const config::ListenerConfig& a, const config::ListenerConfig& b) {
  return a.Name == b.Name && a.Listen == b.Listen && a.Backend == b.Backend &&
         a.AllowedDestinationPorts == b.AllowedDestinationPorts &&
         a.RequireOriginalDestinationPort == b.RequireOriginalDestinationPort &&
         a.MissingProxyPolicy == b.MissingProxyPolicy && a.AddressFamily == b.AddressFamily &&
         a.ProxyProtocol == b.ProxyProtocol && a.ProxyProtocolListed == b.ProxyProtocolListed &&
         a.HealthProbes == b.HealthProbes && a.BackendAddress == b.BackendAddress &&
         a.BackendProxyProtocol == b.BackendProxyProtocol;
}

// std::equal gets both end iterators, so lists of different length compare unequal instead of
// being read past the shorter one.
bool same(const config::Config& a, const config::Config& b) {
  return a.SchemaVersion == b.SchemaVersion && a.Mode == b.Mode &&
         a.AllowedOriginCIDRs == b.AllowedOriginCIDRs &&
         a.TrustedProxyCIDRsFile == b.TrustedProxyCIDRsFile &&
         a.AllowedProxyDestinations == b.AllowedProxyDestinations &&
         a.ProxyHeaderTimeout == b.ProxyHeaderTimeout &&
         a.BackendDialTimeout == b.BackendDialTimeout && a.ShutdownGrace == b.ShutdownGrace &&
         a.MaxConnections == b.MaxConnections &&
         a.Transparent.SocketMark == b.Transparent.SocketMark &&
         a.Transparent.RouteTable == b.Transparent.RouteTable &&
         a.Transparent.RulePriority == b.Transparent.RulePriority &&
         std::equal(a.Listeners.begin(), a.Listeners.end(), b.Listeners.begin(), b.Listeners.end(),
                    [](const auto& x, const auto& y) { return same(x, y); }) &&
         a.AdminListen == b.AdminListen && a.IdleTimeout == b.IdleTimeout;
}

void checkDuration(const config::Duration& d) {
  auto again = config::ParseDuration(d.String());
  FUZZ_CHECK(again.ok() && *again == d, "duration " + Q(d.String()) + " does not parse back");
}

// What a decoded configuration must look like whatever its values.
void checkDecoded(const config::Config& c) {
  // This runs before ValidateStatic, so even durations that the static rules refuse must survive
  // the trip through text.
  checkDuration(c.ProxyHeaderTimeout);
  checkDuration(c.BackendDialTimeout);
  checkDuration(c.ShutdownGrace);
  checkDuration(c.IdleTimeout);
  for (const config::ListenerConfig& l : c.Listeners) {
    for (const config::PortRange& r : l.AllowedDestinationPorts) {
      // A range of one port has Start equal to End; port 0 is never inside a decoded range.
      FUZZ_CHECK(1 <= r.Start && r.Start <= r.End, "decoded range " + r.String());
      FUZZ_CHECK(l.AllowsDestinationPort(r.Start) && l.AllowsDestinationPort(r.End),
                 "listener refuses its own range " + r.String());
    }
    FUZZ_CHECK(
        l.AllowsMissingProxyPassthrough() == (l.MissingProxyPolicy == "passthrough-original"),
        "policy " + Q(l.MissingProxyPolicy));
  }
  // Equal neighbours still count as sorted, so duplicate names pass here, but each listener must
  // give one entry.
  auto names = c.SortedListenerNames();
  FUZZ_CHECK(names.size() == c.Listeners.size() && std::is_sorted(names.begin(), names.end()),
             "listener names not sorted");
}

// What the static rules promise.
void checkValid(const config::Config& c) {
  FUZZ_CHECK(c.SchemaVersion == 1 && (c.Mode == "relay" || c.Mode == "transparent") &&
                 c.ProxyHeaderTimeout.ns > 0 && c.BackendDialTimeout.ns > 0 &&
                 c.ShutdownGrace.ns > 0 && c.MaxConnections > 0 &&
                 !c.TrustedProxyCIDRsFile.empty() && !c.AllowedOriginCIDRs.empty() &&
                 !c.AllowedProxyDestinations.empty() && !c.Listeners.empty(),
             "accepted with a broken top-level rule");
  // Zero is allowed here, unlike the three durations above, which must be positive.
  FUZZ_CHECK(c.IdleTimeout.ns >= 0, "negative idle_timeout accepted");
  for (const config::ListenerConfig& l : c.Listeners) {
    FUZZ_CHECK(!l.AllowedDestinationPorts.empty() &&
                   (l.Backend == "proxy-destination" || l.StaticBackend()) &&
                   (l.AddressFamily == "tcp4" || l.AddressFamily == "tcp6"),
               "accepted listener " + Q(l.Name));
    // Absent means v1 alone; listed, it names each accepted version once.
    const size_t versions = l.AcceptsV1() + l.AcceptsV2();
    // With v1 and v2 listed, the size 2 matches 1 + 1 accepted versions; v1 listed twice would
    // give size 2 against 1 and fail. An empty list passes only when it was not listed at all.
    FUZZ_CHECK(l.ProxyProtocol.empty() ? !l.ProxyProtocolListed && l.AcceptsV1() && !l.AcceptsV2()
                                       : l.ProxyProtocol.size() == versions,
               "proxy_protocol of " + Q(l.Name) + " is not a set of v1 and v2");
    FUZZ_CHECK(l.StaticBackend() == !l.BackendAddress.empty(),
               "backend_address without static backend, or the reverse, in " + Q(l.Name));
    FUZZ_CHECK(l.BackendProxyProtocol.empty() || l.BackendProxyProtocol == "v1" ||
                   l.BackendProxyProtocol == "v2",
               "backend_proxy_protocol " + Q(l.BackendProxyProtocol));
    if (l.StaticBackend()) {
      auto backend = netip::ParseAddrPort(l.BackendAddress);
      FUZZ_CHECK(backend.ok() && backend->port() != 0 && !backend->addr().Unmap().IsUnspecified(),
                 "static backend " + Q(l.BackendAddress));
      // A mapped IPv4 backend counts as IPv4 here, again through Unmap.
      FUZZ_CHECK(c.Mode != "transparent" || backend->addr().Unmap().Is4(),
                 "transparent static backend " + Q(l.BackendAddress));
    }
    FUZZ_CHECK(!l.AllowsMissingProxyPassthrough() || l.RequireOriginalDestinationPort,
               "passthrough without original destination in " + Q(l.Name));
  }
}

void run(std::string_view bytes) {
  config::Config a, b;
  const errors::Error ea = config::Decode(bytes, a);
  const errors::Error eb = config::Decode(bytes, b);
  FUZZ_CHECK(ea.Message() == eb.Message(), "" + Q(ea.Message()) + " then " + Q(eb.Message()));
  // Compared before the error is looked at, so a refused input must also leave equal values in
  // both objects.
  FUZZ_CHECK(same(a, b), "decoded differently twice");
  if (ea) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    FUZZ_CHECK(ea.Message().rfind("decode config", 0) == 0, "error " + Q(ea.Message()));
    return;
  }
  checkDecoded(a);
  const errors::Error va = a.ValidateStatic();
  FUZZ_CHECK(va.Message() == b.ValidateStatic().Message(), "validation differs");
  if (!va) checkValid(a);
}

}  // namespace

// Exceptions are caught here so that the report carries their text. A failed FUZZ_CHECK aborts and
// does not pass through these handlers.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    run(bytes);
  } catch (const std::exception& e) {
    ferrox::fuzz::Fail(__FILE__, __LINE__, "no exception", std::string("escaped: ") + e.what());
  } catch (...) {
    ferrox::fuzz::Fail(__FILE__, __LINE__, "no exception", "a non-standard exception escaped");
  }
  return 0;
}
