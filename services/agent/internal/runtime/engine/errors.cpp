/*
 * Turns upstream error bodies into a short message. unwrapEngineError accepts an {"error":...}
 * envelope whose error is an object with a non-empty string message, or a non-empty string;
 * anything else gives the trimmed body. parseEngineErrorMessage repeats this once when the first
 * result starts with '{'. newEngineHTTPError looks only at the first kMaxEngineErrorBody bytes and
 * uses the status text when the message is empty. The stream overload reads up to that cap, then
 * hands the bytes to the string overload.
 */
#include "services/agent/internal/runtime/engine/errors.h"

#include <fmt/format.h>

#include "packages/json/record.h"
#include "packages/core/text.h"

namespace calvex::runtime {

namespace {

struct ErrorEnvelope {
  json::Raw error;
  static auto jsonFields() { return json::fields(json::field("error", &ErrorEnvelope::error)); }
};

struct ErrorObject {
  std::string message;
  static auto jsonFields() { return json::fields(json::field("message", &ErrorObject::message)); }
};

}  // namespace

std::string unwrapEngineError(std::string_view body) {
  auto env = json::decode<ErrorEnvelope>(body);
  // A missing error key leaves the raw value empty, which falls through to the trimmed text.
  if (env && !env->error.empty()) {
    auto obj = json::decode<ErrorObject>(env->error.view());
    if (obj && !obj->message.empty()) return obj->message;
    auto text = json::decode<std::string>(env->error.view());
    if (text && !text->empty()) return *text;
  }
  return std::string(trimSpace(body));
}

std::string parseEngineErrorMessage(std::string_view body) {
  std::string first = unwrapEngineError(body);
  // Only one extra pass is made, so deeper nesting stays as JSON text.
  if (!first.empty() && first[0] == '{') {
    std::string second = unwrapEngineError(first);
    if (!second.empty()) return second;
  }
  return first;
}

EngineHTTPError newEngineHTTPError(int status, std::string_view body) {
  std::string msg = parseEngineErrorMessage(body.substr(0, kMaxEngineErrorBody));
  if (msg.empty()) msg = fmt::format("engine returned status {}", status);
  return EngineHTTPError{status, std::move(msg)};
}

EngineHTTPError newEngineHTTPError(const Context& ctx, int status, ByteReader& body) {
  std::string buf(kMaxEngineErrorBody, '\0');
  size_t got = 0;
  while (got < buf.size()) {
    auto n = body.read(ctx, buf.data() + got, buf.size() - got);
    // A failed read ends the loop, keeping whatever bytes were read.
    if (!n) break;
    got += *n;
  }
  buf.resize(got);
  return newEngineHTTPError(status, buf);
}

}  // namespace calvex::runtime
