// The check the record fuzz targets share: whatever decodes must encode to
// text that decodes again and encodes to the same text.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

#include "packages/json/record.h"

namespace calvex::json {

template <class T>
void checkRoundTrip(std::string_view in) {
  auto v = decode<T>(in);
  if (!v) return;
  std::string once = encode(*v);
  auto again = decode<T>(once);
  if (!again || encode(*again) != once) abort();
}

// Decodes in as each of T...; aborts (a fuzzer finding) when a record does
// not survive encode -> decode -> encode unchanged.
template <class... T>
void checkRoundTrips(std::string_view in) {
  (checkRoundTrip<T>(in), ...);
}

}  // namespace calvex::json
