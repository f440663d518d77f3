#include "internal/gateway/connection.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "internal/backend/backend.h"
#include "internal/gateway/header_source.h"
#include "internal/gateway/listeners.h"
#include "internal/gateway/record.h"
#include "internal/gateway/state.h"
#include "internal/logging/logging.h"
#include "internal/observability/metrics.h"
#include "internal/originaldst/originaldst.h"

namespace ferrox::gateway {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using reason::Reason;

namespace {

errors::Result<netip::AddrPort> parseAddrPort(const sockaddr* sa, socklen_t len) {
  auto ap = netip::FromSockaddr(sa, len);
  if (!ap.ok()) return ap.error();
  return netip::AddrPort(ap->addr().Unmap(), ap->port());
}

errors::Result<netip::Addr> parsePeerIP(const tcp::endpoint& ep) {
  auto ap = parseAddrPort(ep.data(), static_cast<socklen_t>(ep.size()));
  if (!ap.ok()) return ap.error();
  return ap->addr();
}

// Setting or clearing the deadline must fail on a closed socket: a header read cut short by
// the forced close of shutdown is told apart exactly by this.
errors::Error deadlineCheck(const loop::Socket& s, std::string_view what) {
  if (s.IsOpen()) return {};
  return errors::Wrap(what, errors::ErrClosed());
}

errors::Result<netip::AddrPort> localAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return errors::FromErrno(errno);
  }
  return parseAddrPort(reinterpret_cast<const sockaddr*>(&ss), len);
}

}  // namespace

const std::array<connection::check, 4> connection::kArrivalChecks = {
    &connection::checkLocalAddress,
    &connection::checkPeer,
    &connection::checkTrust,
    &connection::checkOriginalDestination,
};

// The older checks keep their reasons: the self-dial and client checks come after them.
const std::array<connection::check, 6> connection::kHeaderChecks = {
    &connection::checkFamily,
    &connection::checkDestination,
    &connection::checkDestinationPort,
    &connection::checkOriginalPort,
    &connection::checkDestinationNotGateway,
    &connection::checkClientAddress,
};

const std::array<connection::check, 2> connection::kStaticHeaderChecks = {
    &connection::checkFamily,
    &connection::checkClientAddress,
};

const std::array<connection::check, 3> connection::kPassthroughChecks = {
    &connection::checkLoop,
    &connection::checkPassthroughPort,
    &connection::checkOriginalNotGateway,
};

connection::connection(std::shared_ptr<gatewayState> gw, std::size_t thread,
                       std::shared_ptr<const runtimeListener> listener,
                       observability::Metrics::ListenerCounters counters, int client,
                       const tcp::endpoint& peer)
    : gw_(std::move(gw)),
      thread_(thread),
      listener_(std::move(listener)),
      counters_(counters),
      peerEndpoint_(peer),
      peer_(parsePeerIP(peer)) {
  // A socket that cannot be watched is closed here; the checks then refuse the connection.
  (void)client_.Open(*gw_->loops[thread_], client);
}

connection::~connection() = default;

const listenerPolicy& connection::policy() const {
  return listener_->policy;
}

loop::Task<void> connection::Serve(std::shared_ptr<connection> self) {
  connection& c = *self;
  c.start_ = std::chrono::steady_clock::now();
  // After the forced close of shutdown nothing closes it later: close it now, and the checks
  // below refuse it.
  if (!c.gw_->track(c.thread_, c)) c.client_.Close();

  std::optional<verdict> v;
  try {
    auto decide = c.decide();
    v.emplace(co_await std::move(decide));
  } catch (...) {
    // Errors come back as values: only a failed allocation gets here. No record can be
    // written, but the slot, the counters and the wait group are still given back.
  }
  if (!v) {
    c.cleanUp(nullptr);
    co_return;
  }
  if (auto* r = std::get_if<refusal>(&*v)) {
    c.close(*r);
    co_return;
  }
  if (std::holds_alternative<probe>(*v)) {
    c.closeProbe();
    co_return;
  }
  c.startRelay(std::get<dialled>(std::move(*v)));
}

