// The records exchanged with the hub: the control envelope and its payloads
// (registration, heartbeats, node settings, desired models, update
// directives, rollback reports), the job records (dispatch, trailer, job
// error) and the JSON bodies of the enrollment calls. Keys go out in the
// order listed in each jsonFields(); see packages/json/record.h for the
// omit-empty and null rules.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "packages/capability/capability.h"
#include "packages/json/record.h"
#include "packages/openai/openai.h"

namespace calvex::protocol {

// Message types, compared exactly (case included).
using MsgType = std::string;
// Values of Envelope::Type, compared byte for byte, so a lowercase "dispatch" is not a DISPATCH.
inline constexpr const char* kMsgRegister = "REGISTER";
inline constexpr const char* kMsgRegisterAck = "REGISTER_ACK";
inline constexpr const char* kMsgHeartbeat = "HEARTBEAT";
inline constexpr const char* kMsgHeartbeatAck = "HEARTBEAT_ACK";
inline constexpr const char* kMsgDispatch = "DISPATCH";

// RegisterPayload starts with this value, so a default-built registration already encodes
// "protocol_version":22.
inline constexpr int64_t kProtocolVersion = 22;

// The payload of every control frame.
struct Envelope {
  // Always written, even when empty, because only payload is omitempty.
  MsgType Type;
  // Always written empty by this node; ignored when read.
  std::string ID;
  // Unix seconds.
  int64_t TS = 0;
  // The payload record's JSON, embedded as it stands; absent when empty.
  json::Raw Payload;

  // Keys go out as type, id, ts, payload; id and ts are never dropped, so a heartbeat envelope
  // begins {"type":"HEARTBEAT","id":"","ts":...}.
  static auto jsonFields() {
    using json::field;
    return json::fields(field("type", &Envelope::Type), field("id", &Envelope::ID), field("ts", &Envelope::TS),
                        field("payload", &Envelope::Payload, json::omitempty));
  }
};

// The node's state for scheduling, sent in heartbeats.
using NodeReason = std::string;
// Values for HeartbeatPayload::Reason; an empty reason is left out of the heartbeat because that
// field is omitempty.
inline constexpr const char* kReasonEngineError = "engine-error";
inline constexpr const char* kReasonIdle = "idle";
inline constexpr const char* kReasonOwnerActive = "owner-active";
inline constexpr const char* kReasonVRAMPressure = "vram-pressure";
inline constexpr const char* kReasonBattery = "battery";
inline constexpr const char* kReasonUnknown = "unknown";

// Whether the reason means the node is holding back for its owner.
bool BackingOff(const NodeReason& r);

// Reported in registration after a version rollback; from and to are always written, reason and ts
// only when set, so a TS of 0 gives {"from":"1.2.0","to":"1.1.0","reason":"..."} with no ts key.
struct RollbackInfo {
  std::string From;
  std::string To;
  std::string Reason;
  int64_t TS = 0;

  static auto jsonFields() {
    using json::field;
    using json::omitempty;
    return json::fields(field("from", &RollbackInfo::From), field("to", &RollbackInfo::To),
                        field("reason", &RollbackInfo::Reason, omitempty), field("ts", &RollbackInfo::TS, omitempty));
  }
  bool operator==(const RollbackInfo&) const = default;
};

// Settings the hub sends in register and heartbeat acknowledgements; enabled and run_on_battery
// are always written, every other member is dropped when empty or zero.
struct NodeConfig {
  bool Enabled = false;
  bool RunOnBattery = false;
  std::string DiskPreset;  // "minimal", "balanced", "generous"
  int64_t PausedUntil = 0;  // Unix seconds; 0 = not paused
  std::string EngineMode;   // carried, unused
  std::string ServingProfile;  // "consumer", "datacenter"
  // Omitted when 0, so a config without the key and one with 0 decode the same.
  int64_t MaxLoadedModels = 0;

