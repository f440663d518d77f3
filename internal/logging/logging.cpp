#include "internal/logging/logging.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>

#include "internal/text/text.h"

namespace ferrox::logging {

namespace {

// Most records fit; a larger one grows the per-thread buffer once and it stays grown.
constexpr size_t kInitialRecordCapacity = 4096;
constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xef\xbf\xbd";  // U+FFFD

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

// Length of the valid UTF-8 sequence at s[i] (2 to 4), or 0 when it is not one.
size_t utf8SeqLen(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = at(i);
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (i + need >= s.size()) return 0;
  unsigned char c = at(i + 1);
  if (c < lo || c > hi) return 0;
  for (size_t k = 2; k <= need; ++k) {
    c = at(i + k);
    if (c < 0x80 || c > 0xBF) return 0;
  }
  return need + 1;
}

bool needsEscape(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
}

// The contents of a JSON string, without the quotes.
void appendEscaped(std::string& out, std::string_view s) {
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!needsEscape(c)) {
      ++i;
      continue;
    }
    out.append(s.data() + start, i - start);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default: {
          const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.append(esc, sizeof esc);
        }
      }
      ++i;
    } else if (size_t n = utf8SeqLen(s, i); n == 0) {
      out.append(kReplacement);
      ++i;
    } else {
      // U+2028 and U+2029 end lines in JavaScript source, so they are escaped too.
      if (n == 3 && c == 0xE2 && s[i + 1] == '\x80' && (s[i + 2] == '\xa8' || s[i + 2] == '\xa9')) {
        out.append(s[i + 2] == '\xa8' ? "\\u2028" : "\\u2029");
      } else {
        out.append(s.data() + i, n);
      }
      i += n;
    }
    start = i;
  }
  out.append(s.data() + start, s.size() - start);
}

void appendString(std::string& out, std::string_view s) {
  out.push_back('"');
  appendEscaped(out, s);
  out.push_back('"');
}

// Appends an address text produced by `appendRaw`, escaping it only when it needs it (a zone
// is free text; addresses without one never do).
template <typename F>
void appendAddressText(std::string& out, F&& appendRaw) {
  out.push_back('"');
  size_t pos = out.size();
  appendRaw(out);
  for (size_t i = pos; i < out.size(); ++i) {
    if (needsEscape(static_cast<unsigned char>(out[i]))) {
      thread_local std::string scratch;
      scratch.assign(out, pos);
      out.resize(pos);
      appendEscaped(out, scratch);
      break;
    }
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

void Logger::Log(Level lvl, std::string_view msg, std::initializer_list<Attr> attrs) {
  Log(lvl, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
}

void Logger::Log(Level lvl, std::string_view msg, std::span<const Attr> attrs) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  int64_t nanos = static_cast<int64_t>(ts.tv_sec) * kNanosPerSecond + ts.tv_nsec;
  std::string& buf = recordBuffer();
  FormatRecord(buf, nanos, localOffset(ts.tv_sec), lvl, msg, attrs);
  write(buf);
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

// One record per lock hold: a pipe write is atomic only up to PIPE_BUF, so the lock is
// what keeps longer records from interleaving. A record that cannot be written is dropped.
void Logger::write(std::string_view rec) {
  std::lock_guard<std::mutex> lock(mu_);
  const char* p = rec.data();
  size_t left = rec.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n >= 0) {
      p += n;
      left -= static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A descriptor in non-blocking mode (shared with another process): wait instead of
      // losing the rest of the line.
      pollfd pfd{fd_, POLLOUT, 0};
      if (::poll(&pfd, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return;
  }
}

}  // namespace ferrox::logging
