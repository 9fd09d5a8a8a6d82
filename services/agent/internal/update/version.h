// Release versions and their order, as the update code names them; the
// order itself lives in packages/core/version.h, shared with the tray app.
#pragma once

#include "packages/core/version.h"

namespace calvex::update {

using calvex::compareVersions;
using calvex::isVersionToken;
using calvex::withoutLeadingV;

}  // namespace calvex::update
