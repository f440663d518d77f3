// The serve command as a process: start, stop by signal, start-up failure, reloads.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "cmd/ferrox/testsupport.h"
#include "test/support/net.h"

namespace ferrox::cmd {
namespace {

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::ConfigParams;
using testsupport::Outcome;
using testsupport::TempDir;

// The needles keep the JSON key and quotes, so they match a record's whole message and not a text
// that merely contains the words.
constexpr std::string_view kReady = "\"msg\":\"gateway ready\"";
constexpr std::string_view kStopped = "\"msg\":\"gateway stopped\"";
constexpr std::string_view kReloaded = "\"msg\":\"trusted proxy CIDRs reloaded\"";
constexpr std::string_view kReloadFailed =
    "\"msg\":\"trusted proxy CIDR reload failed; keeping previous set\"";
constexpr std::string_view kGraceExpired =
    "\"msg\":\"shutdown grace expired; closing active connections\"";

// Trailing newlines are skipped first, so "a\nbc\n" gives "bc". When there is a single line, rfind
// returns npos and start + 1 wraps to 0, which makes the length end + 1.
std::string lastLine(const std::string& s) {
  size_t end = s.find_last_not_of('\n');
  if (end == std::string::npos) return "";
  size_t start = s.rfind('\n', end);
  return s.substr(start == std::string::npos ? 0 : start + 1, end + 1 - (start + 1));
}

// Gives the first matching line without its newline. For an unfinished last line the count is
// computed from npos, and substr cuts it at the end of the text.
std::string lineWith(const std::string& s, std::string_view needle) {
  size_t at = s.find(needle);
  if (at == std::string::npos) return "";
  size_t start = s.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  return s.substr(start, s.find('\n', at) - start);
}

// Counts occurrences, which equals lines as long as the needle stands at most once in a line.
size_t countLines(const std::string& s, std::string_view needle) {
  size_t n = 0;
  for (size_t at = s.find(needle); at != std::string::npos; at = s.find(needle, at + 1)) ++n;
  return n;
}

// A datagram socket standing in for systemd's notification socket.
class NotifySocket {
 public:
  // A name starting with "@" is abstract.
  explicit NotifySocket(std::string name) : name_(std::move(name)) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, name_.data(), name_.size());
    // An abstract address starts with a zero byte, which the "@" stands for.
    if (name_[0] == '@') a.sun_path[0] = '\0';
    // In an abstract address every byte within the length belongs to the name. The length must
    // therefore stop at the name's end, as it does on the sending side, or the two addresses would
    // differ.
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
    // Bound in the constructor, so the address exists before a child is started that sends to it.
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0) << strerror(errno);
  }
  ~NotifySocket() { close(fd_); }
  const std::string& Name() const { return name_; }

  // The next datagram, or "" when none comes in time.
  std::string Next(std::chrono::milliseconds timeout = 10s) {
    pollfd p{fd_, POLLIN, 0};
    // Timeout and poll error both end as "", so a missing datagram shows up as a failed comparison
    // and not as a hang.
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return "";
    char buf[256];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  std::string name_;
  int fd_ = -1;
};

// Child drops an inherited variable of the same name, so a NOTIFY_SOCKET of the test run's own
// never reaches the child.
testsupport::ChildOptions notifyingTo(const NotifySocket& s) {
  testsupport::ChildOptions opts;
  opts.env = {{"NOTIFY_SOCKET", s.Name()}};
  return opts;
}

