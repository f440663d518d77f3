#include "cmd/ferrox/cmd.h"

#include <optional>

#include "internal/observability/buildinfo.h"

namespace ferrox::cmd {

// The version comes from the CMake cache variable of the same name; the commit and the build
// time from the generated build information.
#if !defined(FERROX_VERSION)
#error "FERROX_VERSION must be defined by the build"
#endif

const std::string_view kVersion = FERROX_VERSION;
const std::string_view kCommit = buildinfo::kCommit;
const std::string_view kBuildTime = buildinfo::kBuildTime;

namespace {

constexpr std::string_view kConfigFlag = "config";
constexpr std::string_view kConfigUsage = "path to JSON configuration";
constexpr std::string_view kHelpRequested = "flag: help requested";

void writeUsage(std::string_view command, std::ostream& err) {
  err << "Usage of " << command << ":\n"
      << "  -" << kConfigFlag << " string\n"
      << "    \t" << kConfigUsage << "\n";
}

// A parse failure: its line, then the usage block, and the same text as the error.
errors::Error parseFailure(std::string_view command, std::string message, std::ostream& err) {
  err << message << "\n";
  writeUsage(command, err);
  return errors::New(std::move(message));
}

}  // namespace

errors::Error usageError() {
  return errors::New("usage: ferrox {check --config PATH|serve --config PATH|version}");
}

errors::Result<std::string> parseConfigFlag(std::string_view command,
                                            std::span<const std::string> args, std::ostream& err) {
  std::string path;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A lone "-" and anything without a leading dash end the options.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options and is dropped
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return parseFailure(command, "bad flag syntax: " + arg, err);
    }
    ++i;

    std::optional<std::string_view> value;
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    if (name != kConfigFlag) {
      if (name == "h" || name == "help") {
        writeUsage(command, err);
        return errors::New(std::string(kHelpRequested));
      }
      return parseFailure(command, "flag provided but not defined: -" + std::string(name), err);
    }
    if (!value) {
      // The next argument is the value whatever it looks like, a leading dash included.
      if (i == args.size()) {
        return parseFailure(command, "flag needs an argument: -" + std::string(name), err);
      }
      value = args[i++];
    }
    path = std::string(*value);
  }

  if (i != args.size() || path.empty()) {
    return errors::New(std::string(command) + " requires --config PATH");
  }
  return path;
}

errors::Error run(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  if (args.empty()) return usageError();
  const std::string& command = args[0];
  if (command == "check" || command == "serve") {
    auto path = parseConfigFlag(command, args.subspan(1), err);
    if (!path) return path.error();
    if (command == "check") return check(*path, out);
    return serve(*path);
  }
  if (command == "version") {
    out << "ferrox " << kVersion << " commit=" << kCommit << " built=" << kBuildTime << "\n";
    out.flush();
    return {};
  }
  return usageError();
}

}  // namespace ferrox::cmd
