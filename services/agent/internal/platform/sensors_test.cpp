/*
 * Tests the sensors in two layers. The parsers and decision functions get fixed text and structs
 * through case tables of input and expected result. The sensor classes run against fake ioreg,
 * pmset, nvidia-smi and loginctl, steered by FAKE_* settings of the FakeTools fixture, and read
 * scratch directories passed as their sysfs and proc paths. The failure cases pin down a split: a
 * tool that fails or hangs yields the cautious reading, idle 0 and not on battery. A missing
 * loginctl, or a logind with no local seat session, yields the time since boot instead.
 */
#include "services/agent/internal/platform/sensors.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "packages/core/clock_testing.h"
#include "packages/core/files.h"
#include "packages/core/temp_dir_testing.h"
#include "services/agent/internal/platform/fake_tools_testing.h"

namespace calvex::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fresh directory per test, removed afterwards.
// A scratch directory the test fills with the files a sensor reads.
struct FileTree : TempDir {
  FileTree() : TempDir("calvex-sensors") {}
  // Creates any missing parent directories first, so nested paths such as "power_supply/BAT0/type"
  // work; a failed ASSERT ends only this call, not the test body.
  void write(const std::string& rel, const std::string& text) const {
    fs::create_directories((path() / rel).parent_path());
    ASSERT_TRUE(writeFileAtomic((path() / rel).string(), text, 0644));
  }
};

// noTools points PATH at a directory that is kept empty, so every lookup of a tool fails as not
// found.
class Sensors : public FakeTools {
 protected:
  // A PATH on which no tool at all can be found.
  void noTools() { ::setenv("PATH", empty_.str().c_str(), 1); }
  TempDir empty_;
};

// ---- Parsers ----

