// JSON string escaping as the rest of the network writes it.
//
// Control characters become \n, \r, \t or \u00XX (lower-case hex), invalid
// UTF-8 bytes become \ufffd, and U+2028/U+2029 are escaped. With escapeHTML,
// '<', '>' and '&' are written as \u003c, \u003e and \u0026 (what a JSON
// document written for other programs carries); log lines leave them as they
// are.
#pragma once

#include <string>
#include <string_view>

namespace calvex {

// Appends s escaped, without the surrounding quotes.
void appendJSONEscaped(std::string& out, std::string_view s, bool escapeHTML);
// Appends s quoted and escaped.
void appendJSONString(std::string& out, std::string_view s, bool escapeHTML);

}  // namespace calvex
