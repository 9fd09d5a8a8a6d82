// JSON string escaping as the rest of the network writes it.
//
// Control characters become \n, \r, \t or \u00XX (lower-case hex), invalid
// UTF-8 bytes become \ufffd, and U+2028/U+2029 are escaped. With escapeHTML,
// '<', '>' and '&' are written as \u003c, \u003e and \u0026 (what a JSON
// document written for other programs carries); log lines leave them as they
// are. JSON documents (packages/json) also write backspace and form feed as
// \b and \f; log lines write them as \u0008 and \u000c.
#pragma once

#include <string>
#include <string_view>

namespace calvex {

struct JSONEscaping {
  bool escapeHTML = false;
  bool shortBackspaceFormFeed = false;  // \b and \f rather than \u0008, \u000c
};

// Appends s escaped, without the surrounding quotes.
void appendJSONEscaped(std::string& out, std::string_view s, JSONEscaping how);
void appendJSONEscaped(std::string& out, std::string_view s, bool escapeHTML);
// Appends s quoted and escaped.
void appendJSONString(std::string& out, std::string_view s, JSONEscaping how);
void appendJSONString(std::string& out, std::string_view s, bool escapeHTML);

// s in double quotes with these escapes (HTML characters kept): how error
// messages quote ids, paths and other outside text.
std::string quoted(std::string_view s);

}  // namespace calvex
