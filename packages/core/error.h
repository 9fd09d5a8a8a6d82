// Errors as values.
//
// An Error carries its full text and, when it wraps another error, that cause.
// Wrapping puts "prefix: " in front of the cause's text and keeps the cause
// reachable, so callers can still ask whether a known sentinel (cancellation,
// a missing file, "model not loaded") or a typed detail (an upstream HTTP
// status) sits anywhere in the chain:
//
//   if (is(err, kErrCanceled)) ...
//   if (auto* h = as<EngineHTTPError>(err)) ...
#pragma once

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace calvex {

// A sentinel error identity. Compare by address: declare one `inline const`
// instance per known cause next to the code that produces it.
struct ErrorKind {
  const char* text;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  // The sentinel itself, with its own text.
  Error(const ErrorKind& kind) : text_(kind.text), kind_(&kind) {}  // NOLINT(implicit)
  // A sentinel with a more specific text.
  Error(const ErrorKind& kind, std::string text) : text_(std::move(text)), kind_(&kind) {}

  // An error carrying a typed detail, found later with as<T>().
  template <class T>
  static Error withDetail(T detail, std::string text) {
    Error e(std::move(text));
    e.detail_ = std::make_shared<const std::any>(std::move(detail));
    return e;
  }

  const std::string& message() const { return text_; }
  const char* what() const { return text_.c_str(); }

  // prefix + ": " + this error's text, with this error as the cause.
  Error wrap(std::string_view prefix) const {
    Error e(fmt::format("{}: {}", prefix, text_));
    e.cause_ = std::make_shared<const Error>(*this);
    return e;
  }
  // A different text around this error (for "%w" in the middle of a format).
  Error rewrap(std::string text) const {
    Error e(std::move(text));
    e.cause_ = std::make_shared<const Error>(*this);
    return e;
  }

  const Error* cause() const { return cause_.get(); }
  const ErrorKind* kind() const { return kind_; }

  bool is(const ErrorKind& k) const {
    for (const Error* e = this; e; e = e->cause()) {
      if (e->kind_ == &k) return true;
    }
    return false;
  }

  template <class T>
  const T* as() const {
    for (const Error* e = this; e; e = e->cause()) {
      if (e->detail_) {
        if (const T* p = std::any_cast<T>(e->detail_.get())) return p;
      }
    }
    return nullptr;
  }

 private:
  std::string text_;
  const ErrorKind* kind_ = nullptr;
  std::shared_ptr<const std::any> detail_;
  std::shared_ptr<const Error> cause_;
};

inline bool is(const Error& e, const ErrorKind& k) { return e.is(k); }
template <class T>
const T* as(const Error& e) {
  return e.as<T>();
}

// Builds an error from a fmt format string.
template <class... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Wraps with a formatted prefix: wrapf(err, "download {}", name).
template <class... Args>
Error wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return cause.wrap(fmt::format(f, std::forward<Args>(args)...));
}

// Well-known causes shared across the code base.
inline const ErrorKind kErrCanceled{"context canceled"};
inline const ErrorKind kErrDeadlineExceeded{"context deadline exceeded"};
inline const ErrorKind kErrNotFound{"no such file or directory"};
inline const ErrorKind kErrEOF{"EOF"};
inline const ErrorKind kErrUnexpectedEOF{"unexpected EOF"};
inline const ErrorKind kErrClosed{"use of closed connection"};
inline const ErrorKind kErrTimeout{"i/o timeout"};

// errno as an error; ENOENT is recognisable as kErrNotFound.
Error errnoError(int err, std::string_view what);

}  // namespace calvex
