#include "packages/json/writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace calvex::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that need escaping or a closer look.
struct EscapeTable {
  bool special[256];
  constexpr EscapeTable() : special() {
    for (int c = 0; c < 256; ++c) {
      special[c] = c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80;
    }
  }
};
constexpr EscapeTable kEscape;

size_t utf8Len(const unsigned char* p, size_t n) {
  unsigned char c = p[0];
  if (c >= 0xC2 && c <= 0xDF) return (n >= 2 && (p[1] & 0xC0) == 0x80) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;
    if (c == 0xED && p[1] >= 0xA0) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;
    if (c == 0xF4 && p[1] >= 0x90) return 0;
    return 4;
  }
  return 0;
}

// Shortest round-trip text in the notation our peers use.
template <class F>
void appendFloat(std::string& out, F v) {
  if (!std::isfinite(v)) {
    // Not representable in JSON; the records never hold such values.
    out.append("null");
    return;
  }
  char buf[64];
  double a = std::fabs(static_cast<double>(v));
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, v, sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  if (sci) {
    // "1e-07" -> "1e-7": the exponent has no leading zero.
    size_t e = s.find('e');
    if (e != std::string_view::npos && e + 4 == s.size() && s[e + 1] == '-' && s[e + 2] == '0') {
      out.append(s.substr(0, e + 2));
      out.append(s.substr(e + 3));
      return;
    }
  }
  out.append(s);
}

}  // namespace

void appendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  size_t start = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (!kEscape.special[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      size_t len = utf8Len(p + i, n - i);
      if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
        out.append(s.data() + start, i - start);
        out.append(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
        i += 3;
        start = i;
      } else if (len == 0) {
        out.append(s.data() + start, i - start);
        out.append("\\ufffd");
        i += 1;
        start = i;
      } else {
        i += len;
      }
      continue;
    }
    out.append(s.data() + start, i - start);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      }
    }
    ++i;
    start = i;
  }
  out.append(s.data() + start, n - start);
  out.push_back('"');
}

void Writer::key(std::string_view k) {
  if (!first_) out_.push_back(',');
  first_ = false;
  appendQuoted(out_, k);
  out_.push_back(':');
}

void Writer::integer(int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<size_t>(r.ptr - buf));
}

void Writer::number(double v) { appendFloat(out_, v); }
void Writer::number32(float v) { appendFloat(out_, v); }
void Writer::string(std::string_view s) { appendQuoted(out_, s); }

}  // namespace calvex::json