loop::Task<connection::verdict> connection::decide() {
  for (check step : kArrivalChecks) {
    if (auto r = (this->*step)()) co_return std::move(*r);
  }

  if (auto err = deadlineCheck(client_, "set read deadline")) {
    co_return refusal{Reason::SetHeaderDeadline, err};
  }
  const auto readStart = std::chrono::steady_clock::now();
  // Saturated: the longest timeout a configuration accepts must not wrap into the past.
  const auto deadline = gw_->config->ProxyHeaderTimeout.SaturatingAfter(readStart);
  auto read = readHeader(deadline);
  proxyproto::ReadResult rr = co_await std::move(read);
  const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - readStart;
  if (auto err = deadlineCheck(client_, "clear read deadline")) {
    co_return refusal{Reason::ClearHeaderDeadline, err};
  }
  if (isProbe(rr)) {
    probe_ = true;
    if (rr.err || !rr.header.Local || !policy().StaticBackend()) co_return probe{};
    auto local = relayLocal(std::move(rr.leftover), deadline);
    co_return co_await std::move(local);
  }
  countAccepted();
  counters_.HeaderWait(waited.count());

  std::optional<refusal> refused;
  if (rr.err) {
    if (rr.why != Reason::MissingPrefix || policy().missing != missingHeader::passthrough) {
      co_return refusal{rr.why, rr.err};
    }
    // The connection carries no header: forward it unchanged to where it was headed, every
    // byte read so far first.
    auto forward = passthrough();
    refused = co_await std::move(forward);
  } else {
    proxied_ = true;
    header_ = std::move(rr.header);
    for (check step : headerChecks()) {
      if (auto r = (this->*step)()) co_return std::move(*r);
    }
    auto dial = dialHeaderDestination();
    refused = co_await std::move(dial);
  }
  if (refused) co_return std::move(*refused);

  dialled d{std::move(rr.leftover), {}};
  if (policy().sendHeader != backendHeader::none) {
    auto send = sendBackendHeader(d.leftover);
    d.headerErr = co_await std::move(send);
  }
  co_return d;
}

loop::Task<proxyproto::ReadResult> connection::readHeader(
    std::chrono::steady_clock::time_point deadline) {
  headerSource src(client_, deadline);
  auto read = proxyproto::ReadHeader(src, policy().versions);
  co_return co_await std::move(read);
}

// A front checking that the gateway is there: a v2 LOCAL header always is one; with
// health_probes so are a v1 "PROXY UNKNOWN" line and a header naming this very listener (what
// a front's check sends when it names itself and its server). Tested before the header's
// checks, so that a check never gives a refusal.
bool connection::isProbe(const proxyproto::ReadResult& rr) const {
  if (!rr.err && rr.header.Local) return true;
  if (!policy().healthProbes) return false;
  if (rr.v1Unknown) return true;
  if (rr.err) return false;
  const netip::AddrPort& self = policy().address;
  return rr.header.DestinationPort == self.port() && rr.header.DestinationIP.Unmap() == self.addr();
}

// A LOCAL header before a static backend: a front checking the whole path (an HTTP check)
// sends its request after the header, and that goes to the backend between the connection's
// real endpoints, as for a client without a header. It stays a probe, counted as one and
// without a record. A LOCAL that sends nothing before the header deadline, or ends, or whose
// backend cannot be reached, is closed as any probe; the front sees its check fail.
loop::Task<connection::verdict> connection::relayLocal(
    std::vector<uint8_t> leftover, std::chrono::steady_clock::time_point deadline) {
  if (leftover.empty()) {
    headerSource src(client_, deadline);
    auto wait = src.WaitReadable();
    errors::Error waited = co_await std::move(wait);
    if (waited) co_return probe{};
    std::array<uint8_t, 4096> buf;
    auto got = src.TryRead(asio::buffer(buf));
    if (!got || got->first || got->second == 0) co_return probe{};
    leftover.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got->second));
  }
  const netip::AddrPort& backend = policy().staticBackend;
  if (gw_->self.NamesGateway(backend.addr(), backend.port())) co_return probe{};
  // The arrival checks made sure the connection reached this listener's own address; a
  // header for the backend names it as the destination, and the peer as the client.
  original_ = policy().address;
  auto dial = gw_->dialer->DialOriginal(backend, backend_);
  errors::Error dialErr = co_await std::move(dial);
  if (dialErr) co_return probe{};
  afterDial();
  dialled d{std::move(leftover), {}, true};
  if (policy().sendHeader != backendHeader::none) {
    auto send = sendBackendHeader(d.leftover);
    d.headerErr = co_await std::move(send);
  }
  co_return d;
}

