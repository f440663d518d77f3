/*
 * Drives a metrics registry through its public calls, renders the exposition to a string and
 * compares that text with what the calls should have produced. The helpers either cut the text
 * into sample lines of chosen families, for exact comparison with lines built by hand, or turn it
 * into a map from sample to value. Only metric names come from the header; labels, their order and
 * the number format are spelled out here, so a change to the text format has to be made here too.
 * Each test builds its own registry, so counters do not carry over between tests; only the process
 * figures depend on what the test binary itself does.
 */
#include "internal/observability/metrics.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/observability/buildinfo.h"
#include "test/support/count_allocations.h"

namespace ferrox::observability {

using testsupport::allocationsIn;

namespace {

// Every family, in the order of the exposition.
const std::vector<std::string_view> kFamilies = {
    names::kConnectionsTotal,
    names::kActiveConnections,
    names::kBytesTotal,
    names::kRejectionsTotal,
    names::kBackendDialFailuresTotal,
    names::kConnectionDurationSeconds,
    names::kBackendDialDurationSeconds,
    names::kHeaderWaitSeconds,
    names::kHealthProbesTotal,
    names::kTrustedCidrs,
    names::kTrustedReloadsTotal,
    names::kTrustedLastReloadSuccessTimestampSeconds,
    names::kLogRecordsDroppedTotal,
    names::kBuildInfo,
    names::kProcessCpuSecondsTotal,
    names::kProcessOpenFds,
    names::kProcessMaxFds,
    names::kProcessVirtualMemoryBytes,
    names::kProcessResidentMemoryBytes,
    names::kProcessStartTimeSeconds,
};

// What the accept loop and the connection count for one connection that is no probe.
void admit(Metrics& m, std::string_view listener) {
  // Admitted alone moves the active gauge, Accepted alone the accepted count. A relay connection
  // needs both, in this order, so that an exposition in between sees it as active but not yet
  // accepted.
  m.Admitted(listener);
  m.Accepted(listener);
}

std::string render(const Metrics& m) {
  std::string out;
  m.WritePrometheus(out);
  return out;
}

std::vector<std::string> lines(const std::string& out) {
  std::vector<std::string> v;
  std::istringstream in(out);
  // getline drops the line ends and yields no empty line after a final one, so a missing newline
  // at the end of the text cannot be seen in the result; checkGrouped tests for it on the raw
  // text.
  for (std::string line; std::getline(in, line);) v.push_back(line);
  return v;
}

// The metric name of a sample line.
std::string sampleName(const std::string& line) {
  // Cuts at the brace of a labelled sample or at the space of a bare one, whichever comes first. A
  // comment line would give "#", so callers sort those out beforehand.
  return line.substr(0, line.find_first_of("{ "));
}

// The sample lines of one family, in order (a histogram's _bucket, _sum and _count included).
std::string samples(const std::string& out, std::string_view family) {
  const std::string f(family);
  std::string s;
  for (const std::string& line : lines(out)) {
    if (line.starts_with("#")) continue;
    const std::string n = sampleName(line);
    // Whole names are compared rather than prefixes, so a family cannot pick up the samples of
    // another whose name merely begins the same way.
    if (n == f || n == f + "_bucket" || n == f + "_sum" || n == f + "_count") s += line + "\n";
  }
  return s;
}

// The samples of the connection and refusal families, whose lines predate the others.
std::string connectionSamples(const std::string& out) {
  std::string s;
  for (std::string_view f :
       {names::kConnectionsTotal, names::kActiveConnections, names::kBytesTotal,
        names::kRejectionsTotal, names::kBackendDialFailuresTotal}) {
    // The result follows the order of the list above, not that of the exposition, so comparisons
    // with it say nothing about family order; checkGrouped's result covers that.
    s += samples(out, f);
  }
  return s;
}

// Sample text before the value -> value text.
std::map<std::string, std::string> values(const std::string& out) {
  std::map<std::string, std::string> m;
  for (const std::string& line : lines(out)) {
    if (line.starts_with("#")) continue;
    // The last space is the separator, since a label value may contain spaces while the number
    // after it does not.
    const std::size_t sp = line.rfind(' ');
    // A repeated sample would overwrite the earlier one, so this map cannot reveal duplicates.
    // Tests index it with operator[]: a sample that is absent reads as an empty string, which
    // differs from every expected number, "0" included.
    m[line.substr(0, sp)] = line.substr(sp + 1);
  }
  return m;
}

// What one listener should show, in the order the brace lists below fill it: accepted, completed,
// active, bytes up, bytes down. The name is the label as printed, thus already escaped, and active
// may be negative.
struct Counts {
  std::string name;
  int accepted, completed, active, up, down;
};

// The connection families' samples for these listeners, which must be given sorted.
std::string connectionLines(const std::vector<Counts>& ls) {
  auto n = [](int v) { return std::to_string(v); };
  const std::string conns(names::kConnectionsTotal), active(names::kActiveConnections),
      bytes(names::kBytesTotal);
  std::string s;
  // One loop per family, because the exposition groups by family first and by listener second: all
  // connection totals, then all gauges, then all byte counts.
  for (const Counts& c : ls) {
    s += conns + "{listener=\"" + c.name + "\",result=\"accepted\"} " + n(c.accepted) + "\n";
    s += conns + "{listener=\"" + c.name + "\",result=\"completed\"} " + n(c.completed) + "\n";
  }
  for (const Counts& c : ls) s += active + "{listener=\"" + c.name + "\"} " + n(c.active) + "\n";
  for (const Counts& c : ls) {
    s += bytes + "{listener=\"" + c.name + "\",direction=\"up\"} " + n(c.up) + "\n";
    s += bytes + "{listener=\"" + c.name + "\",direction=\"down\"} " + n(c.down) + "\n";
  }
  return s;
}

// Both labels go in as they stand, so a caller with special characters passes the escaped form.
std::string rejectionLine(const std::string& listener, const std::string& reason, int n) {
  return std::string(names::kRejectionsTotal) + "{listener=\"" + listener + "\",reason=\"" +
         reason + "\"} " + std::to_string(n) + "\n";
}

std::string dialLine(const std::string& listener, int n) {
  return std::string(names::kBackendDialFailuresTotal) + "{listener=\"" + listener + "\"} " +
         std::to_string(n) + "\n";
}

// Checks the layout that text parsers need: each family once, as one run of lines, opened by a
// non-empty HELP and then its TYPE, followed only by its own samples. Returns the families seen.
std::vector<std::string> checkGrouped(const std::string& out) {
  std::vector<std::string> seen;
  EXPECT_TRUE(out.empty() || out.back() == '\n');
  const std::vector<std::string> ls = lines(out);
  std::string family, type;
  for (std::size_t i = 0; i < ls.size(); ++i) {
    const std::string& line = ls[i];
    if (line.starts_with("# HELP ")) {
      std::istringstream in(line.substr(7));
      std::string help;
      in >> family;
      // Skipping white space first leaves only the help text; when nothing follows the name, the
      // read fails and help stays empty, which the next check reports.
      std::getline(in >> std::ws, help);
      EXPECT_FALSE(help.empty()) << line;
      // A family whose samples are interrupted by another one would have to open again with a
      // second HELP, and is caught here by its earlier entry in seen.
      EXPECT_EQ(std::count(seen.begin(), seen.end(), family), 0) << "family split: " << family;
      seen.push_back(family);
      EXPECT_TRUE(i + 1 < ls.size() && ls[i + 1].starts_with("# TYPE " + family + " "))
          << "no TYPE right after HELP of " << family;
      // The offset is the 7 characters of "# TYPE ", the name and one space. For
      // gateway_bytes_total that is 7 + 19 + 1 = 27, where the type word starts.
      if (i + 1 < ls.size()) type = ls[i + 1].substr(8 + family.size());
      EXPECT_TRUE(type == "counter" || type == "gauge" || type == "histogram") << type;
      // Steps over the TYPE line just examined; otherwise the next round would report it as a
      // stray comment.
      ++i;
      continue;
    }
    EXPECT_FALSE(line.starts_with("#")) << "stray comment: " << line;
    const std::string n = sampleName(line);
    // The suffixed names belong to histograms alone; a counter or gauge must match exactly. Before
    // the first HELP the family is empty, so a sample standing there fails as well.
    const bool own = n == family ||
                     (type == "histogram" &&
                      (n == family + "_bucket" || n == family + "_sum" || n == family + "_count"));
    EXPECT_TRUE(own) << "sample " << line << " under family " << family;
  }
  return seen;
}

TEST(Metrics, EveryFamilyGroupedAndDocumentedWhetherEmptyOrNot) {
  auto full = NewMetrics();
  full->RegisterListeners({"web", "api"});
  admit(*full, "web");
  admit(*full, "zeta");  // not registered
  full->Finished("web", 3, 4, true);
  full->Rejected("web", "untrusted_peer");
  full->Rejected("api", "missing_prefix");
  full->DialError("api");
  full->ConnectionDuration("web", 0.2);
  full->ConnectionDuration("zeta", 12);
  full->HealthProbe("api");
  full->TrustedListLoaded(4);
  full->TrustedReload(false, 0);
  full->SetBuildVersion("1.2.3");
  full->SetLogDropCounter([] { return uint64_t{7}; });

  struct Case {
    const char* name;
    std::shared_ptr<Metrics> m;
  } cases[] = {{"empty", NewMetrics()}, {"full", full}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> seen = checkGrouped(render(*c.m));
    // Both registries must give the same list in the same order: a family keeps its HELP and TYPE
    // lines even when it has no sample to show.
    EXPECT_EQ(seen, std::vector<std::string>(kFamilies.begin(), kFamilies.end()));
  }
}

TEST(Metrics, EmptyRegistryWritesNoGatewaySamplesButReloadCounts) {
  const std::string out = render(*NewMetrics());
  for (std::string_view f : kFamilies) {
    // The process figures are there without a single update to the registry, so they are left out
    // of the comparison.
    if (f.starts_with("process_")) continue;
    // The two reload counts are plain numbers that start at zero and are written at once. The
    // other gateway families have nothing to print until a listener is known or a value has been
    // set.
    EXPECT_EQ(samples(out, f), f == names::kTrustedReloadsTotal
                                   ? std::string(f) + "{result=\"success\"} 0\n" + std::string(f) +
                                         "{result=\"failure\"} 0\n"
                                   : "")
        << f;
  }
}

TEST(Metrics, WritePrometheusAppends) {
  auto m = NewMetrics();
  std::string out = "HTTP/1.1 200 OK\r\n\r\n";
  m->WritePrometheus(out);
  ASSERT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\n\r\n# HELP "));
  // The response head is 19 characters long, 15 for the status line and 4 for the two line ends,
  // so the check starts exactly at the first HELP.
  EXPECT_EQ(checkGrouped(out.substr(19)).size(), kFamilies.size());
}

TEST(Metrics, ListenersSortedWithinEachFamily) {
  auto m = NewMetrics();
  // The names arrive in an order that differs from the sorted one, so output in order of first use
  // would fail.
  admit(*m, "b");
  admit(*m, "a");
  admit(*m, "B");  // upper case sorts first bytewise
  EXPECT_EQ(connectionSamples(render(*m)),
            connectionLines({{"B", 1, 0, 1, 0, 0}, {"a", 1, 0, 1, 0, 0}, {"b", 1, 0, 1, 0, 0}}));
}

TEST(Metrics, FinishedCountsBytesOnlyForCompletedRelaysAndPositiveCounts) {
  auto m = NewMetrics();
  for (int i = 0; i < 4; ++i) admit(*m, "web");
  m->Finished("web", 100, 200, false);  // refused after admission: only Active drops
  EXPECT_EQ(connectionSamples(render(*m)), connectionLines({{"web", 4, 0, 3, 0, 0}}));
  // Zero and negative byte counts add nothing, yet the relay still counts as completed and active
  // falls from 3 to 2.
  m->Finished("web", 0, -5, true);
  EXPECT_EQ(connectionSamples(render(*m)), connectionLines({{"web", 4, 1, 2, 0, 0}}));
  m->Finished("web", 7, 11, true);
  // The two directions are judged separately: -3 is dropped while the 4 of the same call is added,
  // giving 7 up and 11 + 4 = 15 down.
  m->Finished("web", -3, 4, true);
  EXPECT_EQ(connectionSamples(render(*m)), connectionLines({{"web", 4, 3, 0, 7, 15}}));
}

TEST(Metrics, ActiveGaugeIsSigned) {
  auto m = NewMetrics();
  admit(*m, "web");
  m->Finished("web", 1, 1, true);
  // An end without a matching admission is not clamped: 1 - 1 - 1 leaves the gauge at -1, so
  // unbalanced calls show in the output instead of wrapping to a huge number.
  m->Finished("web", 0, 0, false);
  m->Finished("api", 0, 0, false);  // Finished alone creates the listener's entry
  EXPECT_EQ(connectionSamples(render(*m)),
            connectionLines({{"api", 0, 0, -1, 0, 0}, {"web", 1, 1, -1, 1, 1}}));
}

TEST(Metrics, RejectionsAndDialErrorsSortedWithoutConnectionLines) {
  auto m = NewMetrics();
  m->Rejected("web", "untrusted_peer");
  m->Rejected("api", "missing_prefix");
  // Recorded after untrusted_peer but expected before it, since the reasons of one listener are
  // sorted too.
  m->Rejected("web", "connection_limit");
  m->Rejected("web", "untrusted_peer");
  // A listener named like a prefix of another sorts before it, whatever the reasons.
  m->Rejected("api-2", "header_timeout");
  m->Rejected("api", "untrusted_peer");
  m->DialError("web");
  m->DialError("api");
  m->DialError("web");
  EXPECT_EQ(connectionSamples(render(*m)), rejectionLine("api", "missing_prefix", 1) +
                                               rejectionLine("api", "untrusted_peer", 1) +
                                               rejectionLine("api-2", "header_timeout", 1) +
                                               rejectionLine("web", "connection_limit", 1) +
                                               rejectionLine("web", "untrusted_peer", 2) +
                                               dialLine("api", 1) + dialLine("web", 2));
}

TEST(Metrics, LabelValuesEscaped) {
  // Input and the text expected between the quotes. In the last case three characters, a
  // backslash, a line feed and a quote, become six: each turns into a backslash followed by one
  // more character.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain-name_1", "plain-name_1"},
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\\\b"},
      {"a\nb", "a\\nb"},
      // Backslashes added for LF and quote are not doubled again.
      {"\\\n\"", "\\\\\\n\\\""},
  };
  for (const Case& c : cases) {
    auto m = NewMetrics();
    admit(*m, c.in);
    // The same value serves as listener and as reason, so the escaping of both labels is checked
    // at once.
    m->Rejected(c.in, c.in);
    m->DialError(c.in);
    m->HealthProbe(c.in);
    m->SetBuildVersion(c.in);
    const std::string out = render(*m);
    EXPECT_EQ(connectionSamples(out), connectionLines({{c.want, 1, 0, 1, 0, 0}}) +
                                          rejectionLine(c.want, c.want, 1) + dialLine(c.want, 1))
        << c.want;
    EXPECT_EQ(samples(out, names::kHealthProbesTotal),
              std::string(names::kHealthProbesTotal) + "{listener=\"" + c.want + "\"} 1\n");
    // Commit and build time are inserted as they are, so this expectation holds as long as those
    // two constants contain nothing that needs escaping.
    EXPECT_EQ(samples(out, names::kBuildInfo),
              std::string(names::kBuildInfo) + "{version=\"" + c.want + "\",commit=\"" +
                  buildinfo::kCommit + "\",built=\"" + buildinfo::kBuildTime + "\"} 1\n");
  }
}

TEST(Metrics, DurationHistogramBucketsAreInclusiveAndCumulative) {
  auto m = NewMetrics();
  // Bounds are inclusive; what is beyond the last one counts only in +Inf; negative and NaN
  // durations count as 0.
  for (double s : {0.0, 0.005, 0.0051, 0.3, 3600.0, 3600.5, -1.0, std::nan("")}) {
    m->ConnectionDuration("web", s);
  }
  const std::string h(names::kConnectionDurationSeconds);
  auto bucket = [&](const char* le, int n) {
    return h + "_bucket{listener=\"web\",le=\"" + le + "\"} " + std::to_string(n) + "\n";
  };
  const std::string out = render(*m);
  std::string buckets;
  for (const std::string& line : lines(out)) {
    if (line.starts_with(h + "_bucket{")) buckets += line + "\n";
  }
  // Each count includes the buckets before it. 0, 0.005, -1 and NaN give 4 in the first; 0.0051
  // makes 5 at 0.01, 0.3 makes 6 at 0.5, 3600 makes 7 in the last finite bucket and 3600.5 makes 8
  // in +Inf.
  EXPECT_EQ(buckets, bucket("0.005", 4) + bucket("0.01", 5) + bucket("0.025", 5) +
                         bucket("0.05", 5) + bucket("0.1", 5) + bucket("0.25", 5) +
                         bucket("0.5", 6) + bucket("1", 6) + bucket("2.5", 6) + bucket("5", 6) +
                         bucket("10", 6) + bucket("30", 6) + bucket("60", 6) + bucket("120", 6) +
                         bucket("300", 6) + bucket("600", 6) + bucket("1800", 6) +
                         bucket("3600", 7) + bucket("+Inf", 8));
  auto v = values(out);
  // 0.005 + 0.0051 + 0.3 + 3600 + 3600.5 = 7200.8101, with -1 and NaN adding 0. A single NaN let
  // through would turn the whole sum into NaN. The tolerance covers rounding in floating-point
  // addition.
  EXPECT_NEAR(std::strtod(v[h + "_sum{listener=\"web\"}"].c_str(), nullptr), 7200.8101, 1e-9);
  EXPECT_EQ(v[h + "_count{listener=\"web\"}"], "8");
}

TEST(Metrics, ProbesAreActiveWhileAdmittedButNeverAccepted) {
  auto m = NewMetrics();
  // The handle points into the registry, so m has to outlive it.
  const Metrics::ListenerCounters web = m->Listener("web");
  web.Admitted();  // a connection that turns out to be a relay
  web.Admitted();  // one that turns out to be a probe
  EXPECT_EQ(connectionSamples(render(*m)), connectionLines({{"web", 0, 0, 2, 0, 0}}));
  web.Accepted();
  web.HealthProbe();
  // Ends the probe: active drops from 2 to 1, while completed stays 0 because the flag is false.
  // Passing true here would count a completion for a connection that was not accepted.
  web.Finished(0, 0, false);
  EXPECT_EQ(connectionSamples(render(*m)), connectionLines({{"web", 1, 0, 1, 0, 0}}));
  web.Finished(5, 6, true);
  EXPECT_EQ(connectionSamples(render(*m)), connectionLines({{"web", 1, 1, 0, 5, 6}}));
}

// Both latency histograms share their buckets: inclusive bounds from 100 us to 10 s, what is
// beyond only in +Inf, negative and NaN as 0; each listener only in its own family.
TEST(Metrics, LatencyHistogramsPerListener) {
  struct Case {
    std::string_view family;
    // A pointer to the observing method, so that one body of checks serves both histograms.
    void (Metrics::ListenerCounters::*observe)(double) const;
  } cases[] = {{names::kBackendDialDurationSeconds, &Metrics::ListenerCounters::BackendDial},
               {names::kHeaderWaitSeconds, &Metrics::ListenerCounters::HeaderWait}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.family);
    auto m = NewMetrics();
    m->RegisterListeners({"api"});
    const Metrics::ListenerCounters web = m->Listener("web");
    for (double s : {0.0, 0.0001, 0.00011, 0.003, 10.0, 10.5, -1.0, std::nan("")}) {
      (web.*tc.observe)(s);
    }
    const std::string h(tc.family);
    const std::string out = render(*m);
    std::string buckets;
    for (const std::string& line : lines(out)) {
      // api is registered and has bucket lines of its own in this family, so the filter includes
      // the listener label.
      if (line.starts_with(h + "_bucket{listener=\"web\"")) {
        buckets += line.substr(line.find("le=")) + "\n";
      }
    }
    // 0, 0.0001, -1 and NaN give 4 in the first bucket; 0.00011 just misses it and makes 5 at
    // 0.00025, 0.003 makes 6 at 0.005, 10 still fits the last finite bound and 10.5 counts only in
    // +Inf.
    EXPECT_EQ(buckets,
              "le=\"0.0001\"} 4\nle=\"0.00025\"} 5\nle=\"0.0005\"} 5\nle=\"0.001\"} 5\n"
              "le=\"0.0025\"} 5\nle=\"0.005\"} 6\nle=\"0.01\"} 6\nle=\"0.025\"} 6\n"
              "le=\"0.05\"} 6\nle=\"0.1\"} 6\nle=\"0.25\"} 6\nle=\"0.5\"} 6\nle=\"1\"} 6\n"
              "le=\"2.5\"} 6\nle=\"5\"} 6\nle=\"10\"} 7\nle=\"+Inf\"} 8\n");
    auto v = values(out);
    // 0.0001 + 0.00011 + 0.003 + 10 + 10.5 = 20.50321.
    EXPECT_NEAR(std::strtod(v[h + "_sum{listener=\"web\"}"].c_str(), nullptr), 20.50321, 1e-9);
    EXPECT_EQ(v[h + "_count{listener=\"web\"}"], "8");
    EXPECT_EQ(v[h + "_count{listener=\"api\"}"], "0");  // registered: exported at zero
    // The other histograms saw nothing of it.
    for (std::string_view other : {names::kConnectionDurationSeconds,
                                   names::kBackendDialDurationSeconds, names::kHeaderWaitSeconds}) {
      if (other == tc.family) continue;
      // Searches for the web label instead of expecting no samples at all, because the registered
      // api prints zero series here.
      EXPECT_EQ(samples(out, other).find("listener=\"web\""), std::string::npos) << other;
    }
  }
}

