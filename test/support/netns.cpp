/*
 * Forks a child that runs a test body, and turns how the child ended into a result of the parent's
 * own GoogleTest test. The child's stdout and stderr come back through a pipe, which the parent
 * keeps emptying while it watches for the child's exit or the deadline. The verdict itself travels
 * only in the exit status. Shell commands and capability changes signal errors by throwing, which
 * the child's catch blocks record as test failures.
 */
#include "test/support/netns.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace ferrox::testsupport {

namespace {

// Exit statuses of the child: 0 passed, kChildFailed failed, kChildSkipped skipped.
constexpr int kChildFailed = 1;
constexpr int kChildSkipped = 77;

// Call it straight after the failing call, before anything else can overwrite errno.
std::string errnoText(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Exceptions have to stop here: one that escaped would unwind into the child's copy of the
// parent's test runner.
[[noreturn]] void childMain(const std::function<void()>& body, bool newNetns) {
  try {
    if (newNetns) {
      if (unshare(CLONE_NEWNET) != 0) throw std::runtime_error(errnoText("unshare(CLONE_NEWNET)"));
      Sh("ip link set lo up");
    }
    body();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "exception in child: " << e.what();
  } catch (...) {
    ADD_FAILURE() << "unknown exception in child";
  }
  int status = 0;
  // Failure is tested before skip, so a body that failed and then skipped still counts as failed.
  if (::testing::Test::HasFailure()) {
    status = kChildFailed;
  } else if (::testing::Test::IsSkipped()) {
    status = kChildSkipped;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // _exit: the parent's destructors and atexit handlers must not run twice.
  _exit(status);
}

// Expects a non-blocking descriptor; on a blocking one it would hang in read() once the pipe was
// empty but still open.
void drain(int fd, std::string& out) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return;  // EOF or EAGAIN
  }
}

void runChild(const std::function<void()>& body, std::chrono::seconds timeout, bool newNetns) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0) << errnoText("pipe2");
  // Text still buffered at the fork would be copied into the child and printed a second time
  // through the pipe.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0) << errnoText("fork");
  if (pid == 0) {
    // Its own process group, so that whatever the body started can be stopped with it.
    setpgid(0, 0);
    close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    close(fds[1]);
    childMain(body, newNetns);
  }
  close(fds[1]);
  fcntl(fds[0], F_SETFL, O_NONBLOCK);

  std::string output;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timedOut = false;
  // The loop ends on the child's exit, not on end of file, because a background process of the
  // body may hold the pipe open. Draining on each pass keeps a talkative child from blocking on a
  // full pipe.
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    poll(&p, 1, 100);
    drain(fds[0], output);
    // WNOWAIT keeps the exited child as a zombie, so its PID (and group id) cannot be reused
    // before the group is cleaned up below.
    siginfo_t info{};
    // With WNOHANG, waitid also returns 0 when nothing has exited; si_pid then stays 0, hence the
    // second test.
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      timedOut = true;
      kill(pid, SIGKILL);
    }
  }
  // Leftovers of the body (servers it started) go with the child's group.
  kill(-pid, SIGKILL);
  drain(fds[0], output);
  close(fds[0]);
  int status = 0;
  // Reaps the zombie that WNOWAIT left; from here on the PID may be reused.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }

  // Checked first, since a child killed at the deadline would otherwise be reported as ended by a
  // signal.
  if (timedOut) {
    ADD_FAILURE() << "child timed out after " << timeout.count() << "s; output:\n" << output;
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    return;
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == kChildSkipped) {
    GTEST_SKIP() << output;
  } else if (WIFEXITED(status)) {
    ADD_FAILURE() << "child failed with status " << WEXITSTATUS(status) << "; output:\n" << output;
  } else {
    ADD_FAILURE() << "child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0)
                  << "; output:\n"
                  << output;
  }
}

}  // namespace

void RunInChild(const std::function<void()>& body, std::chrono::seconds timeout) {
  runChild(body, timeout, false);
}

void RunInNewNetns(const std::function<void()>& body, std::chrono::seconds timeout) {
  runChild(body, timeout, true);
}

bool HaveNetAdmin() {
  static const bool have = [] {
    pid_t pid = fork();
    if (pid < 0) return false;
    // Tried in a fork because a successful unshare would move the test process itself into the new
    // namespace.
    if (pid == 0) _exit(unshare(CLONE_NEWNET) == 0 ? 0 : 1);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }();
  return have;
}

ShResult TrySh(const std::string& cmd) {
  ShResult r;
  // The parentheses make the redirection cover the whole command: in "a; b" it would otherwise
  // apply to b alone.
  std::string full = "( " + cmd + " ) 2>&1";
  FILE* f = popen(full.c_str(), "r");
  if (f == nullptr) {
    r.output = errnoText("popen");
    return r;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) r.output.append(buf, n);
  int status = pclose(f);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string Sh(const std::string& cmd) {
  ShResult r = TrySh(cmd);
  if (r.status != 0) {
    throw std::runtime_error("command failed (status " + std::to_string(r.status) + "): " + cmd +
                             "\n" + r.output);
  }
  return r.output;
}

void DropCapabilities(std::initializer_list<int> caps) {
  for (int cap : caps) {
    // Dropping from the bounding set needs CAP_SETPCAP, so it comes before capset, which may take
    // that capability away.
    if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) {
      throw std::runtime_error(errnoText("prctl(PR_CAPBSET_DROP)"));
    }
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_LOWER, cap, 0, 0);  // fails harmlessly when unset
  }
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (syscall(SYS_capget, &hdr, data) != 0) throw std::runtime_error(errnoText("capget"));
  for (int cap : caps) {
    // Capabilities span two 32-bit words: number 39 is bit 7 (39 % 32) of data[1] (39 / 32).
    uint32_t bit = 1u << (cap % 32);
    auto& d = data[cap / 32];
    d.effective &= ~bit;
    d.permitted &= ~bit;
    d.inheritable &= ~bit;
  }
  if (syscall(SYS_capset, &hdr, data) != 0) throw std::runtime_error(errnoText("capset"));
}

}  // namespace ferrox::testsupport
