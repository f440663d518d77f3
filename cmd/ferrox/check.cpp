#include <chrono>

#include "cmd/ferrox/cmd.h"

namespace ferrox::cmd {

errors::Result<Validated> validate(const std::string& path) {
  auto loaded = config::Load(path);
  if (!loaded) return loaded.error();
  auto cfg = std::make_shared<const config::Config>(std::move(loaded).value());

  if (auto err = cfg->ValidateHost()) return err;

  auto trusted = acl::LoadPrefixFile(cfg->TrustedProxyCIDRsFile);
  if (!trusted) return trusted.error();

  auto dialer = backend::New(cfg->Mode, cfg->BackendDialTimeout.Std(), cfg->Transparent.SocketMark);
  if (!dialer) return dialer.error();

  return Validated{std::move(cfg), std::move(dialer).value(), std::move(trusted).value()};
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
