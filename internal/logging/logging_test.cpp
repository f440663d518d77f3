#include "internal/logging/logging.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <future>
#include <mutex>
#include <new>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test/support/count_allocations.h"

namespace ferrox::logging {

using testsupport::allocationsIn;

namespace {

constexpr int64_t kSec = 1'000'000'000;
// 2026-12-16T22:46:48Z
constexpr int64_t kDec16 = 1797461208 * kSec;
// 2024-02-29T23:59:59Z
constexpr int64_t kLeapDay = 1709251199 * kSec;
// 2000-01-01T00:00:00Z
constexpr int64_t kY2K = 946684800 * kSec;

std::string format(int64_t nanos, int offset, Level lvl, std::string_view msg,
                   std::initializer_list<Attr> attrs = {}) {
  std::string out;
  FormatRecord(out, nanos, offset, lvl, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
  return out;
}

// The "time" value of a formatted record.
std::string timeOf(const std::string& rec) {
  const std::string head = R"({"time":")";
  EXPECT_EQ(rec.compare(0, head.size(), head), 0) << rec;
  return rec.substr(head.size(), rec.find('"', head.size()) - head.size());
}

TEST(FormatRecord, TimeForms) {
  struct Case {
    int64_t nanos;
    int offset;
    const char* want;
  } cases[] = {
      {kDec16 + 123456789, 3600, "2026-12-16T23:46:48.123456789+01:00"},
      {kDec16, 0, "2026-12-16T22:46:48Z"},
      {kDec16 + 120000000, 0, "2026-12-16T22:46:48.12Z"},
      {kDec16 + 1000, 0, "2026-12-16T22:46:48.000001Z"},
      {kDec16 + 1, 0, "2026-12-16T22:46:48.000000001Z"},
      {kLeapDay + 500000000, -(5 * 3600 + 30 * 60), "2024-02-29T18:29:59.5-05:30"},
      {kLeapDay, 3600, "2024-03-01T00:59:59+01:00"},
      {kLeapDay, 5 * 3600 + 45 * 60, "2024-03-01T05:44:59+05:45"},
      {kY2K, -3600, "1999-12-31T23:00:00-01:00"},
      {kY2K, 14 * 3600, "2000-01-01T14:00:00+14:00"},
      {-1, 0, "1969-12-31T23:59:59.999999999Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(timeOf(format(c.nanos, c.offset, Level::Info, "m")), c.want)
        << c.nanos << " " << c.offset;
  }
}

TEST(FormatRecord, LevelsAndLayout) {
  EXPECT_EQ(format(kDec16, 0, Level::Info, "gateway stopped"),
            "{\"time\":\"2026-12-16T22:46:48Z\",\"level\":\"INFO\",\"msg\":\"gateway stopped\"}\n");
  EXPECT_EQ(format(kDec16, 0, Level::Warn, "w"),
            "{\"time\":\"2026-12-16T22:46:48Z\",\"level\":\"WARN\",\"msg\":\"w\"}\n");
  EXPECT_EQ(format(kDec16, 0, Level::Error, "e"),
            "{\"time\":\"2026-12-16T22:46:48Z\",\"level\":\"ERROR\",\"msg\":\"e\"}\n");
}

TEST(FormatRecord, EveryAttributeKind) {
  std::vector<std::string> names{"api", "web"};
  std::vector<std::string> none;
  netip::Addr v4 = *netip::ParseAddr("192.0.2.7");
  netip::Addr mapped = *netip::ParseAddr("::FFFF:192.0.2.7");
  netip::Addr zoned = *netip::ParseAddr("fe80::1%eth0");
  netip::AddrPort ap6(*netip::ParseAddr("2001:db8::7"), 600);
  errors::Error err = errors::Wrap("dial 192.0.2.7:80", errors::New("connection refused"));
  errors::Error noErr;

  std::string rec = format(kDec16, 0, Level::Warn, "connection rejected",
                           {
                               Attr::Str("listener", "web"),
                               Attr::Int("neg", -42),
                               Attr::Int("min", INT64_MIN),
                               Attr::Uint("max", UINT64_MAX),
                               Attr::Bool("yes", true),
                               Attr::Bool("no", false),
                               Attr::Strs("listeners", names),
                               Attr::Strs("empty", none),
                               Attr::Addr("peer_ip", v4),
                               Attr::Addr("mapped", mapped),
                               Attr::Addr("zoned", zoned),
                               Attr::AddrPort("peer", ap6),
                               Attr::Err("error", err),
                               Attr::Err("none", noErr),
                           });
  EXPECT_EQ(rec,
            "{\"time\":\"2026-12-16T22:46:48Z\",\"level\":\"WARN\",\"msg\":\"connection rejected\","
            "\"listener\":\"web\",\"neg\":-42,\"min\":-9223372036854775808,"
            "\"max\":18446744073709551615,\"yes\":true,\"no\":false,"
            "\"listeners\":[\"api\",\"web\"],\"empty\":[],\"peer_ip\":\"192.0.2.7\","
            "\"mapped\":\"::ffff:192.0.2.7\",\"zoned\":\"fe80::1%eth0\","
            "\"peer\":\"[2001:db8::7]:600\",\"error\":\"dial 192.0.2.7:80: connection refused\","
            "\"none\":\"\"}\n");
}

TEST(FormatRecord, JSONStringEscaping) {
  struct Case {
    std::string in;
    std::string want;  // the JSON string, quotes included
  } cases[] = {
      {"plain text", R"("plain text")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"l1\nl2\rl3\tl4", R"("l1\nl2\rl3\tl4")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x01\x08\x0c\x1b\x1f", R"("\u0001\u0008\u000c\u001b\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a href='x'>&amp;</a>", R"("<a href='x'>&amp;</a>")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", R"("ls\u2028ps\u2029")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      // Each byte that does not start a valid sequence becomes one U+FFFD.
      {"a\xff"
       "b",
       "\"a\xef\xbf\xbd"
       "b\""},
      {"\x80\xbf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xc3", "\"\xef\xbf\xbd\""},                                  // truncated at the end
      {"\xe2\x82x", "\"\xef\xbf\xbd\xef\xbf\xbdx\""},                // truncated in the middle
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                  // overlong
      {"\xe0\x80\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // overlong
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // surrogate
      {"\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // > U+10FFFF
      {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},  // U+10FFFF itself
  };
  const std::string head = R"({"time":"2026-12-16T22:46:48Z","level":"INFO","msg":)";
  for (const Case& c : cases) {
    // The same rules apply to the message, keys and values, list entries and address zones.
    std::vector<std::string> list{c.in};
    netip::Addr zoned = netip::ParseAddr("fe80::1")->WithZone(c.in);
    std::string rec =
        format(kDec16, 0, Level::Info, c.in,
               {Attr::Str(c.in, c.in), Attr::Strs("l", list), Attr::Addr("z", zoned)});
    std::string zonedWant = c.want;
    zonedWant.insert(1, c.in.empty() ? "fe80::1" : "fe80::1%");
    EXPECT_EQ(rec, head + c.want + "," + c.want + ":" + c.want + ",\"l\":[" + c.want +
                       "],\"z\":" + zonedWant + "}\n")
        << c.want;
  }
}

// Reads everything from fd until end of file.
std::string drain(int fd) {
  std::string all;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      all.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return all;
    }
  }
}

TEST(Logger, ConcurrentLongRecordsStayWhole) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Non-blocking, so the writer also goes through short writes and EAGAIN.
  ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);

  std::string all;
  std::thread reader([&] { all = drain(fds[0]); });
  {
    Logger log(fds[1]);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&log, t] {
        const std::string pad(6000, static_cast<char>('a' + t));
        for (int i = 0; i < kPerThread; ++i) {
          log.Info("connection closed",
                   {Attr::Int("writer", t), Attr::Int("seq", i), Attr::Str("pad", pad)});
        }
      });
    }
    for (auto& w : writers) w.join();
  }
  close(fds[1]);
  reader.join();
  close(fds[0]);