loop::Task<std::optional<connection::refusal>> connection::passthrough() {
  for (check step : kPassthroughChecks) {
    if (auto r = (this->*step)()) co_return std::move(*r);
  }
  const auto dialStart = std::chrono::steady_clock::now();
  auto dial = gw_->dialer->DialOriginal(original_, backend_);
  errors::Error err = co_await std::move(dial);
  observeDial(dialStart);
  if (err) co_return refusal{Reason::PassthroughBackendDialFailed, err};
  afterDial();
  co_return std::nullopt;
}

// The dialer bounds the attempt by backend_dial_timeout on its own, and the forced close of
// shutdown ends it by closing backend_.
loop::Task<std::optional<connection::refusal>> connection::dialHeaderDestination() {
  const listenerPolicy& p = policy();
  // A static backend stands in for the header's destination; the client stays the header's.
  const netip::AddrPort source(header_.SourceIP, header_.SourcePort);
  netip::AddrPort destination;
  if (p.StaticBackend()) {
    if (gw_->self.NamesGateway(p.staticBackend.addr(), p.staticBackend.port())) {
      co_return refusal{Reason::DestinationIsGateway, {}};
    }
    destination = p.staticBackend;
  } else {
    destination = netip::AddrPort(header_.DestinationIP, header_.DestinationPort);
  }
  const auto dialStart = std::chrono::steady_clock::now();
  auto dial = gw_->dialer->Dial(source, destination, backend_);
  errors::Error err = co_await std::move(dial);
  observeDial(dialStart);
  if (err) co_return refusal{Reason::BackendDialFailed, err};
  afterDial();
  co_return std::nullopt;
}

void connection::observeDial(std::chrono::steady_clock::time_point started) const {
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  counters_.BackendDial(took.count());
}

void connection::afterDial() {
  // A backend dialled after the forced close of shutdown must not keep the final wait open.
  // One dialled before it is closed by the forced close itself, which runs on this thread.
  if (gw_->forceClosed(thread_)) backend_.Close();
}

// The header for a backend that learns the client from it, before any byte of the client's:
// on the header path the header's client and destination, on the passthrough path the peer
// and the original destination. It leaves with the client's bytes read so far in one write,
// so a backend never sees a small segment that it acknowledges late; what of them went out
// leaves `leftover` and is counted in leftoverSent_. A fresh socket takes it whole; waiting
// (for the rest of the header alone) is the fallback.
loop::Task<errors::Error> connection::sendBackendHeader(std::vector<uint8_t>& leftover) {
  netip::AddrPort client(peerIP(), peerEndpoint_.port());
  netip::AddrPort destination = original_;
  if (proxied_) {
    client = netip::AddrPort(header_.SourceIP, header_.SourcePort);
    destination = netip::AddrPort(header_.DestinationIP, header_.DestinationPort);
  }
  const std::vector<uint8_t> bytes =
      policy().sendHeader == backendHeader::v2
          ? proxyproto::EncodeV2(client, destination, header_.Tlvs.get())
          : proxyproto::EncodeV1(client, destination);
  std::array<iovec, 2> both = {iovec{const_cast<uint8_t*>(bytes.data()), bytes.size()},
                               iovec{leftover.data(), leftover.size()}};
  msghdr msg{};
  msg.msg_iov = both.data();
  msg.msg_iovlen = leftover.empty() ? 1 : 2;
  ssize_t sent = ::sendmsg(backend_.Fd(), &msg, MSG_NOSIGNAL);
  int err = sent < 0 ? errno : 0;
  if (err == EAGAIN || err == EWOULDBLOCK) {
    backend_.NotWritable();
    sent = 0;
    err = 0;
  }
  auto n = static_cast<std::size_t>(std::max<ssize_t>(sent, 0));
  if (err == 0 && n >= bytes.size()) {
    const std::size_t of = n - bytes.size();
    leftover.erase(leftover.begin(), leftover.begin() + static_cast<std::ptrdiff_t>(of));
    leftoverSent_ = static_cast<int64_t>(of);
    co_return errors::Error();
  }
  // The rest of the header alone, as the socket takes it.
  while (err == 0 && n < bytes.size()) {
    loop::Wait w = co_await backend_.WritableBy(loop::Clock::time_point::max());
    if (w != loop::Wait::ready) {
      err = EBADF;
      break;
    }
    const ssize_t m = ::send(backend_.Fd(), bytes.data() + n, bytes.size() - n, MSG_NOSIGNAL);
    if (m < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      backend_.NotWritable();
      continue;
    }
    if (m < 0) {
      err = errno;
      break;
    }
    n += static_cast<std::size_t>(m);
  }
  if (err != 0) co_return errors::Wrap("write PROXY header", errors::FromErrno(err));
  co_return errors::Error();
}

