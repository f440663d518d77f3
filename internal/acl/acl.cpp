#include "internal/acl/acl.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "internal/acl/acl_internal.h"

namespace ferrox::acl {

namespace {

// The line reader's buffer starts small and doubles up to this size; a line plus its LF must
// fit, so lines hold at most kMaxLineBuffer - 1 bytes.
constexpr size_t kInitialLineBuffer = 1024;
constexpr size_t kMaxLineBuffer = 65536;

errors::Error fileTooLarge(uint64_t maxBytes) {
  return errors::New("file exceeds " + std::to_string(maxBytes) + " bytes");
}

// Reads LF-terminated lines from a descriptor, at most `maxBytes` in all. A CR right before
// the LF is dropped; the last line needs no LF.
class LineReader {
 public:
  LineReader(int fd, std::string path, uint64_t maxBytes)
      : fd_(fd), path_(std::move(path)), maxBytes_(maxBytes), buf_(kInitialLineBuffer) {}

  // Gives the next line; false at end of file or on an error (then err() is set). The view
  // is valid until the next call.
  bool Next(std::string_view& line) {
    for (;;) {
      const size_t have = end_ - start_;
      if (scanned_ < have) {
        const char* from = buf_.data() + start_ + scanned_;
        if (const void* lf = std::memchr(from, '\n', have - scanned_)) {
          const size_t len = static_cast<const char*>(lf) - (buf_.data() + start_);
          line = take(len, len + 1);
          return true;
        }
        scanned_ = have;
      }
      if (eof_) {
        if (have == 0) return false;
        line = take(have, have);
        return true;
      }
      if (!fill()) return false;
    }
  }

  const errors::Error& err() const { return err_; }
  // Number of the line Next() gave last, counting from 1.
  size_t LineNumber() const { return lineNo_; }

 private:
  std::string_view take(size_t len, size_t consumed) {
    std::string_view s(buf_.data() + start_, len);
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    start_ += consumed;
    scanned_ = 0;
    ++lineNo_;
    return s;
  }

  // Makes room and reads once more.
  bool fill() {
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == buf_.size()) {
      if (buf_.size() >= kMaxLineBuffer) {
        err_ = errors::New("line " + std::to_string(lineNo_ + 1) + " exceeds " +
                           std::to_string(kMaxLineBuffer - 1) + " bytes");
        return false;
      }
      buf_.resize(std::min(buf_.size() * 2, kMaxLineBuffer));
    }
    // One byte past the cap is enough to tell that the file is too large; the size seen at
    // open does not bound a file that grows or reports no size.
    const uint64_t left = maxBytes_ - total_;
    const size_t want =
        left < buf_.size() - end_ ? static_cast<size_t>(left) + 1 : buf_.size() - end_;
    ssize_t n;
    do {
      n = ::read(fd_, buf_.data() + end_, want);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      err_ = errors::Wrap("read " + path_, errors::FromErrno(errno));
      return false;
    }
    if (n == 0) {
      eof_ = true;
      return true;
    }
    end_ += static_cast<size_t>(n);
    total_ += static_cast<uint64_t>(n);
    if (total_ > maxBytes_) {
      err_ = errors::Wrap("read " + path_, fileTooLarge(maxBytes_));
      return false;
    }
    return true;
  }

  int fd_;
  std::string path_;
  uint64_t maxBytes_;
  uint64_t total_ = 0;
  std::vector<char> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  size_t scanned_ = 0;  // bytes after start_ already known to hold no LF
  size_t lineNo_ = 0;
  bool eof_ = false;
  errors::Error err_;
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Length of the Unicode white-space character (UTF-8) at the front of s, or 0.
size_t leadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) return 1;
  if (s.size() >= 2 && b0 == 0xC2) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    return b1 == 0x85 || b1 == 0xA0 ? 2 : 0;
  }
  if (s.size() < 3) return 0;
  const auto b1 = static_cast<unsigned char>(s[1]);
  const auto b2 = static_cast<unsigned char>(s[2]);
  if (b0 == 0xE1) return b1 == 0x9A && b2 == 0x80 ? 3 : 0;
  if (b0 == 0xE2 && b1 == 0x80) {
    return (b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF ? 3 : 0;
  }
  if (b0 == 0xE2) return b1 == 0x81 && b2 == 0x9F ? 3 : 0;
  if (b0 == 0xE3) return b1 == 0x80 && b2 == 0x80 ? 3 : 0;
  return 0;
}

