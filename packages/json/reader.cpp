#include "packages/json/reader.h"

#include <charconv>
#include <cstring>
#include <system_error>
#include <vector>

namespace calvex::json {

const char* kindName(Kind k) {
  switch (k) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "value";
}

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

inline bool isWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the valid UTF-8 sequence at p (at most n bytes), 0 when invalid.
size_t utf8SeqLen(const unsigned char* p, size_t n) {
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    return (n >= 2 && (p[1] & 0xC0) == 0x80) ? 2 : 0;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (c == 0xED && p[1] >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;   // overlong
    if (c == 0xF4 && p[1] >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// Reads four hex digits at s; -1 when they are not.
int32_t hex4(std::string_view s) {
  if (s.size() < 4) return -1;
  int32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    int h = hexVal(s[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

}  // namespace

void Reader::skipWs() {
  while (pos_ < src_.size() && isWs(src_[pos_])) ++pos_;
}

Error Reader::syntax(std::string_view what) {
  lastError_ = errorf("json: {} at offset {}", what, pos_);
  return lastError_;
}

Error Reader::unexpected(std::string_view context) {
  if (pos_ >= src_.size()) {
    lastError_ = Error("json: unexpected end of JSON input");
    return lastError_;
  }
  char c = src_[pos_];
  if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
    lastError_ = errorf("json: invalid character 0x{:02x} {} at offset {}", static_cast<unsigned char>(c),
                        context, pos_);
  } else {
    lastError_ = errorf("json: invalid character '{}' {} at offset {}", c, context, pos_);
  }
  return lastError_;
}

Result<Kind> Reader::peek() {
  skipWs();
  if (pos_ >= src_.size()) return fail(unexpected(""));
  switch (src_[pos_]) {
    case '{': return Kind::kObject;
    case '[': return Kind::kArray;
    case '"': return Kind::kString;
    case 't':
    case 'f': return Kind::kBool;
    case 'n': return Kind::kNull;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': return Kind::kNumber;
    default: return fail(unexpected("looking for beginning of value"));
  }
}

Status Reader::scanLiteral(std::string_view word) {
  if (src_.substr(pos_, word.size()) != word) {
    // Point at the first differing character, as a scanner would.
    size_t i = 0;
    while (pos_ + i < src_.size() && i < word.size() && src_[pos_ + i] == word[i]) ++i;
    pos_ += i;
    return fail(unexpected(fmt::format("in literal {}", word)));
  }
  pos_ += word.size();
  return ok();
}

Status Reader::readNull() {
  skipWs();
  return scanLiteral("null");
}

Result<bool> Reader::readBool() {
  skipWs();
  if (pos_ < src_.size() && src_[pos_] == 't') {
    CALVEX_TRY(scanLiteral("true"));
    return true;
  }
  CALVEX_TRY(scanLiteral("false"));
  return false;
}

Status Reader::scanNumber() {
  size_t n = src_.size();
  if (pos_ < n && src_[pos_] == '-') ++pos_;
  if (pos_ >= n) return fail(unexpected("in numeric literal"));
  if (src_[pos_] == '0') {
    ++pos_;
  } else if (src_[pos_] >= '1' && src_[pos_] <= '9') {
    while (pos_ < n && src_[pos_] >= '0' && src_[pos_] <= '9') ++pos_;
  } else {
    return fail(unexpected("in numeric literal"));
  }
  if (pos_ < n && src_[pos_] == '.') {
    ++pos_;
    if (pos_ >= n || src_[pos_] < '0' || src_[pos_] > '9') {
      return fail(unexpected("after decimal point in numeric literal"));
    }
    while (pos_ < n && src_[pos_] >= '0' && src_[pos_] <= '9') ++pos_;
  }
  if (pos_ < n && (src_[pos_] == 'e' || src_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < n && (src_[pos_] == '+' || src_[pos_] == '-')) ++pos_;
    if (pos_ >= n || src_[pos_] < '0' || src_[pos_] > '9') {
      return fail(unexpected("in exponent of numeric literal"));
    }
    while (pos_ < n && src_[pos_] >= '0' && src_[pos_] <= '9') ++pos_;
  }
  return ok();
}

Result<std::string_view> Reader::readNumberText() {
  skipWs();
  size_t start = pos_;
  CALVEX_TRY(scanNumber());
  return src_.substr(start, pos_ - start);
}

Result<int64_t> Reader::readInt() {
  auto text = readNumberText();
  if (!text) return fail(text.error());
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec == std::errc::result_out_of_range) {
    return fail(errorf("json: number {} overflows a 64-bit integer", *text));
  }
  if (ec != std::errc() || p != text->data() + text->size()) {
    return fail(errorf("json: cannot unmarshal number {} into an integer", *text));
  }
  return v;
}

std::optional<double> parseNumberLiteral(std::string_view text) {
  double v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // Underflow rounds to zero; only overflow is an error.
    size_t e = text.find_first_of("eE");
    if (e != std::string_view::npos && e + 1 < text.size() && text[e + 1] == '-') {
      return text[0] == '-' ? -0.0 : 0.0;
    }
    return std::nullopt;
  }
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

Result<double> Reader::readDouble() {
  auto text = readNumberText();
  if (!text) return fail(text.error());
  auto v = parseNumberLiteral(*text);
  if (!v) return fail(errorf("json: number {} is out of range", *text));
  return *v;
}

// Scans the string starting at the opening quote. With decode, writes the
// decoded text to out; otherwise only validates.
Status Reader::scanString(bool decode, std::string* out) {
  if (pos_ >= src_.size() || src_[pos_] != '"') return fail(unexpected("looking for beginning of string"));
  ++pos_;
  const size_t n = src_.size();
  const char* s = src_.data();
  if (decode) out->clear();
  for (;;) {
    // Fast path: a run of plain ASCII needs no work beyond the copy.
    size_t run = pos_;
    while (run < n) {
      unsigned char c = static_cast<unsigned char>(s[run]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++run;
    }
    if (decode && run > pos_) out->append(s + pos_, run - pos_);
    pos_ = run;
    if (pos_ >= n) return fail(unexpected("in string literal"));
    unsigned char c = static_cast<unsigned char>(s[pos_]);
    if (c == '"') {
      ++pos_;
      return ok();
    }
    if (c < 0x20) return fail(unexpected("in string literal"));
    if (c >= 0x80) {
      size_t len = utf8SeqLen(reinterpret_cast<const unsigned char*>(s + pos_), n - pos_);
      if (len == 0) {
        if (decode) out->append(kReplacement);
        ++pos_;
      } else {
        if (decode) out->append(s + pos_, len);
        pos_ += len;
      }
      continue;
    }
    // Backslash escape.
    ++pos_;
    if (pos_ >= n) return fail(unexpected("in string escape code"));
    char e = s[pos_];
    char simple = 0;
    switch (e) {
      case '"': simple = '"'; break;
      case '\\': simple = '\\'; break;
      case '/': simple = '/'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      case 'u': break;
      default: return fail(unexpected("in string escape code"));
    }
    if (simple) {
      if (decode) out->push_back(simple);
      ++pos_;
      continue;
    }
    ++pos_;
    int32_t cp = hex4(src_.substr(pos_));
    if (cp < 0) {
      while (pos_ < n && hexVal(s[pos_]) >= 0) ++pos_;
      return fail(unexpected("in \\u hexadecimal character escape"));
    }
    pos_ += 4;
    if (!decode) continue;
    if (cp >= 0xD800 && cp < 0xDC00) {
      // A high surrogate pairs only with an immediately following low one.
      if (pos_ + 1 < n && s[pos_] == '\\' && s[pos_ + 1] == 'u') {
        int32_t lo = hex4(src_.substr(pos_ + 2));
        if (lo >= 0xDC00 && lo < 0xE000) {
          appendUtf8(*out, 0x10000 + ((static_cast<uint32_t>(cp) - 0xD800) << 10) +
                               (static_cast<uint32_t>(lo) - 0xDC00));
          pos_ += 6;
          continue;
        }
      }
      out->append(kReplacement);
    } else if (cp >= 0xDC00 && cp < 0xE000) {
      out->append(kReplacement);
    } else {
      appendUtf8(*out, static_cast<uint32_t>(cp));
    }
  }
}

Status Reader::readString(std::string& out) {
  skipWs();
  return scanString(true, &out);
}

Result<std::string_view> Reader::readRaw() {
  skipWs();
  const size_t start = pos_;
  const size_t n = src_.size();
  // Open containers, innermost last: true for an object.
  std::vector<bool> stack;
  // Within an object: whether the next token is a key.
  enum class Want { kValue, kAfterValue } want = Want::kValue;
  for (;;) {
    skipWs();
    if (want == Want::kValue) {
      if (pos_ >= n) return fail(unexpected(""));
      char c = src_[pos_];
      if (c == '{' || c == '[') {
        if (stack.size() >= static_cast<size_t>(kMaxDepth)) {
          lastError_ = Error("json: exceeded max depth");
          return fail(lastError_);
        }
        ++pos_;
        skipWs();
        bool obj = c == '{';
        if (pos_ < n && src_[pos_] == (obj ? '}' : ']')) {
          ++pos_;
          want = Want::kAfterValue;
        } else {
          stack.push_back(obj);
          if (obj) {
            if (!scanString(false, nullptr)) return fail(lastError_);
            skipWs();
            if (pos_ >= n || src_[pos_] != ':') return fail(unexpected("after object key"));
            ++pos_;
          }
          continue;  // want stays kValue
        }
      } else if (c == '"') {
        if (!scanString(false, nullptr)) return fail(lastError_);
        want = Want::kAfterValue;
      } else if (c == 't') {
        if (!scanLiteral("true")) return fail(lastError_);
        want = Want::kAfterValue;
      } else if (c == 'f') {
        if (!scanLiteral("false")) return fail(lastError_);
        want = Want::kAfterValue;
      } else if (c == 'n') {
        if (!scanLiteral("null")) return fail(lastError_);
        want = Want::kAfterValue;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        if (!scanNumber()) return fail(lastError_);
        want = Want::kAfterValue;
      } else {
        return fail(unexpected("looking for beginning of value"));
      }
    }
    // After a complete value.
    if (stack.empty()) return src_.substr(start, pos_ - start);
    skipWs();
    if (pos_ >= n) return fail(unexpected(""));
    char c = src_[pos_];
    bool obj = stack.back();
    if (c == ',') {
      ++pos_;
      if (obj) {
        skipWs();
        if (!scanString(false, nullptr)) return fail(lastError_);
        skipWs();
        if (pos_ >= n || src_[pos_] != ':') return fail(unexpected("after object key"));
        ++pos_;
      }
      want = Want::kValue;
    } else if (c == (obj ? '}' : ']')) {
      ++pos_;
      stack.pop_back();
      want = Want::kAfterValue;
    } else {
      return fail(unexpected(obj ? "after object key:value pair" : "after array element"));
    }
  }
}

Status Reader::beginObject() {
  skipWs();
  if (pos_ >= src_.size() || src_[pos_] != '{') return fail(unexpected("looking for beginning of object"));
  ++pos_;
  first_ = true;
  return ok();
}

Result<bool> Reader::nextItem(char close, const char* afterItem) {
  skipWs();
  if (pos_ >= src_.size()) return fail(unexpected(""));
  if (src_[pos_] == close) {
    ++pos_;
    first_ = false;
    return false;
  }
  if (!first_) {
    if (src_[pos_] != ',') return fail(unexpected(afterItem));
    ++pos_;
  }
  first_ = false;
  return true;
}

Result<bool> Reader::nextMember(std::string& key) {
  auto more = nextItem('}', "after object key:value pair");
  if (!more || !*more) return more;
  skipWs();
  if (pos_ >= src_.size() || src_[pos_] != '"') return fail(unexpected("looking for beginning of object key string"));
  CALVEX_TRY(scanString(true, &key));
  skipWs();
  if (pos_ >= src_.size() || src_[pos_] != ':') return fail(unexpected("after object key"));
  ++pos_;
  return true;
}

Status Reader::beginArray() {
  skipWs();
  if (pos_ >= src_.size() || src_[pos_] != '[') return fail(unexpected("looking for beginning of array"));
  ++pos_;
  first_ = true;
  return ok();
}

Result<bool> Reader::nextElement() { return nextItem(']', "after array element"); }

Status Reader::finish() {
  skipWs();
  if (pos_ != src_.size()) return fail(unexpected("after top-level value"));
  return ok();
}

}  // namespace calvex::json
