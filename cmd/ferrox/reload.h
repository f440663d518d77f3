// Hitless reload: the process that serves starts its successor with the listening sockets,
// and the successor takes them over. Both ends speak the systemd socket-passing convention
// (LISTEN_FDS, LISTEN_PID, LISTEN_FDNAMES), so socket activation takes the same road.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/gateway/gateway.h"

namespace ferrox::cmd {

// How this process was started, for starting it again: the executable's path made absolute
// at start (a package upgrade replaces the file; /proc/self/exe would still be the old one)
// and the arguments. Set once by main before anything else runs.
struct Invocation {
  std::string executable;
  std::vector<std::string> argv;
};
void SetInvocation(int argc, char** argv);
const Invocation& CurrentInvocation();

// What the starter of this process passed to it. Taken once, at the start of serve: the
// variables are removed so that no child of ours sees them.
struct Handed {
  std::vector<gateway::InheritedSocket> sockets;
  // Passed by a ferrox handing over: it waits on `readyFd` for "READY=1", and `stderrFd` is
  // the real standard error, ours again once ready (until then a pipe that the predecessor
  // reads, to report why we failed).
  bool fromHandover = false;
  int readyFd = -1;
  int stderrFd = -1;
};
errors::Result<Handed> TakeHanded();

// Tells the predecessor that this process serves and takes the real standard error back.
// Once; nothing without a predecessor.
void ReportReady(Handed& h);

// One reload in progress: the new process and the thread that waits for its word.
class Successor {
 public:
  struct Outcome {
    int pid = -1;
    errors::Error err;       // none when the new process is ready
    std::string exitStatus;  // how it ended, when it did ("exit status 1", "signal 9")
    std::string stderrTail;  // the last lines it wrote to standard error
  };

  // Starts `inv` with `sockets` (owned from here on). `done` runs once, on the waiting
  // thread, when the new process is ready or has failed; not after Cancel stopped it. The pid is
  // that of the new process, or an error when it could not be started.
  static errors::Result<std::unique_ptr<Successor>> Start(
      const Invocation& inv, std::vector<gateway::ListeningSocket> sockets,
      std::chrono::milliseconds readyLimit, std::function<void(Outcome)> done);
  ~Successor();
  Successor(const Successor&) = delete;
  Successor& operator=(const Successor&) = delete;

  int Pid() const { return pid_; }
  // Stops a new process that has not reported yet (the gateway is stopping) and waits for the
  // waiting thread.
  void Cancel();

 private:
  Successor() = default;
  void wait(std::chrono::milliseconds readyLimit, std::function<void(Outcome)> done);

  int pid_ = -1;
  int readyFd_ = -1;
  int stderrFd_ = -1;
  int cancelFd_ = -1;
  std::thread waiter_;
};

}  // namespace ferrox::cmd
