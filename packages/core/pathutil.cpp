/*
 * Lexical path helpers. cleanPath splits on '/', skips empty and '.' elements, and resolves '..'
 * against a stack of kept elements; joinPath cleans the joined string.
 */
#include "packages/core/pathutil.h"

#include <vector>

namespace calvex {

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // A '..' removes the element before it. On a rooted path a leading '..' is dropped (/../a
      // gives /a), while a relative path keeps it (../../a stays as it is).
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(e);
      }
      continue;
    }
    parts.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  // Everything cancelled out, as in a/.., gives ".".
  if (out.empty()) return ".";
  return out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string s(a);
  s.push_back('/');
  s.append(b);
  return cleanPath(s);
}

bool isAbsPath(std::string_view p) { return !p.empty() && p[0] == '/'; }

// No cleaning happens here, so "a//b" gives "a/".
std::string dirOf(std::string_view p) {
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return "";
  return slash == 0 ? "/" : std::string(p.substr(0, slash));
}

}  // namespace calvex
