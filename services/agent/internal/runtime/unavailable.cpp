/*
 * Implements a built-in engine that can do nothing. Chat, embeddings and image jobs fail with a
 * model-not-loaded error that names the requested model, while loads and health checks fail with
 * the llama-server-not-found error.
 */
#include "services/agent/internal/runtime/unavailable.h"

#include "services/agent/internal/runtime/errors.h"

namespace calvex::runtime {

namespace {

// The error starts from ErrModelNotLoaded and is rewrapped with a readable message; {:?} quotes
// the model, e.g. builtin engine: model "m": followed by the error's text.
Error notLoaded(std::string_view what, std::string_view model) {
  return Error(ErrModelNotLoaded).rewrap(fmt::format("builtin engine: {} {:?}: {}", what, model, ErrModelNotLoaded.text));
}

}  // namespace

Result<ChatResult> UnavailableBuiltinEngine::Chat(const Context&, const openai::ChatRequest& req, const DeltaFunc&,
                                                  const DeltaFunc&) {
  return fail(notLoaded("model", req.Model));
}

Result<openai::EmbeddingsResponse> UnavailableBuiltinEngine::Embeddings(const Context&,
                                                                         const openai::EmbeddingsRequest& req) {
  return fail(notLoaded("model", req.Model));
}

Result<ImageResult> UnavailableBuiltinEngine::GenerateImage(const Context&, const openai::ImageRequest& req) {
  // Image jobs say "image model" instead of "model".
  return fail(notLoaded("image model", req.Model));
}

Status UnavailableBuiltinEngine::EnsureLoaded(const Context&, std::string_view) {
  return fail(Error(std::string(kErrLlamaServerNotFound)));
}

Status UnavailableBuiltinEngine::Health(const Context&) { return fail(Error(std::string(kErrLlamaServerNotFound))); }

}  // namespace calvex::runtime
