// The process's own figures (CPU time, memory, descriptors, start time), read from /proc when
// the exposition is written, with the meanings that Prometheus client libraries give them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ferrox::observability::procfs {

// The fields of /proc/<pid>/stat that the exposition uses.
struct Stat {
  uint64_t CpuTicks = 0;    // user plus system time
  uint64_t StartTicks = 0;  // since boot
  uint64_t VirtualMemoryBytes = 0;
  uint64_t ResidentPages = 0;
};

// Parses the text of /proc/<pid>/stat. The command name is cut at its last ')', since it may
// itself hold blanks and parentheses.
std::optional<Stat> ParseStat(std::string_view text);
// The "btime" line of /proc/stat: the boot time in seconds since the Unix epoch.
std::optional<uint64_t> ParseBootTime(std::string_view text);

// Each figure is empty when it could not be read.
struct Figures {
  std::optional<double> CpuSeconds;
  std::optional<uint64_t> OpenFds;
  std::optional<uint64_t> MaxFds;
  std::optional<uint64_t> ResidentMemoryBytes;
  std::optional<uint64_t> VirtualMemoryBytes;
  std::optional<double> StartTimeSeconds;
};

Figures ReadSelf();

}  // namespace ferrox::observability::procfs
