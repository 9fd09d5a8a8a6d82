// The text form of `agent status`: who the node is and what the machine has,
// one "label:     value" line each, labels padded to 12 characters.
#pragma once

#include <cstdio>
#include <string>

#include "packages/core/result.h"
#include "services/agent/internal/platform/hardware.h"

namespace calvex::platform {

// The node's side of the status, from the configuration and the identity.
struct StatusHeader {
  std::string hubURL;
  std::string dataDir;
  bool enrolled = false;  // node id and credential both present
  std::string nodeID;
  std::string fingerprint;
};

// The whole status text for a header and an inspection.
std::string statusText(const StatusHeader& h, const Inspection& in);

// Inspects the hardware (which may run the weekly disk measurement) and
// writes the status text to out.
Status writeStatus(std::FILE* out, const StatusHeader& h, Inspector& inspector, const Context& ctx);

}  // namespace calvex::platform