// The connection must have reached this listener's own address and port.
std::optional<connection::refusal> connection::checkLocalAddress() {
  errors::Result<netip::AddrPort> local = localAddress(client_.Fd());
  if (!local.ok()) return refusal{Reason::LocalAddressMismatch, local.error()};
  const netip::AddrPort& want = policy().address;
  if (!(local->addr() == want.addr()) || local->port() != want.port()) {
    return refusal{Reason::LocalAddressMismatch, {}};
  }
  return std::nullopt;
}

std::optional<connection::refusal> connection::checkPeer() {
  if (!peer_.ok()) return refusal{Reason::InvalidPeerAddress, peer_.error()};
  return std::nullopt;
}

std::optional<connection::refusal> connection::checkTrust() {
  if (!gw_->trustedOn(thread_).Contains(peerIP())) return refusal{Reason::UntrustedPeer, {}};
  return std::nullopt;
}

// Checked before any byte is read: a connection whose original destination is not allowed is
// refused without its header being read.
std::optional<connection::refusal> connection::checkOriginalDestination() {
  if (!policy().requireOriginalDestination) return std::nullopt;
  auto od = originaldst::Get(client_.Fd());
  if (!od.ok()) return refusal{Reason::OriginalDestinationUnavailable, od.error()};
  if (!gw_->destinations.Contains(od->addr())) {
    return refusal{Reason::OriginalDestinationIPMismatch, {}};
  }
  original_ = *od;
  return std::nullopt;
}

std::optional<connection::refusal> connection::checkFamily() {
  if (!policy().AcceptsFamily(header_.Family)) return refusal{Reason::ProxyFamilyMismatch, {}};
  return std::nullopt;
}

std::optional<connection::refusal> connection::checkDestination() {
  if (!gw_->destinations.Contains(header_.DestinationIP)) {
    return refusal{Reason::DestinationIPDenied, {}};
  }
  return std::nullopt;
}

std::optional<connection::refusal> connection::checkDestinationPort() {
  if (!policy().AllowsPort(header_.DestinationPort)) {
    return refusal{Reason::DestinationPortDenied, {}};
  }
  return std::nullopt;
}

// Only the ports are compared: the header may name another allowed address.
std::optional<connection::refusal> connection::checkOriginalPort() {
  if (policy().requireOriginalDestination && header_.DestinationPort != original_.port()) {
    return refusal{Reason::OriginalDestinationPortMismatch, {}};
  }
  return std::nullopt;
}

// A dial to one of the gateway's own sockets would nest connections (a client can chain
// headers in its payload) or reach the admin port past its loopback rule.
std::optional<connection::refusal> connection::checkDestinationNotGateway() {
  if (gw_->self.NamesGateway(header_.DestinationIP, header_.DestinationPort)) {
    return refusal{Reason::DestinationIsGateway, {}};
  }
  return std::nullopt;
}

// Bound as the source of a transparent dial, such an address would lend the connection a
// privilege (loopback, the host's own) or be replaced by the kernel with the gateway's.
std::optional<connection::refusal> connection::checkClientAddress() {
  if (gw_->transparent && gw_->self.UnusableClient(header_.SourceIP)) {
    return refusal{Reason::UnusableClientAddress, {}};
  }
  return std::nullopt;
}

std::span<const connection::check> connection::headerChecks() const {
  if (policy().StaticBackend()) return kStaticHeaderChecks;
  return kHeaderChecks;
}

// The client reached the listener directly: dialling its original destination would connect
// the gateway to itself.
std::optional<connection::refusal> connection::checkLoop() {
  const netip::AddrPort& self = policy().address;
  if (original_.addr() == self.addr() && original_.port() == self.port()) {
    return refusal{Reason::PassthroughLoop, {}};
  }
  return std::nullopt;
}

