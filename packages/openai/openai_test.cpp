/*
 * Checks the JSON shapes of the OpenAI records: that zero sampling values and absent ones
 * round-trip differently, that raw members keep their bytes, and how null, missing and zero
 * members encode.
 */
#include <gtest/gtest.h>

#include "packages/openai/openai.h"

namespace calvex::openai {
namespace {

TEST(OpenAI, ZeroSamplingValuesSurviveAndAbsentOnesStayAbsent) {
  const std::string withZero =
      R"({"model":"m","messages":[{"role":"user","content":"hi"}],"temperature":0,"top_p":0,"seed":0,"n":0})";
  auto req = json::decode<ChatRequest>(withZero);
  ASSERT_TRUE(req) << req.error().message();
  ASSERT_TRUE(req->Temperature.has_value());
  EXPECT_EQ(*req->Temperature, 0.0);
  // Every zero comes back in place and in the original key order.
  EXPECT_EQ(json::encode(*req), withZero);

  auto absent = json::decode<ChatRequest>(R"({"model":"m","messages":[]})");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->Temperature.has_value());
  // No sampling key appears, and stream, false, is dropped too.
  EXPECT_EQ(json::encode(*absent), R"({"model":"m","messages":[]})");
}

TEST(OpenAI, RawMembersKeepTheirBytes) {
  const std::string src =
      R"({"model":"m","messages":[{"role":"user","content":[ {"type":"text", "text":"a<b"} ],)"
      R"("tool_calls":[{"id":"x"}]}],"stream":true,"stream_options":{"include_usage":true},)"
      R"("max_tokens":5,"stop":["\n\n"],"tools":[{"type":"function"}],"tool_choice":"auto",)"
      R"("response_format":{"type":"json_object"},"chat_template_kwargs":{"enable_thinking":false},"user":"u"})";
  auto req = json::decode<ChatRequest>(src);
  ASSERT_TRUE(req) << req.error().message();
  // The spaces inside the content array survive decoding.
  EXPECT_EQ(req->Messages[0].Content.view(), R"([ {"type":"text", "text":"a<b"} ])");
  EXPECT_EQ(json::encode(*req), src);
}

TEST(OpenAI, ChunkFinishReasonNullAndEmbeddings) {
  Chunk c;
  c.ID = "c1";
  c.Object = "chat.completion.chunk";
  c.Created = 1700000000;
  c.Model = "m";
  // nullopt finish reason is written as null, not left out.
  c.Choices.push_back({0, json::Raw(R"({"content":"x"})"), std::nullopt});
  EXPECT_EQ(json::encode(c),
            R"({"id":"c1","object":"chat.completion.chunk","created":1700000000,"model":"m",)"
            R"("choices":[{"index":0,"delta":{"content":"x"},"finish_reason":null}]})");
  // Missing id, object, created, model and index decode as defaults.
  auto back = json::decode<Chunk>(R"({"choices":[{"delta":{},"finish_reason":"stop"}],"usage":{"total_tokens":3}})");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Choices[0].FinishReason.value_or(""), "stop");
  EXPECT_EQ(back->Usage->TotalTokens, 3);

  // A default Usage still writes all three counts as 0.
  EmbeddingsResponse r{"list", {{"embedding", 0, {0.5f, 0.001f}}}, "m", {}};
  EXPECT_EQ(json::encode(r),
            R"({"object":"list","data":[{"object":"embedding","index":0,"embedding":[0.5,0.001]}],"model":"m",)"
            R"("usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0}})");
}

TEST(OpenAI, ImageRequestSeedPresentEvenWhenZero) {
  ImageRequest img;
  img.Model = "sd";
  img.Prompt = "cat";
  EXPECT_EQ(json::encode(img), R"({"model":"sd","prompt":"cat"})");
  img.Seed = 0;
  img.Size = "512x512";
  // A seed of 0 is written, while N and Steps at 0 stay out.
  EXPECT_EQ(json::encode(img), R"({"model":"sd","prompt":"cat","size":"512x512","seed":0})");
}

}  // namespace
}  // namespace calvex::openai
