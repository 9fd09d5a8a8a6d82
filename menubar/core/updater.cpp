#include "menubar/core/updater.h"

#include <fmt/format.h>

namespace calvex::menubar {

void UnavailableUpdater::checkForUpdates() {
  if (log_) log_(fmt::format("Calvex: update check asked for: {}", kUpdatesUnavailable));
}

void UnavailableUpdater::kick() {
  SteadyTime now = clock_.steadyNow();
  if (lastDirected_ && now - *lastDirected_ < kDirectedUpdateSpacing) return;
  lastDirected_ = now;
  if (log_) log_(fmt::format("Calvex: directed update failed: {}", kUpdatesUnavailable));
}

}  // namespace calvex::menubar
