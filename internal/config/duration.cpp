// Duration text: parsing with exact overflow limits, and the canonical form.
#include <array>
#include <chrono>
#include <cstdint>
#include <ratio>
#include <string>
#include <string_view>

#include "internal/config/config.h"

namespace ferrox::config {

namespace {

constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;

struct unitEntry {
  std::string_view name;
  uint64_t ns;
};

constexpr std::array<unitEntry, 8> kUnits{{
    {"ns", 1},
    {"us", 1000},
    {"\xC2\xB5s", 1000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1000},  // U+03BC Greek small letter mu
    {"ms", 1000000},
    {"s", 1000000000},
    {"m", 60ULL * 1000000000},
    {"h", 3600ULL * 1000000000},
}};

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

errors::Error outOfRange() {
  return errors::New("duration out of range");
}

}  // namespace

errors::Result<Duration> ParseDuration(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration{};
  if (s.empty()) return errors::New("empty duration");

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return errors::New("expected number in duration");

    // Integer part: it alone must already stay within 2^63.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      if (v > kMaxMagnitude / 10) return outOfRange();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMaxMagnitude) return outOfRange();
    }
    bool pre = i > 0;
    s.remove_prefix(i);

    // Fraction: digits beyond what fits are still consumed but add no precision.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        if (overflow) continue;
        if (f > (kMaxMagnitude - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kMaxMagnitude) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return errors::New("expected number in duration");

    size_t u = 0;
    while (u < s.size() && !(s[u] == '.' || isDigit(s[u]))) ++u;
    if (u == 0) return errors::New("missing unit in duration");
    std::string_view unitText = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit = 0;
    for (const auto& e : kUnits) {
      if (e.name == unitText) unit = e.ns;
    }
    if (unit == 0) {
      return errors::New("unknown unit " + errors::Quote(unitText) + " in duration");
    }

    if (v > kMaxMagnitude / unit) return outOfRange();
    v *= unit;
    if (f > 0) {
      // Double precision keeps fractions of an hour exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return outOfRange();
    }
    total += v;
    if (total > kMaxMagnitude) return outOfRange();
  }
  if (neg) return Duration{static_cast<int64_t>(0 - total)};
  if (total > kMaxMagnitude - 1) return outOfRange();
  return Duration{static_cast<int64_t>(total)};
}

namespace {

// Writes v / 10^prec's fraction digits before `w` (trailing zeros and a bare point
// dropped); returns the new start and the integer part.
size_t fmtFrac(char* buf, size_t w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    char digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t fmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string Duration::String() const {
  char buf[32];
  size_t w = sizeof(buf);
  bool negative = ns < 0;
  // Unsigned negation also covers the most negative value.
  uint64_t u = negative ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);

  if (u < 1000000000) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf + w, sizeof(buf) - w);
    }
    if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 as UTF-8
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = fmtFrac(buf, w, u, prec);
    w = fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = fmtFrac(buf, w, u, 9);
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (negative) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

std::chrono::steady_clock::time_point Duration::SaturatingAfter(
    std::chrono::steady_clock::time_point now) const {
  using clock = std::chrono::steady_clock;
  static_assert(std::ratio_greater_equal_v<clock::period, std::nano>);
  // Whole clock ticks, rounded towards zero, so the sum below is the only arithmetic that
  // can leave the range.
  const auto ticks = std::chrono::duration_cast<clock::duration>(Std()).count();
  clock::rep sum;
  if (__builtin_add_overflow(now.time_since_epoch().count(), ticks, &sum)) {
    return ticks > 0 ? clock::time_point::max() : clock::time_point::min();
  }
  return clock::time_point(clock::duration(sum));
}

std::string EncodeJSON(const Duration& d) {
  // Appended rather than "\"" + text + "\"": at -O3 g++ 12 reports a false -Wrestrict for the
  // insert at the front that the operator+ form compiles to.
  std::string out(1, '"');
  out += d.String();
  out += '"';
  return out;
}

}  // namespace ferrox::config
