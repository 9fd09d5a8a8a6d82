#include "services/agent/internal/runtime/llamaclient/openai_compat.h"

#include "services/agent/internal/runtime/llamaclient/chat_stream.h"
#include "services/agent/internal/runtime/engine/content.h"
#include "services/agent/internal/runtime/engine/errors.h"

namespace calvex::runtime {

namespace {

// Ends a transfer from inside a body callback once this side has read all it
// wants; never leaves this file.
const ErrorKind kStopReading{"openai engine: stop reading"};

}  // namespace

OpenAICompatEngine::OpenAICompatEngine(std::string_view baseURL, std::string_view name)
    : name_(name.empty() ? kOpenAIEngineName : name) {
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.remove_suffix(1);
  baseURL_ = std::string(baseURL);
}

Status OpenAICompatEngine::Health(const Context& ctx) const {
  http::Client probe(http::Options::withTimeout(kOpenAIHealthTimeout));
  auto resp = probe.Do(ctx, http::Request::get(baseURL_ + "/models"));
  if (!resp) return fail(resp.error());
  if (resp->status != 200) return fail(errorf("openai engine health: status {}", resp->status));
  return ok();
}

Result<ChatResult> OpenAICompatEngine::Chat(const Context& ctx, const openai::ChatRequest& req,
                                            const DeltaFunc& onContent, const DeltaFunc& onReasoning) const {
  for (const auto& m : req.Messages) {
    if (messageHasPart(m.Content, "input_audio")) {
      return fail(EngineHTTPError{415, std::string(kAudioRefusal)}.err());
    }
  }
  openai::ChatRequest up = req;
  up.Stream = true;
  if (up.MaxTokens == 0 && up.MaxCompletionTokens > 0) up.MaxTokens = up.MaxCompletionTokens;
  auto httpReq = http::Request::post(baseURL_ + "/chat/completions", "application/json", json::encode(up))
                     .header("Accept", "text/event-stream");

  ChatStream stream(ctx, onContent, onReasoning);
  int status = 0;
  std::string errorBody;  // the start of a refusal's body
  auto onHead = [&](const http::Response& r) -> Status {
    status = r.status;
    return ok();
  };
  auto onBody = [&](std::string_view piece) -> Status {
    if (status != 200) {
      errorBody.append(piece.substr(0, kMaxEngineErrorBody - errorBody.size()));
      if (errorBody.size() >= kMaxEngineErrorBody) return fail(kStopReading);
      return ok();
    }
    // The rest of the piece that held "[DONE]" is dropped quietly, so a
    // server that ends its body there keeps its connection for the next
    // request; anything that comes after that piece ends the transfer.
    if (stream.done()) return fail(kStopReading);
    stream.feed(piece);
    return stream.failed() ? fail(kStopReading) : ok();
  };
  auto resp = http_.Stream(ctx, httpReq, onHead, onBody);
  if (!resp && !is(resp.error(), kStopReading)) {
    // A refusal whose body could not be read to the end still carries what
    // was read; anything else (cancellation included) is returned as it is.
    if (status != 0 && status != 200 && !ctx.done()) return fail(newEngineHTTPError(status, errorBody).err());
    return fail(resp.error());
  }
  if (status != 200) return fail(newEngineHTTPError(status, errorBody).err());
  return stream.finish();
}

Result<openai::EmbeddingsResponse> OpenAICompatEngine::Embeddings(const Context& ctx,
                                                                  const openai::EmbeddingsRequest& req) const {
  auto resp = http_.Do(ctx, http::Request::post(baseURL_ + "/embeddings", "application/json", json::encode(req)));
  if (!resp) return fail(resp.error());
  if (resp->status != 200) return fail(errorf("openai engine embeddings: status {}", resp->status));
  return json::decode<openai::EmbeddingsResponse>(resp->body);
}

}  // namespace calvex::runtime
