// The trusted proxy CIDR file loader on arbitrary file content. A loaded set is non-empty,
// holds masked, distinct, non-default prefixes, and its digest is the SHA-256 of the
// canonical text, which loads again to the same set.
#include <openssl/sha.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <unordered_set>

#include "fuzz/check.h"
#include "internal/acl/acl.h"
#include "internal/errors/errors.h"
#include "internal/netip/netip.h"

using namespace ferrox;

namespace {

std::string Q(std::string_view s) {
  return errors::Quote(s);
}

// One in-memory file, rewritten for every input and opened by its /proc path.
class MemFile {
 public:
  MemFile() : fd_(memfd_create("fuzz_prefix_file", 0)) {
    FUZZ_CHECK(fd_ >= 0, std::string("memfd_create failed"));
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  const std::string& Write(std::string_view content) {
    FUZZ_CHECK(ftruncate(fd_, 0) == 0, std::string("ftruncate failed"));
    size_t off = 0;
    while (off < content.size()) {
      const ssize_t n = pwrite(fd_, content.data() + off, content.size() - off, off);
      FUZZ_CHECK(n > 0, std::string("pwrite failed"));
      off += static_cast<size_t>(n);
    }
    return path_;
  }

 private:
  int fd_;
  std::string path_;
};

std::string sha256Hex(std::string_view s) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  std::string out;
  char hex[3];
  for (unsigned char b : md) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    out += hex;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemFile file;
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  auto set = acl::LoadPrefixFile(file.Write(content));
  if (!set.ok()) {
    FUZZ_CHECK(!set.error().Message().empty(), "empty error for " + Q(content));
    return 0;
  }
  const acl::PrefixSet& s = **set;
  FUZZ_CHECK(s.Len() >= 1 && s.Len() == s.Prefixes().size(), "empty set from " + Q(content));

  std::string canonical;
  std::unordered_set<netip::Prefix> seen;
  for (const netip::Prefix& p : s.Prefixes()) {
    const std::string t = p.String();
    FUZZ_CHECK(p.IsValid() && p.Masked() == p && p.bits() > 0, "bad prefix " + Q(t));
    FUZZ_CHECK(seen.insert(p).second, "duplicate prefix " + Q(t));
    // Contains unmaps its argument, so a mapped prefix never matches its own address.
    if (!p.addr().Is4In6()) FUZZ_CHECK(s.Contains(p.addr()), "set misses " + Q(t));
    canonical += t + "\n";
  }

  const std::string& digest = s.Digest();
  FUZZ_CHECK(
      digest.size() == 64 && digest.find_first_not_of("0123456789abcdef") == std::string::npos,
      "digest " + Q(digest));
  FUZZ_CHECK(digest == sha256Hex(canonical), "digest is not the SHA-256 of " + Q(canonical));

  auto again = acl::LoadPrefixFile(file.Write(canonical));
  FUZZ_CHECK(again.ok(), Q(canonical) + " does not load: " + again.error().Message());
  FUZZ_CHECK((*again)->Digest() == digest && (*again)->Prefixes() == s.Prefixes(),
             "canonical text " + Q(canonical) + " loads to another set");
  return 0;
}
