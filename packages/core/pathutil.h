// Lexical path helpers for the paths the agent composes (data directory,
// model and log files). Nothing here touches the file system.
#pragma once

#include <string>
#include <string_view>

namespace calvex {

// The shortest equivalent path: repeated slashes folded, "." elements dropped,
// ".." elements resolved against what precedes them; "" becomes ".".
std::string cleanPath(std::string_view p);

// Joins the non-empty parts with "/" and cleans the result; "" when all are
// empty.
std::string joinPath(std::string_view a, std::string_view b);

bool isAbsPath(std::string_view p);

// The directory part of p: everything before its last "/" ("/" for a name
// at the root); "" when p has no "/".
std::string dirOf(std::string_view p);

}  // namespace calvex
