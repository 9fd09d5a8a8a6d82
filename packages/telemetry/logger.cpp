/*
 * Turns a level, a message and attributes into one JSON line and hands it to the writers of a
 * shared sink. Logger::log checks enabled(), builds the whole line in a per-thread buffer (time
 * from the sink's clock, level name, message, the pre-rendered bound attributes, then each Attr's
 * appendTo), and only then takes the sink lock to write. with() copies the logger and renders more
 * attributes onto its bound_ string, so copies share the sink but not the bound text. newLoggerTo
 * creates the sink; NewLogger and NewFileLogger only choose its writers.
 */
#include "packages/telemetry/logger.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include <fmt/format.h>

#include "packages/core/jsonstr.h"
#include "packages/core/timefmt.h"

namespace calvex::telemetry {

// Only ASCII letters are lowered, so "WARN" and "Warn" both give Warn, while "warning", "" and
// "trace" fall through to Info.
Level levelFromName(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "debug") return Level::Debug;
  if (lower == "warn") return Level::Warn;
  if (lower == "error") return Level::Error;
  return Level::Info;
}

std::string_view levelName(Level level) {
  switch (level) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  // Reached only for a value outside the four enumerators, such as one made by a cast.
  return "INFO";
}

void appendJSONFloat(std::string& out, double v) {
  if (!std::isfinite(v)) {
    // JSON has no such numbers; say so in the line instead of breaking it.
    out += std::isnan(v) ? "\"!ERROR:json: unsupported value: NaN\""
                         : (v > 0 ? "\"!ERROR:json: unsupported value: +Inf\""
                                  : "\"!ERROR:json: unsupported value: -Inf\"");
    return;
  }
  double a = std::fabs(v);
  // Exponent form outside [1e-6, 1e21); zero stays fixed so it prints "0". For example 1e20 prints
  // as 21 digits, while 1e21 prints as "1e+21".
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  // With no precision given, to_chars writes the shortest text that reads back as the same double
  // in the chosen format.
  auto r = std::to_chars(buf, buf + sizeof buf, v,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(r.ptr - buf);
  // 1e-07 is written 1e-7.
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

// The leading comma is safe because "msg" always comes before any attribute.
void Attr::appendTo(std::string& out) const {
  out.push_back(',');
  appendJSONString(out, key_, false);
  out.push_back(':');
  switch (kind_) {
    case Kind::String:
      appendJSONString(out, s_, false);
      break;
    case Kind::Int:
    // The Duration constructor already stored nanoseconds in i_, so 2s prints as 2000000000.
    case Kind::Duration: {
      fmt::format_int f(i_);
      out.append(f.data(), f.size());
      break;
    }
    case Kind::Uint: {
      fmt::format_int f(u_);
      out.append(f.data(), f.size());
      break;
    }
    case Kind::Bool:
      out += i_ ? "true" : "false";
      break;
    case Kind::Double:
      appendJSONFloat(out, d_);
      break;
    case Kind::Time:
      out.push_back('"');
      // i_ holds nanoseconds since the epoch; turning it back into a WallTime gives it the same
      // format as "time".
      appendRFC3339Nano(out, WallTime(std::chrono::duration_cast<WallTime::duration>(
                                 std::chrono::nanoseconds(i_))));
      out.push_back('"');
      break;
    case Kind::Strings:
      out.push_back('[');
      // list_ points at the caller's vector, which must still exist here; an empty vector gives
      // [].
      for (size_t i = 0; i < list_->size(); ++i) {
        if (i > 0) out.push_back(',');
        appendJSONString(out, (*list_)[i], false);
      }
      out.push_back(']');
      break;
  }
}

namespace {

class DescriptorWriter final : public LogWriter {
 public:
  DescriptorWriter(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~DescriptorWriter() override {
    if (owned_ && fd_ >= 0) ::close(fd_);
  }
  bool write(std::string_view line) override {
    for (;;) {
      ssize_t n = ::write(fd_, line.data(), line.size());
      // A signal that arrived before any byte was written restarts the call.
      if (n < 0 && errno == EINTR) continue;
      // A short write counts as a failure, like any other.
      return n == static_cast<ssize_t>(line.size());
    }
  }

 private:
  int fd_;
  bool owned_;
};

}  // namespace

std::shared_ptr<LogWriter> stderrWriter() {
  // Built once on the first call and shared by every logger; not owned, so fd 2 is never closed.
  static const auto w = std::make_shared<DescriptorWriter>(STDERR_FILENO, false);
  return w;
}

std::shared_ptr<LogWriter> fdWriter(int fd, bool owned) {
  return std::make_shared<DescriptorWriter>(fd, owned);
}

struct Logger::Sink {
  Level min = Level::Info;
  const Clock* clock = nullptr;
  std::vector<std::shared_ptr<LogWriter>> writers;
  std::mutex mu;
};

Logger::Logger() = default;

// A default Logger has no sink, so it is disabled at every level and log() never dereferences
// sink_. Levels compare by their int values (-4, 0, 4, 8).
bool Logger::enabled(Level level) const {
  return sink_ && !sink_->writers.empty() && static_cast<int>(level) >= static_cast<int>(sink_->min);
}

void Logger::log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (!enabled(level)) return;
  // One buffer per thread: formatting a line costs no allocation once warm.
  thread_local std::string line;
  // clear() keeps the capacity from earlier lines.
  line.clear();
  line += "{\"time\":\"";
  appendRFC3339Nano(line, sink_->clock->now());
  line += "\",\"level\":\"";
  line += levelName(level);
  line += "\",\"msg\":";
  appendJSONString(line, msg, false);
  line += bound_;
  for (const Attr& a : attrs) a.appendTo(line);
  line += "}\n";
  // Only the writes are serialised; formatting already happened outside the lock, and every writer
  // gets the same whole line.
  std::lock_guard lk(sink_->mu);
  for (const auto& w : sink_->writers) {
    // A failing writer keeps the line from the writers after it.
    if (!w->write(line)) break;
  }
}

Logger Logger::with(std::initializer_list<Attr> attrs) const {
  // The copy shares sink_, and only its own bound_ grows, so the parent's lines are unchanged.
  Logger l = *this;
  for (const Attr& a : attrs) a.appendTo(l.bound_);
  return l;
}

Logger newLoggerTo(std::string_view level, std::vector<std::shared_ptr<LogWriter>> destinations,
                 const Clock& clock) {
  Logger l;
  l.sink_ = std::make_shared<Logger::Sink>();
  l.sink_->min = levelFromName(level);
  // Only the address is kept, so the clock must outlive every copy of the logger.
  l.sink_->clock = &clock;
  l.sink_->writers = std::move(destinations);
  return l;
}

Logger NewLogger(std::string_view level) { return newLoggerTo(level, {stderrWriter()}); }

Logger NewFileLogger(std::string_view level, const std::string& path) {
  if (path.empty()) return NewLogger(level);
  // O_APPEND keeps the earlier content and puts each write at the end; the 0600 mode applies only
  // when the file is created.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    // errno is read before NewLogger runs any code that could change it.
    Error err = errnoError(errno, "open " + path);
    Logger l = NewLogger(level);
    l.warn("could not open log file; logging to stderr only", {{"path", path}, {"err", err}});
    return l;
  }
  // Standard error comes first, so a failed stderr write also keeps the line out of the file.
  return newLoggerTo(level, {stderrWriter(), fdWriter(fd, true)});
}

}  // namespace calvex::telemetry
