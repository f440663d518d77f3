// The data path's TCP socket type.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <stdexcept>

namespace ferrox::sockopt {

// Bound to its io_context's own executor (8 bytes) instead of the polymorphic one (56): every
// socket and every wait pending on it carries a copy, and an idle relay holds two of each.
using TcpSocket =
    boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

// The io_context executor behind `ex`. Every data-path socket lives on an io_context, so any
// other executor here is a programming error.
inline boost::asio::io_context::executor_type ContextExecutor(
    const boost::asio::any_io_executor& ex) {
  if (const auto* e = ex.target<boost::asio::io_context::executor_type>()) return *e;
  throw std::logic_error("data-path socket on an executor that is not an io_context's");
}

}  // namespace ferrox::sockopt
