// Reading OpenAI-style message content, which is either a JSON string or a
// list of parts ({"type":"text","text":...}, {"type":"image_url",...}).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "packages/json/record.h"
#include "packages/openai/openai.h"

namespace calvex::runtime {

// The text of a message's content: a string as it is (null as empty), a
// list of parts as their "text" members joined, anything else as the raw
// bytes unchanged.
std::string decodeContent(const json::Raw& content);

// The decoded content of the last "user" message, else of the last message;
// empty for no messages.
std::string lastUserText(const std::vector<openai::Message>& messages);

// Whether the content is a list of parts with one of the given "type".
bool messageHasPart(const json::Raw& content, std::string_view partType);

}  // namespace calvex::runtime
