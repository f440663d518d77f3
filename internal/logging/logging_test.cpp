#include "internal/logging/logging.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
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
  EXPECT_EQ(log.Dropped(), 1u);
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
  // The pipe is full before the flood begins, so the writer can take nothing until the reader
  // starts, however fast the flood.
  constexpr std::string_view kFiller = "filler\n";
  ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  while (write(fds[1], kFiller.data(), kFiller.size()) == static_cast<ssize_t>(kFiller.size())) {
  }
  ASSERT_EQ(errno, EAGAIN);
  ASSERT_EQ(fcntl(fds[1], F_SETFL, 0), 0);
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
    if (returned) {
      // Still nobody reads, so the queue is still at its loss: the last record must not be
      // lost with the flood, and must come after the summary of the flood's lost tail.
      EXPECT_GT(log.Dropped(), 0u);
      log.Info("gateway stopped");
    }
    reader.Start();
    logged.get();
    ASSERT_TRUE(returned) << "logging blocked on a full pipe";
    EXPECT_LT(log.Dropped(), static_cast<uint64_t>(kRecords));
    log.StopAsync();
    dropped = log.Dropped();
    log.Info("synchronous again");
  }
  close(fds[1]);
  std::vector<std::string> lines = linesOf(reader.Finish());
  close(fds[0]);
  std::erase(lines, kFiller.substr(0, kFiller.size() - 1));

  // The flood's records whole and in order; wherever some are missing a summary stands in
  // their place, and the summaries together count every record dropped. The last records
  // follow the summary of the flood's lost tail, in the order they were logged.
  ASSERT_GE(lines.size(), 4u);
  size_t flood = lines.size() - 2;
  int64_t nextSeq = 0;
  uint64_t reported = 0;
  uint64_t written = 0;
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
    ++written;
  }
  EXPECT_TRUE(summarised) << "no summary after the flood's lost tail";
  EXPECT_EQ(written + dropped, static_cast<uint64_t>(kRecords));
  EXPECT_EQ(reported, dropped);
  EXPECT_TRUE(hasMsg(lines[flood], "gateway stopped")) << lines[flood];
  EXPECT_TRUE(hasMsg(lines[flood + 1], "synchronous again")) << lines[flood + 1];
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

// An output that fails every write: the reader of a pipe gone (EPIPE), a full disk (ENOSPC).
// Each record lost there is counted, synchronous or not, and the writer neither retries nor
// stops; the summaries it tries to write count nothing more.
TEST(Logger, RecordsLostToAFailingOutputAreCounted) {
  signal(SIGPIPE, SIG_IGN);
  for (const bool pipeGone : {true, false}) {
    SCOPED_TRACE(pipeGone ? "EPIPE" : "ENOSPC");
    int fds[2] = {-1, -1};
    if (pipeGone) {
      ASSERT_EQ(pipe(fds), 0);
      close(fds[0]);
    } else {
      fds[1] = open("/dev/full", O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fds[1], 0);
    }
    {
      Logger log(fds[1]);
      log.Info("synchronous");
      EXPECT_EQ(log.Dropped(), 1u);
      log.StartAsync(4096);
      // More than the queue holds, so losses for want of room and failed writes mix.
      for (int i = 0; i < 100; ++i) {
        log.Error("trusted proxy CIDR reload failed; keeping previous set",
                  {Attr::Str("error", std::string(200, 'e'))});
      }
      log.StopAsync();  // returns instead of retrying the lost writes
      EXPECT_EQ(log.Dropped(), 101u);
      log.StartAsync();  // and may start again
      log.Info("x");
      log.StopAsync();  // before the descriptor goes: the writer may still be using it
      EXPECT_EQ(log.Dropped(), 102u);
    }
    close(fds[1]);
  }
}

// ---- the journal ----

