// What the tray app reads from the agent's JSON output: `ctl status`,
// `status --json`, `service status`, `ctl models`, `ctl account` and `ctl
// poll`, which holds four of them.
//
// Every record is decoded leniently: a missing or null key keeps the field's
// default and unknown keys are ignored; a value of the wrong type, broken
// JSON or text that is not valid UTF-8 makes the whole decode fail, and the
// caller then keeps what it had.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/core/clock.h"
#include "packages/core/result.h"
#include "packages/json/record.h"

namespace calvex::menubar {

// The live status of a running agent (`agent ctl status`). The hardware
// summary the agent also writes is not read.
struct AgentStatus {
  std::string version;
  bool enrolled = false;
  std::string nodeID;
  bool connected = false;
  std::optional<std::string> connectedSince;
  std::string hubURL;
  std::string engine;
  std::vector<std::string> models;
  std::optional<std::string> startedAt;
  std::string lastError;
  int64_t inflight = 0;
  std::string updateTarget;

  static auto jsonFields() {
    using json::field;
    return json::fields(field("version", &AgentStatus::version), field("enrolled", &AgentStatus::enrolled),
                        field("node_id", &AgentStatus::nodeID), field("connected", &AgentStatus::connected),
                        field("connected_since", &AgentStatus::connectedSince),
                        field("hub_url", &AgentStatus::hubURL), field("engine", &AgentStatus::engine),
                        field("models", &AgentStatus::models), field("started_at", &AgentStatus::startedAt),
                        field("last_error", &AgentStatus::lastError), field("inflight", &AgentStatus::inflight),
                        field("update_target", &AgentStatus::updateTarget));
  }
  bool operator==(const AgentStatus&) const = default;
};

// The on-disk enrollment (`agent status --json`); its data_dir is not read.
struct DiskStatus {
  bool enrolled = false;
  std::string nodeID;
  std::string hubURL;
  std::string engine;

  static auto jsonFields() {
    using json::field;
    return json::fields(field("enrolled", &DiskStatus::enrolled), field("node_id", &DiskStatus::nodeID),
                        field("hub_url", &DiskStatus::hubURL), field("engine", &DiskStatus::engine));
  }
};

// The background service (`agent service status`).
struct ServiceStatus {
  bool installed = false;
  bool running = false;
  int64_t pid = 0;
  std::string unitPath;
  std::string detail;

  static auto jsonFields() {
    using json::field;
    return json::fields(field("installed", &ServiceStatus::installed), field("running", &ServiceStatus::running),
                        field("pid", &ServiceStatus::pid), field("unit_path", &ServiceStatus::unitPath),
                        field("detail", &ServiceStatus::detail));
  }
  bool operator==(const ServiceStatus&) const = default;
};

// One of this node's models matched against the hub's catalog; localID is
// its identity in lists.
struct NodeModel {
  std::string localID;
  std::string canonicalID;
  std::string displayName;
  bool valid = false;
  bool loaded = false;

  static auto jsonFields() {
    using json::field;
    return json::fields(field("local_id", &NodeModel::localID), field("canonical_id", &NodeModel::canonicalID),
                        field("display_name", &NodeModel::displayName), field("valid", &NodeModel::valid),
                        field("loaded", &NodeModel::loaded));
  }
  bool operator==(const NodeModel&) const = default;
};

// `agent ctl models`: only the node's own models ("data") are read.
struct NodeCatalog {
  std::vector<NodeModel> models;

  static auto jsonFields() { return json::fields(json::field("data", &NodeCatalog::models)); }
};

// `agent ctl account`: earnings in millionths of the currency unit.
struct AccountInfo {
  std::string nodeID;
  std::string currency = "USD";
  int64_t earnedTodayMicros = 0;
  int64_t earnedTotalMicros = 0;

  static auto jsonFields() {
    using json::field;
    return json::fields(field("node_id", &AccountInfo::nodeID), field("currency", &AccountInfo::currency),
                        field("earned_today_micros", &AccountInfo::earnedTodayMicros),
                        field("earned_total_micros", &AccountInfo::earnedTotalMicros));
  }
  bool operator==(const AccountInfo&) const = default;
};

// `agent ctl poll`: the output of `status --json` ("enrollment"), `ctl
// status`, `ctl models` and `ctl account` as they are, each left out when it
// could not be had (its reason under "errors", which the app does not
// show).
struct PollAnswer {
  json::Raw enrollment;
  json::Raw status;
  json::Raw models;
  json::Raw account;

  static auto jsonFields() {
    using json::field;
    return json::fields(field("enrollment", &PollAnswer::enrollment), field("status", &PollAnswer::status),
                        field("models", &PollAnswer::models), field("account", &PollAnswer::account));
  }
};

// Decodes a child's output as one of the records above. Output that is
// empty or not valid UTF-8 fails like broken JSON.
template <class T>
Result<T> decodeOutput(std::string_view out);

// True when text is well-formed UTF-8 (no overlong forms, no surrogates).
bool validUtf8(std::string_view text);

// An RFC 3339 / ISO 8601 internet date-time ("2026-05-01T10:20:30Z",
// "...30.123456789+02:00"), with a fraction of any length or none. nullopt
// for anything else.
std::optional<WallTime> parseRFC3339(std::string_view text);

// The status's connection time, when it is given and parses.
std::optional<WallTime> connectedSinceDate(const AgentStatus& s);

}  // namespace calvex::menubar
