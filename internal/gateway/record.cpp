#include "internal/gateway/record.h"

#include "internal/gateway/messages.h"
#include "internal/observability/metrics.h"

namespace ferrox::gateway {

using logging::Attr;

std::string remoteAddressText(const boost::asio::ip::tcp::endpoint& ep) {
  auto ap = netip::FromSockaddr(ep.data(), static_cast<socklen_t>(ep.size()));
  if (ap.ok()) return ap->String();
  std::string a = ep.address().to_string();
  if (ep.address().is_v6()) a = "[" + a + "]";
  return a + ":" + std::to_string(ep.port());
}

rejectedRecord::rejectedRecord(std::string_view listener, reason::Reason why)
    : listener_(listener), why_(why) {
  attrs_.Add(Attr::Str("listener", listener_));
  attrs_.Add(Attr::Str("reason", reason::Word(why_)));
}

rejectedRecord& rejectedRecord::Peer(std::string_view text) {
  attrs_.Add(Attr::Str("peer", text));
  return *this;
}

rejectedRecord& rejectedRecord::Peer(const netip::Addr& ip) {
  attrs_.Add(Attr::Addr("peer", ip));
  return *this;
}

rejectedRecord& rejectedRecord::Header(const netip::Addr& peerIP, const proxyproto::Header& h) {
  attrs_.Add(Attr::Addr("peer_ip", peerIP));
  attrs_.Add(Attr::Addr("client_ip", h.SourceIP));
  attrs_.Add(Attr::Addr("destination_ip", h.DestinationIP));
  attrs_.Add(Attr::Int("destination_port", h.DestinationPort));
  return *this;
}

rejectedRecord& rejectedRecord::Error(const errors::Error& err) {
  if (err) attrs_.Add(Attr::Err("error", err));
  return *this;
}

rejectedRecord& rejectedRecord::V2(const proxyproto::Header& h) {
  addV2Attrs(attrs_, h);
  return *this;
}

void rejectedRecord::Write(logging::Logger& log, observability::Metrics& metrics) const {
  if (why_ == reason::Reason::BackendDialFailed ||
      why_ == reason::Reason::PassthroughBackendDialFailed) {
    metrics.DialError(listener_);
  }
  metrics.Rejected(listener_, reason::Word(why_));
  log.Log(logging::Level::Warn, msg::kRejected, attrs_.Span());
}

}  // namespace ferrox::gateway