TEST(IsJournalStream, MatchesTheDescriptorsDeviceAndInode) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  struct stat st {};
  ASSERT_EQ(fstat(fds[1], &st), 0);
  const std::string dev = std::to_string(st.st_dev);
  const std::string ino = std::to_string(st.st_ino);
  struct Case {
    std::string value;
    bool want;
  } cases[] = {
      {dev + ":" + ino, true},
      {dev + ":" + std::to_string(st.st_ino + 1), false},
      {std::to_string(st.st_dev + 1) + ":" + ino, false},
      {"", false},
      {dev, false},
      {":" + ino, false},
      {dev + ":", false},
      {dev + ":" + ino + ":1", false},
      {"-" + dev + ":" + ino, false},
      {dev + ":" + ino + "x", false},
      {"99999999999999999999999:" + ino, false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsJournalStream(fds[1], c.value), c.want) << c.value;
  int other[2];
  ASSERT_EQ(pipe(other), 0);
  EXPECT_FALSE(IsJournalStream(other[1], dev + ":" + ino)) << "another pipe";
  close(other[0]);
  close(other[1]);
  close(fds[0]);
  close(fds[1]);
  EXPECT_FALSE(IsJournalStream(fds[1], dev + ":" + ino)) << "closed";
}

// A stand-in for the journal: a datagram socket in a directory of its own.
class StandInJournal {
 public:
  StandInJournal() {
    char dir[] = "/tmp/ferrox-journal-XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/socket";
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Room for every datagram of a test, so no sender ever waits.
    int size = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  ~StandInJournal() {
    close(fd_);
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  const std::string& Path() const { return path_; }

  // The fields of the next datagram, or none within `limit`.
  std::optional<std::map<std::string, std::string>> Next(std::chrono::milliseconds limit) {
    pollfd pfd{fd_, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    std::string buf(1 << 20, '\0');
    ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return parse(buf);
  }

 private:
  // The native protocol's fields: "NAME=value\n", or "NAME\n", a 64-bit little-endian length,
  // the value and "\n".
  static std::map<std::string, std::string> parse(std::string_view d) {
    std::map<std::string, std::string> fields;
    while (!d.empty()) {
      size_t nl = d.find('\n');
      size_t eq = d.find('=');
      if (nl == std::string_view::npos) {
        ADD_FAILURE() << "unterminated field";
        break;
      }
      if (eq < nl) {
        fields[std::string(d.substr(0, eq))] = std::string(d.substr(eq + 1, nl - eq - 1));
        d.remove_prefix(nl + 1);
        continue;
      }
      std::string name(d.substr(0, nl));
      d.remove_prefix(nl + 1);
      if (d.size() < 8) {
        ADD_FAILURE() << "short binary field " << name;
        break;
      }
      uint64_t len = 0;
      for (int i = 7; i >= 0; --i) len = len << 8 | static_cast<unsigned char>(d[i]);
      d.remove_prefix(8);
      if (d.size() < len + 1 || d[len] != '\n') {
        ADD_FAILURE() << "bad binary field " << name;
        break;
      }
      fields[name] = std::string(d.substr(0, len));
      d.remove_prefix(len + 1);
    }
    return fields;
  }

  std::string dir_;
  std::string path_;
  int fd_ = -1;
};

// Each record becomes one datagram holding its priority, the program's name and the JSON
// object as MESSAGE, synchronously and through the writer alike; nothing goes to the stream.
TEST(JournalLogger, EachRecordIsOneEntryWithThePriorityOfItsLevel) {
  StandInJournal journal;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  PipeReader stream(fds[0]);
  stream.Start();
  std::vector<std::string> sent;
  {
    Logger log(fds[1], journal.Path());
    auto logAll = [&](std::string_view tag) {
      std::string msg(tag);
      log.Info(msg, {Attr::Str("value", "two\nlines")});
      log.Warn(msg + " warn");
      log.Error(msg + " error", {Attr::Str("error", "x")});
    };
    logAll("synchronous");
    log.StartAsync();
    logAll("asynchronous");
    log.StopAsync();
    EXPECT_EQ(log.Dropped(), 0u);
  }
  close(fds[1]);
  EXPECT_EQ(stream.Finish(), "");
  close(fds[0]);

  const struct {
    const char* msg;
    const char* priority;
    const char* level;
  } want[] = {
      {"synchronous", "6", "INFO"},        {"synchronous warn", "4", "WARN"},
      {"synchronous error", "3", "ERROR"}, {"asynchronous", "6", "INFO"},
      {"asynchronous warn", "4", "WARN"},  {"asynchronous error", "3", "ERROR"},
  };
  for (const auto& w : want) {
    SCOPED_TRACE(w.msg);
    auto fields = journal.Next(0ms);
    ASSERT_TRUE(fields.has_value());
    EXPECT_EQ(fields->size(), 3u);
    EXPECT_EQ((*fields)["PRIORITY"], w.priority);
    EXPECT_EQ((*fields)["SYSLOG_IDENTIFIER"], program_invocation_short_name);
    const std::string& m = (*fields)["MESSAGE"];
    EXPECT_TRUE(m.starts_with(R"({"time":")")) << m;
    EXPECT_TRUE(m.ends_with("}")) << m;
    EXPECT_TRUE(hasMsg(m, w.msg)) << m;
    EXPECT_NE(m.find(std::string(R"("level":")") + w.level + "\""), std::string::npos) << m;
  }
  EXPECT_FALSE(journal.Next(0ms).has_value());
}

// A value holding a newline takes the binary-safe form: a program name is free text.
TEST(JournalLogger, FieldWithANewlineTakesTheBinaryForm) {
  StandInJournal journal;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  char* const name = program_invocation_short_name;
  char odd[] = "ferrox\nPRIORITY=0";
  program_invocation_short_name = odd;
  {
    Logger log(fds[1], journal.Path());
    log.Warn("w");
  }
  program_invocation_short_name = name;
  close(fds[1]);
  close(fds[0]);
  auto fields = journal.Next(0ms);
  ASSERT_TRUE(fields.has_value());
  EXPECT_EQ((*fields)["SYSLOG_IDENTIFIER"], odd);
  EXPECT_EQ((*fields)["PRIORITY"], "4");
}

// What the journal does not take goes to the stream instead, whole and in order: a record too
// large for a datagram, and every record once the journal is gone.
TEST(JournalLogger, FallsBackToTheStreamWithoutLosingRecords) {
  auto journal = std::make_unique<StandInJournal>();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  PipeReader stream(fds[0]);
  stream.Start();
  const std::string huge(16 << 20, 'h');  // beyond any datagram the kernel allows
  {
    Logger log(fds[1], journal->Path());
    log.StartAsync(64 << 20);
    log.Info("before");
    log.Info("huge", {Attr::Str("pad", huge)});
    log.Info("after");
    // Waits until the writer got that far, so the journal goes after those records.
    ASSERT_TRUE(journal->Next(20s).has_value());
    ASSERT_TRUE(journal->Next(20s).has_value());
    journal.reset();
    log.Warn("journal gone");
    log.StopAsync();
    EXPECT_EQ(log.Dropped(), 0u);
  }
  close(fds[1]);
  std::vector<std::string> lines = linesOf(stream.Finish());
  close(fds[0]);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(hasMsg(lines[0], "huge"));
  EXPECT_TRUE(lines[0].ends_with(huge + "\"}"));
  EXPECT_TRUE(hasMsg(lines[1], "journal gone"));
}

// A record that the queue holds in two pieces, where its ring wraps, arrives whole.
TEST(JournalLogger, RecordsAcrossTheQueuesWrapArriveWhole) {
  StandInJournal journal;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  constexpr int kRecords = 200;
  {
    Logger log(fds[1], journal.Path());
    log.StartAsync(1000);
    for (int i = 0; i < kRecords; ++i) {
      // One at a time, each once the previous has arrived, so nothing is dropped.
      log.Info("r", {Attr::Int("seq", i), Attr::Str("pad", std::string(i % 97, 'p'))});
      auto fields = journal.Next(20s);
      ASSERT_TRUE(fields.has_value()) << i;
      const std::string& m = (*fields)["MESSAGE"];
      EXPECT_EQ(numberAttr(m, "seq"), i);
      EXPECT_TRUE(m.ends_with(R"("pad":")" + std::string(i % 97, 'p') + "\"}")) << m;
    }
    log.StopAsync();
    EXPECT_EQ(log.Dropped(), 0u);
  }
  close(fds[1]);
  close(fds[0]);
}

}  // namespace
}  // namespace ferrox::logging
