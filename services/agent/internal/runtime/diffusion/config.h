// The diffusion settings the built-in engine holds for its image models: the
// server program, the shared assets and the sampling parameters passed to
// every diffusion server it starts.
#pragma once

#include <cstdint>
#include <chrono>
#include <string>

namespace calvex::runtime {

// Image sides are multiples of this, from this up to the largest side.
// The server loads its model before it listens: refused connections mean
// "not yet" for this long, probed every 2 s.
inline constexpr std::chrono::seconds kDiffusionReadyTimeout{300};
inline constexpr std::chrono::seconds kDiffusionProbeGap{2};

inline constexpr int kImageSideStep = 64;
inline constexpr int kMaxImageSide = 2048;

struct DiffusionConfig {
  // The server program (CALVEX_SD_SERVER_BIN); empty: found beside
  // llama-server or on the search path.
  std::string bin;
  // Where the shared assets live; empty: "diffusion-assets" in the store.
  std::string assetsDir;
  // Download references of the shared text encoders and autoencoder.
  std::string t5xxlRef;
  std::string clipLRef;
  std::string vaeRef;
  int64_t steps = 4;
  double cfgScale = 1;
  std::string sampler = "euler";
  // The largest image side a request may ask for; a value above
  // kMaxImageSide raises the cap, a lower one leaves it.
  int maxImageSide = kMaxImageSide;
};

}  // namespace calvex::runtime