// Accepts one connection within `timeout`; -1 when none came.
int acceptOne(const testsupport::Listener& l, std::chrono::milliseconds timeout) {
  pollfd p{l.Fd(), POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return -1;
  return accept4(l.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
}

// Opens of the watched file since the last call: the events are queued by the open itself, so
// every open that a line written afterwards follows is counted.
int opensSince(int inotifyFd) {
  int opens = 0;
  // Aligned because the events are read in place through inotify_event pointers.
  alignas(inotify_event) char buf[4096];
  ssize_t n;
  // The loop ends when read fails on an empty queue, so the descriptor must be non-blocking; a
  // blocking one would hang here.
  while ((n = read(inotifyFd, buf, sizeof buf)) > 0) {
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      // The kernel can also queue events nobody asked for, such as IN_IGNORED, so the mask is
      // tested.
      if (ev->mask & IN_OPEN) ++opens;
      // Events vary in size: `len` bytes of name follow the fixed part.
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  return opens;
}

// SetUp only fills params_; the configuration is written by start(), so a test can change params_
// in between. The child is a local of the test and is therefore gone before the directory and the
// backend are.
class Serve : public testing::Test {
 protected:
  void SetUp() override {
    params_.trustedFile = dir_.Write("trusted.txt", "127.0.0.0/8\n");
    dataPort_ = testsupport::ReservePort();
    // The backend's port is the sole allowed destination port, so a PROXY header must name it to
    // get through.
    params_.listeners = {
        {"web", "127.0.0.1:" + std::to_string(dataPort_), std::to_string(backend_.Port())}};
    params_.admin = "127.0.0.1:" + std::to_string(testsupport::ReservePort());
  }

  std::unique_ptr<Child> start(const testsupport::ChildOptions& opts = {}) {
    std::string path = dir_.Write("ferrox.json", testsupport::ConfigJSON(params_));
    return std::make_unique<Child>(
        std::vector<std::string>{FERROX_BINARY, "serve", "--config", path}, opts);
  }

  TempDir dir_;
  testsupport::Listener backend_;
  uint16_t dataPort_ = 0;
  ConfigParams params_;
};

TEST_F(Serve, StopsCleanlyOnSigterm) {
  // Abstract names have no directory to keep them apart, so the process id separates test runs
  // going on at the same time.
  NotifySocket notify("@ferrox-cmd-test-" + std::to_string(getpid()));
  auto child = start(notifyingTo(notify));
  ASSERT_TRUE(child->WaitForLine(kReady, 20s)) << child->Out();
  EXPECT_EQ(notify.Next(), "READY=1");

  child->Signal(SIGTERM);
  Outcome got = child->Wait();
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.err, "");
  EXPECT_NE(lastLine(got.out).find(kStopped), std::string::npos) << got.out;
  // The datagram waits in this socket's queue after its sender has exited, so it can be read this
  // late.
  EXPECT_EQ(notify.Next(), "STOPPING=1");
}

TEST_F(Serve, LaterStopSignalsAreAbsorbedDuringShutdown) {
  // Long enough for the later signals, sent after 200ms, to land within the grace period, and
  // short enough to wait out.
  params_.shutdownGrace = "1s";
  NotifySocket notify(dir_.Path() + "/notify.sock");
  auto child = start(notifyingTo(notify));
  ASSERT_TRUE(child->WaitForLine(kReady, 20s)) << child->Out();
  EXPECT_EQ(notify.Next(), "READY=1");

  // A relayed connection that stays open keeps the shutdown in its grace period.
  int client = testsupport::Dial("127.0.0.1", dataPort_);
  std::string header =
      "PROXY TCP4 127.0.0.1 127.0.0.1 40000 " + std::to_string(backend_.Port()) + "\r\nhi";
  ASSERT_EQ(write(client, header.data(), header.size()), static_cast<ssize_t>(header.size()));
  int upstream = acceptOne(backend_, 10s);
  ASSERT_GE(upstream, 0) << child->Out();
  char buf[2];
  // Reading the payload "hi" proves that the relay is established before the stop signal is sent.
  ASSERT_EQ(read(upstream, buf, 2), 2);

  child->Signal(SIGTERM);
  std::this_thread::sleep_for(200ms);
  // With the default action these would end the child with status 130 or 143, so the 0 below shows
  // that they were absorbed.
  child->Signal(SIGINT);
  child->Signal(SIGTERM);
  Outcome got = child->Wait();
  // Closed only after the child has ended: closing sooner would end the relay, and the grace
  // period would not expire.
  close(client);
  close(upstream);

  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.err, "");
  EXPECT_NE(got.out.find(kGraceExpired), std::string::npos) << got.out;
  EXPECT_NE(lastLine(got.out).find(kStopped), std::string::npos) << got.out;
  EXPECT_EQ(notify.Next(), "STOPPING=1");
}

TEST_F(Serve, TakenDataPortFailsBeforeLogging) {
  // Holds its port until the test ends, so the child's bind must fail.
  testsupport::Listener taken;
  params_.listeners[0].listen = "127.0.0.1:" + std::to_string(taken.Port());
  auto child = start();
  Outcome got = child->Wait();
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "");
  // The cause's wording is the gateway's; its prefix and the system's text are fixed.
  std::string prefix = "ferrox: listen web on 127.0.0.1:" + std::to_string(taken.Port()) + ": ";
  EXPECT_TRUE(got.err.starts_with(prefix)) << got.err;
  EXPECT_TRUE(got.err.ends_with("address already in use\n")) << got.err;
  EXPECT_EQ(std::count(got.err.begin(), got.err.end(), '\n'), 1) << got.err;
}

