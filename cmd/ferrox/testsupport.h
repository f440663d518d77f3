// Test support for the command tests: the real binary run as a child process, temporary
// folders and loopback configurations. Ports and clients come from test/support/net.h.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ferrox::testsupport {

struct ChildOptions {
  std::string cwd;                                       // empty: inherit
  std::vector<std::pair<std::string, std::string>> env;  // added to the test's environment
  bool dropNetAdmin = false;  // drop CAP_NET_ADMIN and CAP_NET_RAW before exec
};

struct Outcome {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// A child process with its standard output and error on pipes. The destructor kills it (by
// its PID) when it still runs.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const ChildOptions& opts = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int sig) const;
  // Reads standard output until a line holding `needle` is complete; false at end of output
  // or when `timeout` passes first.
  bool WaitForLine(std::string_view needle, std::chrono::milliseconds timeout);
  // Reads both pipes to their end and reaps the child; a child that is still running after
  // `timeout` is killed (the status then shows SIGKILL).
  Outcome Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Keeps reading output for `d`.
  void Collect(std::chrono::milliseconds d);
  // Standard output read so far.
  const std::string& Out() const { return out_; }

 private:
  // Waits up to `timeoutMs` for output and appends it; false once both pipes are closed.
  bool pump(int timeoutMs);

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_;
  std::string err_;
};

// Runs the command to its end.
Outcome Run(const std::vector<std::string>& argv, const ChildOptions& opts = {});

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  // Writes `content` to `name` inside the folder (atomically, by rename) and gives its path.
  std::string Write(const std::string& name, std::string_view content) const;

 private:
  std::string path_;
};

// A listening TCP socket on 127.0.0.1 (port 0: any), closed by the destructor.
class Listener {
 public:
  explicit Listener(uint16_t port = 0);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  uint16_t Port() const { return port_; }
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

struct ListenerSpec {
  std::string name;
  std::string listen;
  std::string ports;  // one port range text
};

struct ConfigParams {
  std::string mode = "relay";
  std::vector<ListenerSpec> listeners;
  std::string trustedFile;
  std::string destination = "127.0.0.1";
  std::string admin = "127.0.0.1:19090";
  std::string shutdownGrace = "10s";
};

// A complete configuration for loopback addresses.
std::string ConfigJSON(const ConfigParams& params);

}  // namespace ferrox::testsupport
