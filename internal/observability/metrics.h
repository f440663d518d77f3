// Connection counters per listener, the gateway's and the process's own state, and their
// Prometheus text exposition.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/reason/reason.h"

namespace ferrox::observability {

// Metric names, each written here once; the exposition and every test take them from here.
namespace names {
inline constexpr std::string_view kConnectionsTotal = "gateway_connections_total";
inline constexpr std::string_view kActiveConnections = "gateway_active_connections";
inline constexpr std::string_view kBytesTotal = "gateway_bytes_total";
inline constexpr std::string_view kRejectionsTotal = "gateway_rejections_total";
inline constexpr std::string_view kBackendDialFailuresTotal = "gateway_backend_dial_failures_total";
inline constexpr std::string_view kConnectionDurationSeconds =
    "gateway_connection_duration_seconds";
inline constexpr std::string_view kBackendDialDurationSeconds =
    "gateway_backend_dial_duration_seconds";
inline constexpr std::string_view kHeaderWaitSeconds = "gateway_header_wait_seconds";
inline constexpr std::string_view kHealthProbesTotal = "gateway_health_probes_total";
inline constexpr std::string_view kTrustedCidrs = "gateway_trusted_cidrs";
inline constexpr std::string_view kTrustedReloadsTotal = "gateway_trusted_reloads_total";
inline constexpr std::string_view kTrustedLastReloadSuccessTimestampSeconds =
    "gateway_trusted_last_reload_success_timestamp_seconds";
inline constexpr std::string_view kLogRecordsDroppedTotal = "gateway_log_records_dropped_total";
inline constexpr std::string_view kBuildInfo = "gateway_build_info";
inline constexpr std::string_view kProcessCpuSecondsTotal = "process_cpu_seconds_total";
inline constexpr std::string_view kProcessOpenFds = "process_open_fds";
inline constexpr std::string_view kProcessMaxFds = "process_max_fds";
inline constexpr std::string_view kProcessResidentMemoryBytes = "process_resident_memory_bytes";
inline constexpr std::string_view kProcessVirtualMemoryBytes = "process_virtual_memory_bytes";
inline constexpr std::string_view kProcessStartTimeSeconds = "process_start_time_seconds";
}  // namespace names

// Upper bounds in seconds of the connection duration buckets. A TCP session through the gateway
// lasts from a few milliseconds (one short request) to hours (database pools, shells, streams):
// roughly 1-2.5-5 steps up to 10 s resolve request-sized sessions, then minute-scale steps up
// to one hour; longer sessions fall only into +Inf.
inline constexpr std::array<double, 18> kConnectionDurationBuckets = {
    0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300, 600, 1800, 3600};

// Upper bounds in seconds of the dial and header wait buckets: from a loopback or same-rack
// peer (well under a millisecond) through a data-centre or region (a few ms) to a peer across
// regions or continents (100-300 ms), and then the time limits a configuration sets (seconds).
inline constexpr std::array<double, 16> kLatencyBuckets = {
    0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
    0.05,   0.1,     0.25,   0.5,   1,      2.5,   5,    10};

class Metrics {
  struct listenerState;

 public:
  // One listener's counters, resolved once by name (Listener) and then updated with atomics
  // alone: no lock and no lookup per event. Valid as long as the registry; cheap to copy.
  class ListenerCounters {
   public:
    // A connection took an admission slot: it is active until Finished.
    void Admitted() const;
    // The admitted connection is no health probe: counted as accepted. Probes are admitted
    // and finished but never accepted.
    void Accepted() const;
    void Finished(int64_t bytesUp, int64_t bytesDown, bool completed) const;
    // Observes the lifetime of one connection; negative and NaN values count as 0.
    void ConnectionDuration(double seconds) const;
    // How long one backend dial took, failed ones included.
    void BackendDial(double seconds) const;
    // How long the client took to send its header (or to fail to), from the start of the read.
    void HeaderWait(double seconds) const;
    void HealthProbe() const;
    void DialError() const;
    void Rejected(reason::Reason why) const;

