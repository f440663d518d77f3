#include "internal/gateway/record.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "internal/observability/metrics.h"

namespace ferrox::gateway {
namespace {

using reason::Reason;

// The "reason" attribute as the record spells it.
std::string reasonAttr(Reason r) {
  return R"("reason":")" + std::string(reason::Word(r)) + "\"";
}

// Writes one record through a logger on a pipe and gives the line after its "time".
std::string written(const rejectedRecord& rec, observability::Metrics& m) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "";
  {
    logging::Logger log(fds[1]);
    rec.Write(log, m);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(fds[0]);
  auto at = out.find(R"("level")");
  return at == std::string::npos ? out : out.substr(at);
}

netip::Addr addr(const char* s) {
  return *netip::ParseAddr(s);
}

// Each form of the record, attribute by attribute, and what it counts.
TEST(RejectedRecord, FormsAndCounts) {
  proxyproto::Header h;
  h.Family = "TCP4";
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
  written(rejectedRecord("api", Reason::PassthroughBackendDialFailed).Peer(peer).Error(err), *m);

  std::string text;
  m->WritePrometheus(text);
  for (Reason r : {Reason::BackendDialFailed, Reason::ConnectionLimit,
                   Reason::PassthroughBackendDialFailed, Reason::UntrustedPeer}) {
    const std::string line = R"(gateway_rejections_total{listener="api",reason=")" +
                             std::string(reason::Word(r)) + "\"} 1\n";
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  // Only the two dial failures count as failed dials.
  EXPECT_NE(text.find("gateway_backend_dial_failures_total{listener=\"api\"} 2\n"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace ferrox::gateway
