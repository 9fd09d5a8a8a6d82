// What the node relies on from the hub besides frames and records: its
// endpoints, below the hub URL with the scheme mapped to http or https
// (ws and wss for the connection).
//
//   POST enroll        EnrollRequest      -> 200 EnrollResponse, else a text body
//   POST device/code   DeviceCodeRequest  -> 200 DeviceCodeResponse
//   POST device/token  DeviceTokenRequest -> 200 DeviceTokenResponse
//   GET  catalog, account (bearer credential) -> 200 JSON passed through
//   connect (bearer credential): WebSocket carrying a yamux session in which
//     the hub accepts the node's first stream as the control stream and
//     answers each REGISTER / HEARTBEAT with one acknowledgement within
//     kHubAckWithin, in order; it opens one stream per job, writes one
//     DISPATCH and then only reads. Closing or resetting the job stream is
//     its only way to stop a job.
#pragma once

#include <chrono>
#include <string_view>

namespace calvex::protocol {

inline constexpr std::string_view kPathConnect = "/control/v1/connect";
inline constexpr std::string_view kPathEnroll = "/control/v1/enroll";
inline constexpr std::string_view kPathDeviceCode = "/control/v1/device/code";
inline constexpr std::string_view kPathDeviceToken = "/control/v1/device/token";
inline constexpr std::string_view kPathCatalog = "/control/v1/catalog";
inline constexpr std::string_view kPathAccount = "/control/v1/account";

// How long the hub may take to acknowledge a control message.
inline constexpr std::chrono::seconds kHubAckWithin{15};

}  // namespace calvex::protocol
