// Declarative JSON records.
//
// A record lists its members once, in wire order, and gets encoding and
// decoding from that list:
//
//   struct Limits {
//     int64_t max_concurrency = 0;
//     int64_t max_queue = 0;
//     static auto jsonFields() {
//       return json::fields(json::field("max_concurrency", &Limits::max_concurrency),
//                           json::field("max_queue", &Limits::max_queue));
//     }
//   };
//   std::string text = json::encode(limits);
//   Result<Limits> back = json::decode<Limits>(text);
//
// Member types and their rules (the conventions our peers' encoder follows):
//   bool, int64_t, double, float, std::string     plain values
//   std::optional<T>       absent when nullopt; with omitempty left out when
//                          absent, so 0 is still written ("present even when 0")
//   std::vector<T>         [] when empty, or null with nullIfEmpty
//   std::map<string, V>    object with keys in byte order
//   Raw                    JSON kept byte for byte; "null" when empty
//   a record               nested object; never counted as empty (use
//                          std::optional for a record that may be absent)
// omitempty leaves a member out when it is false, 0, "", empty (string,
// array, map, raw) or nullopt.
//
// Decoding ignores unknown keys, leaves missing members untouched, matches a
// key exactly first and then without regard to ASCII case (as our peers'
// decoder does), treats null as "no value" (untouched scalars, cleared
// arrays and maps, nullopt; a Raw member keeps the text null), and reports a
// value of the wrong type as an error naming the member's path.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "packages/core/result.h"
#include "packages/core/text.h"
#include "packages/json/reader.h"
#include "packages/json/writer.h"

namespace calvex::json {

// A JSON value kept as its exact bytes (empty means "no value").
//
// A Raw is immutable and cheap to copy. Decoded from a document that is
// shared (decodeShared), it refers into that document instead of copying,
// which keeps large requests from being copied piece by piece; the document
// then lives as long as any Raw taken from it.
class Raw {
 public:
  Raw() = default;
  explicit Raw(std::string bytes) {
    if (!bytes.empty()) {
      owner_ = std::make_shared<const std::string>(std::move(bytes));
      span_ = *owner_;
    }
  }
  // A part of a shared document.
  Raw(std::shared_ptr<const std::string> owner, std::string_view span)
      : owner_(span.empty() ? nullptr : std::move(owner)), span_(owner_ ? span : std::string_view()) {}

  bool empty() const { return span_.empty(); }
  size_t size() const { return span_.size(); }
  std::string_view view() const { return span_; }
  std::string str() const { return std::string(span_); }
  bool operator==(const Raw& o) const { return span_ == o.span_; }

 private:
  std::shared_ptr<const std::string> owner_;
  std::string_view span_;
};

enum : unsigned {
  kNoFlags = 0,
  omitempty = 1,    // leave out when empty
  nullIfEmpty = 2,  // an empty array is written as null
};

template <class C, class M>
struct FieldSpec {
  std::string_view name;
  M C::*member;
  unsigned flags;
};

template <class C, class M>
constexpr FieldSpec<C, M> field(std::string_view name, M C::*member, unsigned flags = kNoFlags) {
  return {name, member, flags};
}

template <class... F>
constexpr std::tuple<F...> fields(F... f) {
  return std::tuple<F...>(f...);
}

template <class T>
concept Record = requires { T::jsonFields(); };

// A value of the wrong JSON type, or a number the member cannot hold: where
// and what (note says why a number does not fit).
struct TypeError {
  std::string path;
  std::string got;
  std::string want;
  std::string note;
  Error toError() const {
    std::string text = path.empty() ? fmt::format("json: cannot unmarshal {} into {}", got, want)
                                    : fmt::format("json: cannot unmarshal {} into field {} of type {}", got, path, want);
    if (!note.empty()) text += ": " + note;
    return Error::withDetail(*this, std::move(text));
  }
};

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class V>
struct IsMap<std::map<std::string, V, std::less<>>> : std::true_type {};
template <class V>
struct IsMap<std::map<std::string, V>> : std::true_type {};

template <class T>
constexpr const char* typeName() {
  if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_integral_v<T>) return "integer";
  else if constexpr (std::is_floating_point_v<T>) return "number";
  else if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (IsVector<T>::value) return "array";
  else if constexpr (IsOptional<T>::value) return typeName<typename T::value_type>();
  else return "object";
}

