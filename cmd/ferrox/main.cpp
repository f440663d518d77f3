#include <signal.h>

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/ferrox/cmd.h"
#include "cmd/ferrox/reload.h"

int main(int argc, char** argv) {
  // A write into a reset socket or a closed log pipe must fail with EPIPE, not end the process.
  signal(SIGPIPE, SIG_IGN);

  // Kept for a reload, which starts this program again the way it was started.
  ferrox::cmd::SetInvocation(argc, argv);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ferrox::errors::Error err;
  try {
    err = ferrox::cmd::run(args, std::cout, std::cerr);
  } catch (const std::exception& e) {
    err = ferrox::errors::New(e.what());
  }
  std::cout.flush();
  if (!err) return 0;
  std::cerr << "ferrox: " << err.Message() << "\n";
  std::cerr.flush();
  return 1;
}
