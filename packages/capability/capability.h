// Descriptions of the node's machine and models as the hub receives them:
// operating system, hardware, the models an engine offers, what the node
// offers (capacity, limits) and the progress of models being provisioned.
// The hardware inspector fills OS and Hardware, the engines fill Model and
// ProvStatus, registration fills Capacity and Limits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "packages/json/record.h"

namespace calvex::capability {

// "chat", "embedding" or "image".
using ModelType = std::string;
inline constexpr const char* kModelChat = "chat";
inline constexpr const char* kModelEmbedding = "embedding";
inline constexpr const char* kModelImage = "image";
// The feature a chat model with tool calling lists beside "chat".
inline constexpr const char* kFeatureTools = "tools";

// Carried for the hub; this node never fills it.
using BillingClass = std::string;

struct OS {
  std::string Platform;  // "darwin", "linux"
  std::string Version;
  std::string Arch;  // "amd64", "arm64"

  static auto jsonFields() {
    using json::field;
    return json::fields(field("platform", &OS::Platform), field("version", &OS::Version),
                        field("arch", &OS::Arch));
  }
  bool operator==(const OS&) const = default;
};

struct CPU {
  std::string Model;
  int64_t Cores = 0;

  static auto jsonFields() {
    using json::field;
    return json::fields(field("model", &CPU::Model), field("cores", &CPU::Cores));
  }
  bool operator==(const CPU&) const = default;
};

struct GPU {
  std::string Vendor;
  std::string Model;
  int64_t VRAMMB = 0;
  std::string API;  // "cuda", "metal"

  static auto jsonFields() {
    using json::field;
    return json::fields(field("vendor", &GPU::Vendor), field("model", &GPU::Model),
                        field("vram_mb", &GPU::VRAMMB), field("api", &GPU::API));
  }
  bool operator==(const GPU&) const = default;
};

struct Hardware {
  capability::CPU CPU;
  int64_t RAMMB = 0;
  // Written as null when no usable GPU was found.
  std::vector<GPU> GPUs;
  // GPUs seen but not used for inference.
  std::vector<GPU> GPUsUnsupported;
  std::string GPUDetectError;
  int64_t DiskFreeMB = 0;
  int64_t DiskTotalMB = 0;
  std::string DiskType;
  int64_t DiskReadMBps = 0;
  int64_t DiskWriteMBps = 0;

  static auto jsonFields() {
    using json::field;
    using json::omitempty;
    return json::fields(
        field("cpu", &Hardware::CPU), field("ram_mb", &Hardware::RAMMB),
        field("gpus", &Hardware::GPUs, json::nullIfEmpty),
        field("gpus_unsupported", &Hardware::GPUsUnsupported, omitempty),
        field("gpu_detect_error", &Hardware::GPUDetectError, omitempty),
        field("disk_free_mb", &Hardware::DiskFreeMB), field("disk_total_mb", &Hardware::DiskTotalMB, omitempty),
        field("disk_type", &Hardware::DiskType, omitempty),
        field("disk_read_mbps", &Hardware::DiskReadMBps, omitempty),
        field("disk_write_mbps", &Hardware::DiskWriteMBps, omitempty));
  }
  bool operator==(const Hardware&) const = default;
};

struct Model {
  std::string ID;
  std::string Engine;  // the engine's name
  ModelType Type;
  int64_t Ctx = 0;  // context window in tokens
  int64_t Dim = 0;  // embedding width
  std::string Quant;
  int64_t VRAMRequiredMB = 0;
  int64_t MaxConcurrency = 0;
  int64_t LoadTimeMsEst = 0;
  std::vector<std::string> Features;  // "tools", "vision", "image-generation", ...
  capability::BillingClass BillingClass;
  bool Loaded = false;
  bool Resident = false;
  int64_t SizeMB = 0;

  static auto jsonFields() {
    using json::field;
    using json::omitempty;
    return json::fields(field("id", &Model::ID), field("engine", &Model::Engine), field("type", &Model::Type),
                        field("ctx", &Model::Ctx, omitempty), field("dim", &Model::Dim, omitempty),
                        field("quant", &Model::Quant, omitempty),
                        field("vram_required_mb", &Model::VRAMRequiredMB, omitempty),
                        field("max_concurrency", &Model::MaxConcurrency, omitempty),
                        field("load_time_ms_est", &Model::LoadTimeMsEst, omitempty),
                        field("features", &Model::Features, omitempty),
                        field("billing_class", &Model::BillingClass, omitempty),
                        field("loaded", &Model::Loaded, omitempty), field("resident", &Model::Resident, omitempty),
                        field("size_mb", &Model::SizeMB, omitempty));
  }
  bool operator==(const Model&) const = default;
};

struct Capacity {
  int64_t VRAMTotalMB = 0;
  int64_t VRAMReservedMB = 0;
  int64_t MaxLoadedModels = 0;
  int64_t AutoDownloadMB = 0;
  int64_t DiskBudgetMB = 0;
  bool Provisionable = false;

  static auto jsonFields() {
    using json::field;
    using json::omitempty;
    return json::fields(field("vram_total_mb", &Capacity::VRAMTotalMB),
                        field("vram_reserved_mb", &Capacity::VRAMReservedMB),
                        field("max_loaded_models", &Capacity::MaxLoadedModels),
                        field("auto_download_mb", &Capacity::AutoDownloadMB, omitempty),
                        field("disk_budget_mb", &Capacity::DiskBudgetMB, omitempty),
                        field("provisionable", &Capacity::Provisionable, omitempty));
  }
  bool operator==(const Capacity&) const = default;
};

struct Limits {
  int64_t MaxConcurrency = 0;
  int64_t MaxQueue = 0;

  static auto jsonFields() {
    using json::field;
    return json::fields(field("max_concurrency", &Limits::MaxConcurrency), field("max_queue", &Limits::MaxQueue));
  }
  bool operator==(const Limits&) const = default;
};

inline constexpr const char* kPhaseDownloading = "downloading";
inline constexpr const char* kPhaseLoading = "loading";

struct ProvStatus {
  std::string Model;
  std::string Phase;  // kPhaseDownloading or kPhaseLoading
  int64_t DoneMB = 0;
  int64_t TotalMB = 0;

  static auto jsonFields() {
    using json::field;
    using json::omitempty;
    return json::fields(field("model", &ProvStatus::Model), field("phase", &ProvStatus::Phase),
                        field("done_mb", &ProvStatus::DoneMB, omitempty),
                        field("total_mb", &ProvStatus::TotalMB, omitempty));
  }
  bool operator==(const ProvStatus&) const = default;
};

}  // namespace calvex::capability
