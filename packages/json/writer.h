// Appending JSON writer.
//
// Output matches what our peers' encoder writes, byte for byte where it
// matters: strings escape <, > and & as \u003c, \u003e, \u0026 and U+2028,
// U+2029 as \u2028, \u2029; invalid UTF-8 becomes \ufffd; floating-point
// numbers use the shortest text that reads back exactly, in plain notation
// unless the magnitude is below 1e-6 or at least 1e21. The writer does not
// check structure: records (record.h) drive it in a valid order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace calvex::json {

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void beginObject() { out_.push_back('{'); first_ = true; }
  void endObject() { out_.push_back('}'); first_ = false; }
  void beginArray() { out_.push_back('['); first_ = true; }
  void endArray() { out_.push_back(']'); first_ = false; }
  // A member key with its colon; a comma first unless it opens the object.
  void key(std::string_view k);
  // Before each array element.
  void element() {
    if (!first_) out_.push_back(',');
    first_ = false;
  }

  void null() { out_.append("null"); }
  void boolean(bool v) { out_.append(v ? "true" : "false"); }
  void integer(int64_t v);
  void number(double v);
  // A 32-bit float, written with the shortest text that reads back as it.
  void number32(float v);
  void string(std::string_view s);
  // Already-encoded JSON, written as it stands ("null" when empty).
  void raw(std::string_view bytes) { out_.append(bytes.empty() ? std::string_view("null") : bytes); }

  std::string& out() { return out_; }

 private:
  std::string& out_;
  bool first_ = false;
};

// The quoted, escaped form of s appended to out.
void appendQuoted(std::string& out, std::string_view s);

}  // namespace calvex::json
