// The VRAM reserve's decisions: how much GPU memory to keep free for the
// machine's owner, which models to shed to get it back, and whether a new
// load may start. Pure functions of one sensor reading; the loop (loop.h)
// takes the readings and acts on the decisions.
//
// A small margin is kept while the owner is away, a larger one while the
// owner is at the keyboard; on battery (when the owner asks for it) every
// model goes. Models are shed least recently used first. The VRAM margin is
// the operator's choice (CALVEX_RESERVE); the battery rule always holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "packages/core/context.h"
#include "packages/protocol/messages.h"

namespace calvex::reserve {

struct Config {
  int64_t IdleReserveMB = 1024;    // kept free while the owner is idle
  int64_t ActiveReserveMB = 3072;  // kept free while the owner is active
  // The owner counts as active when the last input came less than this ago.
  Duration ActiveWindow = std::chrono::minutes(2);
  // Unload everything and refuse loads while on battery.
  bool StopOnBattery = true;
  // Keep the VRAM margin above. Off, only the battery rule applies: nothing
  // is shed or refused for memory, and the reason is "unknown" unless it is
  // "battery".
  bool VRAMReserve = true;
};

// One running model as the engine reports it.
struct Loaded {
  std::string ID{};
  int64_t SizeMB = 0;     // its planned footprint
  SteadyTime LastUsed{};  // the engine clock's steady time of its last job
};

// One sensor reading.
struct State {
  int64_t FreeVRAMMB = 0;
  bool HaveVRAM = false;  // the free-VRAM reading worked
  Duration Idle{0};       // since the owner's last input
  bool OnBattery = false;
  std::vector<reserve::Loaded> Loaded{};
};

struct Decision {
  std::vector<std::string> Unload{};  // ids, in the order to unload them
  bool Met = true;                    // the reserve holds without unloading
  int64_t ReserveMB = 0;              // the reserve in force
  protocol::NodeReason Reason{};
};

// ActiveReserveMB while idle < ActiveWindow, else IdleReserveMB.
int64_t ReserveMB(const Config& cfg, Duration idle);

// First matching row wins:
//   on battery and StopOnBattery  → unload all, in the given order; "battery"
//   VRAMReserve off               → nothing; "unknown"
//   no free-VRAM reading          → nothing; "unknown"
//   free ≥ R (R = ReserveMB(idle)) → nothing; "owner-active" or "idle"
//   otherwise                     → shed oldest first until free ≥ R (or all
//                                   are listed); "vram-pressure"
Decision Plan(const Config& cfg, const State& s);

// Whether a load of sizeMB fits the reading: refused on battery (with
// StopOnBattery); allowed with VRAMReserve off or without a VRAM reading;
// otherwise allowed when free − size still leaves the reserve. Size 0 asks
// whether loading may go on at all.
bool CanLoad(const Config& cfg, const State& s, int64_t sizeMB);

}  // namespace calvex::reserve