TEST(Metrics, RegisteredListenersExportHistogramAndProbesAtZero) {
  auto m = NewMetrics();
  m->RegisterListeners({"web", "api"});
  m->HealthProbe("web");
  m->HealthProbe("web");
  m->HealthProbe("other");  // unregistered: appears once used
  const std::string out = render(*m);
  const std::string probes(names::kHealthProbesTotal);
  EXPECT_EQ(samples(out, names::kHealthProbesTotal), probes + "{listener=\"api\"} 0\n" + probes +
                                                         "{listener=\"other\"} 1\n" + probes +
                                                         "{listener=\"web\"} 2\n");
  auto v = values(out);
  const std::string h(names::kConnectionDurationSeconds);
  EXPECT_EQ(v[h + "_count{listener=\"api\"}"], "0");
  EXPECT_EQ(v[h + "_bucket{listener=\"web\",le=\"+Inf\"}"], "0");
  EXPECT_EQ(v[h + "_sum{listener=\"web\"}"], "0");
  // Uses count, as operator[] would insert the key. A health probe alone does not bring out the
  // duration histogram of an unregistered listener; it needs an observation first.
  EXPECT_EQ(v.count(h + "_count{listener=\"other\"}"), 0U);
  // Registering does not count a connection: those lines still start with the first one.
  EXPECT_EQ(connectionSamples(out), "");
}

