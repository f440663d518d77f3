/*
 * Tests the command line mostly from outside: it starts the built binary with given arguments and
 * compares standard output, standard error and exit status. Only the option parser and the build
 * constants are also used in-process. Command lines that fail or finish before a configuration is
 * read sit in one parameter table. The rest use a fixture that writes a valid configuration and
 * trusted list to a temporary directory, then break one part at a time to pin down which step
 * reports first.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/ferrox/cmd.h"
#include "cmd/ferrox/testsupport.h"
#include "internal/observability/buildinfo.h"

namespace ferrox::cmd {
namespace {

using testsupport::ChildOptions;
using testsupport::ConfigParams;
using testsupport::Outcome;
using testsupport::TempDir;

// The leading "ferrox: " is added by main to any returned error; the rest is the text of
// usageError.
const std::string kUsageLine =
    "ferrox: usage: ferrox {check --config PATH|serve --config PATH|version}\n";
// The commit and build time are the build's own (this test links the same build information);
// VersionNamesItsBuild checks them against the source tree.
const std::string kVersionLine = "ferrox 0.8.0-rc1 commit=" + std::string(buildinfo::kCommit) +
                                 " built=" + std::string(buildinfo::kBuildTime) + "\n";

// Must match the parser's usage block byte for byte, including the four spaces and tab before the
// description. The option is shown with one dash, although two are accepted as well.
std::string usageBlock(const std::string& command) {
  return "Usage of " + command + ":\n  -config string\n    \tpath to JSON configuration\n";
}

// Puts the binary's path in front as the program name. The arguments are taken by value, so the
// insertion leaves the shared case tables unchanged.
Outcome ferrox(std::vector<std::string> args, const ChildOptions& opts = {}) {
  args.insert(args.begin(), FERROX_BINARY);
  return testsupport::Run(args, opts);
}

// Computes the digest separately from the program, in lower-case hex, so the expected summary does
// not lean on the code under test.
std::string sha256Hex(std::string_view s) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : md) {
    // High half first, so the byte 0x3f becomes "3f".
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// What the user sees for command lines that never reach a configuration file.
struct CliCase {
  std::vector<std::string> args;
  std::string out;
  std::string err;
  // The exit status: main gives 0 when no error comes back and 1 for any error.
  int status;
};

// Names each case by its arguments in test listings.
void PrintTo(const CliCase& c, std::ostream* os) {
  *os << "ferrox";
  for (const auto& a : c.args) *os << ' ' << a;
}

class CommandLine : public testing::TestWithParam<CliCase> {};

// Compares whole strings, not fragments, so a stray extra line on either stream fails the case.
// The three checks are non-fatal, and one run shows each mismatch.
TEST_P(CommandLine, WritesExactlyThis) {
  const CliCase& c = GetParam();
  Outcome got = ferrox(c.args);
  EXPECT_EQ(got.out, c.out);
  EXPECT_EQ(got.err, c.err);
  EXPECT_EQ(got.status, c.status);
}

// One message covers a missing option, an empty value and leftover arguments. For example, "check
// -- --config a.json" drops the "--" and stops there, leaving two arguments unread and no path.
const std::string kCheckRequires = "ferrox: check requires --config PATH\n";

// A parse failure appears twice in the expected text: the parser writes it above the usage block,
// and main prints the returned error again with its prefix. Help prints the block without a
// message line first, so its text appears once, yet it still exits with 1. The version command
// ignores whatever follows it.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLine,
    testing::Values(
        CliCase{{}, "", kUsageLine, 1}, CliCase{{"-h"}, "", kUsageLine, 1},
        CliCase{{"--version"}, "", kUsageLine, 1}, CliCase{{"Check"}, "", kUsageLine, 1},
        CliCase{{"help"}, "", kUsageLine, 1}, CliCase{{"version"}, kVersionLine, "", 0},
        CliCase{{"version", "extra", "--config"}, kVersionLine, "", 0},
        CliCase{{"check"}, "", kCheckRequires, 1},
        CliCase{{"check", "--config="}, "", kCheckRequires, 1},
        CliCase{{"check", "--config", "a.json", "extra"}, "", kCheckRequires, 1},
        CliCase{{"check", "--", "--config", "a.json"}, "", kCheckRequires, 1},
        CliCase{{"check", "-", "--config", "a.json"}, "", kCheckRequires, 1},
        CliCase{{"serve"}, "", "ferrox: serve requires --config PATH\n", 1},
        CliCase{{"check", "--config"},
                "",
                "flag needs an argument: -config\n" + usageBlock("check") +
                    "ferrox: flag needs an argument: -config\n",
                1},
        CliCase{{"check", "--bogus", "x"},
                "",
                "flag provided but not defined: -bogus\n" + usageBlock("check") +
                    "ferrox: flag provided but not defined: -bogus\n",
                1},
        CliCase{{"serve", "-config=a.json", "-v=1"},
                "",
                "flag provided but not defined: -v\n" + usageBlock("serve") +
                    "ferrox: flag provided but not defined: -v\n",
                1},
        CliCase{{"serve", "-h"}, "", usageBlock("serve") + "ferrox: flag: help requested\n", 1},
        CliCase{{"check", "--help", "--config", "a.json"},
                "",
                usageBlock("check") + "ferrox: flag: help requested\n",
                1},
        CliCase{{"check", "---config", "a.json"},
                "",
                "bad flag syntax: ---config\n" + usageBlock("check") +
                    "ferrox: bad flag syntax: ---config\n",
                1},
        CliCase{{"check", "-=x"},
                "",
                "bad flag syntax: -=x\n" + usageBlock("check") + "ferrox: bad flag syntax: -=x\n",
                1}));

// The version line names the commit the tree was at when built, and a build time in UTC.
// Any owner of the checkout: run as another user (unit tests run unprivileged), git would
// refuse the tree and the test would expect "unknown" from a build that named its commit.
TEST(Version, NamesItsBuild) {
  Outcome head = testsupport::Run({"/usr/bin/git", "-c", "safe.directory=*", "-C",
                                   FERROX_SOURCE_DIR, "rev-parse", "--short=12", "HEAD"});
  // Drops the newline git prints after the hash.
  std::string commit = head.out.substr(0, head.out.find('\n'));
  // Without a usable answer from git there is no commit to compare, and the build is expected to
  // have recorded "unknown".
  if (head.status != 0 || commit.empty()) {
    EXPECT_EQ(std::string(kCommit), "unknown");
  } else {
    // A "-dirty" suffix is accepted, since the tree may have held uncommitted changes when it was
    // built.
    EXPECT_TRUE(kCommit == commit || kCommit == commit + "-dirty") << kCommit << " vs " << commit;
  }
  // regex_match must cover the whole string, so an offset in place of the final Z, or fractional
  // seconds, would fail.
  EXPECT_TRUE(
      std::regex_match(std::string(kBuildTime), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << kBuildTime;
  Outcome got = ferrox({"version"});
  // The expected line spells out the version number, so it has to change together with
  // FERROX_VERSION.
  EXPECT_EQ(got.out, kVersionLine);
}

// Which path the parser hands on; nothing is written for a successful parse.
TEST(ParseConfigFlag, HandsOnThePath) {
  // Cases for the parser's less obvious rules: the value is split at the first "=" only, so
  // "-config=a=b.json" gives "a=b.json"; a repeated option replaces the earlier path; a trailing
  // "--" is dropped and leaves nothing over.
  struct Case {
    std::vector<std::string> args;
    std::string path;
  } cases[] = {
      {{"-config", "a.json"}, "a.json"},
      {{"--config", "a.json"}, "a.json"},
      {{"--config=a.json"}, "a.json"},
      {{"-config=a=b.json"}, "a=b.json"},
      {{"--config", "-a.json"}, "-a.json"},  // the next argument, whatever it looks like
      {{"--config", "--"}, "--"},
      {{"--config", "a.json", "--config", "b.json"}, "b.json"},
      {{"--config", "a.json", "--"}, "a.json"},
  };
  for (const auto& c : cases) {
    std::ostringstream err;
    auto got = parseConfigFlag("serve", c.args, err);
    // Fatal on failure, because the next check dereferences the result.
    ASSERT_TRUE(got.ok()) << c.args[0] << ": " << got.error().Message();
    EXPECT_EQ(*got, c.path);
    EXPECT_EQ(err.str(), "");
  }
}

// Gives each test a fresh directory and parameters that pass validation. Tests change a copy of
// the parameters, so a failure comes from the one value they altered.
class Check : public testing::Test {
 protected:
  // Two listeners on loopback; a trusted file of three prefixes written with comments,
  // padding and host bits, whose digest covers only the canonical prefixes.
  void SetUp() override {
    trusted_ = dir_.Write("trusted.txt",
                          "# front proxies\n"
                          "  127.0.0.1/8  \r\n"
                          "\n"
                          "10.1.2.3/16 # rack 2\n"
                          "0:0::1/128\n");
    params_.trustedFile = trusted_;
    params_.listeners = {{"web", "127.0.0.1:18080", "18081"}, {"api", "127.0.0.1:18443", "443"}};
  }

  // Writes to the same file name each time, so a later call replaces the earlier configuration.
  // Each run has finished with the file before the next one starts.
  Outcome checkWith(const ConfigParams& params, const ChildOptions& opts = {}) {
    std::string path = dir_.Write("ferrox.json", testsupport::ConfigJSON(params));
    return ferrox({"check", "--config", path}, opts);
  }

  TempDir dir_;
  std::string trusted_;
  ConfigParams params_;
};

TEST_F(Check, PrintsTheSummaryWithoutBindingAnything) {
  // A listen port held by someone else does not matter: check opens no listener.
  testsupport::Listener held;
  // Points the first listener at the port already held, so the run would fail if check tried to
  // bind it.
  ConfigParams params = params_;
  params.listeners[0].listen = "127.0.0.1:" + std::to_string(held.Port());
  Outcome got = checkWith(params);
  EXPECT_EQ(got.out,
            "configuration valid: mode=relay listeners=2 max_connections=512 "
            "trusted_cidrs=3 trusted_sha256=" +
                sha256Hex("127.0.0.0/8\n10.1.0.0/16\n::1/128\n") + "\n");
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.status, 0);
}

// Runs both orders. With the good file last, the missing one must never be opened; with the
// missing file last, the good one must not rescue the run. Mixing the one-dash and two-dash
// spellings shows that both set the same path.
TEST_F(Check, TheLastConfigOptionWins) {
  std::string good = dir_.Write("good.json", testsupport::ConfigJSON(params_));
  std::string missing = dir_.Path() + "/missing.json";

  Outcome got = ferrox({"check", "--config", missing, "-config=" + good});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_TRUE(got.out.starts_with("configuration valid: ")) << got.out;

  got = ferrox({"check", "--config", good, "-config", missing});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_TRUE(got.err.starts_with("ferrox: read config: ")) << got.err;
}

TEST_F(Check, ValueWithLeadingDashIsARelativePath) {
  dir_.Write("-dash.json", testsupport::ConfigJSON(params_));
  ChildOptions opts;
  // The path is relative, so the child has to start in the directory that holds the file.
  opts.cwd = dir_.Path();
  Outcome got = ferrox({"check", "--config", "-dash.json"}, opts);
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_TRUE(got.out.starts_with("configuration valid: mode=relay listeners=2 ")) << got.out;
}

// Each case has one fault and expects exactly one error line, with no summary. The cases follow
// the order of validation: host addresses first, then the trusted list.
TEST_F(Check, ReportsTheFirstFailingStepAlone) {
  struct Case {
    const char* what;
    ConfigParams params;
    std::string err;
  };
  ConfigParams foreignListener = params_;
  // The address is in the loopback range but is expected to be refused, since the check asks for
  // an address configured on the host. The second listener is changed so that the index in the
  // message is tested too.
  foreignListener.listeners[1].listen = "127.0.0.2:18443";
  ConfigParams foreignDestination = params_;
  foreignDestination.destination = "127.0.0.3";
  ConfigParams emptyTrusted = params_;
  // Holds only a comment and a blank line, so the file exists but yields no prefix.
  emptyTrusted.trustedFile = dir_.Write("empty.txt", "# nothing yet\n\n");
  ConfigParams brokenTrusted = params_;
  // The first line is valid, which makes the reported line number 2 meaningful.
  brokenTrusted.trustedFile = dir_.Write("broken.txt", "127.0.0.0/8\n0.0.0.0/0\n");

  Case cases[] = {
      {"listener not on this host", foreignListener,
       "ferrox: listeners[1].listen address 127.0.0.2 is not configured on this host\n"},
      {"destination not on this host", foreignDestination,
       "ferrox: allowed_proxy_destinations[0] address 127.0.0.3 is not configured on this "
       "host\n"},
      {"empty trusted file", emptyTrusted, "ferrox: trusted proxy CIDR file is empty\n"},
      {"bad trusted line", brokenTrusted,
       "ferrox: trusted proxy CIDR line 2: default route is forbidden\n"},
  };
  for (const auto& c : cases) {
    Outcome got = checkWith(c.params);
    EXPECT_EQ(got.err, c.err) << c.what;
    EXPECT_EQ(got.out, "") << c.what;
    EXPECT_EQ(got.status, 1) << c.what;
  }
}

// Plants two faults, a wrongly typed number and a missing trusted file, and expects only the first
// to be reported, because loading fails before the trusted list is reached.
TEST_F(Check, DecodeErrorWinsOverMissingTrustedFile) {
  ConfigParams params = params_;
  params.trustedFile = dir_.Path() + "/no-such-file.txt";
  std::string json = testsupport::ConfigJSON(params);
  // Turns the number into a string, which keeps the JSON well formed but gives it the wrong type.
  // The 22 is the length of the text searched for; if the generated JSON changes its spacing or
  // default, the search fails and replace throws.
  json.replace(json.find("\"max_connections\": 512"), 22, "\"max_connections\": \"512\"");
  std::string path = dir_.Write("bad.json", json);

  Outcome got = ferrox({"check", "--config", path});
  EXPECT_TRUE(got.err.starts_with("ferrox: decode config: ")) << got.err;
  EXPECT_EQ(got.err.find("trusted"), std::string::npos) << got.err;
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.status, 1);
}

// The configuration itself is valid here, so the failure comes from the preflight that follows
// validation, as the "backend preflight" prefix shows.
TEST_F(Check, TransparentModeWithoutCapabilityFailsPreflight) {
  ConfigParams params = params_;
  params.mode = "transparent";
  ChildOptions opts;
  opts.dropNetAdmin = geteuid() == 0;  // others lack the capability anyway
  Outcome got = checkWith(params, opts);
  EXPECT_EQ(got.err,
            "ferrox: backend preflight: set IP_TRANSPARENT (CAP_NET_ADMIN required): "
            "operation not permitted\n");
  // The summary is written only after the preflight succeeds, so nothing may appear here.
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.status, 1);
}

}  // namespace
}  // namespace ferrox::cmd
