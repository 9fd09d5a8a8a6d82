#include "services/agent/internal/runtime/llamaclient/chat_stream.h"

#include <tuple>
#include <vector>

#include "services/agent/internal/runtime/engine/errors.h"

namespace calvex::runtime {

namespace {

// A chunk as the stream carries it, plus the "error" member a server sends
// instead of chunks when it fails part way.
struct StreamEvent : openai::Chunk {
  json::Raw Error;
  static auto jsonFields() {
    return std::tuple_cat(openai::Chunk::jsonFields(), json::fields(json::field("error", &StreamEvent::Error)));
  }
};

// Only the "error" member, for a line that is not a well-formed chunk.
struct ErrorOnly {
  json::Raw Error;
  static auto jsonFields() { return json::fields(json::field("error", &ErrorOnly::Error)); }
};

struct ErrorCode {
  json::Raw Code;
  static auto jsonFields() { return json::fields(json::field("code", &ErrorCode::Code)); }
};

// The part of a choice's delta that is read; everything else is ignored.
struct Delta {
  std::string Content;
  std::string ReasoningContent;
  std::string Reasoning;
  std::vector<ToolCallDeltaPart> ToolCalls;
  static auto jsonFields() {
    using json::field;
    return json::fields(field("content", &Delta::Content), field("reasoning_content", &Delta::ReasoningContent),
                        field("reasoning", &Delta::Reasoning), field("tool_calls", &Delta::ToolCalls));
  }
};

bool present(const json::Raw& r) { return !r.empty() && r.view() != "null"; }

// The failure an error line reports: its code when that is an HTTP error
// status, else 500, and its message.
Error streamError(const json::Raw& error, std::string_view payload) {
  int status = 500;
  if (auto code = json::decode<ErrorCode>(error.view()); code && !code->Code.empty()) {
    if (auto n = json::decode<int64_t>(code->Code.view()); n && *n >= 400 && *n <= 599) {
      status = static_cast<int>(*n);
    }
  }
  return newEngineHTTPError(status, payload).err();
}

}  // namespace

bool ChatStream::feed(std::string_view piece) {
  if (ended_ || err_) return false;
  auto go = lines_.feed(piece, [this](std::string_view l) { return line(l); });
  if (!go) {
    err_ = go.error();
    return false;
  }
  return *go;
}

bool ChatStream::line(std::string_view text) {
  auto payload = dataPayload(text);
  if (!payload) return true;
  if (*payload == "[DONE]") {
    ended_ = true;
    return false;
  }
  return chunk(*payload);
}

bool ChatStream::chunk(std::string_view payload) {
  StreamEvent ev;
  if (!json::decodeInto(payload, ev)) {
    ErrorOnly e;
    if (json::decodeInto(payload, e) && present(e.Error)) {
      err_ = streamError(e.Error, payload);
      return false;
    }
    return true;  // not a chunk: skipped
  }
  if (present(ev.Error)) {
    err_ = streamError(ev.Error, payload);
    return false;
  }
  for (const auto& choice : ev.Choices) {
    if (choice.Delta.empty()) continue;
    Delta d;
    if (!json::decodeInto(choice.Delta.view(), d)) continue;
    const std::string& reasoning = d.ReasoningContent.empty() ? d.Reasoning : d.ReasoningContent;
    if (!reasoning.empty() && onReasoning_ && !deliver(onReasoning_, reasoning)) return false;
    if (!d.Content.empty() && onContent_ && !deliver(onContent_, d.Content)) return false;
    calls_.add(d.ToolCalls);
  }
  for (const auto& choice : ev.Choices) {
    if (choice.FinishReason && !choice.FinishReason->empty()) finishReason_ = *choice.FinishReason;
  }
  return true;
}

bool ChatStream::deliver(const DeltaFunc& f, std::string_view text) {
  if (ctx_.done()) {
    err_ = ctx_.err();
    return false;
  }
  if (auto st = f(text); !st) {
    err_ = st.error();
    return false;
  }
  return true;
}

Result<ChatResult> ChatStream::finish() {
  if (!ended_ && !err_) lines_.finish([this](std::string_view l) { return line(l); });
  ended_ = true;
  if (err_) return fail(*err_);
  ChatResult r;
  r.ToolCalls = calls_.assemble();
  r.FinishReason = r.ToolCalls.empty() ? finishReason_ : openai::kFinishToolCalls;
  return r;
}

}  // namespace calvex::runtime