TEST(Metrics, TrustedListLoadsAndReloads) {
  using namespace std::chrono;
  auto now = [] { return duration<double>(system_clock::now().time_since_epoch()).count(); };
  const std::string cidrs(names::kTrustedCidrs), reloads(names::kTrustedReloadsTotal),
      last(names::kTrustedLastReloadSuccessTimestampSeconds);
  auto m = NewMetrics();
  // Renders afresh, compares the three values after a step and hands back the last-success time,
  // so that the caller can relate it to other moments.
  auto check = [&](const char* step, const char* wantCidrs, const char* ok, const char* failed) {
    SCOPED_TRACE(step);
    auto v = values(render(*m));
    EXPECT_EQ(v[cidrs], wantCidrs);
    EXPECT_EQ(v[reloads + "{result=\"success\"}"], ok);
    EXPECT_EQ(v[reloads + "{result=\"failure\"}"], failed);
    return std::strtod(v[last].c_str(), nullptr);
  };

  const double t0 = now();
  m->TrustedListLoaded(3);
  const double loaded = check("loaded at start", "3", "0", "0");
  // The timestamp has been through decimal text. Printed with too few digits it could come back
  // below t0 and fail here.
  EXPECT_GE(loaded, t0);
  EXPECT_LE(loaded, now());

  m->TrustedReload(false, 99);  // the old list stays in use
  // Exact equality of doubles is sound, since both were parsed from the text of one unchanged
  // stored value.
  EXPECT_EQ(check("failed reload", "3", "0", "1"), loaded);

  m->TrustedReload(true, 5);
  // Not strictly greater: both loads may fall on the same clock reading.
  EXPECT_GE(check("reloaded", "5", "1", "1"), loaded);
}