  static auto jsonFields() {
    using json::field;
    using json::omitempty;
    return json::fields(field("enabled", &NodeConfig::Enabled), field("run_on_battery", &NodeConfig::RunOnBattery),
                        field("disk_preset", &NodeConfig::DiskPreset, omitempty),
                        field("paused_until", &NodeConfig::PausedUntil, omitempty),
                        field("engine_mode", &NodeConfig::EngineMode, omitempty),
                        field("serving_profile", &NodeConfig::ServingProfile, omitempty),
                        field("max_loaded_models", &NodeConfig::MaxLoadedModels, omitempty));
  }
  bool operator==(const NodeConfig&) const = default;
};

// One entry of HeartbeatAckPayload::Desired; only id is always written, and an entry whose id is
// empty still decodes.
struct DesiredModel {
  std::string ID;
  std::string DownloadRef;
  int64_t SizeMB = 0;
  std::string ProjectorRef;
  int64_t ProjectorSizeMB = 0;
  std::string Type;     // "chat", "embedding", "image"
  std::string Pooling;  // embedding pooling mode

  static auto jsonFields() {
    using json::field;
    using json::omitempty;
    return json::fields(field("id", &DesiredModel::ID), field("download_ref", &DesiredModel::DownloadRef, omitempty),
                        field("size_mb", &DesiredModel::SizeMB, omitempty),
                        field("projector_ref", &DesiredModel::ProjectorRef, omitempty),
                        field("projector_size_mb", &DesiredModel::ProjectorSizeMB, omitempty),
                        field("type", &DesiredModel::Type, omitempty),
                        field("pooling", &DesiredModel::Pooling, omitempty));
  }
  bool operator==(const DesiredModel&) const = default;
};

// target_version is written even when empty; allow_downgrade only when true.
struct UpdateDirective {
  // Empty means no directive.
  std::string TargetVersion;
  bool AllowDowngrade = false;

  static auto jsonFields() {
    using json::field;
    return json::fields(field("target_version", &UpdateDirective::TargetVersion),
                        field("allow_downgrade", &UpdateDirective::AllowDowngrade, json::omitempty));
  }
  bool operator==(const UpdateDirective&) const = default;
};

// Body of REGISTER; every member through limits is always written, so a default record shows
// "models":[] and a null GPU list inside hardware.
struct RegisterPayload {
  std::string NodeID;
  std::string AgentVersion;
  int64_t ProtocolVersion = kProtocolVersion;
  capability::OS OS;
  capability::Hardware Hardware;
  // [] when there are none.
  std::vector<capability::Model> Models;
  capability::Capacity Capacity;
  capability::Limits Limits;
  std::string RegionHint;
  // Left out entirely when unset; when set it is written as a RollbackInfo object.
  std::optional<RollbackInfo> LastRollback;

  static auto jsonFields() {
    using json::field;
    using json::omitempty;
    return json::fields(field("node_id", &RegisterPayload::NodeID),
                        field("agent_version", &RegisterPayload::AgentVersion),
                        field("protocol_version", &RegisterPayload::ProtocolVersion),
                        field("os", &RegisterPayload::OS), field("hardware", &RegisterPayload::Hardware),
                        field("models", &RegisterPayload::Models), field("capacity", &RegisterPayload::Capacity),
                        field("limits", &RegisterPayload::Limits),
                        field("region_hint", &RegisterPayload::RegionHint, omitempty),
                        field("last_rollback", &RegisterPayload::LastRollback, omitempty));
  }
};

// Decoded from REGISTER_ACK; keys the record does not list, such as an unknown future key, are
// skipped rather than refused.
struct RegisterAckPayload {
  bool Accepted = false;
  std::string Reason;
  // Below 1 means 10000.
  int64_t HeartbeatMS = 0;
  std::map<std::string, std::string> ConfigOverrides;  // carried, unused
  // Stays unset when the ack has no config key, letting a reader tell an absent config from one
  // with all defaults.
  std::optional<NodeConfig> Config;
  // A rotated node credential.
  std::string Credential;