  int lines = 0;
  std::vector<int> nextSeq(kThreads, 0);
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find('\n', pos);
    ASSERT_NE(end, std::string::npos) << "unterminated tail";
    std::string_view line(all.data() + pos, end - pos);
    pos = end + 1;
    ++lines;
    ASSERT_TRUE(line.starts_with(R"({"time")")) << line.substr(0, 80);
    ASSERT_TRUE(line.ends_with("}")) << line.substr(line.size() > 80 ? line.size() - 80 : 0);
    size_t w = line.find(R"("writer":)");
    ASSERT_NE(w, std::string_view::npos);
    int t = line[w + 9] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads);
    // Each writer's records arrive in order, whole, with its own padding only.
    std::string seq = R"("seq":)" + std::to_string(nextSeq[t]++) + ",";
    ASSERT_NE(line.find(seq), std::string_view::npos) << seq;
    std::string pad = R"("pad":")" + std::string(6000, static_cast<char>('a' + t)) + "\"}";
    ASSERT_TRUE(line.ends_with(pad));
  }
  EXPECT_EQ(lines, kThreads * kPerThread);
}

TEST(Logger, SteadyStateRecordsDoNotAllocate) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string all;
  std::thread reader([&] { all = drain(fds[0]); });
  Logger log(fds[1]);
  netip::Addr peer = *netip::ParseAddr("2001:db8::7");
  netip::Addr zoned = *netip::ParseAddr("fe80::1%we\"ird");
  netip::AddrPort ap(peer, 600);
  std::vector<std::string> names{"api", "web"};
  errors::Error err = errors::New("connection reset by peer");
  auto logOne = [&] {
    log.Info("connection closed",
             {Attr::Str("listener", "web"), Attr::Addr("peer_ip", peer), Attr::Addr("zoned", zoned),
              Attr::AddrPort("peer", ap), Attr::Strs("listeners", names), Attr::Int("bytes_up", -1),
              Attr::Uint("bytes_down", 9), Attr::Bool("proxy_protocol", true),
              Attr::Err("error", err), Attr::Str("bad", "\xff\n")});
  };
  logOne();  // the first record sizes the per-thread buffers and loads the zone
  ASSERT_GT(allocationsIn([&] { names.push_back(std::string(64, 'n')); }), 0);  // counter works
  EXPECT_EQ(allocationsIn([&] {
              for (int i = 0; i < 100; ++i) logOne();
            }),
            0);
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 101);
}

