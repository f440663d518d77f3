/*
 * Drives the two access lists through real input: prefix files written to a temporary directory
 * and address texts passed straight to the builder. Accepted input is judged by its canonical
 * texts, its digest or its membership answers, refused input by the error message and in places
 * the system code inside it. Files go through the public loader; the internal variant with a size
 * cap is called where a test needs a limit other than the default. Containment is checked twice,
 * against a hand-written table and against netip's own answer for randomly altered addresses.
 */
#include "internal/acl/acl.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "internal/acl/acl_internal.h"

namespace ferrox::acl {
namespace {

// Owns a fresh directory for one test and removes it with its contents at scope end, so sets and
// paths made from it need no cleanup of their own.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "acl_test.XXXXXX").string();
    // mkdtemp replaces the trailing X's in place, so it needs the string's writable buffer and not
    // a constant one.
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }

  // Stores the bytes unchanged, CR and NUL included, and returns the path. A new name per call
  // (cidrs1, cidrs2, ...) keeps earlier files intact when a test holds several paths at once.
  std::string Write(const std::string& content) {
    std::string p = path_ + "/cidrs" + std::to_string(++n_);
    // The stream is a temporary: it is flushed and closed at the end of this statement, before a
    // caller can open the path.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int n_ = 0;
};

// Returns null after recording the failure, because ASSERT macros cannot be used in a function
// that returns a value. Callers must check the pointer before using it.
std::shared_ptr<const PrefixSet> MustLoad(TempDir& dir, const std::string& content) {
  auto r = LoadPrefixFile(dir.Write(content));
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? *r : nullptr;
}

// Keeps file order, so a comparison with the expected list also checks the order of the prefixes.
std::vector<std::string> Texts(const PrefixSet& s) {
  std::vector<std::string> out;
  for (const auto& p : s.Prefixes()) out.push_back(p.String());
  return out;
}

// On a text that does not parse, records a failure and carries on with a default-constructed
// address, so the calling test goes on.
netip::Addr A(std::string_view s) {
  auto r = netip::ParseAddr(s);
  EXPECT_TRUE(r.ok()) << s;
  return r.ok() ? *r : netip::Addr();
}

// The parser's own message for a text that is not a prefix.
std::string ParseMessage(std::string_view s) {
  // Expected messages are built from the parser's own words, so the tests pin the line number and
  // the wrapping but do not break when the parser is reworded.
  auto r = netip::ParsePrefix(s);
  EXPECT_FALSE(r.ok()) << s;
  return r.error().Message();
}

TEST(LoadPrefixFile, AcceptedFiles) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> want;
  };
  // Literals are split after a hex escape on purpose: \x takes in as many hex digits as follow, so
  // "\x80" directly before "192" would be read as one oversized escape.
  const Case cases[] = {
      {"comments blanks and host bits",
       "# front proxies\n\n  10.1.2.3/8  # rack A\n\t2001:DB8:0:0::/32\r\n   # indented comment\n",
       {"10.0.0.0/8", "2001:db8::/32"}},
      {"comment right after the prefix",
       "192.0.2.0/24#x\n192.0.3.0/24 # \n",
       {"192.0.2.0/24", "192.0.3.0/24"}},
      {"unicode white space trimmed",
       "\xC2\xA0\xE3\x80\x80"
       "192.0.2.0/24\xE2\x80\xA8\xC2\x85\xE2\x80\x8A\n"
       "\xE1\x9A\x80\xE2\x81\x9F"
       "198.51.100.0/24\xE2\x80\xAF\xE2\x80\xA9\v\f\n",
       {"192.0.2.0/24", "198.51.100.0/24"}},
      {"last line without LF",
       "192.0.2.0/24\n198.51.100.7/32",
       {"192.0.2.0/24", "198.51.100.7/32"}},
      {"nested prefixes are no duplicates",
       "10.0.0.0/8\n10.0.0.0/16\n",
       {"10.0.0.0/8", "10.0.0.0/16"}},
      {"mapped prefix stays IPv6", "::ffff:192.0.2.0/120\n", {"::ffff:192.0.2.0/120"}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = MustLoad(dir, c.content);
    // Skips just this case; the failure is already recorded and the remaining cases still run.
    if (!set) continue;
    EXPECT_EQ(Texts(*set), c.want);
    EXPECT_EQ(set->Len(), c.want.size());
  }
}

