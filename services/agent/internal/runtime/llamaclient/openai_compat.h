// OpenAICompatEngine: the client of an HTTP server that speaks the OpenAI
// chat-completions and embeddings shapes, such as a llama-server child on
// the loopback interface. The built-in engine makes one per child, with the
// child's base URL ending in "/v1", and sends that model's chat and
// embeddings work through it; its Health is the child's readiness probe.
//
// Chat always asks the server for a stream, whatever the caller asked, and
// passes content and reasoning text on line by line as they arrive; tool
// calls are rebuilt from their fragments and the finish reason reported
// (see chat_stream.h). The upstream body is closed on every path, and the
// caller's Context or a callback's error ends the transfer at once.
//
// Any number of calls may run at once on one engine from any threads; they
// share only the HTTP client's connection pool. Callbacks run on the calling
// thread, in stream order.
#pragma once

#include <string>
#include <string_view>

#include "packages/http/client.h"
#include "services/agent/internal/runtime/engine/engine.h"

namespace calvex::runtime {

inline constexpr std::string_view kOpenAIEngineName = "openai";
inline constexpr std::string_view kAudioRefusal = "this engine does not support audio input";
// Health's limit for the whole probe.
inline constexpr Duration kOpenAIHealthTimeout = std::chrono::seconds(5);

class OpenAICompatEngine {
 public:
  // Every trailing "/" is trimmed from baseURL; the name is "openai" unless a
  // non-empty one is given.
  explicit OpenAICompatEngine(std::string_view baseURL, std::string_view name = {});

  // GET /models within 5 s: success on 200, else "openai engine health:
  // status %d"; transport errors as they are.
  Status Health(const Context& ctx) const;

  // Streams the answer of POST /chat/completions. An audio part in any
  // message is refused with EngineHTTPError 415 before anything is sent; a
  // status other than 200 gives the EngineHTTPError built from it and the
  // first 8192 bytes of its body; a failure the server reports inside the
  // stream gives an EngineHTTPError too. onReasoning may be empty.
  Result<ChatResult> Chat(const Context& ctx, const openai::ChatRequest& req, const DeltaFunc& onContent,
                          const DeltaFunc& onReasoning) const;

  // POST /embeddings: the decoded answer on 200, else "openai engine
  // embeddings: status %d".
  Result<openai::EmbeddingsResponse> Embeddings(const Context& ctx, const openai::EmbeddingsRequest& req) const;

  const std::string& baseURL() const { return baseURL_; }
  const std::string& Name() const { return name_; }

 private:
  std::string baseURL_;
  std::string name_;
  http::Client http_;  // no overall time limit: answers stream for as long as they take
};

}  // namespace calvex::runtime
