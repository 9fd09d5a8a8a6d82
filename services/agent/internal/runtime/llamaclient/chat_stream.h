// Decoding a streamed chat completion as it arrives: the body's pieces go in,
// content and reasoning text come out to the caller's callbacks line by line,
// tool-call fragments are gathered, and the finish reason is kept.
//
//   ChatStream s(ctx, onContent, onReasoning);
//   while (more body) if (!s.feed(piece)) break;   // stop reading
//   Result<ChatResult> r = s.finish();
//
// Each "data:" line is one chunk; "[DONE]" ends the stream; lines that are
// not data or do not decode are skipped. A line whose JSON object has an
// "error" member is a failure the server reports after the stream started:
// it ends the stream with an EngineHTTPError carrying the error's code (when
// 400-599, else 500) and message, instead of passing for a finished answer.
//
// A ChatStream belongs to one chat call and its thread; the callbacks are
// called on that thread, in stream order, and never once ctx has ended (a
// piece may hold many lines: the stream stops between two of them).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "services/agent/internal/runtime/engine/engine.h"
#include "services/agent/internal/runtime/llamaclient/sse.h"
#include "services/agent/internal/runtime/llamaclient/toolcalls.h"

namespace calvex::runtime {

class ChatStream {
 public:
  // onReasoning may be empty: reasoning text is then dropped. Both callbacks
  // are kept by reference and must outlive the stream.
  ChatStream(const Context& ctx, const DeltaFunc& onContent, const DeltaFunc& onReasoning,
             size_t longestLine = kLongestLine)
      : ctx_(ctx), onContent_(onContent), onReasoning_(onReasoning), lines_(longestLine) {}

  // Takes the next piece of the body. False once the stream has ended
  // ("[DONE]", an error line, a callback's error or a line too long): read no
  // more, and call finish().
  bool feed(std::string_view piece);

  // After the body ended or reading stopped: the finish reason and tool calls,
  // or the error that ended the stream.
  Result<ChatResult> finish();

  // Whether the stream has ended, normally or not; failed(): because of an
  // error (kept for finish()).
  bool done() const { return ended_ || err_.has_value(); }
  bool failed() const { return err_.has_value(); }

 private:
  bool line(std::string_view text);
  bool chunk(std::string_view payload);
  bool deliver(const DeltaFunc& f, std::string_view text);

  Context ctx_;
  const DeltaFunc& onContent_;
  const DeltaFunc& onReasoning_;
  LineReader lines_;
  ToolCallAccumulator calls_;
  std::string finishReason_ = openai::kFinishStop;
  bool ended_ = false;
  std::optional<Error> err_;
};

}  // namespace calvex::runtime
