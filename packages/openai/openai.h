// Requests and responses in the shapes of the OpenAI HTTP API, as the hub
// dispatches them and as the local inference servers speak them.
//
// Sampling parameters that the caller may set to 0 on purpose (temperature,
// top_p, seed, n) are std::optional: an absent one stays absent and a 0 is
// sent on. Members the node only passes along (content, tools, stop, ...)
// are json::Raw and keep their exact bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "packages/json/record.h"

namespace calvex::openai {

// Finish reasons this node reports.
inline constexpr const char* kFinishStop = "stop";
// The finish_reason value for a choice that ends in tool calls.
inline constexpr const char* kFinishToolCalls = "tool_calls";

// Encodes as {"include_usage":true}; omitempty drops the key while IncludeUsage is false.
struct StreamOptions {
  bool IncludeUsage = false;

  static auto jsonFields() {
    return json::fields(json::field("include_usage", &StreamOptions::IncludeUsage, json::omitempty));
  }
};

struct Message {
  // Role has no omitempty, so it is written even when empty; every other member is left out when
  // empty.
  std::string Role;
  // A JSON string or an array of content parts.
  json::Raw Content;
  std::string Name;
  json::Raw ToolCalls;
  std::string ToolCallID;
  std::string ReasoningContent;

  static auto jsonFields() {
    using json::field;
    using json::omitempty;
    // Keys are written in the order listed, which is why a re-encoded request can match its source
    // byte for byte.
    return json::fields(field("role", &Message::Role), field("content", &Message::Content, omitempty),
                        field("name", &Message::Name, omitempty), field("tool_calls", &Message::ToolCalls, omitempty),
                        field("tool_call_id", &Message::ToolCallID, omitempty),
                        field("reasoning_content", &Message::ReasoningContent, omitempty));
  }
};

// Only model and messages are always written; an empty messages vector encodes as [].
struct ChatRequest {
  std::string Model;
  std::vector<Message> Messages;
  bool Stream = false;
  // Qualified because the member has the same name as the type it holds.
  std::optional<openai::StreamOptions> StreamOptions;
  // These limits use 0 for unset: omitempty drops a 0, so a 0 cannot be sent, unlike Temperature,
  // TopP, Seed and N.
  int64_t MaxTokens = 0;
  int64_t MaxCompletionTokens = 0;
  // nullopt is left out, while a set 0.0 is written as 0.
  std::optional<double> Temperature;
  std::optional<double> TopP;
  // Raw members hold the bytes unparsed, so their spacing and escapes come back unchanged on
  // re-encoding.
  json::Raw Stop;
  std::optional<int64_t> Seed;
  std::optional<int64_t> N;
  json::Raw Tools;
  json::Raw ToolChoice;
  json::Raw ResponseFormat;
  json::Raw ChatTemplateKwargs;
  std::string User;

  static auto jsonFields() {
    using json::field;
    using json::omitempty;
    return json::fields(
        field("model", &ChatRequest::Model), field("messages", &ChatRequest::Messages),
        field("stream", &ChatRequest::Stream, omitempty),
        field("stream_options", &ChatRequest::StreamOptions, omitempty),
        field("max_tokens", &ChatRequest::MaxTokens, omitempty),
        field("max_completion_tokens", &ChatRequest::MaxCompletionTokens, omitempty),
        field("temperature", &ChatRequest::Temperature, omitempty), field("top_p", &ChatRequest::TopP, omitempty),
        field("stop", &ChatRequest::Stop, omitempty), field("seed", &ChatRequest::Seed, omitempty),
        field("n", &ChatRequest::N, omitempty), field("tools", &ChatRequest::Tools, omitempty),
        field("tool_choice", &ChatRequest::ToolChoice, omitempty),
        field("response_format", &ChatRequest::ResponseFormat, omitempty),
        field("chat_template_kwargs", &ChatRequest::ChatTemplateKwargs, omitempty),
        field("user", &ChatRequest::User, omitempty));
  }
};

// The three counts have no omitempty, so zeros are written.
struct Usage {
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t TotalTokens = 0;
  // The counts are estimates.
  bool XEstimated = false;

  static auto jsonFields() {
    using json::field;
    return json::fields(field("prompt_tokens", &Usage::PromptTokens),
                        field("completion_tokens", &Usage::CompletionTokens),
                        field("total_tokens", &Usage::TotalTokens),
                        field("x_estimated", &Usage::XEstimated, json::omitempty));
  }
  bool operator==(const Usage&) const = default;
};

struct ChunkChoice {
  int64_t Index = 0;
  json::Raw Delta;
  // null when the choice has not finished.
  std::optional<std::string> FinishReason;

