// Why a connection was refused (the label of the rejection counter and the "reason" of the
// "connection rejected" record) and how a relayed one ended (the "close_reason" of the
// "connection closed" record). Every word is spelled here and nowhere else.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ferrox::reason {

enum class Reason : uint8_t {
  ConnectionLimit,
  LocalAddressMismatch,
  InvalidPeerAddress,
  UntrustedPeer,
  OriginalDestinationUnavailable,
  OriginalDestinationIPMismatch,
  SetHeaderDeadline,
  ClearHeaderDeadline,
  MissingPrefix,
  HeaderTooLong,
  UnsupportedFamily,
  MalformedHeader,
  HeaderReadError,
  ProxyFamilyMismatch,
  DestinationIPDenied,
  DestinationPortDenied,
  OriginalDestinationPortMismatch,
  BackendDialFailed,
  PassthroughLoop,
  PassthroughDestinationPortDenied,
  PassthroughBackendDialFailed,
  // A header or original destination naming one of the gateway's own listening sockets.
  DestinationIsGateway,
  // In transparent mode: a client address the gateway must not bind to.
  UnusableClientAddress,
};

inline constexpr std::array<std::string_view, 23> kWords = {
    "connection_limit",
    "local_address_mismatch",
    "invalid_peer_address",
    "untrusted_peer",
    "original_destination_unavailable",
    "original_destination_ip_mismatch",
    "set_header_deadline",
    "clear_header_deadline",
    "missing_prefix",
    "header_too_long",
    "unsupported_family",
    "malformed_header",
    "header_read_error",
    "proxy_family_mismatch",
    "destination_ip_denied",
    "destination_port_denied",
    "original_destination_port_mismatch",
    "backend_dial_failed",
    "passthrough_loop",
    "passthrough_destination_port_denied",
    "passthrough_backend_dial_failed",
    "destination_is_gateway",
    "unusable_client_address",
};

inline constexpr std::size_t kCount = kWords.size();
static_assert(static_cast<std::size_t>(Reason::UnusableClientAddress) + 1 == kCount);

constexpr std::string_view Word(Reason r) {
  return kWords[static_cast<std::size_t>(r)];
}

// The reason a word names; none for a word outside the table.
constexpr std::optional<Reason> FromWord(std::string_view w) {
  for (std::size_t i = 0; i < kCount; ++i) {
    if (kWords[i] == w) return static_cast<Reason>(i);
  }
  return std::nullopt;
}

// How a relay ended.
enum class Close : uint8_t {
  Complete,     // both directions ended on their own
  RelayError,   // a read or write failed, or a peer reset
  IdleTimeout,  // nothing moved either way for idle_timeout
};

inline constexpr std::array<std::string_view, 3> kCloseWords = {
    "complete",
    "relay_error",
    "idle_timeout",
};
static_assert(static_cast<std::size_t>(Close::IdleTimeout) + 1 == kCloseWords.size());

constexpr std::string_view Word(Close c) {
  return kCloseWords[static_cast<std::size_t>(c)];
}

}  // namespace ferrox::reason
