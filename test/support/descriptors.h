// The descriptors this process holds, for tests that check that none is left behind.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace ferrox::testsupport {

// Open descriptors (the count's own directory stream included, the same on every call); without
// pipes when `pipes` is false: the relays keep the pipes they gave back empty, for splicing, and
// a test's log may go through one.
inline std::size_t OpenDescriptors(bool pipes = true) {
  std::size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if (!pipes) {
      char target[64] = {};
      const std::string path = std::string("/proc/self/fd/") + e->d_name;
      if (::readlink(path.c_str(), target, sizeof target - 1) > 0 &&
          std::string_view(target).starts_with("pipe:")) {
        continue;
      }
    }
    ++n;
  }
  ::closedir(d);
  return n;
}

}  // namespace ferrox::testsupport