TEST(SensorParse, HIDIdleTime) {
  // "HIDIdleTimeDelta" does not match, because the key includes the closing quote. The first exact
  // match, 65000000000 ns = 65 s, wins over the later 7.
  const std::string ioreg =
      "+-o IOHIDSystem  <class IOHIDSystem, id 0x100000466, registered, matched, active>\n"
      "    {\n"
      "      \"HIDIdleTimeDelta\" = 12\n"
      "      \"HIDIdleTime\" = 65000000000\n"
      "      \"HIDIdleTime\" = 7\n"
      "    }\n";
  // A mention whose value does not start with a digit is passed over, so "-5" finds nothing more
  // and gives nullopt. Twenty digits overflow and stop the search, while INT64_MAX itself still
  // fits.
  struct Case {
    std::string out;
    std::optional<Duration> want;
  } cases[] = {
      {ioreg, 65s},
      {"\"HIDIdleTime\"=0", 0s},
      {"\"HIDIdleTime\"\t =\n 42 more", 42ns},
      // A first mention without a number is passed over for the next.
      {"\"HIDIdleTime\" = <data>\n\"HIDIdleTime\" = 5000", 5000ns},
      {"HIDIdleTime = 5", std::nullopt},  // not in double quotes
      {"\"HIDIdleTime\" = -5", std::nullopt},
      {"\"HIDIdleTime\" = 99999999999999999999", std::nullopt},
      {"\"HIDIdleTime\" = 9223372036854775807", Duration(INT64_MAX)},
      {"\"HIDIdleTime\" =", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseHIDIdleTime(c.out), c.want) << c.out;
}

// Only the quoted 'Battery Power' counts, so the unquoted form and empty output read as not on
// battery.
TEST(SensorParse, PmsetPowerSource) {
  EXPECT_TRUE(pmsetOnBattery(
      "Now drawing from 'Battery Power'\n -InternalBattery-0 (id=4587619)\t93%; discharging;"));
  EXPECT_FALSE(pmsetOnBattery(
      "Now drawing from 'AC Power'\n -InternalBattery-0 (id=4587619)\t100%; charged;"));
  EXPECT_FALSE(pmsetOnBattery("Now drawing from Battery Power"));
  EXPECT_FALSE(pmsetOnBattery(""));
}

// Fields left out stay empty, as for a missing sysfs file; USB_C is caught by the "USB" prefix.
TEST(SensorParse, PowerSupplies) {
  PowerSupply bat{.type = "Battery", .status = "Discharging"};
  PowerSupply charging{.type = "Battery", .status = "Charging"};
  PowerSupply acOn{.type = "Mains", .online = "1"};
  PowerSupply acOff{.type = "Mains", .online = "0"};
  PowerSupply usbC{.type = "USB_C", .online = "1"};
  PowerSupply mouse{.type = "Battery", .status = "Discharging", .scope = "Device"};
  struct Case {
    const char* name;
    std::vector<PowerSupply> supplies;
    bool want;
  } cases[] = {
      {"no supplies", {}, false},
      {"discharging, adapter unplugged", {acOff, bat}, true},
      {"discharging, no adapter entry", {bat}, true},
      {"discharging while the adapter is in", {bat, acOn}, false},
      {"charging", {charging, acOff}, false},
      {"USB-C charger", {bat, usbC}, false},
      {"only a wireless mouse's battery", {mouse}, false},
      {"mouse and a discharging laptop battery", {mouse, bat}, true},
  };
  // Order does not matter: in {bat, acOn} the online adapter after the battery still gives false.
  // The mouse's battery neither starts a battery reading nor blocks one.
  for (const auto& c : cases) EXPECT_EQ(onBatteryPower(c.supplies), c.want) << c.name;
}

// "-x" and "../x" fail validSessionId, and the blank line gives no id.
TEST(SensorParse, LoginctlOutput) {
  EXPECT_EQ(parseSessionIds("      2 1000 alice seat0 tty2\n     c1  120 gdm   seat0 tty1\n"
                            "  -x 0 root\n\n  ../x 0 root\n 17 1000 alice\n"),
            (std::vector<std::string>{"2", "c1", "17"}));
  EXPECT_TRUE(parseSessionIds("").empty());

  // The second block has no Seat, a negative monotonic hint that becomes 0, and a line without
  // '='. It is still read although no blank line ends it.
  auto s = parseShowSessions(
      "Id=2\nSeat=seat0\nRemote=no\nIdleHint=yes\nIdleSinceHint=1700000000000000\n"
      "IdleSinceHintMonotonic=5000000\n\n"
      "Id=17\nRemote=yes\nIdleHint=no\nIdleSinceHint=0\nIdleSinceHintMonotonic=-3\nnoise\n");
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].id, "2");
  EXPECT_EQ(s[0].seat, "seat0");
  EXPECT_FALSE(s[0].remote);
  EXPECT_TRUE(s[0].idleHint);
  EXPECT_EQ(s[0].idleSinceUs, 1700000000000000);
  EXPECT_EQ(s[0].idleSinceMonotonicUs, 5000000);
  EXPECT_EQ(s[1].seat, "");
  EXPECT_TRUE(s[1].remote);
  EXPECT_EQ(s[1].idleSinceMonotonicUs, 0);
}

// Monotonic now is 1000 s and wall now is 1700001000 s; every hint is measured back from these.
TEST(SensorParse, SeatIdle) {
  const SteadyTime mono(1000s);
  const WallTime wall(std::chrono::seconds(1700001000));
  auto idleSince = [](int64_t monoSec) {
    return LoginSession{.seat = "seat0", .idleHint = true, .idleSinceMonotonicUs = monoSec * 1000000};
  };
  // ssh is skipped as remote despite its hint. busy has no hint, so it counts as 0. wallOnly has
  // only a wall hint, 100 s back.
  LoginSession ssh{.remote = true, .idleHint = true, .idleSinceMonotonicUs = 1};
  LoginSession busy{.seat = "seat0"};
  LoginSession wallOnly{.seat = "seat1", .idleHint = true, .idleSinceUs = 1700000900LL * 1000000};
  LoginSession noTime{.seat = "seat0", .idleHint = true};
  struct Case {
    const char* name;
    std::vector<LoginSession> sessions;
    std::optional<Duration> want;
  } cases[] = {
      {"no sessions", {}, std::nullopt},
      {"only remote and seatless ones", {ssh, LoginSession{.idleHint = true}}, std::nullopt},
      {"one idle seat session", {ssh, idleSince(400)}, 600s},
      {"the shortest idle wins", {idleSince(400), idleSince(950)}, 50s},
      {"a session without idle hint is in use", {idleSince(400), busy}, 0s},
      {"wall-clock hint when there is no monotonic one", {wallOnly}, 100s},
      {"idle since an unknown time", {noTime}, 0s},
      {"idle since a time ahead", {idleSince(2000)}, 0s},
      {"huge timestamp", {LoginSession{.seat = "s", .idleHint = true, .idleSinceMonotonicUs = INT64_MAX}}, 0s},
  };
  for (const auto& c : cases) EXPECT_EQ(seatIdle(c.sessions, mono, wall), c.want) << c.name;
}

