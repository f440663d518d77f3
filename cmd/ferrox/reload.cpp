#include "cmd/ferrox/reload.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

extern char** environ;

namespace ferrox::cmd {

namespace {

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

constexpr int kFirstPassedFd = 3;  // SD_LISTEN_FDS_START
constexpr std::string_view kListenFds = "LISTEN_FDS";
constexpr std::string_view kListenPid = "LISTEN_PID";
constexpr std::string_view kListenFdNames = "LISTEN_FDNAMES";
constexpr std::string_view kReadyFd = "FERROX_READY_FD";
constexpr std::string_view kStderrFd = "FERROX_STDERR_FD";
constexpr std::string_view kReadyWord = "READY=1";
// What an ERROR record of a failed reload quotes of the new process's standard error.
constexpr std::size_t kStderrTailBytes = 2048;
constexpr int kStderrTailLines = 5;
// How long a failed new process may take to exit on its own before it is killed: it has
// closed its end of the channel, so it is on its way out.
constexpr std::chrono::milliseconds kExitWait{2000};
// How long a new process stopped by a shutdown may take for its own orderly stop.
constexpr std::chrono::milliseconds kCancelWait{10000};

Invocation& invocationStore() {
  static Invocation inv;
  return inv;
}

std::string absoluteExecutable(const char* argv0) {
  std::string a = argv0 != nullptr ? argv0 : "";
  auto cwd = [] {
    char buf[4096];
    return ::getcwd(buf, sizeof(buf)) != nullptr ? std::string(buf) : std::string();
  };
  if (!a.empty() && a[0] == '/') return a;
  if (a.find('/') != std::string::npos) return cwd() + "/" + a;
  // Found through PATH, as the shell did.
  if (const char* path = std::getenv("PATH"); path != nullptr && !a.empty()) {
    std::string_view rest = path;
    while (true) {
      std::size_t colon = rest.find(':');
      std::string dir(rest.substr(0, colon));
      if (dir.empty()) dir = ".";
      std::string candidate = dir + "/" + a;
      if (::access(candidate.c_str(), X_OK) == 0) {
        return candidate[0] == '/' ? candidate : cwd() + "/" + candidate;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : a;
}

std::optional<long> parseNumber(const char* text) {
  if (text == nullptr) return std::nullopt;
  std::string_view s = text;
  long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::vector<std::string> splitNames(const char* text) {
  std::vector<std::string> out;
  if (text == nullptr) return out;
  std::string_view s = text;
  while (true) {
    std::size_t colon = s.find(':');
    out.emplace_back(s.substr(0, colon));
    if (colon == std::string_view::npos) break;
    s.remove_prefix(colon + 1);
  }
  return out;
}

bool setCloseOnExec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

void unsetPassed() {
  for (std::string_view v : {kListenFds, kListenPid, kListenFdNames, kReadyFd, kStderrFd}) {
    ::unsetenv(std::string(v).c_str());
  }
}

std::string describeStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// The last few lines of what the new process wrote to standard error.
std::string tailLines(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::size_t start = text.size();
  for (int lines = 0; start > 0; --start) {
    if (text[start - 1] == '\n' && ++lines == kStderrTailLines) break;
  }
  return std::string(text.substr(start));
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Everything the child needs between fork and exec, prepared before the fork: the child of a
// threaded process may only make async-signal-safe calls, so it neither allocates nor formats.
struct spawnPlan {
  std::string path;
  std::vector<std::string> args, env;
  std::size_t pidVar = 0;  // index in env of "LISTEN_PID=" followed by room for the digits
  std::vector<int> from, to;
  int firstFree = 0;
  int maxFd = 0;

  std::vector<char*> argvPtrs, envPtrs;
  void seal() {
    for (auto& a : args) argvPtrs.push_back(a.data());
    argvPtrs.push_back(nullptr);
    for (auto& e : env) envPtrs.push_back(e.data());
    envPtrs.push_back(nullptr);
  }
};

[[noreturn]] void execChild(spawnPlan& p, int* scratch) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGUSR2}) sigaction(sig, &dfl, nullptr);

  // Out of the way first, so that placing one never closes another still to be placed.
  const std::size_t n = p.from.size();
  for (std::size_t i = 0; i < n; ++i) {
    scratch[i] = ::fcntl(p.from[i], F_DUPFD, p.firstFree);
    if (scratch[i] < 0) _exit(126);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (::dup2(scratch[i], p.to[i]) < 0) _exit(126);
  }
  if (::syscall(SYS_close_range, static_cast<unsigned>(p.firstFree), ~0U, CLOSE_RANGE_CLOEXEC) !=
      0) {
    for (int fd = p.firstFree; fd <= p.maxFd; ++fd) {
      int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }

  // LISTEN_PID is the child's own PID, known only here.
  char* digits = p.env[p.pidVar].data() + kListenPid.size() + 1;
  char rev[24];
  int len = 0;
  for (long v = ::getpid(); v > 0 && len < 20; v /= 10)
    rev[len++] = static_cast<char>('0' + v % 10);
  for (int i = 0; i < len; ++i) digits[i] = rev[len - 1 - i];
  digits[len] = '\0';

  ::execve(p.path.c_str(), p.argvPtrs.data(), p.envPtrs.data());
  _exit(127);
}

}  // namespace

void SetInvocation(int argc, char** argv) {
  Invocation& inv = invocationStore();
  inv.executable = absoluteExecutable(argc > 0 ? argv[0] : nullptr);
  inv.argv.assign(argv, argv + argc);
  // The successor must not look the program up again: PATH or the directory may differ.
  if (!inv.argv.empty()) inv.argv[0] = inv.executable;
}

const Invocation& CurrentInvocation() {
  return invocationStore();
}

errors::Result<Handed> TakeHanded() {
  Handed h;
  const auto pid = parseNumber(std::getenv(std::string(kListenPid).c_str()));
  const char* fdsText = std::getenv(std::string(kListenFds).c_str());
  const auto count = parseNumber(fdsText);
  const std::vector<std::string> names =
      splitNames(std::getenv(std::string(kListenFdNames).c_str()));
  const auto readyFd = parseNumber(std::getenv(std::string(kReadyFd).c_str()));
  const auto stderrFd = parseNumber(std::getenv(std::string(kStderrFd).c_str()));
  unsetPassed();
  // Meant for another process (LISTEN_PID names it), or nothing passed.
  if (fdsText == nullptr || !pid || *pid != ::getpid()) return h;
  if (!count || *count < 0 || *count > 65536) {
    return errors::New("LISTEN_FDS: invalid count " + std::string(fdsText));
  }
  for (int i = 0; i < *count; ++i) {
    const int fd = kFirstPassedFd + i;
    if (!setCloseOnExec(fd)) {
      return errors::New("LISTEN_FDS: descriptor " + std::to_string(fd) + " is not open");
    }
    h.sockets.push_back({fd, i < static_cast<int>(names.size()) ? names[i] : std::string()});
  }
  if (readyFd && stderrFd && setCloseOnExec(static_cast<int>(*readyFd)) &&
      setCloseOnExec(static_cast<int>(*stderrFd))) {
    h.fromHandover = true;
    h.readyFd = static_cast<int>(*readyFd);
    h.stderrFd = static_cast<int>(*stderrFd);
  }
  return h;
}

void ReportReady(Handed& h) {
  if (h.readyFd < 0) return;
  (void)::send(h.readyFd, kReadyWord.data(), kReadyWord.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  closeFd(h.readyFd);
  if (h.stderrFd >= 0) {
    (void)::dup2(h.stderrFd, STDERR_FILENO);
    closeFd(h.stderrFd);
  }
}

errors::Result<std::unique_ptr<Successor>> Successor::Start(
    const Invocation& inv, std::vector<gateway::ListeningSocket> sockets,
    std::chrono::milliseconds readyLimit, std::function<void(Outcome)> done) {
  // Our ends are closed on every way out; the child's ends once it has them.
  struct owned {
    std::vector<int> fds;
    ~owned() {
      for (int& fd : fds) closeFd(fd);
    }
  } own;
  for (const auto& s : sockets) own.fds.push_back(s.fd);

  int channel[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) != 0) {
    return errors::Wrap("socketpair", errors::FromErrno(errno));
  }
  own.fds.push_back(channel[1]);
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(channel[0]);
    return errors::Wrap("pipe", errors::FromErrno(errno));
  }
  own.fds.push_back(errPipe[1]);
  int realStderr = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (realStderr >= 0) own.fds.push_back(realStderr);
  int cancel = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

  const int n = static_cast<int>(sockets.size());
  spawnPlan p;
  p.path = inv.executable;
  p.args = inv.argv;
  const auto dropped = [](std::string_view entry) {
    for (std::string_view v : {kListenFds, kListenPid, kListenFdNames, kReadyFd, kStderrFd}) {
      if (entry.size() > v.size() && entry.substr(0, v.size()) == v && entry[v.size()] == '=') {
        return true;
      }
    }
    return false;
  };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!dropped(*e)) p.env.emplace_back(*e);
  }
  std::string names;
  for (const auto& s : sockets) names += (names.empty() ? "" : ":") + s.name;
  p.env.push_back(std::string(kListenFds) + "=" + std::to_string(n));
  p.env.push_back(std::string(kListenFdNames) + "=" + names);
  p.env.push_back(std::string(kReadyFd) + "=" + std::to_string(kFirstPassedFd + n));
  p.env.push_back(std::string(kStderrFd) + "=" + std::to_string(kFirstPassedFd + n + 1));
  p.pidVar = p.env.size();
  p.env.push_back(std::string(kListenPid) + "=" + std::string(20, '0'));
  for (int i = 0; i < n; ++i) {
    p.from.push_back(sockets[static_cast<std::size_t>(i)].fd);
    p.to.push_back(kFirstPassedFd + i);
  }
  p.from.push_back(channel[1]);
  p.to.push_back(kFirstPassedFd + n);
  p.from.push_back(realStderr >= 0 ? realStderr : STDERR_FILENO);
  p.to.push_back(kFirstPassedFd + n + 1);
  p.from.push_back(errPipe[1]);
  p.to.push_back(STDERR_FILENO);
  p.firstFree = kFirstPassedFd + n + 2;
  rlimit lim{};
  p.maxFd = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                ? static_cast<int>(std::min<rlim_t>(lim.rlim_cur, 1 << 20))
                : 1 << 16;
  p.seal();
  std::vector<int> scratch(p.from.size());

