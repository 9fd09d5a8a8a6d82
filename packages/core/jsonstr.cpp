#include "packages/core/jsonstr.h"

#include <cstdint>

namespace calvex {
namespace {

// Indexed by a 4-bit value to give a lower-case hex digit.
constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are
// not one (overlong forms, surrogates and values past U+10FFFF included).
size_t utf8Len(std::string_view s, size_t i, uint32_t& cp) {
  auto b0 = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t min;
  // 0xC0, 0xC1 and bytes from 0xF5 up are rejected as lead bytes. The min checks below catch the
  // remaining overlong forms: E0 80 80 decodes to 0, which is below 0x800.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

// start marks the first byte not yet copied; flush appends s[start, i) before each escape.
void appendJSONEscaped(std::string& out, std::string_view s, JSONEscaping how) {
  size_t start = 0;
  size_t i = 0;
  auto flush = [&] {
    if (start < i) out.append(s.data() + start, i - start);
  };
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      bool safe = b >= 0x20 && b != '"' && b != '\\' &&
                  !(how.escapeHTML && (b == '<' || b == '>' || b == '&'));
      if (safe) {
        ++i;
        continue;
      }
      flush();
      out.push_back('\\');
      switch (b) {
        case '\\':
        case '"':
          out.push_back(static_cast<char>(b));
          break;
        case '\n':
          out.push_back('n');
          break;
        case '\r':
          out.push_back('r');
          break;
        case '\t':
          out.push_back('t');
          break;
        case '\b':
        case '\f':
          if (how.shortBackspaceFormFeed) {
            out.push_back(b == '\b' ? 'b' : 'f');
            break;
          }
          [[fallthrough]];
        default:
          out += "u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      // Moving start past the escaped byte keeps flush from copying it as well.
      start = ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = utf8Len(s, i, cp);
    if (n == 0) {
      flush();
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // Both code points are 0x2028 or 0x2029, so the low nibble picks the last hex digit.
    if (cp == 0x2028 || cp == 0x2029) {
      flush();
      out += "\\u202";
      out.push_back(kHex[cp & 0xF]);
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  flush();
}

void appendJSONEscaped(std::string& out, std::string_view s, bool escapeHTML) {
  appendJSONEscaped(out, s, JSONEscaping{.escapeHTML = escapeHTML});
}

void appendJSONString(std::string& out, std::string_view s, JSONEscaping how) {
  out.push_back('"');
  appendJSONEscaped(out, s, how);
  out.push_back('"');
}

void appendJSONString(std::string& out, std::string_view s, bool escapeHTML) {
  appendJSONString(out, s, JSONEscaping{.escapeHTML = escapeHTML});
}

std::string quoted(std::string_view s) {
  std::string out;
  appendJSONString(out, s, false);
  return out;
}

}  // namespace calvex