// "1.123456789123" keeps nine fraction digits. "99999999999999999" seconds exceed the bound that
// keeps the nanoseconds within int64.
TEST(SensorParse, Uptime) {
  EXPECT_EQ(parseUptime("350735.47 234388.90\n"), 350735s + 470ms);
  EXPECT_EQ(parseUptime("12"), 12s);
  EXPECT_EQ(parseUptime("1.123456789123"), 1s + 123456789ns);
  EXPECT_EQ(parseUptime(""), std::nullopt);
  EXPECT_EQ(parseUptime("-1.00 2.00"), std::nullopt);
  EXPECT_EQ(parseUptime("1.x0 2"), std::nullopt);
  EXPECT_EQ(parseUptime("99999999999999999.00"), std::nullopt);
}

// ---- macOS, through fake ioreg and pmset ----

TEST_F(Sensors, DarwinIdleFromIoreg) {
  DarwinHostSensors s(runner(), 300ms);
  set("FAKE_IOREG_OUT", "  |   \"HIDIdleTime\" = 65000000000\n");
  EXPECT_EQ(s.IdleFor(Context()), 65s);
  set("FAKE_IOREG_OUT", "nothing useful\n");
  // Output without the key gives 0, the value for an owner at the keyboard.
  EXPECT_EQ(s.IdleFor(Context()), 0s);
  set("FAKE_IOREG_OUT", "  |   \"HIDIdleTime\" = 65000000000\n");
  set("FAKE_IOREG_FAIL", "1");
  // A failing ioreg has its output discarded, even though it holds a valid figure.
  EXPECT_EQ(s.IdleFor(Context()), 0s);
}

TEST_F(Sensors, DarwinBatteryFromPmset) {
  DarwinHostSensors s(runner(), 300ms);
  set("FAKE_PMSET_OUT", "Now drawing from 'Battery Power'\n");
  EXPECT_TRUE(s.OnBattery(Context()));
  set("FAKE_PMSET_OUT", "Now drawing from 'AC Power'\n");
  EXPECT_FALSE(s.OnBattery(Context()));
  set("FAKE_PMSET_OUT", "Now drawing from 'Battery Power'\n");
  set("FAKE_PMSET_FAIL", "1");
  // A failing pmset reads as not on battery, even when its output names the battery.
  EXPECT_FALSE(s.OnBattery(Context()));
}

