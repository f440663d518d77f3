/*
 * Pins down the exact log text of rejected and closed connections, the counters a rejection
 * raises, and the choice of peer form and close reason. Records go through a real logger into a
 * pipe, and what comes out is compared as a whole string, so a changed attribute order or spelling
 * fails a test just as a wrong value does. The rejected records also need the listener's counters,
 * taken from the metrics each test passes in.
 */
#include "internal/gateway/record.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "internal/observability/metrics.h"
#include "test/support/count_allocations.h"

namespace ferrox::gateway {
namespace {

using reason::Reason;

// The "reason" attribute as the record spells it.
std::string reasonAttr(Reason r) {
  // The raw string ends after the value's opening quote, so a word w gives "reason":"w" with no
  // comma on either side; callers add their own.
  return R"("reason":")" + std::string(reason::Word(r)) + "\"";
}

// Writes one record through a logger on a pipe and gives the line after its "time".
template <typename Write>
std::string writtenBy(Write&& write) {
  int fds[2];
  // An empty string equals no expected record, so a failed pipe shows up as a failed comparison.
  if (::pipe2(fds, O_CLOEXEC) != 0) return "";
  {
    logging::Logger log(fds[1]);
    // The record is read only after the logger is gone, on this same thread, so it must fit the
    // pipe's buffer.
    write(log);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // Reading stops at end of file, which comes only once the last write descriptor is closed; with
  // fds[1] still open the last read would block for good.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(fds[0]);
  // The time changes from run to run, so the text is cut where "level" starts; if that is absent,
  // the whole output is returned and shows in the failure message.
  auto at = out.find(R"("level")");
  return at == std::string::npos ? out : out.substr(at);
}

std::string written(const rejectedRecord& rec, observability::Metrics& m) {
  const auto counters = m.Listener("api");
  return writtenBy([&](logging::Logger& log) { rec.Write(log, counters); });
}

std::string written(const closedRecord& rec) {
  return writtenBy([&](logging::Logger& log) { rec.Write(log); });
}

netip::Addr addr(const char* s) {
  return *netip::ParseAddr(s);
}

// Each form of the record, attribute by attribute, and what it counts.
TEST(RejectedRecord, FormsAndCounts) {
  proxyproto::Header h;
  h.Family = proxyproto::Family::TCP4;
  h.SourceIP = addr("192.0.2.7");
  h.DestinationIP = addr("127.0.0.9");
  h.SourcePort = 600;
  h.DestinationPort = 4000;
  const netip::Addr peer = addr("10.1.2.3");
  const errors::Error err = errors::New("dial tcp 127.0.0.9:4000: connection refused");
  const std::string prefix = R"("level":"WARN","msg":"connection rejected","listener":"api",)";

  auto m = observability::NewMetrics();
  EXPECT_EQ(written(rejectedRecord("api", Reason::ConnectionLimit).Peer("[::1]:600"), *m),
            prefix + reasonAttr(Reason::ConnectionLimit) + R"(,"peer":"[::1]:600"})" + "\n");
  // An address prints without a port, and an empty error adds no "error" attribute.
  EXPECT_EQ(written(rejectedRecord("api", Reason::UntrustedPeer).Peer(peer).Error({}), *m),
            prefix + reasonAttr(Reason::UntrustedPeer) + R"(,"peer":"10.1.2.3"})" + "\n");
  EXPECT_EQ(written(rejectedRecord("api", Reason::MissingPrefix)
                        .Peer(peer)
                        .Error(errors::New("missing PROXY prefix")),
                    *m),
            prefix + reasonAttr(Reason::MissingPrefix) +
                R"(,"peer":"10.1.2.3","error":"missing PROXY prefix"})" + "\n");
  EXPECT_EQ(written(rejectedRecord("api", Reason::DestinationIPDenied).Header(peer, h), *m),
            prefix + reasonAttr(Reason::DestinationIPDenied) +
                R"(,"peer_ip":"10.1.2.3","client_ip":"192.0.2.7",)"
                R"("destination_ip":"127.0.0.9","destination_port":4000})" +
                "\n");
  EXPECT_EQ(
      written(rejectedRecord("api", Reason::BackendDialFailed).Header(peer, h).Error(err), *m),
      prefix + reasonAttr(Reason::BackendDialFailed) +
          R"(,"peer_ip":"10.1.2.3","client_ip":"192.0.2.7",)"
          R"("destination_ip":"127.0.0.9","destination_port":4000,)"
          R"("error":"dial tcp 127.0.0.9:4000: connection refused"})" +
          "\n");
  // Only the counting matters here, so the text is dropped: this is the second dial failure that
  // the total of 2 below needs.
  written(rejectedRecord("api", Reason::PassthroughBackendDialFailed).Peer(peer).Error(err), *m);

  std::string text;
  m->WritePrometheus(text);
  for (Reason r : {Reason::BackendDialFailed, Reason::ConnectionLimit,
                   Reason::PassthroughBackendDialFailed, Reason::UntrustedPeer}) {
    // Each of these reasons was written once above. The newline after the 1 keeps a count such as
    // 10 from matching.
    const std::string line = R"(gateway_rejections_total{listener="api",reason=")" +
                             std::string(reason::Word(r)) + "\"} 1\n";
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  // Only the two dial failures count as failed dials.
  EXPECT_NE(text.find("gateway_backend_dial_failures_total{listener=\"api\"} 2\n"),
            std::string::npos)
      << text;
}

// Counting a refusal takes no lock and no lookup: nothing is allocated on the way, even for the
// first refusal of its reason.
TEST(RejectedRecord, CountingAllocatesNothing) {
  auto m = observability::NewMetrics();
  m->RegisterListeners({"api"});
  // Resolved outside the measured part, so whatever the listener lookup allocates is not charged
  // to counting.
  const auto counters = m->Listener("api");
  for (std::size_t i = 0; i < reason::kCount; ++i) {
    // Relies on the reasons being numbered from 0 to kCount - 1 without gaps.
    const auto why = static_cast<Reason>(i);
    EXPECT_EQ(testsupport::allocationsIn([&] {
                // A failed backend dial is counted both as a dial error and as a rejection, so
                // both calls are measured.
                if (why == Reason::BackendDialFailed) counters.DialError();
                counters.Rejected(why);
              }),
              0)
        << reason::Word(why);
  }
}

// The peer's form follows the reason, and for a gateway's own address the path.
TEST(RejectedRecord, PeerForms) {
  struct Case {
    Reason why;
    bool proxied;
    peerForm want;
  };
  const Case cases[] = {
      {Reason::LocalAddressMismatch, false, peerForm::remoteAddress},
      {Reason::InvalidPeerAddress, false, peerForm::remoteAddress},
      {Reason::UntrustedPeer, false, peerForm::peerIP},
      {Reason::MissingPrefix, false, peerForm::peerIP},
      {Reason::ProxyFamilyMismatch, true, peerForm::peerIP},
      {Reason::PassthroughBackendDialFailed, false, peerForm::peerIP},
      {Reason::DestinationPortDenied, true, peerForm::header},
      {Reason::BackendDialFailed, true, peerForm::header},
      {Reason::UnusableClientAddress, true, peerForm::header},
      {Reason::DestinationIsGateway, true, peerForm::header},
      {Reason::DestinationIsGateway, false, peerForm::peerIP},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(peerFormOf(c.why, c.proxied), c.want) << reason::Word(c.why) << " " << c.proxied;
  }
}

// Both paths and every close reason, attribute by attribute; a v2 header adds its version and
// TLVs last.
TEST(ClosedRecord, Forms) {
  proxyproto::Header v1;
  v1.Family = proxyproto::Family::TCP4;
  v1.SourceIP = addr("192.0.2.7");
  v1.DestinationIP = addr("127.0.0.9");
  v1.SourcePort = 600;
  v1.DestinationPort = 4000;
  proxyproto::Header v2 = v1;
  // Version is left unset in v1, and the first expected line below has no proxy_version; setting 2
  // brings it in as "v2".
  v2.Version = 2;
  proxyproto::TLVs tlvs;
  tlvs.Authority = "lb.example";
  tlvs.AzureLinkID = 7;
  v2.Tlvs = std::make_shared<const proxyproto::TLVs>(tlvs);
  const netip::Addr peer = addr("10.1.2.3");
  const netip::AddrPort original(addr("127.0.0.8"), 80);
  const std::string prefix =
      R"("level":"INFO","msg":"connection closed","listener":"api","peer_ip":"10.1.2.3",)";
  const std::string headerAddrs =
      R"("client_ip":"192.0.2.7","client_port":600,"destination_ip":"127.0.0.9",)"
      R"("destination_port":4000,"proxy_protocol":true,)";
  const std::string tail = R"("mode":"relay","bytes_up":5,"bytes_down":7,"duration_ms":12,)";

  // The record holds pointers to the addresses and headers, so these locals must outlive each
  // write. The original destination is set from the start, yet the two lines with a header must
  // not show it.
  closedRecord rec{.listener = "api",
                   .peerIP = &peer,
                   .header = &v1,
                   .original = &original,
                   .mode = "relay",
                   .bytesUp = 5,
                   .bytesDown = 7,
                   .durationMs = 12,
                   .why = reason::Close::Complete};
  EXPECT_EQ(written(rec), prefix + headerAddrs + tail + R"("close_reason":"complete"})" + "\n");

  rec.header = &v2;
  rec.why = reason::Close::IdleTimeout;
  EXPECT_EQ(written(rec), prefix + headerAddrs + tail +
                              R"("close_reason":"idle_timeout","proxy_version":"v2",)"
                              R"("authority":"lb.example","azure_private_link_id":7})" +
                              "\n");

  // Without a header the destination comes from original, the client attributes vanish and
  // proxy_protocol turns false.
  rec.header = nullptr;
  rec.why = reason::Close::RelayError;
  EXPECT_EQ(written(rec),
            prefix +
                R"("destination_ip":"127.0.0.8","destination_port":80,"proxy_protocol":false,)" +
                tail + R"("close_reason":"relay_error"})" + "\n");
}

TEST(ClosedRecord, CloseReasonOfARelay) {
  relay::Result r;
  EXPECT_EQ(closeOf(r), reason::Close::Complete);
  // An error in the down direction alone is enough for RelayError, and it is still set when the
  // idle flag joins it below.
  r.DownErr = errors::New("reset");
  EXPECT_EQ(closeOf(r), reason::Close::RelayError);
  r.IdleTimedOut = true;  // an idle end closes both ways, which may fail a write: idle wins
  EXPECT_EQ(closeOf(r), reason::Close::IdleTimeout);
  relay::Result up;
  up.UpErr = errors::New("broken pipe");
  EXPECT_EQ(closeOf(up), reason::Close::RelayError);
}

}  // namespace
}  // namespace ferrox::gateway
