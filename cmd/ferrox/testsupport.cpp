/*
 * Runs a program as a child process with its output captured, and supplies the temporary files,
 * listeners and configuration text that tests give it. Child's constructor forks with one pipe
 * each for standard output and standard error. After that the text grows only inside pump, which
 * WaitForLine, Collect and Wait call in a loop until their deadline. Wait also reaps the process
 * and clears pid_, which tells Signal and the destructor to leave it alone.
 */
#include "cmd/ferrox/testsupport.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "test/support/net.h"

extern char** environ;

namespace ferrox::testsupport {

namespace {

// Reads errno, so it must be called directly after the call that failed.
[[noreturn]] void fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Appends what one read gives; false at end of stream.
bool drain(int fd, std::string& to) {
  char buf[8192];
  ssize_t n = read(fd, buf, sizeof buf);
  // An interrupted or empty read is not the end: the caller keeps the descriptor open and polls
  // again.
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) return false;
  to.append(buf, static_cast<size_t>(n));
  return true;
}

// Follows the shell's convention for signals: a child killed by SIGKILL (9), as Wait does at its
// deadline, gives 137.
int decodeStatus(int ws) {
  if (WIFEXITED(ws)) return WEXITSTATUS(ws);
  if (WIFSIGNALED(ws)) return 128 + WTERMSIG(ws);
  return -1;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const ChildOptions& opts) {
  // Everything the child needs is built before fork: after it only async-signal-safe calls.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv = *e;
    bool replaced = false;
    // The "=" is part of the comparison, so an override of PATH does not remove a variable such as
    // PATH_X.
    for (const auto& [k, v] : opts.env) replaced |= kv.substr(0, k.size() + 1) == k + "=";
    if (!replaced) envStore.emplace_back(kv);
  }
  for (const auto& [k, v] : opts.env) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only once envStore is complete, since a growing vector may move its
  // strings.
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  int outPipe[2], errPipe[2];
  // Close-on-exec keeps the pipe's own descriptors out of the new program and out of other
  // children. The copies that dup2 makes do not carry the flag, so standard output and error
  // survive the exec.
  if (pipe2(outPipe, O_CLOEXEC) != 0) fail("pipe2");
  if (pipe2(errPipe, O_CLOEXEC) != 0) fail("pipe2");
  pid_ = fork();
  if (pid_ < 0) fail("fork");
  if (pid_ == 0) {
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    // Uses _exit so that the parent's exit handlers and buffered output are not run a second time
    // in the child. 126 means the directory change failed, 127 below that the exec did.
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
    if (opts.dropNetAdmin) {
      // Without these in the bounding set, exec leaves even root without them.
      prctl(PR_CAPBSET_DROP, CAP_NET_ADMIN, 0, 0, 0);
      prctl(PR_CAPBSET_DROP, CAP_NET_RAW, 0, 0, 0);
    }
    // There is no PATH search, so args[0] must be a path; a relative one is resolved after the
    // chdir.
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  // The parent must drop its write ends, or the pipes would never report end of stream and Wait
  // would not finish.
  close(outPipe[1]);
  close(errPipe[1]);
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
}

Child::~Child() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
}

void Child::Signal(int sig) const {
  // The check matters: once Wait has set pid_ to -1, kill would address every process it may
  // signal.
  if (pid_ > 0) kill(pid_, sig);
}

// False once both streams have ended; a timeout or an interrupted poll gives true, so callers must
// watch their own deadline.
bool Child::pump(int timeoutMs) {
  // A stream that has ended has descriptor -1, which poll skips.
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  if (outFd_ < 0 && errFd_ < 0) return false;
  int n = poll(fds, 2, timeoutMs);
  if (n < 0 && errno != EINTR) fail("poll");
  if (n <= 0) return true;
  // Any event counts, not just POLLIN: a closed write end may report only POLLHUP, and the read
  // then finds the end.
  if (fds[0].revents != 0 && !drain(outFd_, out_)) {
    close(outFd_);
    outFd_ = -1;
  }
  if (fds[1].revents != 0 && !drain(errFd_, err_)) {
    close(errFd_);
    errFd_ = -1;
  }
  return outFd_ >= 0 || errFd_ >= 0;
}