// A hung tool is a failed reading once its time limit passes, so the
// reserve loop carries on.
TEST_F(Sensors, DarwinHungToolsAreFailedReadings) {
  // Each call is cut at the 200 ms limit. The 20 s bound only shows that both calls ended; it lies
  // far above the limits.
  DarwinHostSensors s(runner(), 200ms);
  set("FAKE_IOREG_OUT", "\"HIDIdleTime\" = 65000000000\n");
  set("FAKE_IOREG_HANG", "1");
  set("FAKE_PMSET_OUT", "Now drawing from 'Battery Power'\n");
  set("FAKE_PMSET_HANG", "1");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(s.IdleFor(Context()), 0s);
  EXPECT_FALSE(s.OnBattery(Context()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

// With no tool on PATH every reading falls back: idle 0, not on battery, free VRAM unknown.
TEST_F(Sensors, DarwinWithoutTheTools) {
  noTools();
  DarwinHostSensors s(runner(), 300ms);
  EXPECT_EQ(s.IdleFor(Context()), 0s);
  EXPECT_FALSE(s.OnBattery(Context()));
  EXPECT_EQ(s.FreeVRAMMB(Context()), std::nullopt);
}

// Free VRAM is read anew on every call: the sum over the GPUs.
TEST_F(Sensors, FreeVRAMFromNvidiaSmi) {
  // Rewriting the file between calls shows nothing is cached: 1000 + 2000 gives 3000, then 500.
  // Once the fake nvidia-smi is set to fail, the reading is nullopt.
  FileTree dir;
  dir.write("free", "1000\n2000\n");
  set("FAKE_NVIDIA_SMI_FREE_FILE", (dir.path() / "free").string());
  FakeClock clock;
  // FreeVRAMMB belongs to the base class, so any concrete sensor can call it.
  LinuxHostSensors s(runner(), clock);
  EXPECT_EQ(s.FreeVRAMMB(Context()), 3000);
  dir.write("free", "500\n");
  EXPECT_EQ(s.FreeVRAMMB(Context()), 500);
  set("FAKE_NVIDIA_SMI_FAIL", "9");
  EXPECT_EQ(s.FreeVRAMMB(Context()), std::nullopt);
}

// ---- Linux, with fixture sysfs and proc directories and a fake loginctl ----

// One machine: its power supplies (name → attribute files), its logind
// sessions (list output and one show block per id), and what the sensors
// should read there.
struct Machine {
  const char* name;
  std::map<std::string, std::map<std::string, std::string>> supplies;
  std::string sessions;                       // list-sessions output
  std::map<std::string, std::string> blocks;  // id → show-session lines
  // noLogind sets FAKE_LOGINCTL_NO_BUS for the container case, which must still give the time
  // since boot.
  bool noLogind = false;
  bool wantBattery;
  Duration wantIdle;
};

TEST_F(Sensors, LinuxMachines) {
  // The fake clock's monotonic time is 10000 s; uptime says 350735.47 s.
  const Duration uptime = 350735s + 470ms;
  const std::map<std::string, std::string> bat = {{"type", "Battery"}, {"status", "Discharging"}};
  const std::map<std::string, std::string> batFull = {{"type", "Battery"}, {"status", "Full"}};
  const std::map<std::string, std::string> acOn = {{"type", "Mains"}, {"online", "1"}};
  const std::map<std::string, std::string> acOff = {{"type", "Mains"}, {"online", "0"}};
  const std::map<std::string, std::string> mouse = {
      {"type", "Battery"}, {"status", "Discharging"}, {"scope", "Device"}};
  // The monotonic hint at 9400 s, against the clock's 10000 s, makes 600 s.
  const std::string seatIdle600 =
      "Id=2\nSeat=seat0\nRemote=no\nIdleHint=yes\nIdleSinceHint=0\n"
      "IdleSinceHintMonotonic=9400000000\n";
  // With IdleHint=no the session is in use, so idle is 0.
  const std::string seatBusy = "Id=2\nSeat=seat0\nRemote=no\nIdleHint=no\nIdleSinceHint=0\n";
  // This session has no Seat and is remote, so it is ignored. On its own it leaves no local seat
  // session, and idle becomes the uptime.
  const std::string ssh = "Id=7\nRemote=yes\nIdleHint=no\n";

  // The headless, empty-list and no-logind machines all expect the uptime. The mouse's
  // Device-scope battery keeps the desktop off battery.
  Machine machines[] = {
      {"laptop on mains, owner away",
       {{"BAT0", batFull}, {"AC", acOn}},
       "      2 1000 alice seat0 tty2\n      7 1000 alice\n",
       {{"2", seatIdle600}, {"7", ssh}},
       false,
       false,
       600s},
      {"laptop on battery, owner typing",
       {{"BAT0", bat}, {"AC", acOff}},
       "      2 1000 alice seat0 tty2\n",
       {{"2", seatBusy}},
       false,
       true,
       0s},
      {"desktop with a wireless mouse",
       {{"hidpp_battery_0", mouse}},
       "      2 1000 alice seat0 tty2\n      7 1000 alice\n",
       {{"2", seatIdle600}, {"7", ssh}},
       false,
       false,
       600s},
      {"headless server reached over SSH", {}, "      7 1000 alice\n", {{"7", ssh}}, false, false, uptime},
      {"server with nobody logged in", {}, "", {}, false, false, uptime},
      {"container without logind", {}, "", {}, true, false, uptime},
  };
  for (const auto& m : machines) {
    SCOPED_TRACE(m.name);
    // A fresh tree for each machine keeps one machine's files from reaching the next.
    FileTree root;
    for (const auto& [name, files] : m.supplies) {
      // Each attribute gets a trailing newline, which readSmall trims.
      for (const auto& [file, text] : files) root.write("power_supply/" + name + "/" + file, text + "\n");
    }
    root.write("proc/uptime", "350735.47 234388.90\n");
    root.write("logind/sessions", m.sessions);
    for (const auto& [id, block] : m.blocks) root.write("logind/session-" + id, block);
    set("FAKE_LOGINCTL_DIR", (root.path() / "logind").string());
    if (m.noLogind) set("FAKE_LOGINCTL_NO_BUS", "1");

    FakeClock clock;
    // Sets the monotonic time to 10000 s; the sessions' hints are measured against it.
    clock.advance(10000s);
    LinuxHostSensors s(runner(), clock,
                       {.powerSupplyDir = (root.path() / "power_supply").string(),
                        .procDir = (root.path() / "proc").string()},
                       2s);
    EXPECT_EQ(s.OnBattery(Context()), m.wantBattery);
    EXPECT_EQ(s.IdleFor(Context()), m.wantIdle);
    ::unsetenv("FAKE_LOGINCTL_NO_BUS");
  }
}

TEST_F(Sensors, LinuxFailedReadings) {
  FileTree root;
  root.write("proc/uptime", "500.00 100.00\n");
  root.write("logind/sessions", "      2 1000 alice seat0 tty2\n      9 1000 bob seat0 tty3\n");
  // Session 9 is listed but has no show block, so the show call fails, as when a session ends
  // between the two questions. The result is 0, not the uptime.
  root.write("logind/session-2", "Id=2\nSeat=seat0\nIdleHint=yes\nIdleSinceHintMonotonic=1\n");
  set("FAKE_LOGINCTL_DIR", (root.path() / "logind").string());
  set("FAKE_LOGINCTL_LOG", (root.path() / "calls").string());
  FakeClock clock;
  clock.advance(10000s);
  LinuxHostSensors s(runner(), clock,
                     {.powerSupplyDir = (root.path() / "none").string(), .procDir = (root.path() / "proc").string()},
                     200ms);

  // Session 9 ended between the two questions: ask again next time.
  EXPECT_EQ(s.IdleFor(Context()), 0s);
  // The call log shows that both ids went to show-session after the options, in list order.
  auto calls = readFile((root.path() / "calls").string());
  ASSERT_TRUE(calls);
  EXPECT_NE(calls->find("show-session --no-pager --property=Id"), std::string::npos) << *calls;
  EXPECT_NE(calls->find(" 2 9\n"), std::string::npos) << *calls;

  // A hung loginctl is a failed reading, not an absent logind.
  set("FAKE_LOGINCTL_HANG", "1");
  // A hung loginctl is a run error rather than not found, so the reading is 0, not the 500 s
  // uptime.
  EXPECT_EQ(s.IdleFor(Context()), 0s);

  // No loginctl installed: nobody we can see at a keyboard.
  noTools();
  // A missing tool counts as no logind, so the 500.00 in proc/uptime gives 500 s. The missing
  // power_supply directory gives not on battery.
  EXPECT_EQ(s.IdleFor(Context()), 500s);
  EXPECT_FALSE(s.OnBattery(Context()));
}

}  // namespace
}  // namespace calvex::platform