TEST(Metrics, LogDropsReadAtEveryExposition) {
  auto m = NewMetrics();
  const std::string dropped(names::kLogRecordsDroppedTotal);
  // Without a callback the family has no sample at all, which differs from a reported zero.
  EXPECT_EQ(samples(render(*m), names::kLogRecordsDroppedTotal), "");
  std::atomic<uint64_t> n{0};
  // The callback keeps a reference to n, so no exposition may run once n is gone; the last one
  // below is still within its scope.
  m->SetLogDropCounter([&n] { return n.load(); });
  EXPECT_EQ(samples(render(*m), names::kLogRecordsDroppedTotal), dropped + " 0\n");
  n = 12;
  EXPECT_EQ(samples(render(*m), names::kLogRecordsDroppedTotal), dropped + " 12\n");
}

TEST(Metrics, ProcessFiguresFollowTheProcess) {
  auto m = NewMetrics();
  auto figure = [&](std::string_view name) {
    auto v = values(render(*m));
    auto it = v.find(std::string(name));
    EXPECT_NE(it, v.end()) << name;
    // A missing figure gives -1, which also fails the comparisons that expect a positive or
    // non-negative value.
    return it == v.end() ? -1.0 : std::strtod(it->second.c_str(), nullptr);
  };
  const double fds = figure(names::kProcessOpenFds);
  int extra[8];
  for (int& fd : extra) fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Exact, so nothing else in the process may open or close descriptors in between. Any descriptor
  // that rendering itself holds while counting is in both figures and cancels out.
  EXPECT_EQ(figure(names::kProcessOpenFds), fds + 8);
  for (int fd : extra) ::close(fd);
  EXPECT_GT(figure(names::kProcessMaxFds), fds);

  const double rss = figure(names::kProcessResidentMemoryBytes);
  EXPECT_GT(rss, 0);
  EXPECT_GE(figure(names::kProcessVirtualMemoryBytes), rss);
  EXPECT_GE(figure(names::kProcessCpuSecondsTotal), 0);

  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double start = figure(names::kProcessStartTimeSeconds);
  // The second of slack keeps a start time that was rounded upwards from failing.
  EXPECT_LE(start, now + 1);
  EXPECT_GT(start, now - 3600);  // this test binary started moments ago
}

