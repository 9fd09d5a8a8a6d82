// Engine errors shared by every engine: "model not loaded" and upstream HTTP
// failures, plus reading the error message out of an upstream error body.
#pragma once

#include <string>
#include <string_view>

#include "packages/core/context.h"
#include "packages/core/error.h"
#include "packages/core/stream.h"

namespace calvex::runtime {

// Wrapped by engines when a job names a model that is not resident; job
// execution reports it to the hub as "not_ready".
inline const ErrorKind kErrModelNotLoaded{"model not loaded"};
// A request the engine refuses to run as it stands (an image size out of
// range, say); the job fails with "invalid_request".
inline const ErrorKind kErrInvalidRequest{"invalid request"};

// An upstream call that failed with an HTTP status. Its text is the message
// alone; find it through wrapping with as<EngineHTTPError>(err).
struct EngineHTTPError {
  int Status = 0;
  std::string Message;

  // 400 to 499: the request itself was refused ("unsupported_content").
  bool ClientError() const { return Status >= 400 && Status <= 499; }
  const std::string& text() const { return Message; }
  calvex::Error err() const { return calvex::Error::withDetail(*this, Message); }
};

// The most of an error body that is looked at.
inline constexpr size_t kMaxEngineErrorBody = 8192;

// The error for a non-200 answer: the message from the first 8192 bytes of
// the body, or "engine returned status %d" when there is none.
EngineHTTPError newEngineHTTPError(int status, std::string_view body);
// The same, reading the body from a stream; a read error ends the reading.
EngineHTTPError newEngineHTTPError(const Context& ctx, int status, ByteReader& body);

// Unwraps once; when that gives a JSON object's text, once more.
std::string parseEngineErrorMessage(std::string_view body);
// {"error":{"message":m}} -> m; {"error":"t"} -> t; else the trimmed text.
std::string unwrapEngineError(std::string_view body);

}  // namespace calvex::runtime
