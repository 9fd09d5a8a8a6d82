/*
 * Turns OpenAI message content, kept as raw JSON, into text. A JSON string is decoded, a list of
 * parts is joined by the parts' text members, and anything else comes back byte for byte.
 * lastUserText and messageHasPart rely on the same Part decoding.
 */
#include "services/agent/internal/runtime/engine/content.h"

namespace calvex::runtime {

namespace {

struct Part {
  std::string type;
  std::string text;
  static auto jsonFields() { return json::fields(json::field("type", &Part::type), json::field("text", &Part::text)); }
};

}  // namespace

std::string decodeContent(const json::Raw& content) {
  if (content.empty()) return {};
  if (auto s = json::decode<std::string>(content.view())) return std::move(*s);
  if (auto parts = json::decode<std::vector<Part>>(content.view())) {
    std::string out;
    for (const auto& p : *parts) out += p.text;
    return out;
  }
  // Neither a string nor a list of parts, for example a number or an object, so the raw bytes are
  // returned.
  return content.str();
}

std::string lastUserText(const std::vector<openai::Message>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    // Searching from the end makes the latest user message win; with no user message at all, the
    // last message of any role is used.
    if (it->Role == "user") return decodeContent(it->Content);
  }
  if (messages.empty()) return {};
  return decodeContent(messages.back().Content);
}

bool messageHasPart(const json::Raw& content, std::string_view partType) {
  if (content.empty()) return false;
  auto parts = json::decode<std::vector<Part>>(content.view());
  if (!parts) return false;
  for (const auto& p : *parts) {
    if (p.type == partType) return true;
  }
  return false;
}

}  // namespace calvex::runtime
