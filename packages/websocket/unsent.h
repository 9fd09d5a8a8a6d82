// How many bytes a connected TCP socket holds that the peer has not yet
// acknowledged, so a writer can tell whether a send would have to wait for
// room. The query differs per system (unsent_linux.cpp, unsent_darwin.cpp).
#pragma once

#include <cstddef>
#include <optional>

namespace calvex::websocket {

// nullopt when the system cannot say.
std::optional<std::size_t> unsentBytes(int fd);

}  // namespace calvex::websocket
