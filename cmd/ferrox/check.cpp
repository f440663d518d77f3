/*
 * Builds the validated bundle from a configuration path and, for check, probes the backend before
 * printing one summary line. Any failing step returns at once, so a failed check writes nothing to
 * the output.
 */
#include "cmd/ferrox/cmd.h"

namespace ferrox::cmd {

errors::Result<Validated> validate(const std::string& path) {
  auto loaded = config::Load(path);
  if (!loaded) return loaded.error();
  auto cfg = std::make_shared<const config::Config>(std::move(loaded).value());

  // Comes before Assemble, so a foreign address is reported ahead of trusted list faults.
  if (auto err = cfg->ValidateHost()) return err;

  // The trusted proxy list, then the dialer.
  return gateway::Assemble(std::move(cfg));
}

errors::Error check(const std::string& path, std::ostream& out) {
  auto v = validate(path);
  if (!v) return v.error();
  if (auto err = v->dialer->Preflight()) return errors::Wrap("backend preflight", err);

  const config::Config& cfg = *v->config;
  out << "configuration valid: mode=" << cfg.Mode << " listeners=" << cfg.Listeners.size()
      << " max_connections=" << cfg.MaxConnections << " trusted_cidrs=" << v->trusted->Len()
      << " trusted_sha256=" << v->trusted->Digest() << "\n";
  out.flush();
  return {};
}

}  // namespace ferrox::cmd
