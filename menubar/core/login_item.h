// Launch at login: whether the app starts when the owner logs in, and the
// switch that changes it.
//
// On macOS this is the system's login-item service for the main
// application, reached through MainAppService (its status, register and
// unregister) so that the rules below are tested with a fake. On Linux it is
// an XDG autostart entry, "calvex-menubar.desktop" in the autostart folder
// of the user's configuration directory, with the same meaning: enabled only
// when the entry is there and not hidden.
//
// Called on the app's main thread; each call does a little file or service
// I/O and returns.
#pragma once

#include <string>
#include <string_view>

#include "packages/core/result.h"

namespace calvex::menubar {

class LoginItem {
 public:
  virtual ~LoginItem() = default;
  virtual bool isEnabled() const = 0;
  // Enabling while enabled, or disabling while not enabled, does nothing.
  // A failure carries the service's own error.
  virtual Status setEnabled(bool enabled) = 0;
};

// The macOS login-item service for the main application.
class MainAppService {
 public:
  enum class State { kNotRegistered, kEnabled, kRequiresApproval, kNotFound };
  virtual ~MainAppService() = default;
  virtual State status() const = 0;
  virtual Status registerApp() = 0;
  virtual Status unregisterApp() = 0;
};

// Enabled only in the service's enabled state; requires-approval, not
// registered and not found all read as off, so switching on registers again.
class MainAppLoginItem final : public LoginItem {
 public:
  explicit MainAppLoginItem(MainAppService& service) : service_(service) {}
  bool isEnabled() const override;
  Status setEnabled(bool enabled) override;

 private:
  MainAppService& service_;
};

inline constexpr std::string_view kAutostartFileName = "calvex-menubar.desktop";

class XdgAutostartLoginItem final : public LoginItem {
 public:
  // configHome: the user's configuration directory (see xdgConfigHome);
  // executable: the absolute path of the program the entry starts.
  XdgAutostartLoginItem(std::string configHome, std::string executable);
  bool isEnabled() const override;
  Status setEnabled(bool enabled) override;
  std::string entryPath() const;

 private:
  std::string configHome_;
  std::string executable_;
};

// XDG_CONFIG_HOME when it is an absolute path, otherwise HOME/.config.
std::string xdgConfigHome(std::string_view xdgConfigHomeVar, std::string_view home);

// The Exec value of a desktop entry that runs exactly `program`: quoted and
// escaped where needed, "%" doubled. A line break cannot be written and is
// an error.
Result<std::string> desktopExecValue(std::string_view program);

}  // namespace calvex::menubar
