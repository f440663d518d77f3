#include "internal/logging/logging.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <system_error>
#include <utility>

#include "internal/text/text.h"

namespace ferrox::logging {

namespace {

// Most records fit; a larger one grows the per-thread buffer once and it stays grown.
constexpr size_t kInitialRecordCapacity = 4096;
constexpr int64_t kNanosPerSecond = 1'000'000'000;

std::string_view levelText(Level lvl) {
  switch (lvl) {
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

void appendDigits(std::string& out, int64_t v, int width) {
  char buf[24];
  int n = 0;
  bool neg = v < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0 || n < width);
  if (neg) out.push_back('-');
  while (n > 0) out.push_back(buf[--n]);
}

// RFC 3339 with up to nine fraction digits, trailing zeros dropped, "Z" or ±hh:mm.
void appendTime(std::string& out, int64_t unixNanos, int utcOffsetSeconds) {
  int64_t secs = floorDiv(unixNanos, kNanosPerSecond);
  int64_t frac = unixNanos - secs * kNanosPerSecond;
  int64_t local = secs + utcOffsetSeconds;
  int64_t days = floorDiv(local, 86400);
  int64_t sod = local - days * 86400;

  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  int64_t z = days + 719468;
  int64_t era = floorDiv(z, 146097);
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t day = doy - (153 * mp + 2) / 5 + 1;
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

  appendDigits(out, year, 4);
  out.push_back('-');
  appendDigits(out, month, 2);
  out.push_back('-');
  appendDigits(out, day, 2);
  out.push_back('T');
  appendDigits(out, sod / 3600, 2);
  out.push_back(':');
  appendDigits(out, sod / 60 % 60, 2);
  out.push_back(':');
  appendDigits(out, sod % 60, 2);
  if (frac != 0) {
    char digits[9];
    for (int i = 8; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    int n = 9;
    while (digits[n - 1] == '0') --n;
    out.push_back('.');
    out.append(digits, n);
  }
  if (utcOffsetSeconds == 0) {
    out.push_back('Z');
    return;
  }
  int off = utcOffsetSeconds;
  out.push_back(off < 0 ? '-' : '+');
  if (off < 0) off = -off;
  appendDigits(out, off / 3600, 2);
  out.push_back(':');
  appendDigits(out, off / 60 % 60, 2);
}

void appendString(std::string& out, std::string_view s) {
  out.push_back('"');
  text::AppendEscaped(out, s, text::Escape::JSON);
  out.push_back('"');
}

// Appends an address text produced by `appendRaw`, escaping it only when it needs it (a zone
// is free text; addresses without one never do).
template <typename F>
void appendAddressText(std::string& out, F&& appendRaw) {
  out.push_back('"');
  size_t pos = out.size();
  appendRaw(out);
  const std::string_view raw(out.data() + pos, out.size() - pos);
  if (text::PlainPrefix(raw, text::Escape::JSON) != raw.size()) {
    thread_local std::string scratch;
    scratch.assign(raw);
    out.resize(pos);
    text::AppendEscaped(out, scratch, text::Escape::JSON);
  }
  out.push_back('"');
}

// Local UTC offset without glibc's time-zone lock on every record: looked up once per
// thread per minute of wall-clock time. Offset changes fall on whole minutes, so a cached
// minute never spans one.
int localOffset(int64_t unixSeconds) {
  struct Cache {
    int64_t from = 1;
    int64_t until = 0;
    int offset = 0;
  };
  thread_local Cache cache;
  if (unixSeconds >= cache.from && unixSeconds < cache.until) return cache.offset;
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  cache.offset = localtime_r(&t, &tm) != nullptr ? static_cast<int>(tm.tm_gmtoff) : 0;
  cache.from = floorDiv(unixSeconds, 60) * 60;
  cache.until = cache.from + 60;
  return cache.offset;
}

std::string& recordBuffer() {
  thread_local std::string buf = [] {
    std::string s;
    s.reserve(kInitialRecordCapacity);
    return s;
  }();
  buf.clear();
  return buf;
}

}  // namespace

Attr Attr::Str(std::string_view key, std::string_view v) {
  Attr a(key, Kind::Str);
  std::construct_at(&a.str_, v);  // begins the string view's lifetime in the union
  return a;
}

Attr Attr::Int(std::string_view key, int64_t v) {
  Attr a(key, Kind::Int);
  a.int_ = v;
  return a;
}

Attr Attr::Uint(std::string_view key, uint64_t v) {
  Attr a(key, Kind::Uint);
  a.uint_ = v;
  return a;
}

Attr Attr::Bool(std::string_view key, bool v) {
  Attr a(key, Kind::Bool);
  a.bool_ = v;
  return a;
}

Attr Attr::Strs(std::string_view key, const std::vector<std::string>& v) {
  Attr a(key, Kind::Strs);
  a.strs_ = &v;
  return a;
}

Attr Attr::Addr(std::string_view key, const netip::Addr& v) {
  Attr a(key, Kind::Addr);
  a.addr_ = &v;
  return a;
}

Attr Attr::AddrPort(std::string_view key, const netip::AddrPort& v) {
  Attr a(key, Kind::AddrPort);
  a.addrPort_ = &v;
  return a;
}

Attr Attr::Err(std::string_view key, const errors::Error& v) {
  return Str(key, v.Message());
}

void FormatRecord(std::string& out, int64_t unixNanos, int utcOffsetSeconds, Level lvl,
                  std::string_view msg, std::span<const Attr> attrs) {
  out.append(R"({"time":")");
  appendTime(out, unixNanos, utcOffsetSeconds);
  out.append(R"(","level":")");
  out.append(levelText(lvl));
  out.append(R"(","msg":)");
  appendString(out, msg);
  for (const Attr& a : attrs) {
    out.push_back(',');
    appendString(out, a.key_);
    out.push_back(':');
    switch (a.kind_) {
      case Attr::Kind::Str:
        appendString(out, a.str_);
        break;
      case Attr::Kind::Int:
        text::AppendNumber(out, a.int_);
        break;
      case Attr::Kind::Uint:
        text::AppendNumber(out, a.uint_);
        break;
      case Attr::Kind::Bool:
        out.append(a.bool_ ? "true" : "false");
        break;
      case Attr::Kind::Strs: {
        out.push_back('[');
        bool first = true;
        for (const std::string& s : *a.strs_) {
          if (!first) out.push_back(',');
          first = false;
          appendString(out, s);
        }
        out.push_back(']');
        break;
      }
      case Attr::Kind::Addr:
        appendAddressText(out, [&](std::string& o) { a.addr_->AppendTo(o); });
        break;
      case Attr::Kind::AddrPort:
        appendAddressText(out, [&](std::string& o) { a.addrPort_->AppendTo(o); });
        break;
    }
  }
  out.append("}\n");
}

namespace {

// Formats a record stamped with the current time into the per-thread buffer.
std::string_view formatNow(Level lvl, std::string_view msg, std::span<const Attr> attrs) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  int64_t nanos = static_cast<int64_t>(ts.tv_sec) * kNanosPerSecond + ts.tv_nsec;
  std::string& buf = recordBuffer();
  FormatRecord(buf, nanos, localOffset(ts.tv_sec), lvl, msg, attrs);
  return buf;
}

// Writes every byte of `iov`, finishing partial writes. Gives false when the descriptor
// fails, with `iov` and `count` left on what was not written.
bool writeAll(int fd, iovec*& iov, int& count) {
  while (count > 0) {
    ssize_t n = ::writev(fd, iov, count);
    if (n >= 0) {
      auto done = static_cast<size_t>(n);
      while (count > 0 && done >= iov->iov_len) {
        done -= iov->iov_len;
        ++iov;
        --count;
      }
      if (count > 0) {
        iov->iov_base = static_cast<char*>(iov->iov_base) + done;
        iov->iov_len -= done;
      }
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A descriptor in non-blocking mode (shared with another process): wait instead of
      // losing the rest of the line.
      pollfd pfd{fd, POLLOUT, 0};
      if (::poll(&pfd, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return false;
  }
  return true;
}

// Records whose LF is among these bytes: after a failed write, the ones not written whole.
uint64_t recordsIn(const iovec* iov, int count) {
  uint64_t n = 0;
  for (int i = 0; i < count; ++i) {
    const char* p = static_cast<const char*>(iov[i].iov_base);
    n += static_cast<uint64_t>(std::count(p, p + iov[i].iov_len, '\n'));
  }
  return n;
}

// The journal's priority for a formatted record: its "level" is the first one in the line,
// since the time before it holds no quote.
int priorityOf(std::string_view rec) {
  constexpr std::string_view key = R"("level":")";
  size_t p = rec.find(key);
  if (p == std::string_view::npos || p + key.size() >= rec.size()) return 6;
  switch (rec[p + key.size()]) {
    case 'E':
      return 3;
    case 'W':
      return 4;
    default:
      return 6;
  }
}

// After a write, the writer waits this long for more records before it sleeps until woken,
// so that records logged close together leave in one write and loggers rarely need to wake it.
constexpr auto kBatchWindow = std::chrono::milliseconds(1);

// The most a datagram to the journal may carry is bounded by the socket's send buffer; as
// large as the system allows, so that only exceptional records fall back to the stream.
constexpr int kJournalSendBuffer = 8 << 20;

}  // namespace

bool IsJournalStream(int fd, std::string_view journalStream) {
  size_t colon = journalStream.find(':');
  if (colon == std::string_view::npos) return false;
  auto number = [](std::string_view s, uint64_t& out) {
    if (s.empty()) return false;
    out = 0;
    for (char c : s) {
      if (c < '0' || c > '9' || out > (UINT64_MAX - 9) / 10) return false;
      out = out * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
  };
  uint64_t dev = 0;
  uint64_t ino = 0;
  if (!number(journalStream.substr(0, colon), dev) ||
      !number(journalStream.substr(colon + 1), ino)) {
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<uint64_t>(st.st_dev) == dev && static_cast<uint64_t>(st.st_ino) == ino;
}

// The journal's native protocol: one datagram per record, sent to the socket's path each
// time, so a restarted journal is found again. Fields are "NAME=value\n", or, for a value
// holding a newline, "NAME\n", its length as 64-bit little-endian, the value and "\n".
class Logger::Journal {
 public:
  static std::unique_ptr<Journal> Open(std::string_view path) {
    sockaddr_un addr{};
    if (path.empty() || path.size() >= sizeof addr.sun_path) return nullptr;
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kJournalSendBuffer, sizeof kJournalSendBuffer);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return std::unique_ptr<Journal>(new Journal(fd, addr, len));
  }
  ~Journal() { ::close(fd_); }
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Sends one record, given without its LF; false when the journal did not take it. The
  // record is one JSON line, whose escaping leaves no newline in it; the identifier (the
  // program's name) might hold one.
  bool Send(std::string_view rec) {
    head_.clear();
    const char priority[] = {static_cast<char>('0' + priorityOf(rec)), '\0'};
    appendField(head_, "PRIORITY", priority);
    appendField(head_, "SYSLOG_IDENTIFIER", program_invocation_short_name);
    appendFieldName(head_, "MESSAGE", rec);
    iovec iov[3] = {{head_.data(), head_.size()},
                    {const_cast<char*>(rec.data()), rec.size()},
                    {const_cast<char*>("\n"), 1}};
    msghdr msg{};
    msg.msg_name = &addr_;
    msg.msg_namelen = addrLen_;
    msg.msg_iov = iov;
    msg.msg_iovlen = 3;
    for (;;) {
      if (::sendmsg(fd_, &msg, MSG_NOSIGNAL) >= 0) return true;
      if (errno != EINTR) return false;
    }
  }

  // Room to gather a record that the queue holds in two pieces.
  std::string scratch;

 private:
  // Appends what comes before a field's value: "NAME=", or for a value holding a newline
  // "NAME\n" and its length.
  static void appendFieldName(std::string& out, std::string_view name, std::string_view value) {
    out.append(name);
    if (value.find('\n') == std::string_view::npos) {
      out.push_back('=');
      return;
    }
    out.push_back('\n');
    const uint64_t n = value.size();
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(n >> (8 * i) & 0xff));
  }
  static void appendField(std::string& out, std::string_view name, std::string_view value) {
    appendFieldName(out, name, value);
    out.append(value);
    out.push_back('\n');
  }

  Journal(int fd, const sockaddr_un& addr, socklen_t len) : fd_(fd), addr_(addr), addrLen_(len) {}

  const int fd_;
  sockaddr_un addr_;
  const socklen_t addrLen_;
  std::string head_;
};

// A ring of queued record bytes. Loggers append whole records at the tail; the writer writes
// from the head without the lock and frees what it wrote afterwards, so the bytes it reads
// are never the ones being appended.
struct Logger::Queue {
  explicit Queue(size_t cap) : buf(new char[cap]), capacity(cap) {}

  // Copies a record to the tail, in two pieces where it wraps; the caller made room.
  void append(std::string_view rec) {
    size_t tail = head + used;
    if (tail >= capacity) tail -= capacity;
    size_t first = std::min(rec.size(), capacity - tail);
    std::memcpy(buf.get() + tail, rec.data(), first);
    std::memcpy(buf.get(), rec.data() + first, rec.size() - first);
    used += rec.size();
  }

  // True from a record that found no room until the writer has reached that point: nothing
  // is queued meanwhile, since it would land before the summary and the held record.
  bool blocked() const { return unreported > 0 || holding; }

  enum class Writer : uint8_t { busy, napping, sleeping };

  std::unique_ptr<char[]> buf;
  const size_t capacity;
  size_t head = 0;
  size_t used = 0;
  // Bytes taken from the queue since it was made, and the point in that stream where the
  // first record that found no room would have gone: the summary is written there.
  uint64_t consumed = 0;
  uint64_t gapAt = 0;
  uint64_t unreported = 0;
  // The latest record that found no room, written after the summary.
  std::string held;
  bool holding = false;
  bool stop = false;
  Writer writer = Writer::busy;
};

Logger::Logger(int fd) : fd_(fd) {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream != nullptr && IsJournalStream(fd, stream)) journal_ = Journal::Open(kJournalSocket);
}

Logger::Logger(int fd, std::string_view journalSocket)
    : fd_(fd), journal_(Journal::Open(journalSocket)) {}

Logger::~Logger() {
  StopAsync();
}

void Logger::Log(Level lvl, std::string_view msg, std::initializer_list<Attr> attrs) {
  Log(lvl, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
}

void Logger::Log(Level lvl, std::string_view msg, std::span<const Attr> attrs) {
  write(formatNow(lvl, msg, attrs));
}

void Logger::Info(std::string_view msg, std::initializer_list<Attr> attrs) {
  Log(Level::Info, msg, attrs);
}

void Logger::Warn(std::string_view msg, std::initializer_list<Attr> attrs) {
  Log(Level::Warn, msg, attrs);
}

void Logger::Error(std::string_view msg, std::initializer_list<Attr> attrs) {
  Log(Level::Error, msg, attrs);
}

uint64_t Logger::deliver(std::string_view recs) {
  iovec iov{const_cast<char*>(recs.data()), recs.size()};
  return deliver(&iov, 1);
}

uint64_t Logger::deliver(iovec* iov, int count) {
  if (journal_ == nullptr) {
    return writeAll(fd_, iov, count) ? 0 : recordsIn(iov, count);
  }
  uint64_t lost = 0;
  auto one = [&](std::string_view rec) {
    if (journal_->Send(rec.substr(0, rec.size() - 1))) return;
    // The journal's stream still takes it, without the priority.
    iovec piece{const_cast<char*>(rec.data()), rec.size()};
    iovec* p = &piece;
    int n = 1;
    if (!writeAll(fd_, p, n)) ++lost;
  };
  std::string& gathered = journal_->scratch;
  gathered.clear();
  for (int i = 0; i < count; ++i) {
    std::string_view piece(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
    while (!piece.empty()) {
      size_t end = piece.find('\n');
      if (end == std::string_view::npos) {
        gathered.append(piece);  // goes on in the next piece
        break;
      }
      if (gathered.empty()) {
        one(piece.substr(0, end + 1));
      } else {
        gathered.append(piece.substr(0, end + 1));
        one(gathered);
        gathered.clear();
      }
      piece.remove_prefix(end + 1);
    }
  }
  return lost;
}

// Synchronous: one record per lock hold, because a pipe write is atomic only up to PIPE_BUF
// and the lock is what keeps longer records from interleaving; a record that cannot be
// written is dropped. Asynchronous: the lock is held only to copy the record into the queue.
void Logger::write(std::string_view rec) {
  std::unique_lock lock(mu_);
  if (queue_ == nullptr) {
    if (uint64_t lost = deliver(rec)) dropped_.fetch_add(lost, std::memory_order_relaxed);
    return;
  }
  Queue& q = *queue_;
  if (!q.blocked() && rec.size() <= q.capacity - q.used) {
    q.append(rec);
  } else {
    if (!q.blocked()) q.gapAt = q.consumed + q.used;
    if (rec.size() > q.capacity) {
      ++q.unreported;  // too large to be held either
      dropped_.fetch_add(1, std::memory_order_relaxed);
    } else {
      if (q.holding) {
        ++q.unreported;
        dropped_.fetch_add(1, std::memory_order_relaxed);
      }
      q.held.assign(rec);
      q.holding = true;
    }
  }
  // A napping writer is woken early only when the queue is filling up.
  bool wake = q.writer == Queue::Writer::sleeping ||
              (q.writer == Queue::Writer::napping && q.used >= q.capacity / 2);
  if (!wake) return;
  q.writer = Queue::Writer::busy;  // one wake-up per sleep
  lock.unlock();
  wake_.notify_one();
}

void Logger::StartAsync(std::size_t capacityBytes) {
  std::lock_guard lock(mu_);
  if (queue_ != nullptr) return;
  queue_ = std::make_unique<Queue>(capacityBytes);
  try {
    writer_ = std::thread([this] { runWriter(); });
  } catch (const std::system_error&) {
    queue_.reset();
  }
}

void Logger::StopAsync() {
  std::thread writer;
  {
    std::lock_guard lock(mu_);
    if (queue_ == nullptr || queue_->stop) return;
    queue_->stop = true;
    writer = std::move(writer_);
  }
  wake_.notify_one();
  writer.join();
}

void Logger::runWriter() {
  std::unique_lock lock(mu_);
  Queue& q = *queue_;
  // Swapped with the held record, so holding one never allocates once both have grown.
  std::string held;
  bool wrote = false;
  for (;;) {
    size_t n = q.used;
    if (q.blocked()) n = std::min<uint64_t>(n, q.gapAt - q.consumed);
    if (n > 0) {
      size_t head = q.head;
      lock.unlock();
      size_t first = std::min(n, q.capacity - head);
      iovec iov[2] = {{q.buf.get() + head, first}, {q.buf.get(), n - first}};
      uint64_t lost = deliver(iov, n > first ? 2 : 1);
      lock.lock();
      q.head = head + n >= q.capacity ? head + n - q.capacity : head + n;
      q.used -= n;
      q.consumed += n;
      if (lost > 0) {
        // Reported where they went missing, as a loss for want of room is.
        if (!q.blocked()) q.gapAt = q.consumed;
        q.unreported += lost;
        dropped_.fetch_add(lost, std::memory_order_relaxed);
      }
      wrote = true;
      continue;
    }
    if (q.blocked()) {
      uint64_t dropped = std::exchange(q.unreported, 0);
      bool holding = std::exchange(q.holding, false);
      if (holding) held.swap(q.held);
      lock.unlock();
      if (dropped > 0) {
        // Its own loss is not counted: the records it reports already are.
        const Attr attrs[] = {Attr::Uint(kDroppedKey, dropped)};
        deliver(formatNow(Level::Warn, kRecordsDropped, attrs));
      }
      uint64_t lost = holding ? deliver(held) : 0;
      lock.lock();
      if (lost > 0) {
        if (!q.blocked()) q.gapAt = q.consumed;
        q.unreported += lost;
        dropped_.fetch_add(lost, std::memory_order_relaxed);
      }
      continue;
    }
    if (q.stop) break;
    if (wrote) {
      q.writer = Queue::Writer::napping;
      wake_.wait_for(lock, kBatchWindow, [&] { return q.stop || q.writer == Queue::Writer::busy; });
    } else {
      q.writer = Queue::Writer::sleeping;
      wake_.wait(lock, [&] { return q.stop || q.writer == Queue::Writer::busy; });
    }
    q.writer = Queue::Writer::busy;
    wrote = false;
  }
  // Back to synchronous writing in the same lock hold that found the queue empty, so a record
  // logged from now on follows everything written here.
  std::unique_ptr<Queue> done = std::move(queue_);
  lock.unlock();
}

}  // namespace ferrox::logging
