// Port ranges and the read-only queries of a loaded configuration.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "internal/config/config_internal.h"

namespace ferrox::config {

namespace {
constexpr std::string_view kPassthroughOriginal = "passthrough-original";
constexpr std::string_view kStatic = "static";

bool lists(const std::vector<std::string>& versions, std::string_view v) {
  return std::find(versions.begin(), versions.end(), v) != versions.end();
}
}  // namespace

errors::Result<uint16_t> parsePort(std::string_view text) {
  static const errors::Error errPort = errors::New("port must be canonical decimal 1..65535");
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return errPort;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return errPort;
    // Stop accumulating once too large, but keep checking that the rest are digits.
    if (v <= 65535) v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v == 0 || v > 65535) return errPort;
  return static_cast<uint16_t>(v);
}

errors::Result<PortRange> ParsePortRange(std::string_view text) {
  std::string_view first = text, second;
  size_t dash = text.find('-');
  bool two = dash != std::string_view::npos;
  if (two) {
    first = text.substr(0, dash);
    second = text.substr(dash + 1);
    if (second.find('-') != std::string_view::npos) {
      return errors::New("invalid port range " + errors::Quote(text));
    }
  }
  auto start = parsePort(first);
  if (!start) return errors::Wrap("invalid port range " + errors::Quote(text), start.error());
  uint16_t end = *start;
  if (two) {
    auto e = parsePort(second);
    if (!e) return errors::Wrap("invalid port range " + errors::Quote(text), e.error());
    end = *e;
  }
  if (end < *start) return errors::New("invalid descending port range " + errors::Quote(text));
  return PortRange{*start, end};
}

std::string PortRange::String() const {
  if (Start == End) return std::to_string(Start);
  return std::to_string(Start) + "-" + std::to_string(End);
}

std::string EncodeJSON(const PortRange& r) {
  // Appended rather than "\"" + text + "\"": at -O3 g++ 12 reports a false -Wrestrict for the
  // insert at the front that the operator+ form compiles to.
  std::string out(1, '"');
  out += r.String();
  out += '"';
  return out;
}

bool ListenerConfig::AllowsDestinationPort(uint16_t port) const {
  return std::any_of(AllowedDestinationPorts.begin(), AllowedDestinationPorts.end(),
                     [port](const PortRange& r) { return r.Contains(port); });
}

bool ListenerConfig::AllowsMissingProxyPassthrough() const {
  return MissingProxyPolicy == kPassthroughOriginal;
}

bool ListenerConfig::AcceptsV1() const {
  return ProxyProtocol.empty() || lists(ProxyProtocol, "v1");
}

bool ListenerConfig::AcceptsV2() const {
  return lists(ProxyProtocol, "v2");
}

bool ListenerConfig::StaticBackend() const {
  return Backend == kStatic;
}

std::vector<std::string> Config::SortedListenerNames() const {
  std::vector<std::string> names;
  names.reserve(Listeners.size());
  for (const auto& l : Listeners) names.push_back(l.Name);
  // std::string compares as unsigned bytes, which is the order wanted here.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace ferrox::config