std::optional<connection::refusal> connection::checkPassthroughPort() {
  if (!policy().AllowsPort(original_.port())) {
    return refusal{Reason::PassthroughDestinationPortDenied, {}};
  }
  return std::nullopt;
}

// Redirected there from another of the gateway's sockets (its own one is the loop above).
std::optional<connection::refusal> connection::checkOriginalNotGateway() {
  if (gw_->self.NamesGateway(original_.addr(), original_.port())) {
    return refusal{Reason::DestinationIsGateway, {}};
  }
  return std::nullopt;
}

void connection::startRelay(dialled d) {
  // The backend header could not be written: nothing of the client's goes after it, and it
  // ends as a relay whose first write failed.
  probeRelay_ = d.probe;
  if (d.headerErr) {
    relay::Result failed;
    failed.UpErr = std::move(d.headerErr);
    if (probeRelay_) {
      closeProbe();
    } else {
      close(failed);
    }
    return;
  }
  relaying_ = shared_from_this();
  relay::Options opts;
  opts.Splice = gw_->splice;
  opts.IdleTimeout = std::max(gw_->config->IdleTimeout.Std(), std::chrono::nanoseconds::zero());
  relay_.Start(client_, backend_, std::move(d.leftover), *this, opts);
}

void connection::OnRelayDone(const relay::Result& r) {
  // Released when this returns, which frees the connection and the relay inside it.
  std::shared_ptr<connection> keep = std::move(relaying_);
  if (probeRelay_) {
    closeProbe();
    return;
  }
  relay::Result counted = r;
  counted.BytesUp += leftoverSent_;  // the client's bytes that left with the backend header
  close(counted);
}

void connection::close(const std::variant<refusal, relay::Result>& end) {
  const auto* relayed = std::get_if<relay::Result>(&end);
  if (relayed != nullptr) {
    writeClosed(*relayed);
  } else {
    writeRejected(std::get<refusal>(end));
  }
  cleanUp(relayed);
}

// Nothing was dialled or written, and a probe is no refusal: it is only counted.
void connection::closeProbe() {
  counters_.HealthProbe();
  cleanUp(nullptr);
}

void connection::countAccepted() {
  if (accepted_) return;
  accepted_ = true;
  counters_.Accepted();
}

void connection::writeRejected(const refusal& r) {
  std::string remote;  // outlives the record, which only views it
  rejectedRecord rec(policy().name, r.why);
  const peerForm form = peerFormOf(r.why, proxied_);
  switch (form) {
    case peerForm::remoteAddress:
      remote = remoteAddressText(peerEndpoint_);
      rec.Peer(remote);
      break;
    case peerForm::peerIP:
      rec.Peer(peerIP());
      break;
    case peerForm::header:
      rec.Header(peerIP(), header_);
      break;
  }
  rec.Error(r.err);
  if (form == peerForm::header) rec.V2(header_);
  rec.Write(*gw_->logger, counters_);
}

void connection::writeClosed(const relay::Result& r) {
  closedRecord rec;
  rec.listener = policy().name;
  rec.peerIP = &peerIP();
  if (proxied_) {
    rec.header = &header_;
  } else {
    rec.original = &original_;
  }
  rec.mode = gw_->config->Mode;
  rec.bytesUp = r.BytesUp;
  rec.bytesDown = r.BytesDown;
  // Whole milliseconds since the task began, rounded toward zero.
  rec.durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - start_)
                       .count();
  rec.why = closeOf(r);
  rec.Write(*gw_->logger);
}

// In this order: the sockets closed, the slot freed, the counters updated, and the wait group
// told last, so that when the wait for connections ends every one is closed and counted.
void connection::cleanUp(const relay::Result* relayed) {
  gw_->untrack(thread_, *this);
  backend_.Close();
  client_.Close();
  gw_->releaseSlot();
  // A probe is seen only in the probe counter; every other connection is accepted by now
  // (refused before its header was read, or on the way after it).
  if (!probe_) {
    countAccepted();
    const std::chrono::duration<double> lived = std::chrono::steady_clock::now() - start_;
    counters_.ConnectionDuration(lived.count());
  }
  counters_.Finished(relayed ? relayed->BytesUp : 0, relayed ? relayed->BytesDown : 0,
                     relayed != nullptr);
  gw_->connWG.Done();
}

void connection::ForceClose() {
  client_.Close();
  backend_.Close();
}

}  // namespace ferrox::gateway
