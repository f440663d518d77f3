// Structured logger: one JSON object per line, each record written whole.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/netip/netip.h"

namespace ferrox::logging {

enum class Level { Info, Warn, Error };

// One attribute of a record. It holds views of its key and value only, so it must not
// outlive the values it was made from (build attributes in the logging call itself).
class Attr {
 public:
  static Attr Str(std::string_view key, std::string_view v);
  static Attr Int(std::string_view key, int64_t v);
  static Attr Uint(std::string_view key, uint64_t v);
  static Attr Bool(std::string_view key, bool v);
  // A JSON array of strings.
  static Attr Strs(std::string_view key, const std::vector<std::string>& v);
  // The canonical address text.
  static Attr Addr(std::string_view key, const netip::Addr& v);
  // The canonical "address:port" text ("[v6]:port" for IPv6).
  static Attr AddrPort(std::string_view key, const netip::AddrPort& v);
  // The error's message ("" for none).
  static Attr Err(std::string_view key, const errors::Error& v);

 private:
  enum class Kind : uint8_t { Str, Int, Uint, Bool, Strs, Addr, AddrPort };
  Attr(std::string_view key, Kind kind) : key_(key), kind_(kind) {}

  std::string_view key_;
  Kind kind_;
  union {
    int64_t int_ = 0;
    std::string_view str_;
    uint64_t uint_;
    bool bool_;
    const std::vector<std::string>* strs_;
    const netip::Addr* addr_;
    const netip::AddrPort* addrPort_;
  };

  friend void FormatRecord(std::string& out, int64_t unixNanos, int utcOffsetSeconds, Level lvl,
                           std::string_view msg, std::span<const Attr> attrs);
};

class Logger {
 public:
  // Writes to `fd`, which stays owned by the caller.
  explicit Logger(int fd = 1) : fd_(fd) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Log(Level lvl, std::string_view msg, std::initializer_list<Attr> attrs = {});
  void Log(Level lvl, std::string_view msg, std::span<const Attr> attrs);
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {});
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {});
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {});

 private:
  void write(std::string_view rec);

  int fd_;
  std::mutex mu_;
};

// Appends one whole record, trailing LF included, to `out`: the time is `unixNanos` (since
// the epoch) shown with a UTC offset of `utcOffsetSeconds`.
void FormatRecord(std::string& out, int64_t unixNanos, int utcOffsetSeconds, Level lvl,
                  std::string_view msg, std::span<const Attr> attrs);

}  // namespace ferrox::logging