TEST(LoadPrefixFile, RefusedFiles) {
  struct Case {
    const char* name;
    std::string content;
    std::string want;
  };
  const Case cases[] = {
      {"empty file", "", "trusted proxy CIDR file is empty"},
      {"only comments and blanks", "# a\n\n   \r\n\t# b\n", "trusted proxy CIDR file is empty"},
      {"duplicate after masking", "10.1.2.3/8\n10.0.0.0/8\n",
       "trusted proxy CIDR line 2: duplicate 10.0.0.0/8"},
      {"duplicate IPv6 spelling", "2001:db8::/32\n# x\n2001:DB8:0::/32\n",
       "trusted proxy CIDR line 3: duplicate 2001:db8::/32"},
      {"IPv4 default route", "0.0.0.0/0\n",
       "trusted proxy CIDR line 1: default route is forbidden"},
      {"IPv4 /0 with host bits", "10.0.0.0/8\n1.2.3.4/0\n",
       "trusted proxy CIDR line 2: default route is forbidden"},
      {"IPv6 default route", "::/0\n", "trusted proxy CIDR line 1: default route is forbidden"},
      {"line numbers count comments and blanks", "# c\n\nnot-a-prefix\n",
       "trusted proxy CIDR line 3: " + ParseMessage("not-a-prefix")},
      {"zone", "fe80::%eth0/64\n", "trusted proxy CIDR line 1: " + ParseMessage("fe80::%eth0/64")},
      {"IPv4 length 33", "10.0.0.0/33\n",
       "trusted proxy CIDR line 1: " + ParseMessage("10.0.0.0/33")},
      {"IPv6 length 129", "::1/129\n", "trusted proxy CIDR line 1: " + ParseMessage("::1/129")},
      {"leading zero length", "10.0.0.0/08\n",
       "trusted proxy CIDR line 1: " + ParseMessage("10.0.0.0/08")},
      {"bare address", "10.0.0.1\n", "trusted proxy CIDR line 1: " + ParseMessage("10.0.0.1")},
      {"zero-width space is not white space",
       "\xE2\x80\x8B"
       "10.0.0.0/8\n",
       "trusted proxy CIDR line 1: " + ParseMessage("\xE2\x80\x8B"
                                                    "10.0.0.0/8")},
      {"two prefixes on a line", "10.0.0.0/8 11.0.0.0/8\n",
       "trusted proxy CIDR line 1: " + ParseMessage("10.0.0.0/8 11.0.0.0/8")},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = LoadPrefixFile(dir.Write(c.content));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

// The digest depends on the parsed prefixes and their order, not on the layout of the file.
TEST(LoadPrefixFile, DigestOfCanonicalText) {
  TempDir dir;
  // SHA-256 of "2001:db8::/32\n".
  const std::string kWorked = "986242db0490c02b38325ff8a1789a24612f4c4281233867b7764a69060e2bb7";
  auto a = MustLoad(dir, "2001:DB8:0:0::/32\n");
  // Without a final LF the digest is still the one of the text with LF, since the canonical form
  // ends each prefix with one.
  auto b = MustLoad(dir, "2001:db8::/32");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Digest(), kWorked);
  EXPECT_EQ(b->Digest(), kWorked);

  // SHA-256 of "10.0.0.0/8\n2001:db8::/32\n".
  const std::string kTwo = "dd3b6a74f444a73621f3f19674e0c3083f9b202efc2923f82c82b3dfe1dcabac";
  auto lf = MustLoad(dir, "10.0.0.0/8\n2001:db8::/32\n");
  auto crlf = MustLoad(dir, "# list\r\n10.9.9.9/8 # x\r\n\r\n 2001:db8::/32\r\n");
  auto reordered = MustLoad(dir, "2001:db8::/32\n10.0.0.0/8\n");
  ASSERT_TRUE(lf && crlf && reordered);
  EXPECT_EQ(lf->Digest(), kTwo);
  EXPECT_EQ(crlf->Digest(), kTwo);
  // Order counts: the same two prefixes swapped give another digest.
  EXPECT_NE(reordered->Digest(), kTwo);
}

TEST(LoadPrefixFile, LineLengthLimit) {
  // A prefix padded by a comment to exactly `len` bytes before the line end.
  auto line = [](size_t len) {
    std::string s = "10.0.0.0/8 #";
    // The start takes 12 bytes, so line(65535) adds 65523 x's. A len below 12 would wrap around in
    // this unsigned subtraction.
    s.append(len - s.size(), 'x');
    return s;
  };
  struct Case {
    const char* name;
    std::string content;
    std::string want;  // empty: loads
  };
  // The limit covers the bytes before the LF, and a CR is one of them: 65535 bytes plus CR make
  // 65536 and are refused, while 65535 plus LF load. The end of the file closes a line just as an
  // LF does.
  const Case cases[] = {
      {"65535 bytes and LF", line(65535) + "\n192.0.2.0/24\n", ""},
      {"65535 bytes at end of file", "192.0.2.0/24\n" + line(65535), ""},
      {"65536 bytes", line(65536) + "\n",
       "read trusted proxy CIDR file: line 1 exceeds 65535 bytes"},
      {"65536 bytes at end of file", "192.0.2.0/24\n" + line(65536),
       "read trusted proxy CIDR file: line 2 exceeds 65535 bytes"},
      {"65535 bytes and CR LF", line(65535) + "\r\n",
       "read trusted proxy CIDR file: line 1 exceeds 65535 bytes"},
      {"long line after short ones", "# a\n\n" + line(200000) + "\n",
       "read trusted proxy CIDR file: line 3 exceeds 65535 bytes"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = LoadPrefixFile(dir.Write(c.content));
    if (c.want.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ((*r)->Len(), 2u);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
}

TEST(LoadPrefixFile, OpenAndReadErrors) {
  TempDir dir;
  auto isDir = LoadPrefixFile(dir.path());
  ASSERT_FALSE(isDir.ok());
  // rfind with position 0 can match only at the start, which makes this a prefix test. The rest of
  // the message is left open here.
  EXPECT_EQ(isDir.error().Message().rfind("read trusted proxy CIDR file: ", 0), 0u)
      << isDir.error().Message();
  // The errno must survive the wrapping, so that callers can tell causes apart without reading the
  // text.
  EXPECT_EQ(errors::SystemCode(isDir.error()).value(), EISDIR);

  auto missing = LoadPrefixFile(dir.path() + "/nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message().rfind("open trusted proxy CIDR file: ", 0), 0u)
      << missing.error().Message();
  EXPECT_EQ(errors::SystemCode(missing.error()).value(), ENOENT);
}

TEST(LoadPrefixFile, OnlyBoundedRegularFiles) {
  TempDir dir;
  const std::string small = dir.Write("10.0.0.0/8\n192.0.2.0/24\n");  // 24 bytes
  // Sparse files of the given size: large without writing their bytes.
  auto holes = [&dir](uint64_t size) {
    std::string p = dir.Write("");
    // Extending an empty file leaves a hole that reads back as zero bytes. With no LF among them,
    // the whole file is a single line.
    EXPECT_EQ(::truncate(p.c_str(), static_cast<off_t>(size)), 0) << p;
    return p;
  };
  const std::string sparse = holes(kMaxPrefixFileBytes + 1);
  const std::string atCap = holes(kMaxPrefixFileBytes);
  const std::string tooLarge = "file exceeds " + std::to_string(kMaxPrefixFileBytes) + " bytes";
  struct Case {
    const char* name;
    std::string path;
    uint64_t cap;
    std::string want;  // empty: loads
  };
  const Case cases[] = {
      {"regular file", small, kMaxPrefixFileBytes, ""},
      {"exactly the cap", small, 24, ""},
      {"one byte over the cap", small, 23,
       "read trusted proxy CIDR file: read " + small + ": file exceeds 23 bytes"},
      {"larger than 64 MiB", sparse, kMaxPrefixFileBytes,
       "read trusted proxy CIDR file: read " + sparse + ": " + tooLarge},
      // Within the cap the file is read, and its one NUL line is too long.
      {"64 MiB", atCap, kMaxPrefixFileBytes,
       "read trusted proxy CIDR file: line 1 exceeds 65535 bytes"},
      // A regular file that reports no size is held to the cap while reading.
      {"no size reported", "/proc/self/status", 10,
       "read trusted proxy CIDR file: read /proc/self/status: file exceeds 10 bytes"},
      {"character device", "/dev/null", kMaxPrefixFileBytes,
       "open trusted proxy CIDR file: open /dev/null: not a regular file (character device)"},
      {"endless device", "/dev/zero", kMaxPrefixFileBytes,
       "open trusted proxy CIDR file: open /dev/zero: not a regular file (character device)"},
      {"directory", dir.path(), kMaxPrefixFileBytes,
       "read trusted proxy CIDR file: read " + dir.path() + ": is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases with the default cap take the public function, so its own limit is tested as well and
    // not just the parameter.
    auto r = c.cap == kMaxPrefixFileBytes ? LoadPrefixFile(c.path) : loadPrefixFile(c.path, c.cap);
    if (c.want.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ((*r)->Len(), 2u);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
}

TEST(LoadPrefixFile, FifoWithoutWriterFailsAtOnce) {
  TempDir dir;
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Runs on a thread of its own so that a blocked load can be noticed. The async policy is needed:
  // a deferred task would not start, and wait_for would return at once without reporting ready.
  auto pending = std::async(std::launch::async, [&fifo] { return LoadPrefixFile(fifo); });
  if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Blocked in open or read: a writer that closes at once releases it.
    int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    // With O_NONBLOCK the open fails when nobody has the FIFO open for reading, so w may be
    // negative and the test thread cannot get stuck here itself.
    if (w >= 0) ::close(w);
    ADD_FAILURE() << "LoadPrefixFile waited for a writer";
  }
  // Waits for the loader thread on both paths; without the release above, a blocked load would
  // hang the test here.
  auto r = pending.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "open trusted proxy CIDR file: open " + fifo + ": not a regular file (named pipe)");
}

TEST(PrefixSet, Contains) {
  TempDir dir;
  auto set = MustLoad(dir,
                      "192.0.2.0/24\n172.16.0.0/12\n::ffff:198.51.100.0/120\n2001:db8:8000::/33\n"
                      "fe80::/10\n");
  ASSERT_TRUE(set);
  struct Case {
    const char* addr;
    bool want;
  };
  const Case cases[] = {
      {"192.0.2.7", true},
      {"::ffff:192.0.2.7", true},  // peers are unmapped first
      {"192.0.3.7", false},
      {"172.31.255.255", true},
      {"172.32.0.0", false},
      {"172.15.255.255", false},
      {"198.51.100.5", false},  // a prefix in mapped form never matches
      {"::ffff:198.51.100.5", false},
      {"2001:db8:8000::1", true},
      {"2001:db8:ffff:ffff::", true},
      {"2001:db8:7fff::1", false},
      {"fe80::1", true},
      {"fe80::1%eth0", false},  // a zoned address lies in no prefix
      {"::c000:207", false},    // IPv4-compatible is not IPv4
  };
  for (const auto& c : cases) {
    EXPECT_EQ(set->Contains(A(c.addr)), c.want) << c.addr;
  }
  // A default-constructed address must get a plain false.
  EXPECT_FALSE(set->Contains(netip::Addr()));
}

// The word-wise comparison must agree with netip's containment at every prefix length. One
// prefix per set, so that a wide prefix cannot hide a fault in a narrow one.
TEST(PrefixSet, ContainsAgreesWithPrefixContains) {
  TempDir dir;
  // The fixed seed gives the same addresses on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::vector<std::string> texts;
  // Starts at 1 because the loader refuses /0. The host bits in the text are masked on loading.
  for (int bits = 1; bits <= 32; ++bits) texts.push_back("10.20.30.40/" + std::to_string(bits));
  for (int bits = 1; bits <= 128; ++bits) {
    texts.push_back("2001:db8:1234:5678:9abc:def0:1234:5678/" + std::to_string(bits));
  }
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    auto set = MustLoad(dir, text + "\n");
    ASSERT_TRUE(set);
    const netip::Prefix& p = set->Prefixes()[0];
    const bool v4 = p.addr().Is4();
    for (int i = 0; i < 200; ++i) {
      // The network address with one or two bits flipped: both answers occur often.
      std::array<uint8_t, 16> b = v4 ? p.addr().As16() : p.addr().Bytes();
      // As16 puts an IPv4 address in bytes 12 to 15. Flips stay within those four, so that the
      // mapped marker before them is not damaged.
      const int first = v4 ? 12 : 0;
      // Even rounds flip one bit, odd rounds two; two flips can hit the same bit and give back the
      // network address.
      for (int k = 0; k < 1 + i % 2; ++k) {
        b[first + rng() % (16 - first)] ^= static_cast<uint8_t>(1u << (rng() % 8));
      }
      netip::Addr a =
          v4 ? netip::Addr::From4({b[12], b[13], b[14], b[15]}) : netip::Addr::From16(b);
      ASSERT_EQ(set->Contains(a), p.Contains(a)) << a.String();
      // For IPv4 this asks again with the mapped form, which must be unmapped to the same answer.
      // For IPv6 the round trip yields the same address.
      ASSERT_EQ(set->Contains(netip::Addr::From16(a.As16())), p.Contains(a)) << "mapped";
    }
  }
}

TEST(AddressSet, BuildAndContains) {
  auto set = NewAddressSet({"192.0.2.1", "::ffff:198.51.100.1", "2001:db8::1", "fe80::1%eth0"});
  ASSERT_TRUE(set.ok()) << set.error().Message();
  EXPECT_EQ(set->Len(), 4u);
  struct Case {
    const char* addr;
    bool want;
  };
  const Case cases[] = {
      {"192.0.2.1", true},           {"::ffff:192.0.2.1", true}, {"198.51.100.1", true},
      {"::ffff:198.51.100.1", true}, {"2001:db8::1", true},      {"2001:db8::2", false},
      {"fe80::1%eth0", true},        {"fe80::1", false},         {"fe80::1%eth1", false},
      {"192.0.2.2", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(set->Contains(A(c.addr)), c.want) << c.addr;
  }
}

// Duplicates are judged after parsing and unmapping, and the message names the canonical address,
// not the spelling given.
TEST(AddressSet, Errors) {
  auto dup = NewAddressSet({"192.0.2.1", "::ffff:192.0.2.1"});
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().Message(), "duplicate destination address 192.0.2.1");

  auto dupZone = NewAddressSet({"fe80::1%eth0", "FE80::1%eth0"});
  ASSERT_FALSE(dupZone.ok());
  EXPECT_EQ(dupZone.error().Message(), "duplicate destination address fe80::1%eth0");

  auto bad = NewAddressSet({"192.0.2.1", "2001:db8::1", "010.0.0.1"});
  ASSERT_FALSE(bad.ok());
  // The position counts from 0, unlike the line numbers of a prefix file: the third text is
  // reported as 2.
  EXPECT_EQ(bad.error().Message(),
            "destination address 2: " + netip::ParseAddr("010.0.0.1").error().Message());

  // The same address under two zones and without one makes three distinct entries, not duplicates.
  EXPECT_TRUE(NewAddressSet({"fe80::1%eth0", "fe80::1%eth1", "fe80::1"}).ok());
}

}  // namespace
}  // namespace ferrox::acl
