// Access lists: the trusted proxy prefixes (loaded from a file, with a digest) and the set of
// allowed destination addresses. Both are immutable once built and safe to share.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/netip/netip.h"

namespace ferrox::acl {

class PrefixSet {
 public:
  // Built only by the file loader; the key keeps the constructor out of other hands while
  // still allowing make_shared.
  class Key {
    friend errors::Result<std::shared_ptr<const PrefixSet>> loadPrefixFile(const std::string&,
                                                                           uint64_t);
    Key() = default;
  };
  PrefixSet(Key, std::vector<netip::Prefix> prefixes, std::string digest);

  // Unmaps `a`, then reports whether any prefix contains it (first match wins).
  bool Contains(const netip::Addr& a) const;
  size_t Len() const { return prefixes_.size(); }
  // SHA-256 of the canonical prefix texts, one per line: 64 lowercase hex digits.
  const std::string& Digest() const { return digest_; }
  // Masked prefixes in file order.
  const std::vector<netip::Prefix>& Prefixes() const { return prefixes_; }

 private:
  // A prefix as two masked 64-bit words (IPv4 in the low 32 bits of `lo`), so that the
  // per-connection scan is two AND-compares per prefix.
  struct Entry {
    uint64_t hi, lo;
    uint64_t maskHi, maskLo;
    uint32_t family;  // 4 or 6
  };

  std::vector<netip::Prefix> prefixes_;
  std::vector<Entry> entries_;
  std::string digest_;
};

// Reads the trusted proxy CIDR file: one prefix per line, "#" comments, blank lines allowed.
// Only a regular file of at most 64 MiB is read; a FIFO, socket, device or directory is
// refused without waiting for a writer, so a reload cannot hang on one.
errors::Result<std::shared_ptr<const PrefixSet>> LoadPrefixFile(const std::string& path);

class AddressSet {
 public:
  AddressSet() = default;

  // Unmaps `a`, then tests membership (zones count).
  bool Contains(const netip::Addr& a) const;
  size_t Len() const { return addrs_.size(); }

 private:
  friend errors::Result<AddressSet> NewAddressSet(const std::vector<std::string>& texts);
  std::unordered_set<netip::Addr> addrs_;
};

// Parses and unmaps each text; refuses bad texts and duplicates after unmapping.
errors::Result<AddressSet> NewAddressSet(const std::vector<std::string>& texts);

}  // namespace ferrox::acl
