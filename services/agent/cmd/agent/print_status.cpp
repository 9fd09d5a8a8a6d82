#include "services/agent/cmd/agent/print_status.h"

namespace calvex::agent {

Status printStatus(const identity::Identity&, const config::Config&, std::FILE*) {
  return fail(Error("hardware inspection is not available yet; use `agent status --json`"));
}

}  // namespace calvex::agent
