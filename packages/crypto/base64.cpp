/*
 * Encodes and decodes standard Base64 by packing three bytes into 24 bits and reading them as four
 * 6-bit indexes, or the reverse. Decoding looks each character up in a 256-entry table where -1
 * marks anything outside the alphabet. That includes '=', which is handled separately and only in
 * the last group.
 */
#include "packages/crypto/base64.h"

#include <array>
#include <cstdint>

namespace calvex::crypto {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> makeTable() {
  std::array<int8_t, 256> t{};
  // Every byte starts as -1, so '=', white space and high bytes all fail the lookup.
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kTable = makeTable();

Error corrupt(size_t at) { return errorf("illegal base64 data at input byte {}", at); }

}  // namespace

std::string base64Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(kAlphabet[v >> 6 & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  size_t rest = in.size() - i;
  // One leftover byte yields two characters and "==", two yield three and "=": "f" becomes "Zg==".
  if (rest > 0) {
    uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(rest == 2 ? kAlphabet[v >> 6 & 63] : '=');
    out.push_back('=');
  }
  return out;
}

Result<std::string> base64Decode(std::string_view in) {
  if (in.size() % 4 != 0) {
    // The text ends before its last group is complete.
    return fail(corrupt(in.size()));
  }
  // Written in place: a multi-megabyte image is decoded without a check of
  // the capacity per byte.
  std::string out(in.size() / 4 * 3, '\0');
  size_t o = 0;
  for (size_t i = 0; i < in.size(); i += 4) {
    bool last = i + 4 == in.size();
    int8_t v[4];
    size_t pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = in[i + k];
      // '=' is taken only in the last group and only from its third character on. Anywhere else it
      // reaches the table and fails at its own offset, as "Zg==Zm9v" fails at byte 2.
      if (c == '=' && last && k >= 2) {
        // "xx==" or "xxx=": nothing but padding may follow the first '='.
        if (k == 2 && in[i + 3] != '=') return fail(corrupt(i + 3));
        pad = 4 - k;
        break;
      }
      v[k] = kTable[static_cast<unsigned char>(c)];
      if (v[k] < 0) return fail(corrupt(i + k));
    }
    uint32_t bits = static_cast<uint32_t>(v[0]) << 18 | static_cast<uint32_t>(v[1]) << 12;
    if (pad < 2) bits |= static_cast<uint32_t>(v[2]) << 6;
    if (pad < 1) bits |= static_cast<uint32_t>(v[3]);
    out[o++] = static_cast<char>(bits >> 16);
    if (pad == 2) {
      // The bits that are dropped must be zero, so each byte string has exactly one text. In
      // "Zh==" the 'h' leaves bits set, so the error names byte 1.
      if ((bits & 0xFFFF) != 0) return fail(corrupt(i + 1));
      continue;
    }
    out[o++] = static_cast<char>(bits >> 8);
    if (pad == 1) {
      if ((bits & 0xFF) != 0) return fail(corrupt(i + 2));
      continue;
    }
    out[o++] = static_cast<char>(bits);
  }
  // Shrinks the buffer by one byte for each '=' at the end.
  out.resize(o);
  return out;
}

}  // namespace calvex::crypto
