/*
 * Checks the accept retry rules: how the pause grows over a run of failures, and how error numbers
 * sort into retry at once, retry after a pause, or neither. Both tests call the inline functions
 * directly, without a socket or timer.
 */
#include "internal/gateway/accept_errors.h"

#include <gtest/gtest.h>

#include <vector>

namespace ferrox::gateway {
namespace {

using std::chrono::milliseconds;

// Failures that keep coming are retried after 5, 10, ... 640 ms, then 1 s each; a success
// (pause 0) starts the series again.
TEST(AcceptPause, DoublesFromFiveMillisecondsToOneSecond) {
  std::vector<long> got;
  milliseconds pause{0};
  // Eight rounds climb from 5 to 640; the ninth caps 1280 at 1000, and two more show that it stays
  // there.
  for (int i = 0; i < 11; ++i) {
    pause = nextAcceptPause(pause);
    got.push_back(pause.count());
  }
  EXPECT_EQ(got, (std::vector<long>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000, 1000}));
  EXPECT_EQ(nextAcceptPause(milliseconds{0}).count(), 5);
}

// Rows with both flags false, such as ENOMEM, are failures that end acceptLoop with an error.
TEST(AcceptErrors, TransientOrRetriedAtOnceOrFatal) {
  struct Case {
    int err;
    bool atOnce, transient;
  } cases[] = {
      {ECONNABORTED, true, false}, {EINTR, true, false},    {EPROTO, true, false},
      {EMFILE, false, true},       {ENFILE, false, true},   {EAGAIN, false, true},
      {ETIMEDOUT, false, true},    {ENOBUFS, false, false}, {ENOMEM, false, false},
      {EPERM, false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.err);
    boost::system::error_code ec(tc.err, boost::system::system_category());
    EXPECT_EQ(retryAcceptAtOnce(ec), tc.atOnce);
    EXPECT_EQ(transientAcceptFailure(ec), tc.transient);
  }
}

}  // namespace
}  // namespace ferrox::gateway