  static auto jsonFields() {
    using json::field;
    using json::omitempty;
    return json::fields(field("accepted", &RegisterAckPayload::Accepted),
                        field("reason", &RegisterAckPayload::Reason, omitempty),
                        field("heartbeat_ms", &RegisterAckPayload::HeartbeatMS),
                        field("config_overrides", &RegisterAckPayload::ConfigOverrides, omitempty),
                        field("config", &RegisterAckPayload::Config, omitempty),
                        field("credential", &RegisterAckPayload::Credential, omitempty));
  }
};

// Body of HEARTBEAT; node_id, inflight, queue, cpu, vram_free_mb and loaded are always written, so
// a bare heartbeat still carries zeros and "loaded":[].
struct HeartbeatPayload {
  std::string NodeID;
  int64_t Inflight = 0;
  int64_t Queue = 0;
  double CPU = 0;
  int64_t VRAMFreeMB = 0;
  int64_t DiskFreeMB = 0;
  // [] when none.
  std::vector<std::string> Loaded;
  // Unlike Loaded, dropped from the JSON when empty.
  std::vector<std::string> Resident;
  // Only when the list changed.
  std::vector<capability::Model> Models;
  // Dropped when empty.
  std::vector<capability::ProvStatus> Provisioning;
  NodeReason Reason;
  std::string AgentVersion;

  static auto jsonFields() {
    using json::field;
    using json::omitempty;
    return json::fields(field("node_id", &HeartbeatPayload::NodeID), field("inflight", &HeartbeatPayload::Inflight),
                        field("queue", &HeartbeatPayload::Queue), field("cpu", &HeartbeatPayload::CPU),
                        field("vram_free_mb", &HeartbeatPayload::VRAMFreeMB),
                        field("disk_free_mb", &HeartbeatPayload::DiskFreeMB, omitempty),
                        field("loaded", &HeartbeatPayload::Loaded),
                        field("resident", &HeartbeatPayload::Resident, omitempty),
                        field("models", &HeartbeatPayload::Models, omitempty),
                        field("provisioning", &HeartbeatPayload::Provisioning, omitempty),
                        field("reason", &HeartbeatPayload::Reason, omitempty),
                        field("agent_version", &HeartbeatPayload::AgentVersion, omitempty));
  }
};

// Every member is optional or omitempty, so {} decodes to no desired models, no config and no
// update; an empty Desired cannot be told apart from an absent one.
struct HeartbeatAckPayload {
  std::vector<DesiredModel> Desired;
  std::optional<NodeConfig> Config;
  std::optional<UpdateDirective> Update;

  static auto jsonFields() {
    using json::field;
    using json::omitempty;
    return json::fields(field("desired", &HeartbeatAckPayload::Desired, omitempty),
                        field("config", &HeartbeatAckPayload::Config, omitempty),
                        field("update", &HeartbeatAckPayload::Update, omitempty));
  }
};

// Job kinds in Dispatch::Kind.
inline constexpr const char* kKindChat = "chat";
// Values for Dispatch::Kind; they line up with the optional Chat, Embeddings and Image members.
inline constexpr const char* kKindEmbeddings = "embeddings";
inline constexpr const char* kKindImages = "images";

// Payload of a DISPATCH control message; request_id, model and kind are always written and each
// request member only when set.
struct Dispatch {
  // When a member of the payload fails to decode but this id was read as a string, the error still
  // carries it, so the job can be answered.
  std::string RequestID;
  // For logging only; engines take the model from the request record.
  std::string Model;
  std::string Kind;
  std::optional<openai::ChatRequest> Chat;
  std::optional<openai::EmbeddingsRequest> Embeddings;
  std::optional<openai::ImageRequest> Image;

  static auto jsonFields() {
    using json::field;
    using json::omitempty;
    return json::fields(field("request_id", &Dispatch::RequestID), field("model", &Dispatch::Model),
                        field("kind", &Dispatch::Kind), field("chat", &Dispatch::Chat, omitempty),
                        field("embeddings", &Dispatch::Embeddings, omitempty),
                        field("image", &Dispatch::Image, omitempty));
  }
};

// Job error codes.
inline constexpr const char* kJobInvalidRequest = "invalid_request";
inline constexpr const char* kJobUnsupportedContent = "unsupported_content";
inline constexpr const char* kJobNotReady = "not_ready";
inline constexpr const char* kJobNodeError = "node_error";

// Carried in Trailer::Error; both members are always written.
struct JobError {
  std::string Code;
  std::string Message;

  static auto jsonFields() {
    using json::field;
    return json::fields(field("code", &JobError::Code), field("message", &JobError::Message));
  }
  bool operator==(const JobError&) const = default;
};

// Ends a job's stream; only request_id is always written, so a failed job encodes as
// {"request_id":"r2","error":{"code":"not_ready","message":"..."}} with no finish_reason.
struct Trailer {
  std::string RequestID;
  // Absent when the job failed.
  std::string FinishReason;
  std::optional<openai::Usage> Usage;
  // Raw JSON spliced in as given, such as [{"id":"c"}], and left out when empty.
  json::Raw ToolCalls;
  std::optional<JobError> Error;

