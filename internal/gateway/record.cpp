/*
 * Builds and writes the two records that end a connection. A refusal is gathered through chained
 * calls on rejectedRecord, with peerFormOf telling which form of peer suits the reason, and its
 * Write updates the counters before logging. A relay's end is filled into closedRecord, whose
 * Write assembles the attributes on the stack, with closeOf supplying the reason. Attributes
 * appear in the order they are added, so the order of calls is the order in the log.
 */
#include "internal/gateway/record.h"

#include "internal/gateway/messages.h"

namespace ferrox::gateway {

using logging::Attr;
using reason::Reason;

// Falls back to Asio's own text when the socket address does not convert; brackets keep an IPv6
// address apart from its port, as in "[::1]:443".
std::string remoteAddressText(const boost::asio::ip::tcp::endpoint& ep) {
  auto ap = netip::FromSockaddr(ep.data(), static_cast<socklen_t>(ep.size()));
  if (ap.ok()) return ap->String();
  std::string a = ep.address().to_string();
  if (ep.address().is_v6()) a = "[" + a + "]";
  return a + ":" + std::to_string(ep.port());
}

peerForm peerFormOf(Reason why, bool proxied) {
  switch (why) {
    case Reason::LocalAddressMismatch:
    case Reason::InvalidPeerAddress:
      return peerForm::remoteAddress;  // before the peer address is known to parse
    case Reason::DestinationIPDenied:
    case Reason::DestinationPortDenied:
    case Reason::OriginalDestinationPortMismatch:
    case Reason::BackendDialFailed:
    case Reason::UnusableClientAddress:
      return peerForm::header;
    // This refusal can come with or without a header, so the reason alone does not settle the
    // form.
    case Reason::DestinationIsGateway:
      return proxied ? peerForm::header : peerForm::peerIP;
    default:
      return peerForm::peerIP;
  }
}

rejectedRecord::rejectedRecord(std::string_view listener, Reason why) : why_(why) {
  attrs_.Add(Attr::Str(key::kListener, listener));
  attrs_.Add(Attr::Str(key::kReason, reason::Word(why_)));
}

rejectedRecord& rejectedRecord::Peer(std::string_view text) {
  attrs_.Add(Attr::Str(key::kPeer, text));
  return *this;
}

rejectedRecord& rejectedRecord::Peer(const netip::Addr& ip) {
  attrs_.Add(Attr::Addr(key::kPeer, ip));
  return *this;
}

rejectedRecord& rejectedRecord::Header(const netip::Addr& peerIP, const proxyproto::Header& h) {
  attrs_.Add(Attr::Addr(key::kPeerIP, peerIP));
  attrs_.Add(Attr::Addr(key::kClientIP, h.SourceIP));
  attrs_.Add(Attr::Addr(key::kDestinationIP, h.DestinationIP));
  attrs_.Add(Attr::Int(key::kDestinationPort, h.DestinationPort));
  return *this;
}

rejectedRecord& rejectedRecord::Error(const errors::Error& err) {
  if (err) attrs_.Add(Attr::Err(key::kError, err));
  return *this;
}

// The fullest chain uses 13 of the 14 slots: listener and reason, four from Header, one error and
// up to six here. attrList checks its capacity only by assert, so a new attribute may need a
// larger size.
rejectedRecord& rejectedRecord::V2(const proxyproto::Header& h) {
  addV2Attrs(attrs_, h);
  return *this;
}

void rejectedRecord::Write(logging::Logger& log,
                           const observability::Metrics::ListenerCounters& counters) const {
  // A failed dial counts twice, as a dial error and as a rejection under its reason.
  if (why_ == Reason::BackendDialFailed || why_ == Reason::PassthroughBackendDialFailed) {
    counters.DialError();
  }
  counters.Rejected(why_);
  log.Log(logging::Level::Warn, msg::kRejected, attrs_.Span());
}

reason::Close closeOf(const relay::Result& r) {
  // Tested first, so an idle timeout is reported as such even if a direction also holds an error.
  if (r.IdleTimedOut) return reason::Close::IdleTimeout;
  return r.UpErr || r.DownErr ? reason::Close::RelayError : reason::Close::Complete;
}

void closedRecord::Write(logging::Logger& log) const {
  // At most 18 slots are filled: twelve for a v1 header, plus the version and five TLVs for v2.
  attrList<20> a;
  a.Add(Attr::Str(key::kListener, listener));
  a.Add(Attr::Addr(key::kPeerIP, *peerIP));
  if (header != nullptr) {
    a.Add(Attr::Addr(key::kClientIP, header->SourceIP));
    a.Add(Attr::Int(key::kClientPort, header->SourcePort));
    a.Add(Attr::Addr(key::kDestinationIP, header->DestinationIP));
    a.Add(Attr::Int(key::kDestinationPort, header->DestinationPort));
  } else {
    // Without a header, original must be set, as it is dereferenced unchecked.
    a.Add(Attr::Addr(key::kDestinationIP, original->addr()));
    a.Add(Attr::Int(key::kDestinationPort, original->port()));
  }
  a.Add(Attr::Bool(key::kProxyProtocol, header != nullptr));
  a.Add(Attr::Str(key::kMode, mode));
  a.Add(Attr::Int(key::kBytesUp, bytesUp));
  a.Add(Attr::Int(key::kBytesDown, bytesDown));
  a.Add(Attr::Int(key::kDurationMs, durationMs));
  a.Add(Attr::Str(key::kCloseReason, reason::Word(why)));
  if (header != nullptr) addV2Attrs(a, *header);
  log.Log(logging::Level::Info, msg::kClosed, a.Span());
}

}  // namespace ferrox::gateway
