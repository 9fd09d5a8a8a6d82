// EchoEngine: a complete engine that needs no model, GPU or child process,
// so a node can be enrolled, registered and sent jobs end to end with
// cheap, deterministic answers. It holds no mutable state; any number of
// calls may run at once.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "packages/core/clock.h"
#include "services/agent/internal/runtime/engine/engine.h"

namespace calvex::runtime {

inline constexpr std::string_view kEchoDefaultModel = "echo/echo-1";
inline constexpr std::chrono::milliseconds kEchoTokenGap{5};

// Width and height from "WxH": 64 for a missing, zero or non-numeric side,
// each side capped at 2048.
std::pair<int, int> parseImageSize(std::string_view size);

class EchoEngine final : public Engine {
 public:
  // clock drives the pause between words (tests pass a fake one).
  EchoEngine(std::string model, Duration tokenGap, const Clock& clock = realClock())
      : model(std::move(model)), tokenGap(tokenGap), clock_(clock) {}

  // Streams "You said: " and the last user text, word by word.
  Result<ChatResult> Chat(const Context& ctx, const openai::ChatRequest& req, const DeltaFunc& onContent,
                          const DeltaFunc& onReasoning) override;
  // One 8-dimensional vector derived from the raw input bytes.
  Result<openai::EmbeddingsResponse> Embeddings(const Context& ctx, const openai::EmbeddingsRequest& req) override;
  Status EnsureLoaded(const Context&, std::string_view) override { return ok(); }
  Status EnsureUnloaded(const Context&, std::string_view) override { return ok(); }
  // A solid-colour PNG of the requested size.
  Result<ImageResult> GenerateImage(const Context& ctx, const openai::ImageRequest& req) override;
  Status Health(const Context&) override { return ok(); }
  Result<std::vector<capability::Model>> ListModels(const Context& ctx) override;
  std::string Name() const override { return "echo"; }

  const std::string model;
  const Duration tokenGap;

 private:
  const Clock& clock_;
};

}  // namespace calvex::runtime
