// The built-in engine while no llama-server can be run: it says so from
// Health and from every load, lists no models and answers every job with
// "model not loaded", so the node registers honestly and the hub sends it
// nothing it cannot serve.
#pragma once

#include "services/agent/internal/runtime/engine.h"

namespace calvex::runtime {

inline constexpr std::string_view kErrLlamaServerNotFound =
    "builtin engine: llama-server not found (bundled, provisioned, or on PATH)";

class UnavailableBuiltinEngine final : public Engine {
 public:
  Result<ChatResult> Chat(const Context& ctx, const openai::ChatRequest& req, const DeltaFunc& onContent,
                          const DeltaFunc& onReasoning) override;
  Result<openai::EmbeddingsResponse> Embeddings(const Context& ctx, const openai::EmbeddingsRequest& req) override;
  Status EnsureLoaded(const Context& ctx, std::string_view id) override;
  Status EnsureUnloaded(const Context&, std::string_view) override { return ok(); }
  Result<ImageResult> GenerateImage(const Context& ctx, const openai::ImageRequest& req) override;
  Status Health(const Context& ctx) override;
  Result<std::vector<capability::Model>> ListModels(const Context&) override {
    return std::vector<capability::Model>{};
  }
  std::string Name() const override { return "builtin"; }
};

}  // namespace calvex::runtime