TEST_F(Serve, HangupReloadsTheTrustedListAndKeepsItOnFailure) {
  auto child = start();
  ASSERT_TRUE(child->WaitForLine(kReady, 20s)) << child->Out();

  dir_.Write("trusted.txt", "127.0.0.0/8\n::1/128\n");
  child->Signal(SIGHUP);
  EXPECT_TRUE(child->WaitForLine(kReloaded, 10s)) << child->Out();

  dir_.Write("trusted.txt", "127.0.0.0/8\nbogus\n");
  child->Signal(SIGHUP);
  // WaitForLine searches the output from its beginning, but the earlier success record has another
  // message and cannot satisfy this wait.
  ASSERT_TRUE(child->WaitForLine(kReloadFailed, 10s)) << child->Out();
  std::string failed = lineWith(child->Out(), kReloadFailed);
  EXPECT_NE(failed.find("\"level\":\"ERROR\""), std::string::npos) << failed;
  EXPECT_NE(failed.find("\"error\":\"trusted proxy CIDR line 2: "), std::string::npos) << failed;

  child->Signal(SIGTERM);
  Outcome got = child->Wait();
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.err, "");
  // One success for two signals: the failed reload must not be reported as done.
  EXPECT_EQ(countLines(got.out, kReloaded), 1u);
}

// Start-up reads the trusted list once, for validation and the gateway alike; each SIGHUP
// reads it once more.
TEST_F(Serve, ReadsTheTrustedFileOnceAtStartAndOncePerReload) {
  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0) << strerror(errno);
  // The watch follows the file itself, not its name. TempDir::Write puts a new file in place by
  // renaming, so this test must not rewrite the list after this point or later opens would go
  // unseen.
  ASSERT_GE(inotify_add_watch(watch, params_.trustedFile.c_str(), IN_OPEN), 0) << strerror(errno);
  auto child = start();
  ASSERT_TRUE(child->WaitForLine(kReady, 20s)) << child->Out();
  EXPECT_EQ(opensSince(watch), 1);

  child->Signal(SIGHUP);
  ASSERT_TRUE(child->WaitForLine(kReloaded, 10s)) << child->Out();
  EXPECT_EQ(opensSince(watch), 1);

  child->Signal(SIGTERM);
  EXPECT_EQ(child->Wait().status, 0);
  close(watch);
}

TEST_F(Serve, HangupBurstDuringSlowReloadGivesOneMoreReloadAtMost) {
  // A long list makes each reload take a while, so the burst lands inside the first one.
  std::string big = "127.0.0.0/8\n";
  for (int i = 0; i < 150000; ++i) {
    big += "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." +
           std::to_string(i & 255) + "/32\n";
  }
  params_.trustedFile = dir_.Write("trusted.txt", big);
  auto child = start();
  // Start-up reads the long list too, hence the longer limit.
  ASSERT_TRUE(child->WaitForLine(kReady, 60s)) << child->Out();

  for (int i = 0; i < 10; ++i) {
    child->Signal(SIGHUP);
    // A signal that is already pending is not queued again by the kernel, so the gaps help the
    // child to see several of them and not one.
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(child->WaitForLine(kReloaded, 30s)) << child->Out();
  child->Collect(3s);  // room for the one further reload, and for any wrong extra ones

  child->Signal(SIGTERM);
  Outcome got = child->Wait();
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.err, "");
  size_t reloads = countLines(got.out, kReloaded);
  EXPECT_GE(reloads, 1u);
  // The first signal starts a reload and those arriving during it fold into one waiting notice:
  // two in all, provided the first reload outlasts the burst.
  EXPECT_LE(reloads, 2u) << got.out;
}

}  // namespace
}  // namespace ferrox::cmd
