// How the data and admin listeners treat a failed accept.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <boost/system/error_code.hpp>

namespace ferrox::gateway {

// accept(2) reports these for the one pending connection, not for the listener: retry at
// once.
inline bool retryAcceptAtOnce(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case ECONNABORTED:
    case EINTR:
    case ENETDOWN:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// Resource shortages that pass: retry after a growing pause instead of spinning.
inline bool transientAcceptFailure(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case EAGAIN:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

// The pause before the next try after one more transient failure in a row: 5 ms, doubled
// each time, at most 1 s. A successful accept starts the series again (pause 0).
inline std::chrono::milliseconds nextAcceptPause(std::chrono::milliseconds pause) {
  constexpr std::chrono::milliseconds kFirst{5};
  constexpr std::chrono::milliseconds kLongest{1000};
  return pause.count() == 0 ? kFirst : std::min(2 * pause, kLongest);
}

}  // namespace ferrox::gateway
