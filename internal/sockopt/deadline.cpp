#include "internal/sockopt/deadline.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/intrusive/list.hpp>
#include <iterator>

namespace ferrox::sockopt {

namespace asio = boost::asio;
namespace bi = boost::intrusive;
using clock = std::chrono::steady_clock;

namespace {

struct waiter : bi::list_base_hook<bi::link_mode<bi::auto_unlink>> {
  clock::time_point at;
  TcpSocket* sock = nullptr;
  bool expired = false;
};

// One per io_context, used only by the thread that runs it. Waits are kept in deadline order;
// with one timeout per kind of wait they arrive in that order, so an insertion is a push at
// the back. The timer is armed for the earliest deadline only when that moves earlier; a wait
// that ends before its deadline leaves the timer alone, and when it fires for a wait that has
// gone it is simply re-armed for the next one, so under load it costs a few operations per
// timeout period, not per wait. With nothing left to wait for it is cancelled.
class deadlineQueue final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit deadlineQueue(asio::execution_context& ctx)
      : service(ctx), timer_(static_cast<asio::io_context&>(ctx)) {}

  void add(waiter& w) {
    auto pos = waiting_.end();
    while (pos != waiting_.begin() && std::prev(pos)->at > w.at) --pos;
    waiting_.insert(pos, w);
    if (&waiting_.front() == &w && (!armed_ || w.at < armedFor_)) arm(w.at);
  }

  // An armed timer keeps its context's run() going: it is cancelled when nothing waits.
  void remove(waiter& w) {
    w.unlink();
    if (waiting_.empty() && armed_) {
      armed_ = false;
      ++generation_;
      timer_.cancel();
    }
  }

  std::size_t size() const { return waiting_.size(); }

 private:
  void shutdown() override {
    // Waits still linked belong to coroutine frames the context destroys after this.
    waiting_.clear();
    timer_.cancel();
  }

  void arm(clock::time_point at) {
    armed_ = true;
    armedFor_ = at;
    const uint64_t generation = ++generation_;
    timer_.expires_at(at);
    // A superseded wait may have fired already; its generation tells it apart.
    timer_.async_wait([this, generation](const boost::system::error_code& ec) {
      if (!ec && generation == generation_) fire();
    });
  }

  void fire() {
    armed_ = false;
    const clock::time_point now = clock::now();
    while (!waiting_.empty() && waiting_.front().at <= now) {
      waiter& w = waiting_.front();
      waiting_.pop_front();
      w.expired = true;
      boost::system::error_code ignored;
      w.sock->cancel(ignored);
    }
    if (!waiting_.empty()) arm(waiting_.front().at);
  }

  bi::list<waiter, bi::constant_time_size<false>> waiting_;
  asio::steady_timer timer_;
  clock::time_point armedFor_{};
  uint64_t generation_ = 0;
  bool armed_ = false;
};

asio::execution_context::id deadlineQueue::id;

deadlineQueue& queueOf(TcpSocket& sock) {
  return asio::use_service<deadlineQueue>(sock.get_executor().context());
}

}  // namespace

asio::awaitable<BoundedWait> WaitUntil(TcpSocket& sock, TcpSocket::wait_type what,
                                       clock::time_point deadline) {
  waiter w;
  w.at = deadline;
  w.sock = &sock;
  deadlineQueue& queue = queueOf(sock);
  queue.add(w);
  auto wait = sock.async_wait(what, asio::as_tuple(asio::use_awaitable));
  auto [ec] = co_await std::move(wait);
  queue.remove(w);
  // Ready at the same moment as the deadline passed: ready wins.
  co_return BoundedWait{ec, ec && w.expired};
}

std::size_t PendingBoundedWaits(TcpSocket& sock) {
  return queueOf(sock).size();
}

}  // namespace ferrox::sockopt