template <class T>
Failure typeError(Kind got) {
  return fail(TypeError{"", kindName(got), typeName<T>(), ""}.toError());
}

// A number literal that the member cannot hold. Long literals are cut in
// the text: error messages travel back to peers and into logs.
template <class T>
Failure numberError(std::string_view literal, std::string note) {
  constexpr size_t kShown = 32;
  std::string got = "number " + std::string(literal.substr(0, kShown));
  if (literal.size() > kShown) got += "...";
  return fail(TypeError{"", std::move(got), typeName<T>(), std::move(note)}.toError());
}

template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<T>) return v == 0;
  else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Raw>) return v.empty();
  else if constexpr (IsOptional<T>::value) return !v.has_value();
  else if constexpr (IsVector<T>::value || IsMap<T>::value) return v.empty();
  else return false;  // records are never empty
}

// Adds a member name in front of a type error's path; other errors pass.
inline Error withPath(const Error& e, std::string_view name) {
  if (const auto* te = e.as<TypeError>()) {
    TypeError t = *te;
    t.path = t.path.empty() ? std::string(name) : fmt::format("{}.{}", name, t.path);
    return t.toError();
  }
  return e;
}

}  // namespace detail

template <class T>
void encodeValue(Writer& w, const T& v, unsigned flags = kNoFlags);
template <class T>
Status decodeValue(Reader& r, T& v);

template <Record T>
void encodeRecord(Writer& w, const T& v) {
  w.beginObject();
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fd) {
          const auto& m = v.*(fd.member);
          if ((fd.flags & omitempty) && detail::isEmpty(m)) return;
          w.key(fd.name);
          encodeValue(w, m, fd.flags);
        };
        (one(f), ...);
      },
      T::jsonFields());
  w.endObject();
}

template <Record T>
Status decodeRecord(Reader& r, T& v) {
  CALVEX_TRY(r.beginObject());
  static const auto fs = T::jsonFields();
  std::string key;
  for (;;) {
    auto more = r.nextMember(key);
    if (!more) return fail(more.error());
    if (!*more) return ok();
    bool matched = false;
    Status st;
    auto tryMatch = [&](bool fold) {
      std::apply(
          [&](const auto&... f) {
            auto one = [&](const auto& fd) {
              if (matched) return;
              if (fold ? !equalFold(fd.name, key) : fd.name != key) return;
              matched = true;
              st = decodeValue(r, v.*(fd.member));
              if (!st) st = fail(detail::withPath(st.error(), fd.name));
            };
            (one(f), ...);
          },
          fs);
    };
    tryMatch(false);
    if (!matched) tryMatch(true);
    if (!matched) {
      CALVEX_TRY(r.skip());
    } else if (!st) {
      return st;
    }
  }
}