TEST(Metrics, UpdatesOfKnownNamesDoNotAllocate) {
  auto m = NewMetrics();
  auto update = [&] {
    admit(*m, "web");
    m->Finished("web", 10, 20, true);
    m->ConnectionDuration("web", 1.5);
    m->HealthProbe("web");
    m->Rejected("web", "untrusted_peer");
    m->DialError("web");
  };
  // Shows that the allocation counter does see the registry's allocations; without this the zero
  // below would prove little.
  EXPECT_GT(allocationsIn(update), 0);  // first use of a name stores it
  EXPECT_EQ(allocationsIn(update), 0);

  // Fetched outside the measured block, so that only the updates through the handle are counted.
  const Metrics::ListenerCounters web = m->Listener("web");
  EXPECT_EQ(allocationsIn([&] {
              web.Admitted();
              web.Accepted();
              // Neither this nor BackendDial was called on web before, so the first observation in
              // a latency histogram has to do without an allocation as well.
              web.HeaderWait(0.001);
              web.BackendDial(0.002);
              web.Finished(1, 2, true);
              web.ConnectionDuration(0.5);
              web.Rejected(reason::Reason::UntrustedPeer);
              m->Rejected("web", "missing_prefix");  // a word of the table: no key is built
            }),
            0);

  m->RegisterListeners({"api"});
  // Unlike web above there is no warm-up round: after registration even the very first update must
  // not allocate.
  EXPECT_EQ(allocationsIn([&] {
              admit(*m, "api");
              m->Finished("api", 10, 20, true);
              m->ConnectionDuration("api", 0.5);
              m->HealthProbe("api");
              m->DialError("api");
            }),
            0);
}

