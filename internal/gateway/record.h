// The records of a connection's end, each built in one place: "connection rejected" for every
// refusal, "connection closed" for every relay.
#pragma once

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <string>
#include <string_view>

#include "internal/errors/errors.h"
#include "internal/gateway/keys.h"
#include "internal/logging/logging.h"
#include "internal/netip/netip.h"
#include "internal/observability/metrics.h"
#include "internal/proxyproto/proxyproto.h"
#include "internal/reason/reason.h"
#include "internal/relay/relay.h"

namespace ferrox::gateway {

// The attributes of one record in order, held in place: building a record allocates nothing.
// Like logging::Attr, it holds views and must not outlive the values it was given.
template <std::size_t N>
class attrList {
 public:
  attrList() = default;
  attrList(const attrList&) = delete;
  attrList& operator=(const attrList&) = delete;

  void Add(const logging::Attr& a) {
    assert(n_ < N);
    new (&slots_[n_++]) logging::Attr(a);
  }
  std::span<const logging::Attr> Span() const {
    return {std::launder(reinterpret_cast<const logging::Attr*>(slots_.data())), n_};
  }

 private:
  struct alignas(logging::Attr) slot {
    std::byte bytes[sizeof(logging::Attr)];
  };
  std::array<slot, N> slots_;
  std::size_t n_ = 0;
};

// What a record adds for a v2 header, after all its other attributes: the version, then each
// recorded TLV the header carried. Nothing for a v1 header, whose records stay as they were.
template <std::size_t N>
void addV2Attrs(attrList<N>& a, const proxyproto::Header& h) {
  if (h.Version != 2) return;
  a.Add(logging::Attr::Str(key::kProxyVersion, "v2"));
  if (!h.Tlvs) return;
  const proxyproto::TLVs& t = *h.Tlvs;
  if (t.Authority) a.Add(logging::Attr::Str(key::kAuthority, *t.Authority));
  if (t.UniqueID) a.Add(logging::Attr::Str(key::kUniqueID, *t.UniqueID));
  if (t.AwsVpceID) a.Add(logging::Attr::Str(key::kAwsVpceID, *t.AwsVpceID));
  if (t.AzureLinkID) a.Add(logging::Attr::Uint(key::kAzurePrivateLinkID, *t.AzureLinkID));
  if (t.GcpPscConnectionID) {
    a.Add(logging::Attr::Uint(key::kGcpPscConnectionID, *t.GcpPscConnectionID));
  }
}

// The remote address as address and port, IPv6 in brackets, not unmapped.
std::string remoteAddressText(const boost::asio::ip::tcp::endpoint& ep);

// How the "connection rejected" record names the peer: by the remote address text, by the
// peer address alone, or by the addresses of the header that was read.
enum class peerForm : uint8_t { remoteAddress, peerIP, header };

// The form for a refusal, by its reason and whether a header was read.
peerForm peerFormOf(reason::Reason why, bool proxied);

// One refusal: counted and logged by Write. The peer is named either by a text ("peer": the
// remote address, or the peer address alone) or, once a header was read, by the addresses it
// carried ("peer_ip", "client_ip", "destination_ip", "destination_port").
class rejectedRecord {
 public:
  rejectedRecord(std::string_view listener, reason::Reason why);

  rejectedRecord& Peer(std::string_view text);
  rejectedRecord& Peer(const netip::Addr& ip);
  rejectedRecord& Header(const netip::Addr& peerIP, const proxyproto::Header& h);
  // The "error" attribute; nothing for none.
  rejectedRecord& Error(const errors::Error& err);
  // A v2 header's version and TLVs (see addV2Attrs); last.
  rejectedRecord& V2(const proxyproto::Header& h);

  // Counts the failed dial when the reason is one, then the refusal, on the listener's own
  // counters (atomics alone); then writes the record.
  void Write(logging::Logger& log, const observability::Metrics::ListenerCounters& counters) const;

 private:
  reason::Reason why_;
  attrList<14> attrs_;
};

// How a relay ended, as its record names it.
reason::Close closeOf(const relay::Result& r);

// The end of one relay, written as "connection closed". The addresses are those of the header
// when one was read, else the original destination the client was headed for. Views what it
// is given: every pointer and view must outlive Write.
struct closedRecord {
  std::string_view listener;
  const netip::Addr* peerIP = nullptr;
  const proxyproto::Header* header = nullptr;  // the header path; null on passthrough
  const netip::AddrPort* original = nullptr;   // read only when there is no header
  std::string_view mode;
  int64_t bytesUp = 0;
  int64_t bytesDown = 0;
  int64_t durationMs = 0;  // whole milliseconds, rounded toward zero
  reason::Close why = reason::Close::Complete;

  void Write(logging::Logger& log) const;
};

}  // namespace ferrox::gateway
