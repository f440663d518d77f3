// The messages of the gateway's log records, each spelled once.
#pragma once

#include <array>
#include <string_view>

namespace ferrox::gateway::msg {

inline constexpr std::string_view kReady = "gateway ready";
inline constexpr std::string_view kStopped = "gateway stopped";
inline constexpr std::string_view kReloaded = "trusted proxy CIDRs reloaded";
inline constexpr std::string_view kReloadFailed =
    "trusted proxy CIDR reload failed; keeping previous set";
inline constexpr std::string_view kRejected = "connection rejected";
inline constexpr std::string_view kClosed = "connection closed";
inline constexpr std::string_view kGraceExpired =
    "shutdown grace expired; closing active connections";
// Hitless reload (SIGUSR2): the new process, the handover and the drain of the old one.
inline constexpr std::string_view kReloadStarted = "reload started";
inline constexpr std::string_view kReloadBusy = "reload already in progress; signal ignored";
inline constexpr std::string_view kReloadDraining =
    "reload ignored; this process has handed over and is draining";
inline constexpr std::string_view kReloadAborted = "reload failed; keeping this process";
inline constexpr std::string_view kHandedOver = "gateway handed over";
inline constexpr std::string_view kDrainExpired =
    "reload drain timeout expired; closing active connections";
inline constexpr std::string_view kDescriptorsShort =
    "descriptor limit too low for max_connections";

// Every message above, for the checks that each is spelled once.
inline constexpr std::array kAll = {
    kReady,         kStopped,      kReloaded,      kReloadFailed,     kRejected,
    kClosed,        kGraceExpired, kReloadStarted, kReloadBusy,       kReloadDraining,
    kReloadAborted, kHandedOver,   kDrainExpired,  kDescriptorsShort,
};

}  // namespace ferrox::gateway::msg
