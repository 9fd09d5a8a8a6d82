// Hardware description records as the hub receives them.
//
// Stand-in until the shared hub records are available: the same names and
// fields, so that switching over is a change of include.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace calvex::capability {

struct OS {
  std::string Platform{};
  std::string Version{};
  std::string Arch{};
};

struct CPU {
  std::string Model{};
  int64_t Cores = 0;
};

struct GPU {
  std::string Vendor{};
  std::string Model{};
  int64_t VRAMMB = 0;
  std::string API{};
  bool operator==(const GPU&) const = default;
};

struct Hardware {
  capability::CPU CPU{};
  int64_t RAMMB = 0;
  std::vector<GPU> GPUs{};             // none found: empty (null on the wire)
  std::vector<GPU> GPUsUnsupported{};  // seen but not used for inference
  std::string GPUDetectError{};
  int64_t DiskFreeMB = 0;
  int64_t DiskTotalMB = 0;
  std::string DiskType{};
  int64_t DiskReadMBps = 0;
  int64_t DiskWriteMBps = 0;
};

struct Capacity {
  int64_t VRAMTotalMB = 0;
  int64_t VRAMReservedMB = 0;
  int64_t MaxLoadedModels = 0;
  int64_t AutoDownloadMB = 0;
  int64_t DiskBudgetMB = 0;
  bool Provisionable = false;
};

struct Limits {
  int64_t MaxConcurrency = 0;
  int64_t MaxQueue = 0;
};

}  // namespace calvex::capability

namespace calvex::capability {

struct Model {
  std::string ID{};
  std::string Engine{};
  std::string Type{};  // "chat", "embedding" or "image"
  int64_t Ctx = 0;
  int64_t Dim = 0;
  std::string Quant{};
  int64_t VRAMRequiredMB = 0;
  int64_t MaxConcurrency = 0;
  int64_t LoadTimeMsEst = 0;
  std::vector<std::string> Features{};
  std::string BillingClass{};
  bool Loaded = false;
  bool Resident = false;
  int64_t SizeMB = 0;
  bool operator==(const Model&) const = default;
};

}  // namespace calvex::capability
