// Re-indents one compact JSON document: two spaces per level, a line per
// member and element, "[]" and "{}" for empty ones; strings pass unchanged.
// The input is JSON this program encoded, so it is well formed.
#pragma once

#include <string>
#include <string_view>

namespace calvex::localapi {

std::string indentJSON(std::string_view compact);

}  // namespace calvex::localapi