// Length of the white-space character at the end of s, or 0. A multi-byte match is always a
// whole character: its first byte is a lead byte, so it cannot be the tail of another one.
size_t trailingSpace(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    std::string_view tail = s.substr(s.size() - n);
    if (leadingSpace(tail) == n) return n;
  }
  return 0;
}

std::string_view trimSpace(std::string_view s) {
  while (size_t n = leadingSpace(s)) s.remove_prefix(n);
  while (size_t n = trailingSpace(s)) s.remove_suffix(n);
  return s;
}

std::string lineError(size_t lineNo, std::string_view what) {
  std::string msg = "trusted proxy CIDR line ";
  msg.append(std::to_string(lineNo)).append(": ").append(what);
  return msg;
}

uint64_t load64(const uint8_t* b) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | b[i];
  return v;
}

uint64_t load32(const uint8_t* b) {
  return (uint64_t{b[0]} << 24) | (uint64_t{b[1]} << 16) | (uint64_t{b[2]} << 8) | b[3];
}

// The top `bits` bits of a 64-bit word set (bits 0..64; more counts as 64).
uint64_t highBits(int bits) {
  if (bits <= 0) return 0;
  if (bits >= 64) return ~uint64_t{0};
  return ~uint64_t{0} << (64 - bits);
}

using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

errors::Error openError(const std::string& path, const errors::Error& cause) {
  return errors::Wrap("open trusted proxy CIDR file", errors::Wrap("open " + path, cause));
}

errors::Error readError(const std::string& path, const errors::Error& cause) {
  return errors::Wrap("read trusted proxy CIDR file", errors::Wrap("read " + path, cause));
}

const char* fileKind(mode_t mode) {
  if (S_ISFIFO(mode)) return "named pipe";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  return "unknown type";
}

// Opens the file for reading without ever waiting: O_NONBLOCK makes opening a FIFO that has
// no writer return at once, and anything but a regular file is refused before a read. A
// directory keeps the error reading it has always given.
errors::Result<int> openRegularFile(const std::string& path, uint64_t maxBytes) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return openError(path, errors::FromErrno(errno));
  errors::Error err;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    err = openError(path, errors::FromErrno(errno));
  } else if (S_ISDIR(st.st_mode)) {
    err = readError(path, errors::FromErrno(EISDIR));
  } else if (!S_ISREG(st.st_mode)) {
    err = openError(path,
                    errors::New(std::string("not a regular file (") + fileKind(st.st_mode) + ")"));
  } else if (static_cast<uint64_t>(st.st_size) > maxBytes) {
    err = readError(path, fileTooLarge(maxBytes));
  } else {
    // Reads of a regular file never wait for a writer; blocking again spares the reader an
    // EAGAIN that some file systems give to non-blocking descriptors.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
      err = openError(path, errors::FromErrno(errno));
    }
  }
  if (err) {
    ::close(fd);
    return err;
  }
  return fd;
}

}  // namespace

PrefixSet::PrefixSet(Key, std::vector<netip::Prefix> prefixes, std::string digest)
    : prefixes_(std::move(prefixes)), digest_(std::move(digest)) {
  entries_.reserve(prefixes_.size());
  for (const auto& p : prefixes_) {
    const uint8_t* b = p.addr().Bytes().data();
    Entry e{};
    if (p.addr().Is4()) {
      e.family = 4;
      e.maskLo = highBits(p.bits()) >> 32;
      e.lo = load32(b) & e.maskLo;
    } else {
      e.family = 6;
      e.maskHi = highBits(p.bits());
      e.maskLo = p.bits() > 64 ? highBits(p.bits() - 64) : 0;
      e.hi = load64(b) & e.maskHi;
      e.lo = load64(b + 8) & e.maskLo;
    }
    entries_.push_back(e);
  }
}

