// For the dialers' tests: one dial run to its end on a loop of the test's thread.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>
#include <optional>
#include <utility>

#include "internal/errors/errors.h"
#include "internal/loop/loop.h"
#include "internal/loop/socket.h"
#include "internal/loop/task.h"
#include "internal/netip/netip.h"
#include "test/support/descriptors.h"

namespace ferrox::backend::dialtest {

inline loop::Task<void> storeAndStop(loop::Task<errors::Error> dial,
                                     std::optional<errors::Error>* result, loop::Loop* lp) {
  result->emplace(co_await dial);
  lp->Stop();
}

// A loop and the socket a dial opens into (declared after the loop: it goes first). A loop
// runs once, so each dial takes a fresh one.
struct DialOnLoop {
  loop::Loop lp;
  loop::Socket out;

  // Runs `dial` (made with `out`) on `lp` until it ends; `then` runs right after the dial
  // has started, in the same round.
  errors::Error Run(loop::Task<errors::Error> dial, std::function<void()> then = {}) {
    std::optional<errors::Error> result;
    lp.Post([&] {
      loop::Spawn(storeAndStop(std::move(dial), &result, &lp));
      if (then) then();
    });
    lp.Run();
    if (!result) return errors::New("the dial did not end");
    return *result;
  }

  // A failed dial left nothing behind: its socket closed, no registration on the loop, and
  // as many descriptors open as `before`.
  void ExpectNothingLeft(std::size_t before) const {
    EXPECT_FALSE(out.IsOpen());
    EXPECT_EQ(lp.Watched(), 0u);
    EXPECT_EQ(testsupport::OpenDescriptors(), before);
  }
};

// The local (or remote) address of a socket, or an invalid one.
inline netip::AddrPort EndOf(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  auto* sa = reinterpret_cast<sockaddr*>(&ss);
  if ((peer ? ::getpeername(fd, sa, &len) : ::getsockname(fd, sa, &len)) != 0) return {};
  auto ap = netip::FromSockaddr(sa, len);
  return ap ? *ap : netip::AddrPort();
}

}  // namespace ferrox::backend::dialtest
