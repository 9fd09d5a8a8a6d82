// The answers of the local control API, as `agent ctl` prints them and the
// menu-bar app decodes them. Keys go out in the order listed; times are
// RFC 3339 text with nanoseconds (see packages/core/timefmt.h), kept as text
// so that a client re-encodes exactly what the agent wrote.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "packages/capability/capability.h"
#include "packages/json/record.h"

namespace calvex::localapi {

struct HardwareInfo {
  int64_t RAMMB = 0;
  int64_t VRAMTotalMB = 0;
  int64_t UsableVRAMMB = 0;
  int64_t DiskFreeMB = 0;
  std::string Arch;
  std::string GPUVendor;

  static auto jsonFields() {
    using json::field;
    return json::fields(field("ram_mb", &HardwareInfo::RAMMB), field("vram_total_mb", &HardwareInfo::VRAMTotalMB),
                        field("usable_vram_mb", &HardwareInfo::UsableVRAMMB),
                        field("disk_free_mb", &HardwareInfo::DiskFreeMB), field("arch", &HardwareInfo::Arch),
                        field("gpu_vendor", &HardwareInfo::GPUVendor));
  }
  bool operator==(const HardwareInfo&) const = default;
};

struct Status {
  std::string Version;
  bool Enrolled = false;
  std::string NodeID;
  bool Connected = false;
  std::string ConnectedSince;  // only while connected
  std::string HubURL;
  std::string Engine;
  std::vector<std::string> Models;  // null when empty
  std::string StartedAt;
  std::string LastError;
  int64_t Inflight = 0;
  std::optional<HardwareInfo> Hardware;
  std::string UpdateTarget;
  // What the engine is fetching or loading now; omitted when nothing.
  std::vector<capability::ProvStatus> Provisioning;
  // Whether idle sleep is held off for the jobs in flight: "held",
  // "released" or "unavailable" (the system cannot hold it off).
  std::string SleepInhibitor;
  // Why fetching the engine's own program failed last, while it retries;
  // omitted when nothing failed.
  std::string ProvisioningError;

  static auto jsonFields() {
    using json::field;
    using json::nullIfEmpty;
    using json::omitempty;
    return json::fields(field("version", &Status::Version), field("enrolled", &Status::Enrolled),
                        field("node_id", &Status::NodeID), field("connected", &Status::Connected),
                        field("connected_since", &Status::ConnectedSince, omitempty),
                        field("hub_url", &Status::HubURL), field("engine", &Status::Engine),
                        field("models", &Status::Models, nullIfEmpty), field("started_at", &Status::StartedAt),
                        field("last_error", &Status::LastError, omitempty), field("inflight", &Status::Inflight),
                        field("hardware", &Status::Hardware, omitempty),
                        field("update_target", &Status::UpdateTarget, omitempty),
                        field("provisioning", &Status::Provisioning, omitempty),
                        field("sleep_inhibitor", &Status::SleepInhibitor, omitempty),
                        field("provisioning_error", &Status::ProvisioningError, omitempty));
  }
};

struct ModelView {
  std::string LocalID;
  std::string CanonicalID;
  std::string DisplayName;
  bool Valid = false;
  bool Loaded = false;

  static auto jsonFields() {
    using json::field;
    return json::fields(field("local_id", &ModelView::LocalID), field("canonical_id", &ModelView::CanonicalID),
                        field("display_name", &ModelView::DisplayName), field("valid", &ModelView::Valid),
                        field("loaded", &ModelView::Loaded));
  }
  bool operator==(const ModelView&) const = default;
};

struct OfferedModel {
  std::string CanonicalID;
  std::string DisplayName;
  std::string Family;
  int64_t MinVRAMMB = 0;
  int64_t SizeMB = 0;

  static auto jsonFields() {
    using json::field;
    return json::fields(field("canonical_id", &OfferedModel::CanonicalID),
                        field("display_name", &OfferedModel::DisplayName),
                        field("family", &OfferedModel::Family, json::omitempty),
                        field("min_vram_mb", &OfferedModel::MinVRAMMB), field("size_mb", &OfferedModel::SizeMB));
  }
  bool operator==(const OfferedModel&) const = default;
};

struct NodeCatalog {
  std::vector<ModelView> Data;       // never null
  std::vector<OfferedModel> Offered;  // never null

  static auto jsonFields() {
    using json::field;
    return json::fields(field("data", &NodeCatalog::Data), field("offered", &NodeCatalog::Offered));
  }
};

struct AccountInfo {
  std::string NodeID;
  std::string Currency;
  int64_t EarnedTodayMicros = 0;
  int64_t EarnedTotalMicros = 0;

  static auto jsonFields() {
    using json::field;
    return json::fields(field("node_id", &AccountInfo::NodeID), field("currency", &AccountInfo::Currency),
                        field("earned_today_micros", &AccountInfo::EarnedTodayMicros),
                        field("earned_total_micros", &AccountInfo::EarnedTotalMicros));
  }
};

}  // namespace calvex::localapi