bool Child::WaitForLine(std::string_view needle, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Start of the first line not yet complete. Beginning at 0 lets output captured before this call
  // match as well.
  size_t scanned = 0;
  for (;;) {
    // Only complete lines count.
    size_t end;
    while ((end = out_.find('\n', scanned)) != std::string::npos) {
      if (std::string_view(out_).substr(scanned, end - scanned).find(needle) !=
          std::string_view::npos) {
        return true;
      }
      scanned = end + 1;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Checked after the search, so captured output is looked at even when no time is left. It also
    // keeps a negative timeout, which means forever, from poll.
    if (left.count() <= 0 || outFd_ < 0) return false;
    if (!pump(static_cast<int>(left.count()))) return false;
  }
}

void Child::Collect(std::chrono::milliseconds d) {
  auto deadline = std::chrono::steady_clock::now() + d;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !pump(static_cast<int>(left.count()))) return;
  }
}

Outcome Child::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool killed = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 && !killed) {
      kill(pid_, SIGKILL);
      killed = true;
    }
    // After the kill the remaining time is no longer positive, so a fixed wait is used while the
    // pipes run dry. Both streams are read to their end before waitpid, since a child blocked on a
    // full pipe would never exit.
    if (!pump(killed ? 1000 : static_cast<int>(left.count()))) break;
  }
  int ws = 0;
  waitpid(pid_, &ws, 0);
  pid_ = -1;
  return Outcome{decodeStatus(ws), out_, err_};
}

Outcome Run(const std::vector<std::string>& argv, const ChildOptions& opts) {
  Child c(argv, opts);
  return c.Wait();
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "ferrox-cmd-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's, so the string must be writable.
  if (mkdtemp(tmpl.data()) == nullptr) fail("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::Write(const std::string& name, std::string_view content) const {
  std::string path = path_ + "/" + name;
  // Written beside the target and renamed over it, so a running child that opens the path finds
  // the old content or the new, not a half-written file.
  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!f) throw std::runtime_error("write " + tmp);
  }
  std::filesystem::rename(tmp, path);
  return path;
}

Listener::Listener(uint16_t port) {
  fd_ = ListenOn("127.0.0.1", port);
  if (fd_ < 0) fail("listen");
  // Read back from the socket, because with port 0 the system picks the number.
  port_ = LocalPort(fd_);
}

Listener::~Listener() {
  close(fd_);
}

// Values go in unescaped, so they must not contain quotes or backslashes.
std::string ConfigJSON(const ConfigParams& params) {
  std::ostringstream j;
  j << "{\n"
    << "  \"schema_version\": 1,\n"
    << "  \"mode\": \"" << params.mode << "\",\n"
    << "  \"allowed_origin_cidrs\": [\"127.0.0.0/8\"],\n"
    << "  \"trusted_proxy_cidrs_file\": \"" << params.trustedFile << "\",\n"
    << "  \"allowed_proxy_destinations\": [\"" << params.destination << "\"],\n"
    << "  \"proxy_header_timeout\": \"5s\",\n"
    << "  \"backend_dial_timeout\": \"3s\",\n"
    << "  \"shutdown_grace\": \"" << params.shutdownGrace << "\",\n"
    << "  \"max_connections\": 512,\n"
    << "  \"transparent\": {\"socket_mark\": 1, \"route_table\": 100, \"rule_priority\": 100},\n"
    << "  \"listeners\": [";
  for (size_t i = 0; i < params.listeners.size(); ++i) {
    const ListenerSpec& l = params.listeners[i];
    // The separator goes before each entry, so no comma follows the last one and an empty list is
    // still valid JSON.
    j << (i == 0 ? "\n" : ",\n") << "    {\"name\": \"" << l.name << "\", \"listen\": \""
      << l.listen << "\", \"backend\": \"proxy-destination\", "
      << "\"allowed_destination_ports\": [\"" << l.ports << "\"], "
      << "\"require_original_destination_port\": false, \"missing_proxy_policy\": \"reject\", "
      << "\"address_family\": \"tcp4\"}";
  }
  j << "\n  ],\n"
    << "  \"admin_listen\": \"" << params.admin << "\"\n"
    << "}\n";
  return j.str();
}

}  // namespace ferrox::testsupport
