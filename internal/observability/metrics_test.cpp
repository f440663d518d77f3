#include "internal/observability/metrics.h"

#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test/support/count_allocations.h"

namespace ferrox::observability {

using testsupport::allocationsIn;

namespace {

const std::string kHead =
    "# TYPE gateway_connections_total counter\n"
    "# TYPE gateway_active_connections gauge\n"
    "# TYPE gateway_bytes_total counter\n";
const std::string kRejectionsType = "# TYPE gateway_rejections_total counter\n";
const std::string kDialType = "# TYPE gateway_backend_dial_failures_total counter\n";

std::string render(const Metrics& m) {
  std::string out;
  m.WritePrometheus(out);
  return out;
}

// The five lines of one listener.
std::string listenerLines(const std::string& name, int accepted, int completed, int active, int up,
                          int down) {
  auto n = [](int v) { return std::to_string(v); };
  return "gateway_connections_total{listener=\"" + name + "\",result=\"accepted\"} " + n(accepted) +
         "\n" + "gateway_connections_total{listener=\"" + name + "\",result=\"completed\"} " +
         n(completed) + "\n" + "gateway_active_connections{listener=\"" + name + "\"} " +
         n(active) + "\n" + "gateway_bytes_total{listener=\"" + name + "\",direction=\"up\"} " +
         n(up) + "\n" + "gateway_bytes_total{listener=\"" + name + "\",direction=\"down\"} " +
         n(down) + "\n";
}

TEST(Metrics, EmptyRegistryWritesOnlyTypeLines) {
  EXPECT_EQ(render(*NewMetrics()), kHead + kRejectionsType + kDialType);
}

TEST(Metrics, WritePrometheusAppends) {
  auto m = NewMetrics();
  std::string out = "HTTP/1.1 200 OK\r\n\r\n";
  m->WritePrometheus(out);
  EXPECT_EQ(out, "HTTP/1.1 200 OK\r\n\r\n" + kHead + kRejectionsType + kDialType);
}

TEST(Metrics, ListenersSortedAndInterleavedUnderSharedTypeLines) {
  auto m = NewMetrics();
  m->Accepted("b");
  m->Accepted("a");
  m->Accepted("B");  // upper case sorts first bytewise
  EXPECT_EQ(render(*m), kHead + listenerLines("B", 1, 0, 1, 0, 0) +
                            listenerLines("a", 1, 0, 1, 0, 0) + listenerLines("b", 1, 0, 1, 0, 0) +
                            kRejectionsType + kDialType);
}

TEST(Metrics, FinishedCountsBytesOnlyForCompletedRelaysAndPositiveCounts) {
  auto m = NewMetrics();
  for (int i = 0; i < 4; ++i) m->Accepted("web");
  m->Finished("web", 100, 200, false);  // refused after admission: only Active drops
  EXPECT_EQ(render(*m), kHead + listenerLines("web", 4, 0, 3, 0, 0) + kRejectionsType + kDialType);
  m->Finished("web", 0, -5, true);
  EXPECT_EQ(render(*m), kHead + listenerLines("web", 4, 1, 2, 0, 0) + kRejectionsType + kDialType);
  m->Finished("web", 7, 11, true);
  m->Finished("web", -3, 4, true);
  EXPECT_EQ(render(*m), kHead + listenerLines("web", 4, 3, 0, 7, 15) + kRejectionsType + kDialType);
}

TEST(Metrics, ActiveGaugeIsSigned) {
  auto m = NewMetrics();
  m->Accepted("web");
  m->Finished("web", 1, 1, true);
  m->Finished("web", 0, 0, false);
  m->Finished("api", 0, 0, false);  // Finished alone creates the listener's entry
  EXPECT_EQ(render(*m), kHead + listenerLines("api", 0, 0, -1, 0, 0) +
                            listenerLines("web", 1, 1, -1, 1, 1) + kRejectionsType + kDialType);
}

TEST(Metrics, RejectionsAndDialErrorsSortedWithoutConnectionLines) {
  auto m = NewMetrics();
  m->Rejected("web", "untrusted_peer");
  m->Rejected("api", "missing_prefix");
  m->Rejected("web", "connection_limit");
  m->Rejected("web", "untrusted_peer");
  // A listener named like a prefix of another sorts before it, whatever the reasons.
  m->Rejected("api-2", "header_timeout");
  m->Rejected("api", "untrusted_peer");
  m->DialError("web");
  m->DialError("api");
  m->DialError("web");
  EXPECT_EQ(render(*m),
            kHead + kRejectionsType +
                "gateway_rejections_total{listener=\"api\",reason=\"missing_prefix\"} 1\n"
                "gateway_rejections_total{listener=\"api\",reason=\"untrusted_peer\"} 1\n"
                "gateway_rejections_total{listener=\"api-2\",reason=\"header_timeout\"} 1\n"
                "gateway_rejections_total{listener=\"web\",reason=\"connection_limit\"} 1\n"
                "gateway_rejections_total{listener=\"web\",reason=\"untrusted_peer\"} 2\n" +
                kDialType +
                "gateway_backend_dial_failures_total{listener=\"api\"} 1\n"
                "gateway_backend_dial_failures_total{listener=\"web\"} 2\n");
}

TEST(Metrics, LabelValuesEscaped) {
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
    m->Accepted(c.in);
    m->Rejected(c.in, c.in);
    m->DialError(c.in);
    EXPECT_EQ(render(*m), kHead + listenerLines(c.want, 1, 0, 1, 0, 0) + kRejectionsType +
                              "gateway_rejections_total{listener=\"" + c.want + "\",reason=\"" +
                              c.want + "\"} 1\n" + kDialType +
                              "gateway_backend_dial_failures_total{listener=\"" + c.want +
                              "\"} 1\n")
        << c.want;
  }
}

TEST(Metrics, UpdatesOfKnownNamesDoNotAllocate) {
  auto m = NewMetrics();
  auto update = [&] {
    m->Accepted("web");
    m->Finished("web", 10, 20, true);
    m->Rejected("web", "untrusted_peer");
    m->DialError("web");
  };
  EXPECT_GT(allocationsIn(update), 0);  // first use of a name stores it
  EXPECT_EQ(allocationsIn(update), 0);
}

TEST(Metrics, ConcurrentUpdatesAndExpositions) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 5000;
  auto m = NewMetrics();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&m, t] {
      std::string name = t % 2 == 0 ? "even" : "odd";
      for (int i = 0; i < kRounds; ++i) {
        m->Accepted(name);
        m->Rejected(name, "untrusted_peer");
        m->DialError(name);
        m->Finished(name, 2, 3, true);
      }
    });
  }
  threads.emplace_back([&m] {
    std::string out;
    for (int i = 0; i < 200; ++i) {
      out.clear();
      m->WritePrometheus(out);
    }
  });
  for (auto& th : threads) th.join();

  const int per = kRounds * kThreads / 2;
  EXPECT_EQ(render(*m),
            kHead + listenerLines("even", per, per, 0, 2 * per, 3 * per) +
                listenerLines("odd", per, per, 0, 2 * per, 3 * per) + kRejectionsType +
                "gateway_rejections_total{listener=\"even\",reason=\"untrusted_peer\"} " +
                std::to_string(per) + "\n" +
                "gateway_rejections_total{listener=\"odd\",reason=\"untrusted_peer\"} " +
                std::to_string(per) + "\n" + kDialType +
                "gateway_backend_dial_failures_total{listener=\"even\"} " + std::to_string(per) +
                "\n" + "gateway_backend_dial_failures_total{listener=\"odd\"} " +
                std::to_string(per) + "\n");
}

}  // namespace
}  // namespace ferrox::observability