TEST(Metrics, ManyListenersStayDistinct) {
  // Enough names to grow the lookup table several times.
  auto m = NewMetrics();
  std::vector<std::string> registered;
  for (int i = 0; i < 100; ++i) registered.push_back("r" + std::to_string(i));
  m->RegisterListeners(registered);
  for (int i = 0; i < 100; ++i) {
    // Gives u0, u1 and u2 one, two and three connections and then repeats, so counters swapped
    // between neighbouring names would show up as wrong totals.
    for (int k = 0; k <= i % 3; ++k) admit(*m, "u" + std::to_string(i));
    admit(*m, "r" + std::to_string(i));
  }
  auto v = values(render(*m));
  for (int i = 0; i < 100; ++i) {
    const std::string conns(names::kConnectionsTotal);
    EXPECT_EQ(v[conns + "{listener=\"u" + std::to_string(i) + "\",result=\"accepted\"}"],
              std::to_string(i % 3 + 1));
    EXPECT_EQ(v[conns + "{listener=\"r" + std::to_string(i) + "\",result=\"accepted\"}"], "1");
  }
}

TEST(Metrics, ConcurrentUpdatesAndExpositions) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 5000;
  auto m = NewMetrics();
  // Only "even" is known up front. The two threads using "odd" may therefore race to store it, and
  // must still end up on one shared entry.
  m->RegisterListeners({"even"});
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&m, t] {
      std::string name = t % 2 == 0 ? "even" : "odd";
      for (int i = 0; i < kRounds; ++i) {
        admit(*m, name);
        m->Rejected(name, "untrusted_peer");
        m->DialError(name);
        // Cycles through 0, 0.002, 0.004, 0.006 and 0.008 s, so three of every five observations
        // fall at or below the 0.005 bound.
        m->ConnectionDuration(name, 0.002 * (i % 5));
        m->HealthProbe(name);
        m->Finished(name, 2, 3, true);
      }
    });
  }
  // New names grow the lookup table while the others read it.
  threads.emplace_back([&m] {
    for (int i = 0; i < 200; ++i) admit(*m, "new" + std::to_string(i));
  });
  // The text is not examined; what matters is that rendering overlaps the updates and the growth
  // of the table.
  threads.emplace_back([&m] {
    std::string out;
    for (int i = 0; i < 200; ++i) {
      // WritePrometheus appends, so without clearing the text would pile up over the 200 rounds.
      out.clear();
      m->WritePrometheus(out);
    }
  });
  // Exact totals can be expected only once every writer has ended.
  for (auto& th : threads) th.join();

  // Two of the four threads share each name: 5000 * 4 / 2 = 10000 rounds per listener, which makes
  // 20000 bytes up and 30000 down.
  const int per = kRounds * kThreads / 2;
  const std::string out = render(*m);
  auto v = values(out);
  const std::string h(names::kConnectionDurationSeconds);
  for (const std::string name : {"even", "odd"}) {
    // The brace stays open so that each lookup can add further labels or close it.
    const std::string l = "{listener=\"" + name + "\"";
    SCOPED_TRACE(name);
    EXPECT_EQ(v[std::string(names::kConnectionsTotal) + l + ",result=\"accepted\"}"],
              std::to_string(per));
    EXPECT_EQ(v[std::string(names::kConnectionsTotal) + l + ",result=\"completed\"}"],
              std::to_string(per));
    EXPECT_EQ(v[std::string(names::kActiveConnections) + l + "}"], "0");
    EXPECT_EQ(v[std::string(names::kBytesTotal) + l + ",direction=\"up\"}"],
              std::to_string(2 * per));
    EXPECT_EQ(v[std::string(names::kBytesTotal) + l + ",direction=\"down\"}"],
              std::to_string(3 * per));
    EXPECT_EQ(v[std::string(names::kRejectionsTotal) + l + ",reason=\"untrusted_peer\"}"],
              std::to_string(per));
    EXPECT_EQ(v[std::string(names::kBackendDialFailuresTotal) + l + "}"], std::to_string(per));
    EXPECT_EQ(v[std::string(names::kHealthProbesTotal) + l + "}"], std::to_string(per));
    EXPECT_EQ(v[h + "_count" + l + "}"], std::to_string(per));
    // Three fifths of 10000, so 6000; the multiplication comes first to keep the integer division
    // exact.
    EXPECT_EQ(v[h + "_bucket" + l + ",le=\"0.005\"}"], std::to_string(per * 3 / 5));
  }
  // Each of these names was admitted exactly once while the table was growing, so a lost or
  // doubled entry would not read 1.
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(v[std::string(names::kConnectionsTotal) + "{listener=\"new" + std::to_string(i) +
                "\",result=\"accepted\"}"],
              "1");
  }
}

}  // namespace
}  // namespace ferrox::observability
