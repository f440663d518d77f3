// The "connection rejected" record, built in one place for every refusal.
#pragma once

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <cassert>
#include <cstddef>
#include <new>
#include <span>
#include <string>
#include <string_view>

#include "internal/errors/errors.h"
#include "internal/logging/logging.h"
#include "internal/netip/netip.h"
#include "internal/proxyproto/proxyproto.h"
#include "internal/reason/reason.h"

namespace ferrox::observability {
class Metrics;
}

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
  a.Add(logging::Attr::Str("proxy_version", "v2"));
  if (!h.Tlvs) return;
  const proxyproto::TLVs& t = *h.Tlvs;
  if (t.Authority) a.Add(logging::Attr::Str("authority", *t.Authority));
  if (t.UniqueID) a.Add(logging::Attr::Str("unique_id", *t.UniqueID));
  if (t.AwsVpceID) a.Add(logging::Attr::Str("aws_vpce_id", *t.AwsVpceID));
  if (t.AzureLinkID) a.Add(logging::Attr::Uint("azure_private_link_id", *t.AzureLinkID));
  if (t.GcpPscConnectionID) {
    a.Add(logging::Attr::Uint("gcp_psc_connection_id", *t.GcpPscConnectionID));
  }
}

// The remote address as address and port, IPv6 in brackets, not unmapped.
std::string remoteAddressText(const boost::asio::ip::tcp::endpoint& ep);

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

  // Counts the failed dial when the reason is one, then the refusal; then writes the record.
  void Write(logging::Logger& log, observability::Metrics& metrics) const;

 private:
  std::string_view listener_;
  reason::Reason why_;
  attrList<14> attrs_;
};

}  // namespace ferrox::gateway