TEST(Logger, UsesLocalZoneOffset) {
  // A fresh thread starts with an empty offset cache, so it sees the zone set here.
  setenv("TZ", "<+0530>-5:30", 1);
  tzset();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::thread([&] {
    Logger log(fds[1]);
    log.Warn("shutdown grace expired; closing active connections");
  }).join();
  close(fds[1]);
  std::string rec = drain(fds[0]);
  close(fds[0]);
  unsetenv("TZ");
  tzset();

  static const std::regex shape(
      R"(\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?\+05:30","level":"WARN",)"
      R"("msg":"shutdown grace expired; closing active connections"\}
)");
  EXPECT_TRUE(std::regex_match(rec, shape)) << rec;
}

TEST(Logger, DropsRecordWhenReaderIsGone) {
  signal(SIGPIPE, SIG_IGN);  // as the binary does; EPIPE must come back as an error
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  Logger log(fds[1]);
  log.Error("trusted proxy CIDR reload failed; keeping previous set",
            {Attr::Str("error", "x")});  // returns instead of looping or dying
  close(fds[1]);
}

// ---- asynchronous writing ----

using namespace std::chrono_literals;

// Reads a pipe on a thread of its own, once started, and keeps what it read.
class PipeReader {
 public:
  explicit PipeReader(int fd) : fd_(fd) {}
  ~PipeReader() {
    if (thread_.joinable()) thread_.join();
  }
  void Start() {
    thread_ = std::thread([this] {
      char buf[65536];
      for (;;) {
        ssize_t n = read(fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard lock(mu_);
        if (n <= 0) break;
        all_.append(buf, static_cast<size_t>(n));
        grew_.notify_all();
      }
    });
  }
  // True once `text` has been read, within `limit`.
  bool WaitFor(std::string_view text, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return grew_.wait_for(lock, limit, [&] { return all_.find(text) != std::string::npos; });
  }
  // Everything read up to end of file.
  std::string Finish() {
    thread_.join();
    return all_;
  }

 private:
  int fd_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable grew_;
  std::string all_;
};

std::vector<std::string> linesOf(const std::string& all) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find('\n', pos);
    if (end == std::string::npos) {
      ADD_FAILURE() << "unterminated tail";
      break;
    }
    lines.push_back(all.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

// The number after `"key":` in a record, or -1.
int64_t numberAttr(std::string_view line, std::string_view key) {
  std::string k = "\"" + std::string(key) + "\":";
  size_t p = line.find(k);
  if (p == std::string_view::npos) return -1;
  return std::strtoll(line.data() + p + k.size(), nullptr, 10);
}

bool hasMsg(std::string_view line, std::string_view msg) {
  return line.find("\"msg\":\"" + std::string(msg) + "\"") != std::string_view::npos;
}

TEST(AsyncLogger, SlowReaderNeverBlocksLoggersAndTheLossIsReportedWhereItHappened) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  PipeReader reader(fds[0]);
  constexpr int kRecords = 2000;  // about 2 MB: far more than the pipe and the queue hold
  const std::string pad(1000, 'p');
  uint64_t dropped = 0;
  {
    Logger log(fds[1]);
    log.StartAsync(16 * 1024);
    // Nobody reads yet: logging must still return.
    auto logged = std::async(std::launch::async, [&] {
      for (int i = 0; i < kRecords; ++i) {
        log.Warn("connection rejected", {Attr::Int("seq", i), Attr::Str("pad", pad)});
      }
    });
    bool returned = logged.wait_for(30s) == std::future_status::ready;
    reader.Start();
    logged.get();
    ASSERT_TRUE(returned) << "logging blocked on a full pipe";
    EXPECT_GT(log.Dropped(), 0u);
    EXPECT_LT(log.Dropped(), static_cast<uint64_t>(kRecords));

    // Retried until the queue has room again; the summary must still come before it, where
    // the records went missing, and count the retries too.
    for (uint64_t before = log.Dropped();; before = log.Dropped()) {
      log.Info("after the loss");
      if (log.Dropped() == before) break;
    }
    log.Info("gateway stopped");
    log.StopAsync();
    dropped = log.Dropped();
    log.Info("synchronous again");
  }
  close(fds[1]);
  std::vector<std::string> lines = linesOf(reader.Finish());
  close(fds[0]);

  // The flood's records whole and in order; wherever some are missing a summary stands in
  // their place, and the summaries together count every record dropped. The last records
  // follow the summary of the flood's lost tail, in the order they were logged.
  ASSERT_GE(lines.size(), 5u);
  size_t flood = lines.size() - 3;
  int64_t nextSeq = 0;
  uint64_t reported = 0;
  bool summarised = false;
  for (size_t i = 0; i < flood; ++i) {
    const std::string& line = lines[i];
    if (hasMsg(line, kRecordsDropped)) {
      EXPECT_TRUE(line.find(R"("level":"WARN")") != std::string::npos) << line;
      int64_t n = numberAttr(line, kDroppedKey);
      ASSERT_GT(n, 0) << line;
      reported += static_cast<uint64_t>(n);
      summarised = true;
      continue;
    }
    ASSERT_TRUE(hasMsg(line, "connection rejected")) << line.substr(0, 120);
    ASSERT_TRUE(line.ends_with(R"(,"pad":")" + pad + "\"}")) << line.substr(0, 120);
    int64_t seq = numberAttr(line, "seq");
    ASSERT_GE(seq, nextSeq) << "out of order";
    ASSERT_TRUE(seq == nextSeq || summarised)
        << "records " << nextSeq << " to " << seq - 1 << " went missing without a summary";
    nextSeq = seq + 1;
    summarised = false;
  }
  // A writer starved of CPU can still take the flood's last records once it runs.
  if (nextSeq < kRecords) {
    EXPECT_TRUE(summarised) << "no summary after the flood's lost tail";
  }
  EXPECT_EQ(reported, dropped);
  EXPECT_TRUE(hasMsg(lines[flood], "after the loss"));
  EXPECT_TRUE(hasMsg(lines[flood + 1], "gateway stopped"));
  EXPECT_TRUE(hasMsg(lines[flood + 2], "synchronous again"));
}

