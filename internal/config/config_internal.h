// Helpers private to the config package, declared here so its tests can reach them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/config/config.h"
#include "internal/errors/errors.h"
#include "internal/netip/netip.h"

namespace ferrox::config {

// A port in canonical decimal, 1..65535.
errors::Result<uint16_t> parsePort(std::string_view text);

// Masked prefixes in input order; refuses /0 and repeats.
errors::Result<std::vector<netip::Prefix>> parsePrefixes(const std::vector<std::string>& texts);
// Unmapped addresses in input order; refuses unspecified, multicast and repeats.
errors::Result<std::vector<netip::Addr>> parseAddresses(const std::vector<std::string>& texts);
// Whether the unmapped address lies in one of the prefixes.
bool prefixContains(const std::vector<netip::Prefix>& prefixes, const netip::Addr& addr);
// Non-empty, every range within 1..65535 and no two sharing a port.
errors::Error validatePortRanges(const std::vector<PortRange>& ranges);
// ^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$ with a true end anchor.
bool validListenerName(std::string_view name);

// ValidateHost against a given set of local addresses.
errors::Error validateHost(const Config& cfg, const std::unordered_set<netip::Addr>& local);

// Checks what follows the first JSON value (which ends at `pos`): white space only, or
// "decode config: multiple JSON values", or "decode config trailer: %w".
errors::Error ensureJSONEOF(std::string_view bytes, size_t pos);

}  // namespace ferrox::config
