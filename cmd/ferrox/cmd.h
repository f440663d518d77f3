// The ferrox command line: the three commands, the option parser and the validation sequence
// shared by check and serve.
#pragma once

#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "internal/acl/acl.h"
#include "internal/backend/backend.h"
#include "internal/config/config.h"
#include "internal/errors/errors.h"
#include "internal/gateway/gateway.h"

namespace ferrox::cmd {

// Build information printed by `version`; fixed when the program is built.
extern const std::string_view kVersion;
extern const std::string_view kCommit;
extern const std::string_view kBuildTime;

// Runs one command given the arguments after the program name. The version line and the check
// summary go to `out`, the option parser's messages to `err`; serve logs to descriptor 1.
errors::Error run(std::span<const std::string> args, std::ostream& out, std::ostream& err);

// Parses the one option of check and serve (`-config`/`--config`) and gives the path. Parse
// failures are written to `err` together with the usage block of `command`.
errors::Result<std::string> parseConfigFlag(std::string_view command,
                                            std::span<const std::string> args, std::ostream& err);

errors::Error usageError();

// What the validation sequence gives: the configuration, the backend dialer and the trusted
// proxy list. Serve hands it to the gateway whole, so each is read or built once.
using Validated = gateway::Validated;

// Load, host checks, trusted proxy list, dialer; the first failure is given unchanged.
errors::Result<Validated> validate(const std::string& path);

// validate, backend preflight, then the summary line on `out`.
errors::Error check(const std::string& path, std::ostream& out);

// Runs the gateway until SIGINT or SIGTERM; gives none after a stop by signal.
errors::Error serve(const std::string& path);

}  // namespace ferrox::cmd
