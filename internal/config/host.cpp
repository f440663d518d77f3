// Host validation: configured addresses must be assigned to this machine's interfaces.
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>

#include "internal/config/config.h"
#include "internal/config/config_internal.h"

namespace ferrox::config {

namespace {

// The prefix length of a netmask, or -1 when its ones are not contiguous from the top.
int maskBits(const uint8_t* mask, size_t len) {
  int bits = 0;
  size_t i = 0;
  for (; i < len && mask[i] == 0xff; ++i) bits += 8;
  if (i < len) {
    uint8_t b = mask[i];
    while (b & 0x80) {
      ++bits;
      b = static_cast<uint8_t>(b << 1);
    }
    if (b != 0) return -1;
    for (++i; i < len; ++i) {
      if (mask[i] != 0) return -1;
    }
  }
  return bits;
}

}  // namespace

errors::Result<std::unordered_set<netip::Addr>> LocalAddresses() {
  // getifaddrs reports the addresses of every interface, up or down, in one kernel dump, so
  // there is no separate per-interface step that could fail.
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return errors::Wrap("list interfaces", errors::FromErrno(errno));
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> guard(list, &::freeifaddrs);

  std::unordered_set<netip::Addr> out;
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr) continue;
    netip::Addr addr;
    int bits = -1;
    if (ifa->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
      std::array<uint8_t, 4> b;
      std::memcpy(b.data(), &sin->sin_addr, 4);
      addr = netip::Addr::From4(b);
      bits = 32;
      if (ifa->ifa_netmask != nullptr) {
        const auto* m = reinterpret_cast<const sockaddr_in*>(ifa->ifa_netmask);
        bits = maskBits(reinterpret_cast<const uint8_t*>(&m->sin_addr), 4);
      }
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      // The scope id is dropped: members carry no zone.
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      addr = netip::Addr::From16(b);
      bits = 128;
      if (ifa->ifa_netmask != nullptr) {
        const auto* m = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_netmask);
        bits = maskBits(reinterpret_cast<const uint8_t*>(&m->sin6_addr), 16);
      }
    } else {
      continue;
    }
    // An address whose mask is no prefix length is not a usable interface address.
    if (bits < 0) continue;
    out.insert(addr.Unmap());
  }
  return out;
}

errors::Error validateHost(const Config& cfg, const std::unordered_set<netip::Addr>& local) {
  for (size_t i = 0; i < cfg.Listeners.size(); ++i) {
    auto listen = netip::ParseAddrPort(cfg.Listeners[i].Listen);
    // ValidateStatic has accepted every listen text; a failure here means it was skipped.
    if (!listen) {
      return errors::Wrap("listeners[" + std::to_string(i) + "].listen", listen.error());
    }
    if (local.count(listen->addr().Unmap()) == 0) {
      return errors::New("listeners[" + std::to_string(i) + "].listen address " +
                         listen->addr().String() + " is not configured on this host");
    }
  }
  for (size_t j = 0; j < cfg.AllowedProxyDestinations.size(); ++j) {
    auto addr = netip::ParseAddr(cfg.AllowedProxyDestinations[j]);
    if (!addr) {
      return errors::Wrap("allowed_proxy_destinations[" + std::to_string(j) + "]", addr.error());
    }
    if (local.count(addr->Unmap()) == 0) {
      return errors::New("allowed_proxy_destinations[" + std::to_string(j) + "] address " +
                         addr->String() + " is not configured on this host");
    }
  }
  return {};
}

errors::Error Config::ValidateHost() const {
  auto local = LocalAddresses();
  if (!local) return local.error();
  return validateHost(*this, *local);
}

}  // namespace ferrox::config
