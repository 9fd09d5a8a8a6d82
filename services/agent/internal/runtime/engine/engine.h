// The engine interface: everything that runs inference on the node sits
// behind Engine. The hub link lists models through it for registration and
// heartbeats, asks it to load and unload models, and runs chat, embeddings
// and image jobs on it.
//
// Every implementation is safe for concurrent use: job tasks, the
// reconciliation task, the heartbeat, the reserve loop and the local API
// call it at the same time. Blocking operations take a Context and return
// its error once it ends.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/capability/capability.h"
#include "packages/core/context.h"
#include "packages/core/result.h"
#include "packages/json/record.h"
#include "packages/openai/openai.h"

namespace calvex::runtime {

// Takes one piece of streamed text; an error stops the stream and is
// returned by the engine unchanged.
using DeltaFunc = std::function<Status(std::string_view)>;

struct ChatResult {
  // "tool_calls" when tool calls were assembled, otherwise the model's last
  // reported reason, "stop" when it reported none.
  std::string FinishReason;
  // The assembled tool calls as a JSON array; empty when there are none.
  json::Raw ToolCalls;
};

struct ImageResult {
  // One PNG image.
  std::string PNG;
};

// What the hub says about a model the node should hold.
struct ModelSpec {
  std::string ID;
  std::string DownloadRef;
  int64_t SizeMB = 0;
  std::string ProjectorRef;
  int64_t ProjectorSizeMB = 0;
  std::string Type;     // "chat", "embedding", "image" or empty
  std::string Pooling;  // "mean", "cls", "last", "rank" or empty
  bool operator==(const ModelSpec&) const = default;
};

class Engine {
 public:
  virtual ~Engine() = default;

  // Streams answer text to onContent and reasoning text to onReasoning (which
  // may be empty). A model that is not resident gives an error wrapping
  // kErrModelNotLoaded; refused input kinds an EngineHTTPError of 415.
  virtual Result<ChatResult> Chat(const Context& ctx, const openai::ChatRequest& req, const DeltaFunc& onContent,
                                  const DeltaFunc& onReasoning) = 0;
  virtual Result<openai::EmbeddingsResponse> Embeddings(const Context& ctx,
                                                         const openai::EmbeddingsRequest& req) = 0;
  // Returns once the model is resident and answering, or with why it cannot be.
  virtual Status EnsureLoaded(const Context& ctx, std::string_view id) = 0;
  // Stops serving the model; succeeds when it is not loaded.
  virtual Status EnsureUnloaded(const Context& ctx, std::string_view id) = 0;
  // One image per call.
  virtual Result<ImageResult> GenerateImage(const Context& ctx, const openai::ImageRequest& req) = 0;
  // Succeeds when the engine can serve at all.
  virtual Status Health(const Context& ctx) = 0;
  // The models this node can offer now.
  virtual Result<std::vector<capability::Model>> ListModels(const Context& ctx) = 0;
  // "builtin" or "echo".
  virtual std::string Name() const = 0;
};

// Optional capabilities, found with dynamic_cast on the active engine.

// Takes the hub's full desired list on every reconciliation.
class Provisioner {
 public:
  virtual ~Provisioner() = default;
  virtual void SetSpecs(std::vector<ModelSpec> specs) = 0;
};

// Reports the loads in progress with their phase, for heartbeats and the
// local status.
class ProvisioningReporter {
 public:
  virtual ~ProvisioningReporter() = default;
  virtual std::vector<capability::ProvStatus> Provisioning() = 0;
  // Why fetching what the engine itself needs failed last while it is still
  // retrying (the local status shows it; the hub's record has no place for
  // it); empty when nothing failed.
  virtual std::string provisioningError() { return {}; }
};

// Consulted before a model load; the VRAM reserve loop implements it.
class LoadGate {
 public:
  virtual ~LoadGate() = default;
  virtual bool AcceptLoad(int64_t sizeMB) = 0;
};

// An engine that owns processes and must stop them when the agent ends.
class Closer {
 public:
  virtual ~Closer() = default;
  virtual void Close() = 0;
};

template <class Capability>
Capability* capabilityOf(Engine& e) {
  return dynamic_cast<Capability*>(&e);
}

}  // namespace calvex::runtime
