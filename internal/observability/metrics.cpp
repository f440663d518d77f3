/*
 * Counts what happens to connections per listener and writes the totals in the Prometheus text
 * format. An update finds its listener's state through a hash table read without a lock and then
 * adds to atomics in it; the registry's lock is needed to add a listener, to count a rejection
 * whose reason has no slot, and to set the trusted-list, version and log-drop fields. A scrape
 * copies the listeners' counters under the shared lock, sorts them by name, writes one family
 * after another and ends with the process's figures. Listener states and outgrown tables stay
 * owned by the registry, so pointers held by concurrent readers remain valid.
 */
#include "internal/observability/metrics.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <mutex>
#include <utility>

#include "internal/observability/buildinfo.h"
#include "internal/observability/procfs.h"
#include "internal/text/text.h"

namespace ferrox::observability {

namespace {

// Joins listener and reason in one map key. Without a separator "ab" + "c" and "a" + "bc" would
// share a count. NUL is below other bytes, so the keys of "web" sort ahead of those of "web-2".
constexpr char kKeySeparator = '\0';
constexpr std::size_t kBuckets = kConnectionDurationBuckets.size();
constexpr std::size_t kLatencyBucketCount = kLatencyBuckets.size();
// A power of two; the table doubles when more than half of it is used.
constexpr std::size_t kFirstTableSize = 16;

// Builds a rejection key in a per-thread buffer, so counting a known key allocates nothing.
std::string_view rejectionKey(std::string_view listener, std::string_view reason) {
  // The returned view points into this buffer and is good until the next call on the same thread;
  // a caller that keeps the key must copy it.
  thread_local std::string key;
  key.assign(listener);
  key.push_back(kKeySeparator);
  key.append(reason);
  return key;
}

// Label values stand between double quotes, so a raw quote or line feed in a name would break the
// line; names and reasons go through here.
void appendLabel(std::string& out, std::string_view v) {
  text::AppendEscaped(out, v, text::Escape::Label);
}

// Takes the integer counters. For a double the plain overload below is preferred over this
// template, which is how NaN and the infinities get their own words.
template <typename T>
void appendValue(std::string& out, T v) {
  text::AppendNumber(out, v);
}

// Shortest text that reads back as the same double, with the format's words for the specials.
void appendValue(std::string& out, double v) {
  if (std::isnan(v)) {
    out.append("NaN");
  } else if (std::isinf(v)) {
    out.append(v > 0 ? "+Inf" : "-Inf");
  } else {
    // Large enough: the shortest text of a double has at most 24 characters, as in
    // -2.2250738585072014e-308.
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  }
}

// A bucket bound in plain decimals (0.0001, not 1e-04), as bounds are usually written.
void appendBound(std::string& out, double v) {
  // The fixed text of a bound has to fit in these 32 characters: 0.0001 takes 6, but 1e40 would
  // need 41.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

// The help text is written as it is, without escaping, so it must contain no line feed or
// backslash. The two lines are written even when the family then has no samples.
void appendFamily(std::string& out, std::string_view name, std::string_view type,
                  std::string_view help) {
  out.append("# HELP ");
  out.append(name);
  out.push_back(' ');
  out.append(help);
  out.append("\n# TYPE ");
  out.append(name);
  out.push_back(' ');
  out.append(type);
  out.push_back('\n');
}

// Writes `<metric> <value>` and an LF.
template <typename T>
void appendLine(std::string& out, std::string_view metric, T value) {
  out.append(metric);
  out.push_back(' ');
  appendValue(out, value);
  out.push_back('\n');
}

// Writes `<metric><suffix>{listener="<name>"<rest>} <value>` and an LF.
template <typename T>
void appendListenerLine(std::string& out, std::string_view metric, std::string_view suffix,
                        std::string_view listener, std::string_view rest, T value) {
  out.append(metric);
  out.append(suffix);
  out.append("{listener=\"");
  appendLabel(out, listener);
  out.push_back('"');
  // Follows the closing quote of the listener's name directly, so text that is not empty must
  // begin with a comma and have its values escaped already, as in `,result="accepted"`.
  out.append(rest);
  out.append("} ");
  appendValue(out, value);
  out.push_back('\n');
}

// Counts per bucket, not cumulative; the last slot holds what exceeds every bound. The
// exposition sums them up, so buckets never decrease and _count always equals +Inf.
template <std::size_t N>
struct histogram {
  std::array<std::atomic<uint64_t>, N + 1> counts{};
  std::atomic<double> sum{0};

  // Negative and NaN values count as 0; a bucket counts the values up to and including its
  // bound.
  void observe(const std::array<double, N>& bounds, double v) {
    // Written as a negated comparison because NaN fails every comparison: `v < 0` would let it
    // through, and one NaN added to sum would leave sum NaN for good.
    if (!(v >= 0)) v = 0;
    // Finds the first bound not below v, so the bounds must be in ascending order. With bounds
    // 0.1, 0.5 and 1, the value 0.5 goes to slot 1, 0.6 to slot 2, and 7 to slot 3, the one past
    // the last bound.
    const auto bucket = static_cast<std::size_t>(std::lower_bound(bounds.begin(), bounds.end(), v) -
                                                 bounds.begin());
    // The value goes into sum before the count is published with release. A snapshot that sees the
    // count therefore finds the value in sum; the other order could show a counted observation
    // with its value missing.
    sum.fetch_add(v, std::memory_order_relaxed);
    counts[bucket].fetch_add(1, std::memory_order_release);
  }
};

// A plain copy of a histogram, so that the bucket lines and the total are worked out from numbers
// that no longer move.
template <std::size_t N>
struct histogramSnapshot {
  std::array<uint64_t, N + 1> counts{};
  double sum = 0;

  explicit histogramSnapshot(const histogram<N>& h) {
    // Counts are read first, with acquire, and sum after them, to match observe. Sum may already
    // include a value not yet counted, but does not lack one that is.
    for (std::size_t i = 0; i <= N; ++i) counts[i] = h.counts[i].load(std::memory_order_acquire);
    sum = h.sum.load(std::memory_order_relaxed);
  }
  bool any() const {
    return std::any_of(counts.begin(), counts.end(), [](uint64_t n) { return n != 0; });
  }
};

// One listener's _bucket lines, then _sum and _count.
template <std::size_t N>
void appendHistogram(std::string& out, std::string_view metric, std::string_view listener,
                     const std::array<double, N>& bounds, const histogramSnapshot<N>& h) {
  // Turns the separate counts into running totals: counts 2, 0, 3 over two bounds are written as
  // 2, 2 and 5, and _count repeats the 5.
  uint64_t cumulative = 0;
  std::string le;
  for (std::size_t i = 0; i <= N; ++i) {
    cumulative += h.counts[i];
    le.assign(",le=\"");
    if (i < N) {
      appendBound(le, bounds[i]);
    } else {
      le.append("+Inf");
    }
    le.push_back('"');
    appendListenerLine(out, metric, "_bucket", listener, le, cumulative);
  }
  appendListenerLine(out, metric, "_sum", listener, "", h.sum);
  appendListenerLine(out, metric, "_count", listener, "", cumulative);
}

// A histogram family: its HELP and TYPE lines, then the histogram of every listener that is
// registered or has observed a value, in the order of `listeners`.
template <typename Snapshot, std::size_t N>
void appendHistogramFamily(std::string& out, std::string_view name, std::string_view help,
                           const std::array<double, N>& bounds,
                           const std::vector<Snapshot>& listeners,
                           histogramSnapshot<N> Snapshot::*member) {
  appendFamily(out, name, "histogram", help);
  for (const Snapshot& v : listeners) {
    // The member pointer selects which of the snapshot's histograms this family writes, so one
    // function serves durations, dials and header waits.
    const histogramSnapshot<N>& h = v.*member;
    // `registered` is no atomic, so the caller must hold the registry's lock; a registered
    // listener gets its zero buckets before the first observation.
    if (!v.s->registered && !h.any()) continue;
    appendHistogram(out, name, v.s->name, bounds, h);
  }
}

// Uses the wall clock because the result is exported as seconds since the Unix epoch; a steady
// clock has no fixed start to count from.
double unixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// One listener's counters. The registry holds each state by unique_ptr, so its address stays the
// same when listeners_ grows; table slots and ListenerCounters handles rely on that.
struct Metrics::listenerState {
  explicit listenerState(std::string_view n) : name(n) {}

  // Const because find compares it without a lock while other threads add listeners.
  const std::string name;
  // Registered listeners export their histogram and probe counter before any use. Guarded by
  // the registry's lock.
  bool registered = false;
  // `finished` counts every Finished call, so Active is admitted - finished. A connection is
  // admitted before it is accepted (when it is no probe) and accepted before it can complete;
  // Finished adds to `finished` before `completed`, and the exposition reads completed,
  // finished, accepted, admitted in this order, each with acquire: every scrape shows
  // completed <= accepted and an Active that never counts a connection as finished before it
  // was admitted.
  std::atomic<uint64_t> admitted{0};
  std::atomic<uint64_t> accepted{0};
  std::atomic<uint64_t> finished{0};
  std::atomic<uint64_t> completed{0};
  // Finished adds the bytes before it raises `completed`, and the exposition reads them after it,
  // so a connection shown as completed has its bytes included.
  std::atomic<uint64_t> bytesUp{0};
  std::atomic<uint64_t> bytesDown{0};
  std::atomic<uint64_t> dialFailures{0};
  std::atomic<uint64_t> healthProbes{0};
  // One slot per known reason, indexed by the enum value. Other reasons are counted in the
  // registry's rejections_ map.
  std::array<std::atomic<uint64_t>, reason::kCount> rejections{};
  histogram<kBuckets> durations;
  histogram<kLatencyBucketCount> dials;
  histogram<kLatencyBucketCount> headerWaits;
};

// An open-addressing table of pointers to states. The size must be a power of two, so that size -
// 1 works as a mask: 16 gives 15, binary 1111. The trailing parentheses set every slot to null,
// which is what ends a probe.
struct Metrics::listenerTable {
  explicit listenerTable(std::size_t size)
      : mask(size - 1), slots(new std::atomic<listenerState*>[size]()) {}

  std::size_t mask;
  std::unique_ptr<std::atomic<listenerState*>[]> slots;
  std::size_t used = 0;  // guarded by the registry's lock
};

// A table is in place before any lookup, as find follows table_ without a null check.
Metrics::Metrics() {
  tables_.push_back(std::make_unique<listenerTable>(kFirstTableSize));
  table_.store(tables_.back().get(), std::memory_order_release);
}

// Defined here because the unique_ptr members need the complete listenerState and listenerTable to
// delete them.
Metrics::~Metrics() = default;

// Starts at the slot the hash selects and steps on by one, wrapping at the end: with 16 slots,
// hash 31 starts at 15 and goes on at 0. The loop ends because at least half of the slots are
// null. Returns null for an unknown name, and may also miss one that is being added at that
// moment, so addLocked asks again under the lock.
Metrics::listenerState* Metrics::find(std::string_view listener) const noexcept {
  // Pairs with the release store of table_, so a new table is seen with its slots already filled.
  const listenerTable* t = table_.load(std::memory_order_acquire);
  const std::size_t hash = keyHash{}(listener);
  for (std::size_t i = hash & t->mask;; i = (i + 1) & t->mask) {
    listenerState* s = t->slots[i].load(std::memory_order_acquire);
    if (s == nullptr || s->name == listener) return s;
  }
}

// A known listener costs one lookup and no lock; a new name takes the exclusive lock once. The
// reference stays good as long as the registry lives.
Metrics::listenerState& Metrics::state(std::string_view listener) {
  if (listenerState* s = find(listener)) return *s;
  std::unique_lock lock(mu_);
  return addLocked(listener);
}

// Needs mu_ held exclusively: it changes listeners_, tables_ and `used`.
Metrics::listenerState& Metrics::addLocked(std::string_view listener) {
  // Another thread may have added the name between the caller's miss and the lock. Without this
  // second look the listener would get two states and its counts would be split.
  if (listenerState* s = find(listener)) return *s;
  listeners_.push_back(std::make_unique<listenerState>(listener));
  listenerState* added = listeners_.back().get();
  // The scan can be relaxed because slots change under the lock alone. The store is a release so
  // that a reader who finds the pointer also sees the finished state behind it.
  auto place = [](listenerTable& t, listenerState* s) {
    std::size_t i = keyHash{}(s->name) & t.mask;
    while (t.slots[i].load(std::memory_order_relaxed) != nullptr) i = (i + 1) & t.mask;
    t.slots[i].store(s, std::memory_order_release);
    ++t.used;
  };
  listenerTable* t = tables_.back().get();
  // Keeps the table at most half full. With 16 slots the eighth listener still fits (2 * 8 <= 16);
  // the ninth would make 18 and moves the registry to 32 slots.
  if (2 * (t->used + 1) <= t->mask + 1) {
    place(*t, added);
  } else {
    auto bigger = std::make_unique<listenerTable>(2 * (t->mask + 1));
    // listeners_ already contains the new state, so this loop places it too. The table is filled
    // before it is published, and readers meet either the old table or the complete new one.
    for (const auto& s : listeners_) place(*bigger, s.get());
    // The old table remains in tables_ because another thread may still be probing it. As sizes
    // double, the outgrown tables together stay smaller than the current one: 16 + 32 < 64.
    tables_.push_back(std::move(bigger));
    table_.store(tables_.back().get(), std::memory_order_release);
  }
  return *added;
}

// A name already in use keeps its state and counts and is just marked; a repeated name changes
// nothing more.
void Metrics::RegisterListeners(const std::vector<std::string>& names) {
  std::unique_lock lock(mu_);
  for (const std::string& name : names) addLocked(name).registered = true;
}

// The handle keeps the state's address, so a caller with several updates for one connection pays
// for one lookup. It holds a bare pointer and must not be used after the registry is gone.
Metrics::ListenerCounters Metrics::Listener(std::string_view listener) {
  return ListenerCounters(&state(listener));
}

// Relaxed is enough, as the release on `accepted` or `finished` that follows for the same
// connection carries this increment to a scrape.
void Metrics::ListenerCounters::Admitted() const {
  s_->admitted.fetch_add(1, std::memory_order_relaxed);
}

void Metrics::ListenerCounters::Accepted() const {
  s_->accepted.fetch_add(1, std::memory_order_release);
}

// Byte counts of a connection that did not complete are dropped; such a call raises `finished`
// alone, which lowers the active gauge.
void Metrics::ListenerCounters::Finished(int64_t bytesUp, int64_t bytesDown, bool completed) const {
  if (completed) {
    // A negative count must not reach the cast: -1 would become 2^64 - 1 and wreck the total.
    if (bytesUp > 0) {
      s_->bytesUp.fetch_add(static_cast<uint64_t>(bytesUp), std::memory_order_relaxed);
    }
    if (bytesDown > 0) {
      s_->bytesDown.fetch_add(static_cast<uint64_t>(bytesDown), std::memory_order_relaxed);
    }
  }
  // Raised before `completed`, so a scrape that sees the completion also sees the connection as
  // finished.
  s_->finished.fetch_add(1, std::memory_order_release);
  if (completed) s_->completed.fetch_add(1, std::memory_order_release);
}

void Metrics::ListenerCounters::ConnectionDuration(double seconds) const {
  s_->durations.observe(kConnectionDurationBuckets, seconds);
}

void Metrics::ListenerCounters::BackendDial(double seconds) const {
  s_->dials.observe(kLatencyBuckets, seconds);
}

void Metrics::ListenerCounters::HeaderWait(double seconds) const {
  s_->headerWaits.observe(kLatencyBuckets, seconds);
}

void Metrics::ListenerCounters::HealthProbe() const {
  s_->healthProbes.fetch_add(1, std::memory_order_relaxed);
}

void Metrics::ListenerCounters::DialError() const {
  s_->dialFailures.fetch_add(1, std::memory_order_relaxed);
}

// The enum value is used as an index without a check, so it must be below reason::kCount.
void Metrics::ListenerCounters::Rejected(reason::Reason why) const {
  s_->rejections[static_cast<std::size_t>(why)].fetch_add(1, std::memory_order_relaxed);
}

// This and the other calls that take a name look the listener up each time and create its state if
// it is new; a handle from Listener avoids the repeated lookup.
void Metrics::Admitted(std::string_view listener) {
  Listener(listener).Admitted();
}

void Metrics::Accepted(std::string_view listener) {
  Listener(listener).Accepted();
}

void Metrics::Finished(std::string_view listener, int64_t bytesUp, int64_t bytesDown,
                       bool completed) {
  Listener(listener).Finished(bytesUp, bytesDown, completed);
}

void Metrics::ConnectionDuration(std::string_view listener, double seconds) {
  Listener(listener).ConnectionDuration(seconds);
}

void Metrics::BackendDial(std::string_view listener, double seconds) {
  Listener(listener).BackendDial(seconds);
}

void Metrics::HeaderWait(std::string_view listener, double seconds) {
  Listener(listener).HeaderWait(seconds);
}

void Metrics::HealthProbe(std::string_view listener) {
  Listener(listener).HealthProbe();
}

void Metrics::DialError(std::string_view listener) {
  Listener(listener).DialError();
}

// A known reason goes to its atomic slot. Any other word is counted in the map under the exclusive
// lock, so it costs more under load, and each new word adds an entry to the map.
void Metrics::Rejected(std::string_view listener, std::string_view reason) {
  if (std::optional<reason::Reason> why = reason::FromWord(reason)) {
    Listener(listener).Rejected(*why);
    return;
  }
  std::string_view key = rejectionKey(listener, reason);
  std::unique_lock lock(mu_);
  if (auto it = rejections_.find(key); it != rejections_.end()) {
    ++it->second;
    return;
  }
  // Copies the key, since the view points into a buffer that the next call on this thread
  // overwrites. The first rejection starts the count at 1.
  rejections_.emplace(std::string(key), 1);
}

// Records the size and time of a load without touching the reload counters, which TrustedReload
// keeps. The time is taken before the lock, so waiting for it does not shift the timestamp.
void Metrics::TrustedListLoaded(std::size_t cidrs) {
  const double now = unixNow();
  std::unique_lock lock(mu_);
  trustedCidrs_ = cidrs;
  trustedLastSuccess_ = now;
}

void Metrics::TrustedReload(bool ok, std::size_t cidrs) {
  const double now = unixNow();
  std::unique_lock lock(mu_);
  // A failed reload leaves the prefix count and the success time as they were and ignores `cidrs`,
  // so both gauges go on describing the last list that loaded.
  if (!ok) {
    ++trustedReloadsFailed_;
    return;
  }
  ++trustedReloadsOk_;
  trustedCidrs_ = cidrs;
  trustedLastSuccess_ = now;
}

void Metrics::SetBuildVersion(std::string version) {
  std::unique_lock lock(mu_);
  buildVersion_ = std::move(version);
}

// The function is called during each scrape while the registry's lock is held shared. It must not
// call anything here that takes the lock, and it must bear being called from several scrapes at
// once.
void Metrics::SetLogDropCounter(std::function<uint64_t()> dropped) {
  std::unique_lock lock(mu_);
  logDropped_ = std::move(dropped);
}

// The caller must hold mu_, at least shared, because listeners_, rejections_ and `registered` are
// read here. The atomics keep moving meanwhile, so most counters are copied once up front and the
// families then work from the copies.
void Metrics::writeGatewayFamilies(std::string& out) const {
  struct snapshot {
    const listenerState* s;
    uint64_t completed, finished, accepted, admitted, bytesUp, bytesDown, dialFailures,
        healthProbes;
    histogramSnapshot<kBuckets> durations;
    histogramSnapshot<kLatencyBucketCount> dials;
    histogramSnapshot<kLatencyBucketCount> headerWaits;
    bool hasConnections() const { return admitted != 0 || accepted != 0 || finished != 0; }
  };
  std::vector<snapshot> ls;
  ls.reserve(listeners_.size());
  for (const auto& p : listeners_) {
    const listenerState& s = *p;
    // This order keeps the counters consistent with each other (see listenerState).
    const uint64_t completed = s.completed.load(std::memory_order_acquire);
    const uint64_t finished = s.finished.load(std::memory_order_acquire);
    const uint64_t accepted = s.accepted.load(std::memory_order_acquire);
    const uint64_t admitted = s.admitted.load(std::memory_order_acquire);
    // Braced initialisers are evaluated left to right and after the four loads above, so the byte
    // totals are read later than `completed`.
    ls.push_back(snapshot{
        &s, completed, finished, accepted, admitted, s.bytesUp.load(std::memory_order_relaxed),
        s.bytesDown.load(std::memory_order_relaxed), s.dialFailures.load(std::memory_order_relaxed),
        s.healthProbes.load(std::memory_order_relaxed), histogramSnapshot<kBuckets>(s.durations),
        histogramSnapshot<kLatencyBucketCount>(s.dials),
        histogramSnapshot<kLatencyBucketCount>(s.headerWaits)});
  }
  // listeners_ is in order of first use, which differs between runs; sorting by name keeps the
  // output in a steady order.
  std::sort(ls.begin(), ls.end(), [](const snapshot& a, const snapshot& b) {
    return std::string_view(a.s->name) < std::string_view(b.s->name);
  });

  appendFamily(out, names::kConnectionsTotal, "counter",
               "Connections admitted that were no health probe (result accepted) and admitted "
               "connections that finished a relay (result completed), per listener.");
  for (const snapshot& v : ls) {
    // A listener without connections gets no lines in this family, registered or not; the
    // histograms and the probe counter treat registered ones differently.
    if (!v.hasConnections()) continue;
    appendListenerLine(out, names::kConnectionsTotal, "", v.s->name, ",result=\"accepted\"",
                       v.accepted);
    appendListenerLine(out, names::kConnectionsTotal, "", v.s->name, ",result=\"completed\"",
                       v.completed);
  }
  appendFamily(out, names::kActiveConnections, "gauge",
               "Admitted connections not yet finished, per listener.");
  for (const snapshot& v : ls) {
    if (!v.hasConnections()) continue;
    // Unsigned subtraction, then a signed view: 5 admitted and 3 finished give 2. Should Finished
    // be called without Admitted, 0 - 1 wraps and the cast shows it as -1 instead of a huge
    // number.
    appendListenerLine(out, names::kActiveConnections, "", v.s->name, "",
                       static_cast<int64_t>(v.admitted - v.finished));
  }
  appendFamily(out, names::kBytesTotal, "counter",
               "Bytes relayed by completed connections, per listener and direction (up: client "
               "to backend, down: backend to client).");
  for (const snapshot& v : ls) {
    if (!v.hasConnections()) continue;
    appendListenerLine(out, names::kBytesTotal, "", v.s->name, ",direction=\"up\"", v.bytesUp);
    appendListenerLine(out, names::kBytesTotal, "", v.s->name, ",direction=\"down\"", v.bytesDown);
  }

  appendFamily(out, names::kRejectionsTotal, "counter",
               "Connections refused, per listener and reason.");
  // Keyed as rejections_ is; NUL sorts first, so sorting orders by listener, then reason.
  std::vector<std::pair<std::string, uint64_t>> rejections(rejections_.begin(), rejections_.end());
  // Brings the per-listener slots into the same key form as the map's entries, so one sort orders
  // both kinds together. Slots still at zero are left out.
  for (const snapshot& v : ls) {
    for (std::size_t r = 0; r < reason::kCount; ++r) {
      const uint64_t n = v.s->rejections[r].load(std::memory_order_relaxed);
      if (n == 0) continue;
      std::string key(v.s->name);
      key.push_back(kKeySeparator);
      key.append(reason::kWords[r]);
      rejections.emplace_back(std::move(key), n);
    }
  }
  std::sort(rejections.begin(), rejections.end(), [](const auto& a, const auto& b) {
    return std::string_view(a.first) < std::string_view(b.first);
  });
  for (const auto& e : rejections) {
    std::string_view key = e.first;
    // Splits at the first NUL, so a listener name must not contain one. A key without a separator
    // would be written with an empty reason.
    std::size_t sep = key.find(kKeySeparator);
    std::string_view listener = key.substr(0, sep);
    std::string_view reason = sep == std::string_view::npos ? "" : key.substr(sep + 1);
    // The reason may be any word a caller passed, so it is escaped like the name;
    // appendListenerLine would append it raw.
    out.append(names::kRejectionsTotal);
    out.append("{listener=\"");
    appendLabel(out, listener);
    out.append("\",reason=\"");
    appendLabel(out, reason);
    out.append("\"} ");
    appendValue(out, e.second);
    out.push_back('\n');
  }

  appendFamily(out, names::kBackendDialFailuresTotal, "counter",
               "Backend connection attempts that failed, per listener.");
  for (const snapshot& v : ls) {
    if (v.dialFailures == 0) continue;
    appendListenerLine(out, names::kBackendDialFailuresTotal, "", v.s->name, "", v.dialFailures);
  }

  appendHistogramFamily(out, names::kConnectionDurationSeconds,
                        "Lifetime of admitted connections from accept to close, per listener.",
                        kConnectionDurationBuckets, ls, &snapshot::durations);
  appendHistogramFamily(
      out, names::kBackendDialDurationSeconds,
      "Time taken by backend connection attempts, failed ones included, per listener.",
      kLatencyBuckets, ls, &snapshot::dials);
  appendHistogramFamily(out, names::kHeaderWaitSeconds,
                        "Time from the start of the PROXY header read until the header was read "
                        "or the read failed, per listener; health probes not included.",
                        kLatencyBuckets, ls, &snapshot::headerWaits);

  appendFamily(out, names::kHealthProbesTotal, "counter",
               "Health check connections from front proxies, closed without a backend dial, per "
               "listener.");
  for (const snapshot& v : ls) {
    // A registered listener shows 0 from the start, which lets a rate see the first probe; an
    // unregistered one appears once it has been probed.
    if (!v.s->registered && v.healthProbes == 0) continue;
    appendListenerLine(out, names::kHealthProbesTotal, "", v.s->name, "", v.healthProbes);
  }

  appendFamily(out, names::kTrustedCidrs, "gauge", "Prefixes in the trusted proxy list in use.");
  // Left out until a list has loaded, so a 0 here means an empty list and not a missing one.
  if (trustedCidrs_) appendLine(out, names::kTrustedCidrs, *trustedCidrs_);
  appendFamily(out, names::kTrustedReloadsTotal, "counter",
               "Reloads of the trusted proxy list, by result.");
  // Both results are written even at zero, so the first failure shows as a step from 0 to 1.
  out.append(names::kTrustedReloadsTotal);
  out.append("{result=\"success\"} ");
  appendValue(out, trustedReloadsOk_);
  out.push_back('\n');
  out.append(names::kTrustedReloadsTotal);
  out.append("{result=\"failure\"} ");
  appendValue(out, trustedReloadsFailed_);
  out.push_back('\n');
  appendFamily(out, names::kTrustedLastReloadSuccessTimestampSeconds, "gauge",
               "Time of the last successful load of the trusted proxy list, at start or on "
               "reload, in seconds since the Unix epoch.");
  if (trustedLastSuccess_) {
    appendLine(out, names::kTrustedLastReloadSuccessTimestampSeconds, *trustedLastSuccess_);
  }

  appendFamily(out, names::kLogRecordsDroppedTotal, "counter",
               "Log records dropped because standard output could not take them in time.");
  if (logDropped_) appendLine(out, names::kLogRecordsDroppedTotal, logDropped_());

  appendFamily(out, names::kBuildInfo, "gauge",
               "Version, commit and build time of the running gateway in the labels; the value "
               "is always 1.");
  // The sample is left out until SetBuildVersion has been called; commit and build time alone do
  // not produce it.
  if (buildVersion_) {
    out.append(names::kBuildInfo);
    out.append("{version=\"");
    appendLabel(out, *buildVersion_);
    out.append("\",commit=\"");
    appendLabel(out, buildinfo::kCommit);
    out.append("\",built=\"");
    appendLabel(out, buildinfo::kBuildTime);
    out.append("\"} 1\n");
  }
}

// Appends to `out` and does not clear it first, so a caller that reuses its buffer has to empty
// it.
void Metrics::WritePrometheus(std::string& out) const {
  {
    // Shared, so several scrapes can run at once. Updates to known listeners take no lock and go
    // on; adding a listener or setting a registry field waits until this block ends.
    std::shared_lock lock(mu_);
    writeGatewayFamilies(out);
  }
  // The process's figures share no state with the updates, so /proc is read outside the lock.
  const procfs::Figures f = procfs::ReadSelf();
  appendFamily(out, names::kProcessCpuSecondsTotal, "counter",
               "Total user and system CPU time spent in seconds.");
  // Each process figure is optional: one that could not be had loses its sample line, while its
  // HELP and TYPE lines stay.
  if (f.CpuSeconds) appendLine(out, names::kProcessCpuSecondsTotal, *f.CpuSeconds);
  appendFamily(out, names::kProcessOpenFds, "gauge", "Number of open file descriptors.");
  if (f.OpenFds) appendLine(out, names::kProcessOpenFds, *f.OpenFds);
  appendFamily(out, names::kProcessMaxFds, "gauge", "Maximum number of open file descriptors.");
  if (f.MaxFds) appendLine(out, names::kProcessMaxFds, *f.MaxFds);
  appendFamily(out, names::kProcessVirtualMemoryBytes, "gauge", "Virtual memory size in bytes.");
  if (f.VirtualMemoryBytes)
    appendLine(out, names::kProcessVirtualMemoryBytes, *f.VirtualMemoryBytes);
  appendFamily(out, names::kProcessResidentMemoryBytes, "gauge", "Resident memory size in bytes.");
  if (f.ResidentMemoryBytes) {
    appendLine(out, names::kProcessResidentMemoryBytes, *f.ResidentMemoryBytes);
  }
  appendFamily(out, names::kProcessStartTimeSeconds, "gauge",
               "Start time of the process since unix epoch in seconds.");
  if (f.StartTimeSeconds) appendLine(out, names::kProcessStartTimeSeconds, *f.StartTimeSeconds);
}

// The new registry knows no listeners; they come from RegisterListeners or from the first use of a
// name.
std::shared_ptr<Metrics> NewMetrics() {
  return std::make_shared<Metrics>();
}

}  // namespace ferrox::observability
