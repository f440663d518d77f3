// Structured logger: one JSON object per line, each record written whole. When standard
// output is the journal, each record goes to the journal instead, with a priority from its
// level.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/netip/netip.h"

namespace ferrox::logging {

// The record an asynchronous logger writes once its writer has caught up after records were
// dropped, and its attribute holding how many were dropped since the previous such record.
inline constexpr std::string_view kRecordsDropped = "log records dropped";
inline constexpr std::string_view kDroppedKey = "dropped";

// Where the journal takes records in its native protocol.
inline constexpr std::string_view kJournalSocket = "/run/systemd/journal/socket";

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

// True when `journalStream` (the value of JOURNAL_STREAM, "device:inode") names the file
// open on `fd`: the service manager connected it to the journal.
bool IsJournalStream(int fd, std::string_view journalStream);

class Logger {
 public:
  // Writes to `fd`, which stays owned by the caller; when `fd` is the journal's stream
  // (IsJournalStream with the environment's JOURNAL_STREAM), writes to the journal at
  // kJournalSocket instead. Records are written synchronously, by the thread that logs
  // them, until StartAsync.
  explicit Logger(int fd = 1);
  // Writes each record to the journal listening on the datagram socket `journalSocket`:
  // PRIORITY from the level (INFO 6, WARN 4, ERROR 3), the JSON object without its LF as
  // MESSAGE. A record the journal does not take (gone, or too large for one datagram) is
  // written to `fd` instead.
  Logger(int fd, std::string_view journalSocket);
  // Stops asynchronous writing first (see StopAsync).
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Log(Level lvl, std::string_view msg, std::initializer_list<Attr> attrs = {});
  void Log(Level lvl, std::string_view msg, std::span<const Attr> attrs);
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {});
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {});
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {});

  // Switches to asynchronous writing, so that a slow reader of `fd` never holds up a thread
  // that logs: records go to a queue of `capacityBytes`, drained by a writer thread in large
  // writes. A record that finds no room is dropped and counted; once the writer has written
  // the records logged before a loss, it writes one WARN record kRecordsDropped with
  // kDroppedKey, the number dropped since the previous one. Does nothing when already
  // asynchronous; stays synchronous when no thread can be started.
  void StartAsync(std::size_t capacityBytes = 4 << 20);
  // Writes everything queued, stops the writer and goes back to synchronous writing, so the
  // last record logged before the call is the last one written by the writer. Waits for a
  // slow reader. StartAsync and StopAsync are called from one thread; Log from any.
  void StopAsync();
  // Records lost since the logger was made: dropped for want of room, or not written
  // whole because the output failed (EPIPE, ENOSPC).
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  struct Queue;
  class Journal;

  void write(std::string_view rec);
  // Writes whole records, each ending in LF, to the output; gives how many were lost.
  uint64_t deliver(std::string_view recs);
  uint64_t deliver(iovec* iov, int count);
  void runWriter();

  const int fd_;
  // Set when records go to the journal; used under mu_ while synchronous, then by the
  // writer alone.
  std::unique_ptr<Journal> journal_;
  // Guards queue_ and what it holds, and in synchronous mode the writes themselves.
  std::mutex mu_;
  // Set while asynchronous.
  std::unique_ptr<Queue> queue_;
  // Wakes the writer; outlives every queue, so loggers may notify it after unlocking.
  std::condition_variable wake_;
  std::thread writer_;
  std::atomic<uint64_t> dropped_{0};
};

// Appends one whole record, trailing LF included, to `out`: the time is `unixNanos` (since
// the epoch) shown with a UTC offset of `utcOffsetSeconds`.
void FormatRecord(std::string& out, int64_t unixNanos, int utcOffsetSeconds, Level lvl,
                  std::string_view msg, std::span<const Attr> attrs);

}  // namespace ferrox::logging
