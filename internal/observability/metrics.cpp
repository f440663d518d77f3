#include "internal/observability/metrics.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "internal/text/text.h"

namespace ferrox::observability {

namespace {

constexpr char kKeySeparator = '\0';

// Builds a rejection key in a per-thread buffer, so counting a known key allocates nothing.
std::string_view rejectionKey(std::string_view listener, std::string_view reason) {
  thread_local std::string key;
  key.assign(listener);
  key.push_back(kKeySeparator);
  key.append(reason);
  return key;
}

// Backslash, LF and double quote escaped, as label values require.
void appendLabel(std::string& out, std::string_view v) {
  for (char c : v) {
    switch (c) {
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '"':
        out.append("\\\"");
        break;
      default:
        out.push_back(c);
    }
  }
}

// Writes `<metric>{listener="<name>"<rest>} <value>` and an LF.
template <typename T>
void appendListenerLine(std::string& out, std::string_view metric, std::string_view listener,
                        std::string_view rest, T value) {
  out.append(metric);
  out.append("{listener=\"");
  appendLabel(out, listener);
  out.push_back('"');
  out.append(rest);
  out.append("} ");
  text::AppendNumber(out, value);
  out.push_back('\n');
}

// Entries of a map in ascending bytewise order of their keys.
template <typename Map>
std::vector<const typename Map::value_type*> sortedEntries(const Map& m) {
  std::vector<const typename Map::value_type*> v;
  v.reserve(m.size());
  for (const auto& e : m) v.push_back(&e);
  std::sort(v.begin(), v.end(), [](const auto* a, const auto* b) {
    return std::string_view(a->first) < std::string_view(b->first);
  });
  return v;
}

}  // namespace

Metrics::listenerCounters& Metrics::counters(std::string_view listener) {
  if (auto it = listeners_.find(listener); it != listeners_.end()) return it->second;
  return listeners_.emplace(std::string(listener), listenerCounters{}).first->second;
}

void Metrics::Accepted(std::string_view listener) {
  std::unique_lock lock(mu_);
  listenerCounters& c = counters(listener);
  ++c.Accepted;
  ++c.Active;
}

void Metrics::Finished(std::string_view listener, int64_t bytesUp, int64_t bytesDown,
                       bool completed) {
  std::unique_lock lock(mu_);
  listenerCounters& c = counters(listener);
  --c.Active;
  if (!completed) return;
  ++c.Completed;
  if (bytesUp > 0) c.BytesUp += static_cast<uint64_t>(bytesUp);
  if (bytesDown > 0) c.BytesDown += static_cast<uint64_t>(bytesDown);
}

void Metrics::Rejected(std::string_view listener, std::string_view reason) {
  std::string_view key = rejectionKey(listener, reason);
  std::unique_lock lock(mu_);
  if (auto it = rejections_.find(key); it != rejections_.end()) {
    ++it->second;
    return;
  }
  rejections_.emplace(std::string(key), 1);
}

void Metrics::DialError(std::string_view listener) {
  std::unique_lock lock(mu_);
  if (auto it = dialErrors_.find(listener); it != dialErrors_.end()) {
    ++it->second;
    return;
  }
  dialErrors_.emplace(std::string(listener), 1);
}

void Metrics::WritePrometheus(std::string& out) const {
  std::shared_lock lock(mu_);
  out.append(
      "# TYPE gateway_connections_total counter\n"
      "# TYPE gateway_active_connections gauge\n"
      "# TYPE gateway_bytes_total counter\n");
  for (const auto* e : sortedEntries(listeners_)) {
    const std::string& name = e->first;
    const listenerCounters& c = e->second;
    appendListenerLine(out, "gateway_connections_total", name, ",result=\"accepted\"", c.Accepted);
    appendListenerLine(out, "gateway_connections_total", name, ",result=\"completed\"",
                       c.Completed);
    appendListenerLine(out, "gateway_active_connections", name, "", c.Active);
    appendListenerLine(out, "gateway_bytes_total", name, ",direction=\"up\"", c.BytesUp);
    appendListenerLine(out, "gateway_bytes_total", name, ",direction=\"down\"", c.BytesDown);
  }
  out.append("# TYPE gateway_rejections_total counter\n");
  for (const auto* e : sortedEntries(rejections_)) {
    std::string_view key = e->first;
    size_t sep = key.find(kKeySeparator);
    std::string_view listener = key.substr(0, sep);
    std::string_view reason = sep == std::string_view::npos ? "" : key.substr(sep + 1);
    out.append("gateway_rejections_total{listener=\"");
    appendLabel(out, listener);
    out.append("\",reason=\"");
    appendLabel(out, reason);
    out.append("\"} ");
    text::AppendNumber(out, e->second);
    out.push_back('\n');
  }
  out.append("# TYPE gateway_backend_dial_failures_total counter\n");
  for (const auto* e : sortedEntries(dialErrors_)) {
    appendListenerLine(out, "gateway_backend_dial_failures_total", e->first, "", e->second);
  }
}

std::shared_ptr<Metrics> NewMetrics() {
  return std::make_shared<Metrics>();
}

}  // namespace ferrox::observability
