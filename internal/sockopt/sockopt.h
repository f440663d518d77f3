// Socket-level helpers shared by the listeners, the dialers and the connections.
#pragma once

#include "internal/errors/errors.h"

namespace ferrox::sockopt {

// setsockopt(2) of one int option; the error from errno.
errors::Error SetInt(int fd, int level, int option, int value);

// No-delay and keep-alive (first probe after 15 s idle, every 15 s, 9 probes) for the
// connections a listening socket accepts. Set on the listening socket: Linux copies these
// options to every socket accepted from it, five system calls fewer per connection. Failures
// only cost tuning and are ignored.
void TuneAccepted(int listenFd);

// The error of a socket operation that ran past its deadline: "i/o timeout".
errors::Error TimeoutError();

}  // namespace ferrox::sockopt
