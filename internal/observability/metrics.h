// Connection counters per listener and their Prometheus text exposition.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ferrox::observability {

class Metrics {
 public:
  // Counts an admitted connection.
  void Accepted(std::string_view listener);
  // Counts the end of an admitted connection; byte counts are added only when it
  // `completed` a relay, and only when positive.
  void Finished(std::string_view listener, int64_t bytesUp, int64_t bytesDown, bool completed);
  void Rejected(std::string_view listener, std::string_view reason);
  void DialError(std::string_view listener);
  // Appends the exposition to `out` as one consistent snapshot. Rendering into memory lets the
  // caller send it after the lock is released, so a slow reader never stalls updates.
  void WritePrometheus(std::string& out) const;

 private:
  struct listenerCounters {
    uint64_t Accepted = 0;
    uint64_t Completed = 0;
    int64_t Active = 0;
    uint64_t BytesUp = 0;
    uint64_t BytesDown = 0;
  };
  // Lets lookups by string_view find std::string keys without building one.
  struct keyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  template <typename V>
  using nameMap = std::unordered_map<std::string, V, keyHash, std::equal_to<>>;

  listenerCounters& counters(std::string_view listener);

  mutable std::shared_mutex mu_;
  nameMap<listenerCounters> listeners_;
  // Keyed by listener name, one NUL byte, reason.
  nameMap<uint64_t> rejections_;
  nameMap<uint64_t> dialErrors_;
};

std::shared_ptr<Metrics> NewMetrics();

}  // namespace ferrox::observability