template <class T>
void encodeValue(Writer& w, const T& v, unsigned flags) {
  if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_same_v<T, float>) {
    w.number32(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.number(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.integer(static_cast<int64_t>(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.string(v);
  } else if constexpr (std::is_same_v<T, Raw>) {
    w.raw(v.view());
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v) encodeValue(w, *v, flags);
    else w.null();
  } else if constexpr (detail::IsVector<T>::value) {
    if (v.empty() && (flags & nullIfEmpty)) {
      w.null();
      return;
    }
    w.beginArray();
    for (const auto& e : v) {
      w.element();
      encodeValue(w, e);
    }
    w.endArray();
  } else if constexpr (detail::IsMap<T>::value) {
    w.beginObject();
    for (const auto& [k, e] : v) {
      w.key(k);
      encodeValue(w, e);
    }
    w.endObject();
  } else {
    static_assert(Record<T>, "no JSON encoding for this type");
    encodeRecord(w, v);
  }
}

template <class T>
Status decodeValue(Reader& r, T& v) {
  auto kind = r.peek();
  if (!kind) return fail(kind.error());
  if constexpr (std::is_same_v<T, Raw>) {
    auto raw = r.readRaw();
    if (!raw) return fail(raw.error());
    v = r.document() ? Raw(r.document(), *raw) : Raw(std::string(*raw));
    return ok();
  } else if constexpr (detail::IsOptional<T>::value) {
    if (*kind == Kind::kNull) {
      v.reset();
      return r.readNull();
    }
    if (!v) v.emplace();
    return decodeValue(r, *v);
  } else {
    if (*kind == Kind::kNull) {
      // null means "no value": arrays and maps become empty, the rest stays.
      if constexpr (detail::IsVector<T>::value || detail::IsMap<T>::value) v.clear();
      return r.readNull();
    }
    if constexpr (std::is_same_v<T, bool>) {
      if (*kind != Kind::kBool) {
        CALVEX_TRY(r.skip());
        return detail::typeError<T>(*kind);
      }
      auto b = r.readBool();
      if (!b) return fail(b.error());
      v = *b;
      return ok();
    } else if constexpr (std::is_integral_v<T>) {
      if (*kind != Kind::kNumber) return detail::typeError<T>(*kind);
      // A well-formed number that is no whole number in range is a value
      // error of this member (its path is added on the way out), not a
      // syntax error of the document.
      auto text = r.readNumberText();
      if (!text) return fail(text.error());
      int64_t n = 0;
      const char* end = text->data() + text->size();
      auto [p, ec] = std::from_chars(text->data(), end, n);
      const bool whole = ec == std::errc() && p == end;
      if (whole && n >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
          n <= static_cast<int64_t>(std::numeric_limits<T>::max())) {
        v = static_cast<T>(n);
        return ok();
      }
      if (whole || ec == std::errc::result_out_of_range) {
        return detail::numberError<T>(*text, fmt::format("overflows a {}-bit integer", sizeof(T) * 8));
      }
      return detail::numberError<T>(*text, "");
    } else if constexpr (std::is_floating_point_v<T>) {
      if (*kind != Kind::kNumber) return detail::typeError<T>(*kind);
      auto text = r.readNumberText();
      if (!text) return fail(text.error());
      auto d = parseNumberLiteral(*text);
      if (!d) return detail::numberError<T>(*text, "out of range");
      if constexpr (std::is_same_v<T, float>) {
        if (std::fabs(*d) > static_cast<double>(std::numeric_limits<float>::max())) {
          return detail::numberError<T>(*text, "overflows a 32-bit float");
        }
      }
      v = static_cast<T>(*d);
      return ok();
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (*kind != Kind::kString) return detail::typeError<T>(*kind);
      return r.readString(v);
    } else if constexpr (detail::IsVector<T>::value) {
      if (*kind != Kind::kArray) return detail::typeError<T>(*kind);
      v.clear();
      CALVEX_TRY(r.beginArray());
      for (;;) {
        auto more = r.nextElement();
        if (!more) return fail(more.error());
        if (!*more) return ok();
        v.emplace_back();
        CALVEX_TRY(decodeValue(r, v.back()));
      }
    } else if constexpr (detail::IsMap<T>::value) {
      if (*kind != Kind::kObject) return detail::typeError<T>(*kind);
      v.clear();
      CALVEX_TRY(r.beginObject());
      std::string key;
      for (;;) {
        auto more = r.nextMember(key);
        if (!more) return fail(more.error());
        if (!*more) return ok();
        CALVEX_TRY(decodeValue(r, v[key]));
      }
    } else {
      static_assert(Record<T>, "no JSON decoding for this type");
      if (*kind != Kind::kObject) return detail::typeError<T>(*kind);
      return decodeRecord(r, v);
    }
  }
}

// Appends v's JSON to out.
template <class T>
void encodeTo(std::string& out, const T& v) {
  Writer w(out);
  encodeValue(w, v);
}

template <class T>
std::string encode(const T& v) {
  std::string out;
  encodeTo(out, v);
  return out;
}

// Decodes one whole document into v; nothing but white space may follow it.
template <class T>
Status decodeInto(std::string_view src, T& v) {
  Reader r(src);
  CALVEX_TRY(decodeValue(r, v));
  return r.finish();
}

template <class T>
Result<T> decode(std::string_view src) {
  T v{};
  CALVEX_TRY(decodeInto(src, v));
  return v;
}

// Decodes a shared document; Raw members refer into it instead of copying.
template <class T>
Status decodeSharedInto(std::shared_ptr<const std::string> doc, T& v) {
  Reader r(*doc, doc);
  CALVEX_TRY(decodeValue(r, v));
  return r.finish();
}

// Checks that src is one well-formed JSON value.
inline Status validate(std::string_view src) {
  Reader r(src);
  CALVEX_TRY(r.skip());
  return r.finish();
}

}  // namespace calvex::json