TEST(AsyncLogger, ConcurrentRecordsStayWholeInOrderAndAllArrive) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 1000;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Non-blocking, so the writer also goes through short writes and EAGAIN.
  ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  PipeReader reader(fds[0]);
  reader.Start();
  {
    Logger log(fds[1]);
    // Room for everything, so nothing may be lost however slow the reader is.
    log.StartAsync(64 << 20);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&log, t] {
        for (int i = 0; i < kPerThread; ++i) {
          // Sizes from a few bytes to past PIPE_BUF, so batches wrap the queue and split.
          const std::string pad(static_cast<size_t>(i * 37 % 7000), static_cast<char>('a' + t));
          log.Info("connection closed",
                   {Attr::Int("writer", t), Attr::Int("seq", i), Attr::Str("pad", pad)});
        }
      });
    }
    for (auto& w : writers) w.join();
    log.Info("gateway stopped");
    log.StopAsync();
    EXPECT_EQ(log.Dropped(), 0u);
  }
  close(fds[1]);
  std::vector<std::string> lines = linesOf(reader.Finish());
  close(fds[0]);

  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kPerThread + 1));
  EXPECT_TRUE(hasMsg(lines.back(), "gateway stopped")) << lines.back();
  std::vector<int> nextSeq(kThreads, 0);
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    const std::string& line = lines[i];
    int64_t t = numberAttr(line, "writer");
    ASSERT_TRUE(t >= 0 && t < kThreads) << line.substr(0, 120);
    int seq = nextSeq[t]++;
    ASSERT_EQ(numberAttr(line, "seq"), seq);
    std::string pad =
        R"("pad":")" +
        std::string(static_cast<size_t>(seq * 37 % 7000), static_cast<char>('a' + t)) + "\"}";
    ASSERT_TRUE(line.ends_with(pad)) << line.substr(0, 120);
  }
}

