// A pull reader over one JSON document held in memory.
//
// The reader walks the text once, without building a tree: records decode
// their members straight from it (see record.h) and raw members come out as
// spans of the source, so a large document is read at close to scanning
// speed and nothing is copied that is not kept. It never recurses: nesting is
// tracked with a counter and limited to kMaxDepth, so hostile input cannot
// exhaust the stack.
//
// Semantics follow the decoder our peers use: strings with invalid UTF-8 or
// lone surrogates decode with U+FFFD in their place, control characters in
// strings are syntax errors, integers reject fractions, exponents and
// overflow, and anything after the top-level value is an error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "packages/core/result.h"

namespace calvex::json {

enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

// Name used in type errors ("cannot unmarshal string into ...").
const char* kindName(Kind k);

inline constexpr int kMaxDepth = 10000;

class Reader {
 public:
  explicit Reader(std::string_view src) : src_(src) {}
  // Reading a shared document: raw values may refer into it (see Raw).
  Reader(std::string_view src, std::shared_ptr<const std::string> doc) : src_(src), doc_(std::move(doc)) {}

  const std::shared_ptr<const std::string>& document() const { return doc_; }

  // The kind of the next value, after white space; a syntax error when the
  // next character cannot start a value.
  Result<Kind> peek();

  Status readNull();
  Result<bool> readBool();
  // A whole number in the int64 range.
  Result<int64_t> readInt();
  Result<double> readDouble();
  // The number's literal text, validated.
  Result<std::string_view> readNumberText();
  // Decodes a string value into out (replacing its contents).
  Status readString(std::string& out);

  // Skips one value of any kind and returns its exact source bytes.
  Result<std::string_view> readRaw();
  Status skip() {
    auto r = readRaw();
    if (!r) return fail(r.error());
    return ok();
  }

  // Objects: beginObject(), then nextMember(key) until it yields false; the
  // member's value must be read or skipped between calls.
  Status beginObject();
  // Reads the next key (decoded into key) and its colon; false at '}'.
  Result<bool> nextMember(std::string& key);
  // Arrays: beginArray(), then nextElement() before each element; false at ']'.
  Status beginArray();
  Result<bool> nextElement();

  // Succeeds when only white space is left.
  Status finish();

  size_t offset() const { return pos_; }

 private:
  void skipWs();
  // Steps to the next member or element: past the ',' between two, or past
  // close (then false).
  Result<bool> nextItem(char close, const char* afterItem);
  Error syntax(std::string_view what);
  Error unexpected(std::string_view context);
  Status scanString(bool decode, std::string* out);
  Status scanNumber();
  Status scanLiteral(std::string_view word);

  std::string_view src_;
  std::shared_ptr<const std::string> doc_;
  size_t pos_ = 0;
  // After '{' or '[' the first member/element needs no comma.
  bool first_ = false;
  Error lastError_;
};

// The value of a number literal that readNumberText accepted; an error
// only when it is out of a double's range (underflow rounds to zero).
std::optional<double> parseNumberLiteral(std::string_view text);

// Appends the UTF-8 encoding of code point cp.
void appendUtf8(std::string& out, uint32_t cp);

}  // namespace calvex::json