bool PrefixSet::Contains(const netip::Addr& a) const {
  // Unmap without copying the address: a mapped address (zone and all) counts as IPv4.
  const uint8_t* b = a.Bytes().data();
  uint32_t family;
  uint64_t hi = 0, lo;
  if (a.Is4()) {
    family = 4;
    lo = load32(b);
  } else if (a.Is6()) {
    if (a.Is4In6()) {
      family = 4;
      lo = load32(b + 12);
    } else {
      if (!a.Zone().empty()) return false;
      family = 6;
      hi = load64(b);
      lo = load64(b + 8);
    }
  } else {
    return false;
  }
  for (const Entry& e : entries_) {
    if (e.family == family && (hi & e.maskHi) == e.hi && (lo & e.maskLo) == e.lo) return true;
  }
  return false;
}

errors::Result<std::shared_ptr<const PrefixSet>> LoadPrefixFile(const std::string& path) {
  return loadPrefixFile(path, kMaxPrefixFileBytes);
}

errors::Result<std::shared_ptr<const PrefixSet>> loadPrefixFile(const std::string& path,
                                                                uint64_t maxBytes) {
  auto raw = openRegularFile(path, maxBytes);
  if (!raw) return raw.error();
  Fd fd(*raw);

  MdCtx md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return errors::New("trusted proxy CIDR file: cannot start SHA-256");
  }

  std::vector<netip::Prefix> prefixes;
  std::unordered_set<netip::Prefix> seen;
  std::string canonical;
  LineReader reader(fd.get(), path, maxBytes);
  std::string_view line;
  while (reader.Next(line)) {
    const size_t lineNo = reader.LineNumber();
    line = trimSpace(line);
    if (line.empty() || line.front() == '#') continue;
    if (size_t hash = line.find('#'); hash != std::string_view::npos) {
      line = trimSpace(line.substr(0, hash));
    }
    auto parsed = netip::ParsePrefix(line);
    if (!parsed) {
      return errors::WithCause(lineError(lineNo, parsed.error().Message()), parsed.error());
    }
    netip::Prefix p = parsed->Masked();
    if (p.bits() == 0) return errors::New(lineError(lineNo, "default route is forbidden"));
    canonical = p.String();
    if (!seen.insert(p).second) return errors::New(lineError(lineNo, "duplicate " + canonical));
    canonical.push_back('\n');
    if (EVP_DigestUpdate(md.get(), canonical.data(), canonical.size()) != 1) {
      return errors::New("trusted proxy CIDR file: SHA-256 update failed");
    }
    prefixes.push_back(std::move(p));
  }
  if (reader.err()) return errors::Wrap("read trusted proxy CIDR file", reader.err());
  if (prefixes.empty()) return errors::New("trusted proxy CIDR file is empty");

  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int sumLen = 0;
  if (EVP_DigestFinal_ex(md.get(), sum, &sumLen) != 1) {
    return errors::New("trusted proxy CIDR file: SHA-256 final failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string digest;
  digest.reserve(2 * sumLen);
  for (unsigned int i = 0; i < sumLen; ++i) {
    digest.push_back(kHex[sum[i] >> 4]);
    digest.push_back(kHex[sum[i] & 15]);
  }
  return std::make_shared<const PrefixSet>(PrefixSet::Key(), std::move(prefixes),
                                           std::move(digest));
}

bool AddressSet::Contains(const netip::Addr& a) const {
  // Only a mapped address needs the copy that unmapping makes.
  if (a.Is4In6()) return addrs_.count(a.Unmap()) != 0;
  return addrs_.count(a) != 0;
}

errors::Result<AddressSet> NewAddressSet(const std::vector<std::string>& texts) {
  AddressSet set;
  set.addrs_.reserve(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    auto parsed = netip::ParseAddr(texts[i]);
    if (!parsed) {
      return errors::Wrap("destination address " + std::to_string(i), parsed.error());
    }
    netip::Addr a = parsed->Unmap();
    if (set.addrs_.count(a) != 0) {
      return errors::New("duplicate destination address " + a.String());
    }
    set.addrs_.insert(std::move(a));
  }
  return set;
}

}  // namespace ferrox::acl
