// The REGISTER record as the hub receives it.
//
// Stand-in until the shared hub records are available: the same names and
// fields, so that switching over is a change of include.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "packages/capability/capability.h"

namespace calvex::protocol {

struct RegisterPayload {
  std::string NodeID{};
  std::string AgentVersion{};
  int64_t ProtocolVersion = 0;
  capability::OS OS{};
  capability::Hardware Hardware{};
  std::vector<capability::Model> Models{};
  capability::Capacity Capacity{};
  capability::Limits Limits{};
  std::string RegionHint{};
};

}  // namespace calvex::protocol