  static auto jsonFields() {
    using json::field;
    // finish_reason has no omitempty, so an unfinished choice encodes "finish_reason":null instead
    // of dropping the key.
    return json::fields(field("index", &ChunkChoice::Index), field("delta", &ChunkChoice::Delta),
                        field("finish_reason", &ChunkChoice::FinishReason));
  }
};

// One event of a streamed chat completion.
struct Chunk {
  std::string ID;
  std::string Object;
  int64_t Created = 0;
  std::string Model;
  std::vector<ChunkChoice> Choices;
  // Qualified for the same reason as ChatRequest::StreamOptions; left out while nullopt.
  std::optional<openai::Usage> Usage;

  static auto jsonFields() {
    using json::field;
    // Keys missing from the input keep their defaults on decoding: a chunk with only choices and
    // usage still decodes.
    return json::fields(field("id", &Chunk::ID), field("object", &Chunk::Object), field("created", &Chunk::Created),
                        field("model", &Chunk::Model), field("choices", &Chunk::Choices),
                        field("usage", &Chunk::Usage, json::omitempty));
  }
};

struct EmbeddingsRequest {
  std::string Model;
  // A JSON string or an array.
  json::Raw Input;
  std::string User;

  static auto jsonFields() {
    using json::field;
    // input has no omitempty, so it is always written.
    return json::fields(field("model", &EmbeddingsRequest::Model), field("input", &EmbeddingsRequest::Input),
                        field("user", &EmbeddingsRequest::User, json::omitempty));
  }
};

struct Embedding {
  std::string Object;
  int64_t Index = 0;
  // Written under the key "embedding".
  std::vector<float> Vector;

  static auto jsonFields() {
    using json::field;
    return json::fields(field("object", &Embedding::Object), field("index", &Embedding::Index),
                        field("embedding", &Embedding::Vector));
  }
  bool operator==(const Embedding&) const = default;
};

struct EmbeddingsResponse {
  std::string Object;
  std::vector<Embedding> Data;
  std::string Model;
  // Not optional: the usage object is always written, zeros included.
  openai::Usage Usage;

  static auto jsonFields() {
    using json::field;
    return json::fields(field("object", &EmbeddingsResponse::Object), field("data", &EmbeddingsResponse::Data),
                        field("model", &EmbeddingsResponse::Model), field("usage", &EmbeddingsResponse::Usage));
  }
  bool operator==(const EmbeddingsResponse&) const = default;
};

struct ImageRequest {
  std::string Model;
  std::string Prompt;
  // N and Steps use 0 for unset and are left out then, whereas Seed is optional, so a seed of 0 is
  // still sent.
  int64_t N = 0;
  std::string Size;  // "WIDTHxHEIGHT"
  std::string ResponseFormat;
  std::string NegativePrompt;
  std::optional<int64_t> Seed;
  int64_t Steps = 0;
  std::string User;

  static auto jsonFields() {
    using json::field;
    using json::omitempty;
    return json::fields(field("model", &ImageRequest::Model), field("prompt", &ImageRequest::Prompt),
                        field("n", &ImageRequest::N, omitempty), field("size", &ImageRequest::Size, omitempty),
                        field("response_format", &ImageRequest::ResponseFormat, omitempty),
                        field("negative_prompt", &ImageRequest::NegativePrompt, omitempty),
                        field("seed", &ImageRequest::Seed, omitempty), field("steps", &ImageRequest::Steps, omitempty),
                        field("user", &ImageRequest::User, omitempty));
  }
};

// One entry of a model listing.
struct ModelCard {
  std::string ID;
  std::string Object;
  int64_t Created = 0;
  std::string OwnedBy;
  std::vector<std::string> Features;
  int64_t ContextLength = 0;
  std::string Tier;
  // Ready has no omitempty, so false is written; features, context_length and tier are left out
  // when empty or 0.
  bool Ready = false;

  static auto jsonFields() {
    using json::field;
    using json::omitempty;
    return json::fields(field("id", &ModelCard::ID), field("object", &ModelCard::Object),
                        field("created", &ModelCard::Created), field("owned_by", &ModelCard::OwnedBy),
                        field("features", &ModelCard::Features, omitempty),
                        field("context_length", &ModelCard::ContextLength, omitempty),
                        field("tier", &ModelCard::Tier, omitempty), field("ready", &ModelCard::Ready));
  }
};

}  // namespace calvex::openai
