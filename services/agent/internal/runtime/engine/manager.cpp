/*
 * Close runs the optional closer; with none, it does nothing.
 */
#include "services/agent/internal/runtime/engine/manager.h"

namespace calvex::runtime {

void Manager::Close() {
  if (closer_) closer_->Close();
}

}  // namespace calvex::runtime
