// The agent's structured logger: one JSON object per line.
//
//   {"time":"2026-12-15T05:30:47.123456789Z","level":"INFO","msg":"agent starting","node":"n1"}
//
// Keys come in this order: "time" (RFC 3339, nanoseconds, local zone),
// "level", "msg", then the attributes bound with with() (outermost first),
// then the line's own. Values: text as JSON strings, numbers as numbers,
// booleans, errors as their text, durations as integer nanoseconds, times
// like "time", lists of text as JSON arrays of strings.
//
// A Logger is a cheap value (a shared sink plus the pre-rendered bound
// attributes); copy it freely and use it from any thread. Each line is
// formatted in full first, then written with one write per destination under
// the sink's lock, so lines of different threads never interleave. Write
// failures are dropped: logging never stops the agent.
//
// Attribute values are borrowed for the duration of the call only, so
// temporaries are fine:  log.warn("control socket failed", {{"err", r.error()}});
// Never pass secrets (credentials, keys) as attributes.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "packages/core/clock.h"
#include "packages/core/error.h"

namespace calvex::telemetry {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// "debug", "info", "warn" or "error" in any case; anything else is Info.
Level levelFromName(std::string_view name);
// "DEBUG", "INFO", "WARN" or "ERROR".
std::string_view levelName(Level level);

class Attr {
 public:
  enum class Kind { String, Int, Uint, Double, Bool, Duration, Time, Strings };

  Attr(std::string_view key, std::string_view v) : key_(key), kind_(Kind::String), s_(v) {}
  Attr(std::string_view key, const std::string& v) : Attr(key, std::string_view(v)) {}
  Attr(std::string_view key, const char* v) : Attr(key, std::string_view(v ? v : "")) {}
  Attr(std::string_view key, const Error& e) : Attr(key, std::string_view(e.message())) {}
  Attr(std::string_view key, bool v) : key_(key), kind_(Kind::Bool), i_(v ? 1 : 0) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Attr(std::string_view key, T v) : key_(key), kind_(Kind::Int), i_(static_cast<int64_t>(v)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Attr(std::string_view key, T v) : key_(key), kind_(Kind::Uint), u_(static_cast<uint64_t>(v)) {}
  Attr(std::string_view key, double v) : key_(key), kind_(Kind::Double), d_(v) {}
  template <class R, class P>
  Attr(std::string_view key, std::chrono::duration<R, P> d)
      : key_(key),
        kind_(Kind::Duration),
        i_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}
  Attr(std::string_view key, const std::vector<std::string>& v)
      : key_(key), kind_(Kind::Strings), list_(&v) {}
  Attr(std::string_view key, WallTime t)
      : key_(key),
        kind_(Kind::Time),
        i_(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count()) {}

  std::string_view key() const { return key_; }
  Kind valueKind() const { return kind_; }

  // Appends ,"key":value to out.
  void appendTo(std::string& out) const;

 private:
  std::string_view key_;
  Kind kind_;
  std::string_view s_;
  union {
    int64_t i_ = 0;
    uint64_t u_;
    double d_;
    const std::vector<std::string>* list_;
  };
};

// One destination of log lines. write() gets a whole line and reports
// whether all of it was written; it is called under the logger's lock.
class LogWriter {
 public:
  virtual ~LogWriter() = default;
  virtual bool write(std::string_view line) = 0;
};

// Standard error (not closed by the writer).
std::shared_ptr<LogWriter> stderrWriter();
// A file descriptor; closed with the writer when owned.
std::shared_ptr<LogWriter> fdWriter(int fd, bool owned);

class Logger {
 public:
  // A logger that drops every line; what components hold before they are
  // given a real one.
  Logger();

  bool enabled(Level level) const;
  void log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    log(Level::Debug, msg, attrs);
  }
  void info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    log(Level::Info, msg, attrs);
  }
  void warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    log(Level::Warn, msg, attrs);
  }
  void error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    log(Level::Error, msg, attrs);
  }

  // A logger that writes attrs on every line, after those already bound.
  Logger with(std::initializer_list<Attr> attrs) const;

  struct Sink;

 private:
  friend Logger newLoggerTo(std::string_view, std::vector<std::shared_ptr<LogWriter>>,
                          const Clock&);
  std::shared_ptr<Sink> sink_;
  std::string bound_;  // rendered ,"key":value pairs
};

// The common constructor: lines at or above the named level go to each
// writer in order; when one write fails, the later writers do not get the
// line. The clock stamps "time" and must outlive the logger.
Logger newLoggerTo(std::string_view level, std::vector<std::shared_ptr<LogWriter>> destinations,
                 const Clock& clock = realClock());

// Standard error only.
Logger NewLogger(std::string_view level);

// Standard error first, then the file at path (opened for appending, created
// 0600; never truncated). With an empty path, standard error only; when the
// file cannot be opened, standard error only, after a warning line saying so.
Logger NewFileLogger(std::string_view level, const std::string& path);

// Go's JSON form of a float (shortest round-trip text, exponent form below
// 1e-6 and from 1e21 on); exposed for the JSON writers that must agree.
void appendJSONFloat(std::string& out, double v);

}  // namespace calvex::telemetry
