// Reading a diffusion server's answers: the image out of a generation answer
// ({"created":...,"output_format":"png","data":[{"b64_json":"..."}]}) and
// the message out of an error answer, which the server writes either as
// {"error":"text"} or as {"error":"server_error","message":"text"}.
#pragma once

#include <string>
#include <string_view>

#include "packages/core/result.h"
#include "services/agent/internal/runtime/engine/errors.h"

namespace calvex::runtime {

// The most of a generation answer that is read.
inline constexpr size_t kMaxImageAnswerBytes = size_t{64} << 20;

inline constexpr std::string_view kNoImageMessage = "diffusion: engine returned no image";

// The PNG bytes of the first entry of "data"; later entries are ignored.
// Errors: "diffusion: unparseable image response: %w" (not an object with a
// "data" list of objects whose "b64_json" is text), "diffusion: bad base64
// image: %w", and "diffusion: engine returned no image" (no entry, an empty
// "b64_json", or bytes that are not a PNG).
Result<std::string> parseGenerationAnswer(std::string_view body);

// The server's message: "message" when the body is an object whose "error"
// is text and whose "message" is non-empty text; otherwise the engines'
// common rule (parseEngineErrorMessage).
std::string diffusionErrorMessage(std::string_view body);

// The engine error for a status other than 200, from at most the first 8192
// bytes of the body; "engine returned status %d" when it holds no message.
EngineHTTPError diffusionHTTPError(int status, std::string_view body);

}  // namespace calvex::runtime
