// How the data and admin listeners treat a failed accept.
#pragma once

#include <cerrno>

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

}  // namespace ferrox::gateway
