#include "packages/json/writer.h"

#include <charconv>
#include <cmath>

#include "packages/core/jsonstr.h"

namespace calvex::json {

namespace {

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
  appendJSONString(out, s, JSONEscaping{.escapeHTML = true, .shortBackspaceFormFeed = true});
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