TEST(AsyncLogger, RecordLargerThanTheQueueIsDroppedAndReported) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  PipeReader reader(fds[0]);
  reader.Start();
  {
    Logger log(fds[1]);
    log.StartAsync(4096);
    log.Info("before");
    log.Info("huge", {Attr::Str("pad", std::string(5000, 'x'))});
    // The writer sleeps with nothing queued; the loss alone must get its summary written.
    EXPECT_TRUE(reader.WaitFor(kRecordsDropped, 20s));
    log.Info("after");
    log.StopAsync();
    EXPECT_EQ(log.Dropped(), 1u);
  }
  close(fds[1]);
  std::vector<std::string> lines = linesOf(reader.Finish());
  close(fds[0]);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(hasMsg(lines[0], "before"));
  EXPECT_TRUE(hasMsg(lines[1], kRecordsDropped));
  EXPECT_EQ(numberAttr(lines[1], kDroppedKey), 1);
  EXPECT_TRUE(hasMsg(lines[2], "after"));
}

TEST(AsyncLogger, StopsWhenTheReaderIsGone) {
  signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  Logger log(fds[1]);
  log.StartAsync();
  for (int i = 0; i < 100; ++i) log.Error("trusted proxy CIDR reload failed; keeping previous set");
  log.StopAsync();   // returns instead of retrying the lost writes
  log.StartAsync();  // and may start again
  log.Info("x");
  log.StopAsync();  // before the descriptor goes: the writer may still be using it
  close(fds[1]);
}

}  // namespace
}  // namespace ferrox::logging
