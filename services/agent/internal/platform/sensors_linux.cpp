// Linux readings: the kernel's power-supply class for the battery, and
// systemd-logind (through loginctl) for the owner's idle time.
#include <filesystem>
#include <limits>
#include <map>
#include <system_error>

#include "packages/core/files.h"
#include "services/agent/internal/platform/sensors.h"
#include "packages/core/text.h"

namespace calvex::platform {

namespace {

// Attribute files of sysfs and /proc/uptime are a few bytes; a bigger one is
// something else mounted there.
constexpr size_t kSmallFileLimit = 4096;
// Run by name, so it is looked up on PATH on every call; when it is absent the runner reports
// kErrProgramNotFound, which IdleFor reads as a machine without logind.
const char* const kLoginctl = "loginctl";

// Gives the trimmed content, or an empty string when the file is missing, unreadable or over the
// limit. An empty type or online then matches nothing in onBatteryPower, and an empty uptime fails
// parseUptime.
std::string readSmall(const std::string& path) {
  auto text = readFileLimited(path, kSmallFileLimit);
  if (!text) return "";
  return std::string(trimSpace(*text));
}

// Accepts 1 to 64 letters, digits, '_' or '-', not starting with '-'. The ids become arguments of
// loginctl show-session, where a leading '-' would read as an option, so "-x" and "../x" are
// rejected.
bool validSessionId(std::string_view id) {
  if (id.empty() || id.size() > 64 || id.front() == '-') return false;
  for (char c : id) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The time from a timestamp in microseconds to now; 0 when it lies ahead.
Duration since(Duration now, int64_t us) {
  // A count whose microseconds do not fit Duration would overflow the conversion, so it is treated
  // like a time ahead: INT64_MAX gives 0.
  if (us > std::chrono::duration_cast<std::chrono::microseconds>(Duration::max()).count()) {
    return Duration::zero();
  }
  Duration then = std::chrono::microseconds(us);
  return now > then ? now - then : Duration::zero();
}

// online must read exactly "1"; a missing online file leaves it empty, which counts as unplugged.
bool externalPower(const PowerSupply& s) {
  // "USB" and its older variants ("USB_C", "USB_PD", ...).
  return (s.type == "Mains" || s.type.starts_with("USB")) && s.online == "1";
}

}  // namespace

// Any online mains or USB supply decides false at once, wherever it stands in the list. Otherwise
// the result is true only when a battery of any scope but "Device" is discharging, so an empty
// list or a charging or full battery gives false.
bool onBatteryPower(const std::vector<PowerSupply>& supplies) {
  bool discharging = false;
  for (const auto& s : supplies) {
    if (externalPower(s)) return false;
    // A wireless mouse's or headset's battery says nothing about the
    // machine's own power.
    if (s.type == "Battery" && s.scope != "Device" && s.status == "Discharging") discharging = true;
  }
  return discharging;
}

std::vector<std::string> parseSessionIds(std::string_view out) {
  std::vector<std::string> ids;
  for (std::string_view line : splitLines(out)) {
    line = trimSpace(line);
    std::string_view word = line.substr(0, line.find_first_of(" \t"));
    if (validSessionId(word)) ids.emplace_back(word);
  }
  return ids;
}

// The map holds views into out and lives only for this call; flush copies them into each
// LoginSession. A key repeated within a block keeps its last value, a value may itself contain
// '=', and a missing key reads as empty.
std::vector<LoginSession> parseShowSessions(std::string_view out) {
  std::vector<LoginSession> sessions;
  std::map<std::string_view, std::string_view> block;
  auto flush = [&] {
    if (block.empty()) return;
    LoginSession s;
    s.id = block["Id"];
    s.seat = block["Seat"];
    s.remote = block["Remote"] == "yes";
    s.idleHint = block["IdleHint"] == "yes";
    // Missing, unparsable, zero or negative timestamps all become 0, which seatIdle reads as no
    // timestamp; "-3" gives 0.
    auto us = [](std::string_view v) {
      auto n = parseInt64(v);
      return n && *n > 0 ? *n : 0;
    };
    s.idleSinceUs = us(block["IdleSinceHint"]);
    s.idleSinceMonotonicUs = us(block["IdleSinceHintMonotonic"]);
    sessions.push_back(std::move(s));
    block.clear();
  };
  for (std::string_view line : splitLines(out)) {
    line = trimSpace(line);
    // Several blank lines in a row make no empty session, because flush skips an empty block; a
    // block made only of lines without '=' makes none either.
    if (line.empty()) {
      flush();
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    block[line.substr(0, eq)] = line.substr(eq + 1);
  }
  flush();
  return sessions;
}

// Seatless and remote sessions are skipped. Each other session starts at 0, so one without an idle
// hint or without any timestamp pins the result to 0. The monotonic hint is preferred to the wall
// one, and the minimum wins: at 1000 s, hints at 400 s and 950 s give 50 s.
std::optional<Duration> seatIdle(const std::vector<LoginSession>& sessions, SteadyTime monotonicNow,
                                 WallTime wallNow) {
  std::optional<Duration> idle;
  for (const auto& s : sessions) {
    if (s.seat.empty() || s.remote) continue;
    Duration d = Duration::zero();
    if (s.idleHint) {
      if (s.idleSinceMonotonicUs > 0) {
        d = since(monotonicNow.time_since_epoch(), s.idleSinceMonotonicUs);
      } else if (s.idleSinceUs > 0) {
        d = since(std::chrono::duration_cast<Duration>(wallNow.time_since_epoch()), s.idleSinceUs);
      }
    }
    if (!idle || d < *idle) idle = d;
  }
  return idle;
}

// Only the first word counts, and its whole part must start with a digit, which rejects "-1". The
// bound leaves room for the fraction below INT64_MAX nanoseconds. "350735.47" gives 350735 s + 400
// ms + 70 ms; past the ninth digit scale is 0, so later digits add nothing but must still be
// digits.
std::optional<Duration> parseUptime(std::string_view text) {
  text = trimSpace(text);
  std::string_view first = text.substr(0, text.find_first_of(" \t"));
  size_t dot = first.find('.');
  std::string_view whole = first.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? "" : first.substr(dot + 1);
  if (whole.empty() || whole.front() < '0' || whole.front() > '9') return std::nullopt;
  auto secs = parseInt64(whole);
  if (!secs || *secs > std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1) return std::nullopt;
  Duration d = std::chrono::seconds(*secs);
  // Hundredths in practice; more digits than nanoseconds are ignored.
  int64_t scale = 100'000'000;
  for (char c : frac) {
    if (c < '0' || c > '9') return std::nullopt;
    d += Duration((c - '0') * scale);
    scale /= 10;
  }
  return d;
}

Duration LinuxHostSensors::sinceBoot() const {
  return parseUptime(readSmall(paths_.procDir + "/uptime")).value_or(Duration::zero());
}

// loginctl not found, a failing list call, no usable id, or no local seat session all give the
// time since boot. A run error such as a time-out, or a failing show call, gives 0.
Duration LinuxHostSensors::IdleFor(const Context& ctx) const {
  auto list = runner_.run(ctx, {.name = kLoginctl,
                                .args = {"list-sessions", "--no-legend", "--no-pager"},
                                .timeout = limit_});
  if (!list) {
    // No loginctl at all: no logind to ask. A time-out is a failed reading.
    if (is(list.error(), process::kErrProgramNotFound)) return sinceBoot();
    return Duration::zero();
  }
  // loginctl fails when logind (or the system bus) is not running.
  if (!list->status.success()) return sinceBoot();
  std::vector<std::string> ids = parseSessionIds(list->out);
  if (ids.empty()) return sinceBoot();

  process::Command show{.name = kLoginctl,
                        .args = {"show-session", "--no-pager", "--property=Id", "--property=Seat",
                                 "--property=Remote", "--property=IdleHint",
                                 "--property=IdleSinceHint", "--property=IdleSinceHintMonotonic"},
                        .timeout = limit_};
  show.args.insert(show.args.end(), ids.begin(), ids.end());
  auto details = runner_.run(ctx, show);
  // A session that ended between the two calls fails the whole answer; the
  // next tick asks again.
  if (!details || !details->status.success()) return Duration::zero();
  auto idle = seatIdle(parseShowSessions(details->out), clock_.steadyNow(), clock_.now());
  return idle ? *idle : sinceBoot();
}

// ctx goes unused because no program runs. An error opening or walking the directory ends the loop
// with what was read so far; a missing directory gives an empty list and so false.
bool LinuxHostSensors::OnBattery(const Context&) const {
  namespace fs = std::filesystem;
  std::vector<PowerSupply> supplies;
  std::error_code ec;
  for (fs::directory_iterator it(paths_.powerSupplyDir, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string dir = it->path().string();
    supplies.push_back(PowerSupply{.type = readSmall(dir + "/type"),
                                   .status = readSmall(dir + "/status"),
                                   .online = readSmall(dir + "/online"),
                                   .scope = readSmall(dir + "/scope")});
  }
  return onBatteryPower(supplies);
}

}  // namespace calvex::platform
