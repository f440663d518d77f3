#include "internal/sockopt/deadline.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/intrusive/list.hpp>
#include <boost/intrusive/set.hpp>

namespace ferrox::sockopt {

namespace asio = boost::asio;
namespace bi = boost::intrusive;
using clock = std::chrono::steady_clock;

namespace {

// In a lane while one takes it, else in the tree; unlinks itself from either when destroyed.
struct waiter : bi::list_base_hook<bi::link_mode<bi::auto_unlink>> {
  clock::time_point at;
  TcpSocket* sock = nullptr;
  bool expired = false;
  bi::set_member_hook<bi::link_mode<bi::auto_unlink>> treeHook;

  bool inLane() const { return bi::list_base_hook<bi::link_mode<bi::auto_unlink>>::is_linked(); }
  friend bool operator<(const waiter& a, const waiter& b) { return a.at < b.at; }
};

using lane = bi::list<waiter, bi::constant_time_size<false>>;
using tree = bi::multiset<waiter, bi::constant_time_size<false>,
                          bi::member_hook<waiter, decltype(waiter::treeHook), &waiter::treeHook>>;

// One per io_context, used only by the thread that runs it. Each kind of wait has one timeout,
// so its waits arrive in deadline order: a wait is pushed at the back of the lane whose last
// deadline is the latest one not after its own (a free lane when none is). That keeps every
// lane in deadline order and the waits of one timeout in one lane, so an insertion looks at
// the back of a few lanes instead of walking past the waits of a longer timeout (a dial's 3 s
// past a flood of 5 s header waits). The few that fit no lane (a second wait of a header on
// its older deadline, more timeouts than lanes) go to a tree, in O(log n). The earliest
// deadline is the earliest of the lanes' fronts and the tree's first.
//
// The timer is armed for the earliest deadline only when that moves earlier; a wait that ends
// before its deadline leaves the timer alone, and when it fires for a wait that has gone it is
// simply re-armed for the next one, so under load it costs a few operations per timeout
// period, not per wait. With nothing left to wait for it is cancelled.
class deadlineQueue final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit deadlineQueue(asio::execution_context& ctx)
      : service(ctx), timer_(static_cast<asio::io_context&>(ctx)) {}

  void add(waiter& w) {
    lane* fit = nullptr;
    lane* free = nullptr;
    for (lane& l : lanes_) {
      if (l.empty()) {
        if (free == nullptr) free = &l;
      } else if (l.back().at <= w.at && (fit == nullptr || fit->back().at < l.back().at)) {
        fit = &l;
      }
    }
    bool first;
    if (lane* l = fit != nullptr ? fit : free) {
      l->push_back(w);
      first = &l->front() == &w;
    } else {
      first = tree_.insert(w) == tree_.begin();
    }
    if (first && (!armed_ || w.at < armedFor_)) arm(w.at);
  }

  // An armed timer keeps its context's run() going: it is cancelled when nothing waits.
  void remove(waiter& w) {
    if (w.inLane()) {
      w.unlink();
    } else if (w.treeHook.is_linked()) {
      w.treeHook.unlink();
    }
    if (armed_ && empty()) {
      armed_ = false;
      ++generation_;
      timer_.cancel();
    }
  }

  std::size_t size() const {
    std::size_t n = tree_.size();
    for (const lane& l : lanes_) n += l.size();
    return n;
  }

 private:
  // Enough for the kinds of waits there are (header, dial) with room to spare.
  static constexpr std::size_t kLanes = 4;

  void shutdown() override {
    // Waits still linked belong to coroutine frames the context destroys after this.
    for (lane& l : lanes_) l.clear();
    tree_.clear();
    timer_.cancel();
  }

  bool empty() const {
    for (const lane& l : lanes_) {
      if (!l.empty()) return false;
    }
    return tree_.empty();
  }

  // The wait with the earliest deadline, or null.
  waiter* earliest() {
    waiter* e = tree_.empty() ? nullptr : &*tree_.begin();
    for (lane& l : lanes_) {
      if (!l.empty() && (e == nullptr || l.front().at < e->at)) e = &l.front();
    }
    return e;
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
    waiter* w = earliest();
    for (; w != nullptr && w->at <= now; w = earliest()) {
      remove(*w);
      w->expired = true;
      boost::system::error_code ignored;
      w->sock->cancel(ignored);
    }
    if (w != nullptr) arm(w->at);
  }

  std::array<lane, kLanes> lanes_;
  tree tree_;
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
