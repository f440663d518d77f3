/*
 * Gathers the running process's own resource figures from kernel text files and system calls.
 * ReadSelf is the entry point: it reads the stat text whole, has ParseStat pick out five fields,
 * then converts ticks to seconds and pages to bytes. The start time also needs the boot time,
 * which is looked up once and kept between calls. Failures travel as empty optionals, so
 * descriptor figures are still filled when the stat text cannot be used.
 */
#include "internal/observability/procfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

namespace ferrox::observability::procfs {

namespace {

// Indexes of the fields after the command name (state is 0) in /proc/<pid>/stat.
constexpr int kUtimeField = 11;
constexpr int kStimeField = 12;
constexpr int kStartTimeField = 19;
constexpr int kVsizeField = 20;
constexpr int kRssField = 21;

// Reads until end of file instead of asking for a size first, since files under /proc report a
// size of zero. A failure midway drops the text already gathered.
std::optional<std::string> readFile(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt the read before any data arrives; that is no failure, so try again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Reads one field as an unsigned number; a negative one (rss may be) counts as 0.
bool parseField(std::string_view field, uint64_t& out) {
  // from_chars takes no minus sign for an unsigned type, so a negative field is parsed as signed.
  // It must still be a whole number: "-3" gives 0, "-3x" fails.
  if (!field.empty() && field.front() == '-') {
    int64_t v = 0;
    auto r = std::from_chars(field.data(), field.data() + field.size(), v);
    if (r.ec != std::errc() || r.ptr != field.data() + field.size()) return false;
    out = 0;
    return true;
  }
  auto r = std::from_chars(field.data(), field.data() + field.size(), out);
  return r.ec == std::errc() && r.ptr == field.data() + field.size();
}

std::optional<uint64_t> countOpenFds() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return std::nullopt;
  // The directory's own descriptor is counted too, as client libraries do.
  uint64_t n = 0;
  while (const dirent* e = ::readdir(d)) {
    // Skips the "." and ".." entries, which are not descriptors.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

std::optional<double> startTimeSeconds(const Stat& st, long ticksPerSecond) {
  // Boot time does not change while the process runs.
  static const std::optional<uint64_t> bootTime = [] {
    std::optional<std::string> text = readFile("/proc/stat");
    return text ? ParseBootTime(*text) : std::nullopt;
  }();
  if (!bootTime) return std::nullopt;
  // With a boot time of 1000 and 4000 start ticks at 100 per second, the result is 1040.
  return static_cast<double>(*bootTime) +
         static_cast<double>(st.StartTicks) / static_cast<double>(ticksPerSecond);
}

}  // namespace

std::optional<Stat> ParseStat(std::string_view text) {
  std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  Stat st;
  uint64_t utime = 0, stime = 0;
  int index = -1;
  bool seen[kRssField + 1] = {};
  // Stops once rss is read, so later fields are never looked at.
  while (!rest.empty() && index < kRssField) {
    std::size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    std::size_t end = rest.find_first_of(" \n");
    std::string_view field = rest.substr(0, end);
    // The last field may have no separator after it; then the rest is used up and the loop ends.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    ++index;
    uint64_t* dst = nullptr;
    switch (index) {
      case kUtimeField:
        dst = &utime;
        break;
      case kStimeField:
        dst = &stime;
        break;
      case kStartTimeField:
        dst = &st.StartTicks;
        break;
      case kVsizeField:
        dst = &st.VirtualMemoryBytes;
        break;
      case kRssField:
        dst = &st.ResidentPages;
        break;
      default:
        // Goes on with the while loop, leaving unused fields unparsed; the state is a letter and
        // would fail as a number.
        continue;
    }
    if (!parseField(field, *dst)) return std::nullopt;
    seen[index] = true;
  }
  for (int f : {kUtimeField, kStimeField, kStartTimeField, kVsizeField, kRssField}) {
    // A line cut short leaves a needed field unseen, which must not pass for a real 0.
    if (!seen[f]) return std::nullopt;
  }
  st.CpuTicks = utime + stime;
  return st;
}

std::optional<uint64_t> ParseBootTime(std::string_view text) {
  constexpr std::string_view kKey = "btime ";
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    // The key must open the line and includes its blank, so "xbtime 5" does not match.
    if (line.starts_with(kKey)) {
      std::string_view v = line.substr(kKey.size());
      uint64_t t = 0;
      auto r = std::from_chars(v.data(), v.data() + v.size(), t);
      if (r.ec != std::errc() || r.ptr != v.data() + v.size()) return std::nullopt;
      return t;
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return std::nullopt;
}

Figures ReadSelf() {
  Figures f;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  // The tick rate is a divisor, so it must be positive. An unusable page size costs only the
  // resident figure.
  if (std::optional<std::string> text = readFile("/proc/self/stat"); text && ticks > 0) {
    if (std::optional<Stat> st = ParseStat(*text)) {
      f.CpuSeconds = static_cast<double>(st->CpuTicks) / static_cast<double>(ticks);
      f.VirtualMemoryBytes = st->VirtualMemoryBytes;
      if (page > 0) f.ResidentMemoryBytes = st->ResidentPages * static_cast<uint64_t>(page);
      f.StartTimeSeconds = startTimeSeconds(*st, ticks);
    }
  }
  f.OpenFds = countOpenFds();
  // rlim_cur is the soft limit, the one the kernel enforces.
  if (rlimit lim{}; ::getrlimit(RLIMIT_NOFILE, &lim) == 0) f.MaxFds = lim.rlim_cur;
  return f;
}

}  // namespace ferrox::observability::procfs
