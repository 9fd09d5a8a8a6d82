// Fuzzes the reader through a record that uses every member kind; whatever
// decodes must encode and decode again to the same text.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "packages/json/fuzzcheck.h"

namespace {

using namespace calvex::json;

struct Leaf {
  std::string s;
  int64_t i = 0;
  static auto jsonFields() { return fields(field("s", &Leaf::s), field("i", &Leaf::i, omitempty)); }
};

struct Doc {
  std::string s;
  int64_t i = 0;
  bool b = false;
  double d = 0;
  std::optional<double> od;
  std::vector<Leaf> leaves;
  std::vector<float> floats;
  std::map<std::string, std::string> m;
  Raw raw;
  std::optional<Leaf> leaf;
  static auto jsonFields() {
    return fields(field("s", &Doc::s), field("i", &Doc::i), field("b", &Doc::b), field("d", &Doc::d),
                  field("od", &Doc::od, omitempty), field("leaves", &Doc::leaves, nullIfEmpty),
                  field("floats", &Doc::floats, omitempty), field("m", &Doc::m, omitempty),
                  field("raw", &Doc::raw, omitempty), field("leaf", &Doc::leaf, omitempty));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)validate(in);
  checkRoundTrip<Doc>(in);
  return 0;
}