  const pid_t pid = ::fork();
  if (pid == 0) execChild(p, scratch.data());
  if (pid < 0) {
    int e = errno;
    ::close(channel[0]);
    ::close(errPipe[0]);
    if (cancel >= 0) ::close(cancel);
    return errors::Wrap("fork", errors::FromErrno(e));
  }

  std::unique_ptr<Successor> s(new Successor());
  s->pid_ = pid;
  s->readyFd_ = channel[0];
  s->stderrFd_ = errPipe[0];
  s->cancelFd_ = cancel;
  s->waiter_ = std::thread(&Successor::wait, s.get(), readyLimit, std::move(done));
  return s;
}

void Successor::wait(std::chrono::milliseconds readyLimit, std::function<void(Outcome)> done) {
  using clock = std::chrono::steady_clock;
  Outcome out;
  out.pid = pid_;
  std::string err;
  const auto deadline = clock::now() + readyLimit;
  bool ready = false, cancelled = false, stderrOpen = true;
  std::string why;

  // Gives whether bytes came.
  auto readStderr = [&] {
    char buf[4096];
    ssize_t r = ::read(stderrFd_, buf, sizeof(buf));
    if (r <= 0) {
      if (r == 0 || (errno != EINTR && errno != EAGAIN)) stderrOpen = false;
      return false;
    }
    err.append(buf, static_cast<std::size_t>(r));
    if (err.size() > kStderrTailBytes) err.erase(0, err.size() - kStderrTailBytes);
    return true;
  };

  while (!ready && !cancelled && why.empty()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) {
      why = "new process not ready within " + std::to_string(readyLimit.count() / 1000) + "s";
      break;
    }
    pollfd fds[3] = {
        {readyFd_, POLLIN, 0}, {stderrOpen ? stderrFd_ : -1, POLLIN, 0}, {cancelFd_, POLLIN, 0}};
    int r = ::poll(fds, 3, static_cast<int>(std::min<long>(left.count(), 1000)));
    if (r < 0 && errno != EINTR) {
      why = "wait for new process: " + std::string(std::strerror(errno));
      break;
    }
    if (fds[2].revents != 0) cancelled = true;
    if (fds[1].revents != 0) readStderr();
    if (fds[0].revents != 0) {
      char word[64];
      ssize_t got = ::recv(readyFd_, word, sizeof(word), MSG_DONTWAIT);
      if (got > 0 && std::string_view(word, static_cast<std::size_t>(got)) == kReadyWord) {
        ready = true;
      } else if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
        why = "new process ended before it was ready";
      }
    }
  }
  closeFd(readyFd_);

  // Ready as the stop came: the stop was meant for the service, the new process included.
  if (ready && cancelled) ::kill(pid_, SIGTERM);
  if (!ready) {
    // Nothing of the new process may stay behind: it exits on its own (it has closed its
    // end) or is stopped, and is reaped here in both cases.
    if (cancelled) {
      why = "gateway stopping";
      ::kill(pid_, SIGTERM);
    } else if (why.rfind("new process not ready", 0) == 0) {
      ::kill(pid_, SIGKILL);
    }
    int status = 0;
    const auto limit = clock::now() + (cancelled ? kCancelWait : kExitWait);
    pid_t reaped = 0;
    while ((reaped = ::waitpid(pid_, &status, WNOHANG)) == 0 && clock::now() < limit) {
      if (stderrOpen) {
        pollfd pf{stderrFd_, POLLIN, 0};
        if (::poll(&pf, 1, 20) > 0) readStderr();
      } else {
        ::usleep(20 * 1000);
      }
    }
    if (reaped == 0) {
      ::kill(pid_, SIGKILL);
      reaped = ::waitpid(pid_, &status, 0);
    }
    if (reaped == pid_) out.exitStatus = describeStatus(status);
    // What it wrote before it ended is all in the pipe now.
    ::fcntl(stderrFd_, F_SETFL, O_NONBLOCK);
    while (stderrOpen && readStderr()) {
    }
    out.err = errors::New(why);
    out.stderrTail = tailLines(err);
  }
  closeFd(stderrFd_);
  // Stopped by a shutdown: there is nobody to tell, and "gateway stopped" stays the last record.
  if (!cancelled) done(std::move(out));
}

void Successor::Cancel() {
  if (cancelFd_ >= 0) {
    uint64_t one = 1;
    // An eventfd of our own takes a counter write; nothing to do if it did not.
    [[maybe_unused]] const ssize_t n = ::write(cancelFd_, &one, sizeof(one));
  }
  if (waiter_.joinable()) waiter_.join();
}

Successor::~Successor() {
  Cancel();
  closeFd(cancelFd_);
}

}  // namespace ferrox::cmd
