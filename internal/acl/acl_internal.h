// Helpers private to the acl package, declared here so its tests can reach them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/acl/acl.h"
#include "internal/errors/errors.h"

namespace ferrox::acl {

// The largest trusted proxy CIDR file LoadPrefixFile reads.
inline constexpr uint64_t kMaxPrefixFileBytes = uint64_t{64} << 20;

// LoadPrefixFile with the size cap as a parameter.
errors::Result<std::shared_ptr<const PrefixSet>> loadPrefixFile(const std::string& path,
                                                                uint64_t maxBytes);

}  // namespace ferrox::acl