  static auto jsonFields() {
    using json::field;
    using json::omitempty;
    return json::fields(field("request_id", &Trailer::RequestID),
                        field("finish_reason", &Trailer::FinishReason, omitempty),
                        field("usage", &Trailer::Usage, omitempty), field("tool_calls", &Trailer::ToolCalls, omitempty),
                        field("error", &Trailer::Error, omitempty));
  }
};

// Enrollment (HTTP bodies).

struct EnrollRequest {
  // No member here is omitempty, so empty strings still appear as "" in declaration order.
  std::string EnrollmentToken;
  // Standard Base64 with padding of the Ed25519 public key.
  std::string PublicKey;
  std::string AgentVersion;
  capability::OS OS;
  capability::Hardware Hardware;

  static auto jsonFields() {
    using json::field;
    return json::fields(field("enrollment_token", &EnrollRequest::EnrollmentToken),
                        field("public_key", &EnrollRequest::PublicKey),
                        field("agent_version", &EnrollRequest::AgentVersion), field("os", &EnrollRequest::OS),
                        field("hardware", &EnrollRequest::Hardware));
  }
};

// Same values as an approved DeviceTokenResponse, but every key is always written.
struct EnrollResponse {
  std::string NodeID;
  std::string Credential;
  int64_t HeartbeatMS = 0;

  static auto jsonFields() {
    using json::field;
    return json::fields(field("node_id", &EnrollResponse::NodeID), field("credential", &EnrollResponse::Credential),
                        field("heartbeat_ms", &EnrollResponse::HeartbeatMS));
  }
};

struct DeviceCodeRequest {
  std::string PublicKey;
  std::string AgentVersion;
  capability::OS OS;
  capability::Hardware Hardware;

  static auto jsonFields() {
    using json::field;
    return json::fields(field("public_key", &DeviceCodeRequest::PublicKey),
                        field("agent_version", &DeviceCodeRequest::AgentVersion),
                        field("os", &DeviceCodeRequest::OS), field("hardware", &DeviceCodeRequest::Hardware));
  }
};

struct DeviceCodeResponse {
  std::string DeviceCode;
  std::string UserCode;
  std::string VerificationURI;
  std::string VerificationURIComplete;
  int64_t IntervalSeconds = 0;
  int64_t ExpiresInSeconds = 0;

  static auto jsonFields() {
    using json::field;
    return json::fields(field("device_code", &DeviceCodeResponse::DeviceCode),
                        field("user_code", &DeviceCodeResponse::UserCode),
                        field("verification_uri", &DeviceCodeResponse::VerificationURI),
                        field("verification_uri_complete", &DeviceCodeResponse::VerificationURIComplete),
                        field("interval_seconds", &DeviceCodeResponse::IntervalSeconds),
                        field("expires_in_seconds", &DeviceCodeResponse::ExpiresInSeconds));
  }
};

// Encodes as {"device_code":"d"}, echoing DeviceCodeResponse::DeviceCode.
struct DeviceTokenRequest {
  std::string DeviceCode;

  static auto jsonFields() { return json::fields(json::field("device_code", &DeviceTokenRequest::DeviceCode)); }
};

// Status values; anything else means the approval is still pending.
inline constexpr const char* kDeviceApproved = "approved";
inline constexpr const char* kDeviceDenied = "denied";

// Only status is always written: a pending answer encodes as {"status":"pending"}, while an
// approved one also carries node_id, credential and heartbeat_ms.
struct DeviceTokenResponse {
  std::string Status;
  std::string NodeID;
  std::string Credential;
  int64_t HeartbeatMS = 0;

  static auto jsonFields() {
    using json::field;
    using json::omitempty;
    return json::fields(field("status", &DeviceTokenResponse::Status),
                        field("node_id", &DeviceTokenResponse::NodeID, omitempty),
                        field("credential", &DeviceTokenResponse::Credential, omitempty),
                        field("heartbeat_ms", &DeviceTokenResponse::HeartbeatMS, omitempty));
  }
};

}  // namespace calvex::protocol
