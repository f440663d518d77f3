// Cost of one "connection closed" record, the most frequent log line: formatting alone, and
// the whole Info() call of a thread that logs, written synchronously or handed to the writer.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "internal/logging/logging.h"
#include "internal/netip/netip.h"

namespace {

using ferrox::logging::Attr;

// Times FormatRecord by itself, with no Logger and no descriptor involved; BM_InfoConnectionClosed
// passes the same attributes through the whole call.
void BM_FormatConnectionClosed(benchmark::State& state) {
  const ferrox::netip::Addr peer = *ferrox::netip::ParseAddr("198.51.100.20");
  const ferrox::netip::Addr client = *ferrox::netip::ParseAddr("2001:db8::1:7");
  const ferrox::netip::Addr dest = *ferrox::netip::ParseAddr("192.0.2.10");
  std::string out;
  // Reserved once and only cleared in the loop, so the string keeps its capacity and the
  // iterations do not pay for growing it.
  out.reserve(4096);
  int64_t now = 1797461208'123456789;
  for (auto _ : state) {
    out.clear();
    const Attr attrs[] = {
        Attr::Str("listener", "web"),       Attr::Addr("peer_ip", peer),
        Attr::Addr("client_ip", client),    Attr::Uint("client_port", 51234),
        Attr::Addr("destination_ip", dest), Attr::Uint("destination_port", 443),
        Attr::Bool("proxy_protocol", true), Attr::Str("mode", "relay"),
        Attr::Int("bytes_up", 18324),       Attr::Int("bytes_down", 9482113),
        Attr::Int("duration_ms", 1532),     Attr::Str("close_reason", "complete"),
    };
    ferrox::logging::FormatRecord(out, now++, 3600, ferrox::logging::Level::Info,
                                  "connection closed", attrs);
    benchmark::DoNotOptimize(out.data());
  }
  // After the loop `out` holds the last record, whose length stands for all of them: 300 bytes and
  // 1000 iterations would report 300000 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_FormatConnectionClosed);

// Where the records go: /dev/null (the cheapest possible write), or a pipe emptied by a
// reader thread, as standard output is by a log collector.
enum Sink { kDevNull, kPipe };

void BM_InfoConnectionClosed(benchmark::State& state) {
  const bool async = state.range(0) != 0;
  const auto sink = static_cast<Sink>(state.range(1));
  int fd = -1;
  int readEnd = -1;
  std::thread reader;
  if (sink == kDevNull) {
    fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  } else {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    readEnd = fds[0];
    fd = fds[1];
    // Without a reader the pipe would fill up and a blocking write would never return. The loop
    // ends when read() returns 0, once the write end is closed, or on an error.
    reader = std::thread([readEnd] {
      char buf[1 << 16];
      while (::read(readEnd, buf, sizeof buf) > 0) {
      }
    });
  }
  const ferrox::netip::Addr peer = *ferrox::netip::ParseAddr("198.51.100.20");
  const ferrox::netip::Addr client = *ferrox::netip::ParseAddr("2001:db8::1:7");
  const ferrox::netip::Addr dest = *ferrox::netip::ParseAddr("192.0.2.10");
  {
    // The inner scope destroys the logger while `fd` is still open; the descriptor is closed only
    // after that.
    ferrox::logging::Logger log(fd);
    if (async) log.StartAsync();
    for (auto _ : state) {
      log.Info("connection closed", {
                                        Attr::Str("listener", "web"),
                                        Attr::Addr("peer_ip", peer),
                                        Attr::Addr("client_ip", client),
                                        Attr::Uint("client_port", 51234),
                                        Attr::Addr("destination_ip", dest),
                                        Attr::Uint("destination_port", 443),
                                        Attr::Bool("proxy_protocol", true),
                                        Attr::Str("mode", "relay"),
                                        Attr::Int("bytes_up", 18324),
                                        Attr::Int("bytes_down", 9482113),
                                        Attr::Int("duration_ms", 1532),
                                        Attr::Str("close_reason", "complete"),
                                    });
    }
    state.counters["dropped"] = static_cast<double>(log.Dropped());
  }
  ::close(fd);
  // The write end must be closed before this join, or the reader would stay in read(). `readEnd`
  // is closed last because the thread uses it until it returns. With /dev/null no thread was
  // started and `readEnd` is still -1, so both steps are skipped.
  if (reader.joinable()) reader.join();
  if (readEnd >= 0) ::close(readEnd);
}
// Four runs, each async setting with each sink. Wall time is used because the calling thread's CPU
// time would leave out what it spends blocked in a write.
BENCHMARK(BM_InfoConnectionClosed)
    ->ArgNames({"async", "sink"})
    ->ArgsProduct({{0, 1}, {kDevNull, kPipe}})
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
