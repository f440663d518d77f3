// One admitted connection, from its first check to its record.
#pragma once

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/intrusive/list_hook.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/loop/socket.h"
#include "internal/loop/task.h"
#include "internal/netip/netip.h"
#include "internal/observability/metrics.h"
#include "internal/proxyproto/proxyproto.h"
#include "internal/reason/reason.h"
#include "internal/relay/relay.h"

namespace ferrox::gateway {

struct gatewayState;
struct listenerPolicy;
struct runtimeListener;

// Everything runs on the loop of the thread that accepted it. Serve reads top to
// bottom: the checks on arrival, the header read under its deadline, the checks of what the
// header (or, without one, the original destination) asks for, the dial and the header sent
// on to the backend. It ends in a refusal, in the quiet close of a health probe, or in the
// relay, whose end the connection is told of. Every way ends in the clean-up, after the
// record when there is one.
class connection final : public relay::Owner,
                         public boost::intrusive::list_base_hook<>,
                         public std::enable_shared_from_this<connection> {
 public:
  // `thread` is the index of the loop that accepted it (see gatewayState::loops), where it
  // runs to the end; `client` is the accepted descriptor (non-blocking), which it owns.
  connection(std::shared_ptr<gatewayState> gw, std::size_t thread,
             std::shared_ptr<const runtimeListener> listener,
             observability::Metrics::ListenerCounters counters, int client,
             const boost::asio::ip::tcp::endpoint& peer);
  ~connection();
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  // The body of the connection's task; the caller has taken its admission slot, counted it
  // admitted and added it to the connection wait group, all of which close gives back. It is
  // counted as accepted here, once it is known to be no health probe.
  static loop::Task<void> Serve(std::shared_ptr<connection> self);

  // Closes both sockets (the backend's while it is being dialled too), which ends whatever
  // the connection is waiting for. Called on the connection's own thread (the forced close
  // of shutdown runs there).
  void ForceClose();

  void OnRelayDone(const relay::Result& r) override;

 private:
  // Why the connection is refused, and the error that the refusing step names, if any.
  struct refusal {
    reason::Reason why;
    errors::Error err;
  };
  // A front checking that the gateway is there: closed at once, without a record.
  struct probe {};
  // The backend (in backend_) is dialled: the client's bytes to write to it first, and why
  // the header for it could not be written, if it could not.
  struct dialled {
    std::vector<uint8_t> leftover;
    errors::Error headerErr;
    bool probe = false;  // a front's check relayed to a static backend: no record
  };
  using verdict = std::variant<refusal, probe, dialled>;
  using check = std::optional<refusal> (connection::*)();

  loop::Task<verdict> decide();
  loop::Task<proxyproto::ReadResult> readHeader(std::chrono::steady_clock::time_point deadline);
  bool isProbe(const proxyproto::ReadResult& rr) const;
  loop::Task<verdict> relayLocal(std::vector<uint8_t> leftover,
                                 std::chrono::steady_clock::time_point deadline);
  // Each dials (into backend_) or gives the refusal.
  loop::Task<std::optional<refusal>> passthrough();
  loop::Task<std::optional<refusal>> dialHeaderDestination();
  void afterDial();
  void observeDial(std::chrono::steady_clock::time_point started) const;
  loop::Task<errors::Error> sendBackendHeader(std::vector<uint8_t>& leftover);

  // On arrival, before any byte is read.
  std::optional<refusal> checkLocalAddress();
  std::optional<refusal> checkPeer();
  std::optional<refusal> checkTrust();
  std::optional<refusal> checkOriginalDestination();
  static const std::array<check, 4> kArrivalChecks;
  // What the header asks for. A static backend dials its own address, so of the header
  // only the family and the client are checked.
  std::optional<refusal> checkFamily();
  std::optional<refusal> checkDestination();
  std::optional<refusal> checkDestinationPort();
  std::optional<refusal> checkOriginalPort();
  std::optional<refusal> checkDestinationNotGateway();
  std::optional<refusal> checkClientAddress();
  static const std::array<check, 6> kHeaderChecks;
  static const std::array<check, 2> kStaticHeaderChecks;
  std::span<const check> headerChecks() const;
  // Without a header: where the client was headed.
  std::optional<refusal> checkLoop();
  std::optional<refusal> checkPassthroughPort();
  std::optional<refusal> checkOriginalNotGateway();
  static const std::array<check, 3> kPassthroughChecks;

  void startRelay(dialled d);
  // The one end of every connection: its record, then the clean-up.
  void close(const std::variant<refusal, relay::Result>& end);
  void closeProbe();
  void writeRejected(const refusal& r);
  void writeClosed(const relay::Result& r);
  void cleanUp(const relay::Result* relayed);
  // Once per connection, when it is known to be no health probe.
  void countAccepted();

  // All the connection reads of its listener.
  const listenerPolicy& policy() const;
  const netip::Addr& peerIP() const { return *peer_; }

  const std::shared_ptr<gatewayState> gw_;
  const std::size_t thread_;
  const std::shared_ptr<const runtimeListener> listener_;
  const observability::Metrics::ListenerCounters counters_;
  bool accepted_ = false;  // counted as accepted
  bool probe_ = false;     // a front's health check: never counted as accepted
  loop::Socket client_;
  loop::Socket backend_;
  const boost::asio::ip::tcp::endpoint peerEndpoint_;
  // The remote address unmapped, parsed once on arrival (or why it did not parse).
  const errors::Result<netip::Addr> peer_;
  std::chrono::steady_clock::time_point start_;

  // What the checks found, for the records.
  // When the listener requires the original destination; for a front's check relayed to a
  // static backend, the listener's own address.
  netip::AddrPort original_;
  bool proxied_ = false;  // a header was read: the header path
  proxyproto::Header header_;
  // The client's bytes written to the backend together with its header, before the relay.
  int64_t leftoverSent_ = 0;

  relay::Relay relay_;
  // Keeps the connection alive while the relay runs: no coroutine holds it then.
  std::shared_ptr<connection> relaying_;
  bool probeRelay_ = false;  // the relay carries a front's check: it ends as a probe
};

}  // namespace ferrox::gateway
