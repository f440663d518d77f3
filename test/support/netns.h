// Helpers for tests that need the kernel: a throw-away network namespace per test, shell
// commands that fail the test, and dropping capabilities in a child process.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>

namespace ferrox::testsupport {

// Runs `body` in a forked child. The child reports failed GoogleTest assertions (and escaped
// exceptions) through its exit status; the parent waits for it by PID and turns a failure
// into a test failure that shows the child's output, and a GTEST_SKIP in the child into a
// skip. A child still running after `timeout` is killed.
void RunInChild(const std::function<void()>& body,
                std::chrono::seconds timeout = std::chrono::seconds(120));

// Like RunInChild, but the child first enters a new network namespace of its own and brings
// `lo` up. The namespace vanishes with the child, so nothing is left behind even on failure.
void RunInNewNetns(const std::function<void()>& body,
                   std::chrono::seconds timeout = std::chrono::seconds(120));

// True when this process may create network namespaces (tests skip cleanly otherwise).
bool HaveNetAdmin();

struct ShResult {
  int status = -1;     // exit status, or -1 when the shell did not exit normally
  std::string output;  // stdout and stderr together
};

// Runs a command with /bin/sh and returns its status and output.
ShResult TrySh(const std::string& cmd);

// Runs a command with /bin/sh and returns its output; throws std::runtime_error naming the
// command, its status and output when it does not exit with 0 (a test failure in a test
// body and inside RunInChild).
std::string Sh(const std::string& cmd);

// Removes the given capabilities (CAP_* numbers) from this process's effective, permitted,
// inheritable and bounding sets. Meant for a RunInChild body; throws on failure.
void DropCapabilities(std::initializer_list<int> caps);

}  // namespace ferrox::testsupport
