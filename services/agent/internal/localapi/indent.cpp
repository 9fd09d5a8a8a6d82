/*
 * Re-indents compact JSON text without checking it: two spaces per nesting level, a line break
 * after each opening bracket and comma and before each closing one. Strings are copied as they
 * are, whitespace outside strings is dropped, and empty containers stay as `{}` or `[]`. For
 * example, `{"a":[1]}` becomes four lines, with `"a": [` at depth 1 and `1` at depth 2.
 */
#include "services/agent/internal/localapi/indent.h"

namespace calvex::localapi {

std::string indentJSON(std::string_view in) {
  std::string out;
  out.reserve(in.size() * 2);
  int depth = 0;
  auto newline = [&] {
    out.push_back('\n');
    out.append(static_cast<size_t>(depth) * 2, ' ');
  };
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    switch (c) {
      case '"': {
        size_t j = i + 1;
        while (j < in.size() && in[j] != '"') j += in[j] == '\\' ? 2 : 1;
        out.append(in.substr(i, j + 1 - i));
        i = j;
        break;
      }
      case '{':
      case '[': {
        char close = c == '{' ? '}' : ']';
        // An empty container stays on one line and the depth does not change.
        if (i + 1 < in.size() && in[i + 1] == close) {
          out.push_back(c);
          out.push_back(close);
          ++i;
          break;
        }
        out.push_back(c);
        ++depth;
        newline();
        break;
      }
      case '}':
      case ']':
        // Depth never drops below 0, even on unmatched closers.
        if (depth > 0) --depth;
        newline();
        out.push_back(c);
        break;
      case ',':
        out.push_back(',');
        newline();
        break;
      case ':':
        out.append(": ");
        break;
      // Because existing whitespace is dropped, already indented input comes out the same as its
      // compact form.
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace calvex::localapi