   private:
    friend class Metrics;
    explicit ListenerCounters(listenerState* s) : s_(s) {}
    listenerState* s_;
  };

  Metrics();
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // Makes the listeners known up front, so that no per-listener update ever allocates or locks,
  // and their histogram and health probe counter are exported at zero before the first use.
  void RegisterListeners(const std::vector<std::string>& names);

  // The listener's counters; the first use of an unknown name stores it (under the lock).
  ListenerCounters Listener(std::string_view listener);

  // The per-listener updates below look the name up (without a lock once it is known) and then
  // act as the ListenerCounters of the same name.

  void Admitted(std::string_view listener);
  void Accepted(std::string_view listener);
  // Counts the end of an admitted connection; byte counts are added only when it
  // `completed` a relay, and only when positive.
  void Finished(std::string_view listener, int64_t bytesUp, int64_t bytesDown, bool completed);
  // Observes the lifetime of one connection; negative and NaN values count as 0.
  void ConnectionDuration(std::string_view listener, double seconds);
  void BackendDial(std::string_view listener, double seconds);
  void HeaderWait(std::string_view listener, double seconds);
  void HealthProbe(std::string_view listener);
  void DialError(std::string_view listener);
  // A word of the reason table is counted like ListenerCounters::Rejected, without a lock;
  // any other word under the registry's lock.
  void Rejected(std::string_view listener, std::string_view reason);

  // The trusted proxy list loaded at start: its size, and now as the last successful load.
  void TrustedListLoaded(std::size_t cidrs);
  // After a reload: counts it by result; on success also sets the size and the last-success
  // time. On failure `cidrs` is ignored, since the previous list stays in use.
  void TrustedReload(bool ok, std::size_t cidrs);
  void SetBuildVersion(std::string version);
  // Read at every exposition, possibly from several threads at once; must not call back into
  // this registry.
  void SetLogDropCounter(std::function<uint64_t()> dropped);

  // Appends the exposition to `out`: every family grouped, its HELP and TYPE lines first; the
  // gateway's counters read so that each listener's agree (completed never above accepted,
  // active the accepted ones not yet finished), then the process's own figures from /proc.
  // Rendering into memory lets the caller send it after the lock is released, so a slow reader
  // never stalls updates.
  void WritePrometheus(std::string& out) const;

 private:
  struct listenerTable;
  // Lets lookups by string_view find std::string keys without building one.
  struct keyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  template <typename V>
  using nameMap = std::unordered_map<std::string, V, keyHash, std::equal_to<>>;

  // Lock-free lookup; null when the name was never seen.
  listenerState* find(std::string_view listener) const noexcept;
  listenerState& state(std::string_view listener);
  listenerState& addLocked(std::string_view listener);
  void writeGatewayFamilies(std::string& out) const;

  mutable std::shared_mutex mu_;
  // Open-addressed index of `listeners_`, read without the lock. Only grown under `mu_`, by
  // filling empty slots or by publishing a copy twice the size; replaced tables stay in
  // `tables_` because a reader may still be probing one.
  std::atomic<const listenerTable*> table_;
  std::vector<std::unique_ptr<listenerTable>> tables_;
  std::vector<std::unique_ptr<listenerState>> listeners_;
  // Refusals by words outside the reason table, keyed by listener name, one NUL byte, reason.
  nameMap<uint64_t> rejections_;
  std::optional<uint64_t> trustedCidrs_;
  uint64_t trustedReloadsOk_ = 0;
  uint64_t trustedReloadsFailed_ = 0;
  std::optional<double> trustedLastSuccess_;
  std::optional<std::string> buildVersion_;
  std::function<uint64_t()> logDropped_;
};

std::shared_ptr<Metrics> NewMetrics();

}  // namespace ferrox::observability
