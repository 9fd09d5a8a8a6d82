// The build's version string, compiled per program so that a program with
// another version (the update tests' next release) costs one compile.
#include <string_view>

namespace calvex::agent {

extern const std::string_view kVersion;
const std::string_view kVersion = CALVEX_AGENT_VERSION;

}  // namespace calvex::agent
