/*
 * Implements the two launch-at-login backends. MainAppLoginItem reads the service state and calls
 * register or unregister only when it differs from the wanted one. XdgAutostartLoginItem uses the
 * autostart desktop entry as the switch: isEnabled reads it, enabling writes a fresh entry with
 * writeFileAtomic, and disabling deletes it. desktopExecValue quotes and escapes the executable
 * path for the entry's Exec line.
 */
#include "menubar/core/login_item.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "packages/core/files.h"
#include "packages/core/pathutil.h"

namespace calvex::menubar {

// Only kEnabled counts; pending approval reads as off, so enabling then registers again.
bool MainAppLoginItem::isEnabled() const { return service_.status() == MainAppService::State::kEnabled; }

Status MainAppLoginItem::setEnabled(bool enabled) {
  bool current = isEnabled();
  // No service call is made when the state already matches.
  if (enabled == current) return ok();
  return enabled ? service_.registerApp() : service_.unregisterApp();
}

std::string xdgConfigHome(std::string_view xdg, std::string_view home) {
  if (!xdg.empty() && isAbsPath(xdg)) return std::string(xdg);
  return joinPath(home, ".config");
}

XdgAutostartLoginItem::XdgAutostartLoginItem(std::string configHome, std::string executable)
    : configHome_(std::move(configHome)), executable_(std::move(executable)) {}

std::string XdgAutostartLoginItem::entryPath() const {
  return joinPath(joinPath(configHome_, "autostart"), kAutostartFileName);
}

bool XdgAutostartLoginItem::isEnabled() const {
  // Reads at most 64 KiB; a missing or unreadable file means disabled.
  auto text = readFileLimited(entryPath(), 64 * 1024);
  if (!text) return false;
  // Hidden=true is how a desktop turns an autostart entry off without
  // removing it.
  size_t pos = 0;
  // `<=` lets a last line without a trailing newline be checked; after a trailing newline, an
  // empty final line is read and the loop ends.
  while (pos <= text->size()) {
    size_t end = text->find('\n', pos);
    if (end == std::string::npos) end = text->size();
    std::string_view line(text->data() + pos, end - pos);
    // Only exact line matches count; surrounding spaces make a line not match.
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
    pos = end + 1;
  }
  return true;
}

Status XdgAutostartLoginItem::setEnabled(bool enabled) {
  // A hidden entry reads as off, so enabling rewrites it and drops the Hidden line.
  if (enabled == isEnabled()) return ok();
  std::string path = entryPath();
  if (!enabled) {
    // An entry that is already gone is not an error.
    if (std::remove(path.c_str()) != 0 && errno != ENOENT) return fail(errnoError(errno, "remove " + path));
    return ok();
  }
  auto exec = desktopExecValue(executable_);
  if (!exec) return fail(exec.error());
  // The autostart folder may not exist yet and is created before the write.
  CALVEX_TRY(makeDirs(joinPath(configHome_, "autostart"), 0755));
  std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Calvex\n"
      "Comment=Calvex node status in the system tray\n"
      "Exec=" + *exec + "\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  return writeFileAtomic(path, entry, 0644);
}

Result<std::string> desktopExecValue(std::string_view program) {
  static constexpr std::string_view kReserved = " \t\"'\\><~|&;$*?#()`";
  // An empty program is quoted so that Exec is "" rather than blank.
  bool quote = program.empty();
  std::string text;
  for (char c : program) {
    if (c == '\n' || c == '\r') return fail(Error("cannot start a program whose path has a line break at login"));
    if (kReserved.find(c) != std::string_view::npos) quote = true;
  }
  for (char c : program) {
    // Inside quotes " ` $ \ take a backslash; the value's own string
    // escaping then doubles every backslash.
    if (c == '\\') {
      // Each backslash becomes four: one doubling for quoting, one for the value's string
      // escaping. Backslash is reserved, so such a path is always quoted.
      text += "\\\\\\\\";
      continue;
    }
    // Inside quotes, each of these gets one backslash, which string escaping doubles; "$" becomes
    // two backslashes followed by "$".
    if (quote && (c == '"' || c == '`' || c == '$')) text += "\\\\";
    // "100%" becomes "100%%", since a single % starts a field code.
    if (c == '%') text += '%';
    text += c;
  }
  if (quote) return "\"" + text + "\"";
  return text;
}

}  // namespace calvex::menubar
