// Where the running binary came from: fixed when it is built (cmake/build-info.cmake).
#pragma once

namespace ferrox::buildinfo {

// git's abbreviated commit, with "-dirty" when tracked files differed from it; "unknown"
// when built outside a git tree.
extern const char kCommit[];
// UTC, as 2006-01-02T15:04:05Z: SOURCE_DATE_EPOCH when the build set it, else when the build
// tree first saw the commit.
extern const char kBuildTime[];

}  // namespace ferrox::buildinfo
