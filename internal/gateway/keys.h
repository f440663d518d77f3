// The attribute keys of the gateway's log records, each spelled here once.
#pragma once

#include <array>
#include <string_view>

namespace ferrox::gateway::key {

// Who and where: the listener, the peer and the addresses a header carried.
inline constexpr std::string_view kListener = "listener";
inline constexpr std::string_view kPeer = "peer";
inline constexpr std::string_view kPeerIP = "peer_ip";
inline constexpr std::string_view kClientIP = "client_ip";
inline constexpr std::string_view kClientPort = "client_port";
inline constexpr std::string_view kDestinationIP = "destination_ip";
inline constexpr std::string_view kDestinationPort = "destination_port";
inline constexpr std::string_view kProxyProtocol = "proxy_protocol";
inline constexpr std::string_view kMode = "mode";
inline constexpr std::string_view kReason = "reason";
inline constexpr std::string_view kError = "error";

// How a relay ended.
inline constexpr std::string_view kBytesUp = "bytes_up";
inline constexpr std::string_view kBytesDown = "bytes_down";
inline constexpr std::string_view kDurationMs = "duration_ms";
inline constexpr std::string_view kCloseReason = "close_reason";

// What a v2 header adds: its version and the TLVs that are recorded.
inline constexpr std::string_view kProxyVersion = "proxy_version";
inline constexpr std::string_view kAuthority = "authority";
inline constexpr std::string_view kUniqueID = "unique_id";
inline constexpr std::string_view kAwsVpceID = "aws_vpce_id";
inline constexpr std::string_view kAzurePrivateLinkID = "azure_private_link_id";
inline constexpr std::string_view kGcpPscConnectionID = "gcp_psc_connection_id";

// Start-up, reloads and the process.
inline constexpr std::string_view kListeners = "listeners";
inline constexpr std::string_view kAdminListen = "admin_listen";
inline constexpr std::string_view kMaxConnections = "max_connections";
inline constexpr std::string_view kTrustedCIDRs = "trusted_cidrs";
inline constexpr std::string_view kTrustedCIDRsSHA256 = "trusted_cidrs_sha256";
inline constexpr std::string_view kOldSHA256 = "old_sha256";
inline constexpr std::string_view kNewSHA256 = "new_sha256";
inline constexpr std::string_view kCIDRs = "cidrs";
inline constexpr std::string_view kDescriptorLimit = "descriptor_limit";
inline constexpr std::string_view kDescriptorsNeeded = "descriptors_needed";
inline constexpr std::string_view kPid = "pid";
inline constexpr std::string_view kNewPid = "new_pid";
inline constexpr std::string_view kExecutable = "executable";
inline constexpr std::string_view kExitStatus = "exit_status";
inline constexpr std::string_view kStderr = "stderr";

// Every key above, for the checks that each is spelled once.
inline constexpr std::array kAll = {
    kListener,
    kPeer,
    kPeerIP,
    kClientIP,
    kClientPort,
    kDestinationIP,
    kDestinationPort,
    kProxyProtocol,
    kMode,
    kReason,
    kError,
    kBytesUp,
    kBytesDown,
    kDurationMs,
    kCloseReason,
    kProxyVersion,
    kAuthority,
    kUniqueID,
    kAwsVpceID,
    kAzurePrivateLinkID,
    kGcpPscConnectionID,
    kListeners,
    kAdminListen,
    kMaxConnections,
    kTrustedCIDRs,
    kTrustedCIDRsSHA256,
    kOldSHA256,
    kNewSHA256,
    kCIDRs,
    kDescriptorLimit,
    kDescriptorsNeeded,
    kPid,
    kNewPid,
    kExecutable,
    kExitStatus,
    kStderr,
};

}  // namespace ferrox::gateway::key
