/*
 * Tests the engine layer's handling of outside input: table-driven cases feed upstream error
 * bodies to newEngineHTTPError and message content to decodeContent and messageHasPart, each
 * checked against the expected text. The echo tests run EchoEngine::Chat and collect every
 * streamed piece through a Streamed sink. Where a FakeClock is used, Chat runs on its own thread;
 * the test waits until each pause has been requested before advancing the clock, so the words come
 * out one at a time. The image test decodes the returned PNG with libpng's simplified read API and
 * checks every pixel.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>

#include <thread>

#include "packages/core/clock_testing.h"
#include "services/agent/internal/runtime/engine/content.h"
#include "services/agent/internal/runtime/engine/echo.h"
#include "services/agent/internal/runtime/engine/errors.h"

namespace calvex::runtime {
namespace {

using ::testing::ElementsAre;

// contentJson must already be JSON text, so a plain string is passed with its quotes, as in
// R"("q")".
openai::Message msg(std::string role, std::string contentJson) {
  openai::Message m;
  m.Role = std::move(role);
  m.Content = json::Raw(std::move(contentJson));
  return m;
}

TEST(EngineErrors, MessageFromErrorBodies) {
  struct Case {
    std::string body;
    int status;
    std::string want;
  };
  // A message that is itself an error envelope is unwrapped a second time, giving "inner". A
  // message that is not a string, or is empty, matches neither form, so the whole trimmed body
  // comes back. A blank body trims to nothing and falls back to the status text.
  const Case cases[] = {
      {R"({"error":{"message":"bad","type":"invalid_request_error"}})", 400, "bad"},
      {R"({"error":"bad"})", 400, "bad"},
      {" \n oops \r\n", 500, "oops"},
      {"", 500, "engine returned status 500"},
      {"   ", 503, "engine returned status 503"},
      {R"({"error":{"message":"{\"error\":{\"message\":\"inner\"}}"}})", 500, "inner"},
      {R"({"error":{"message":"{not json"}})", 500, "{not json"},
      {R"({"error":{"message":7}})", 500, R"({"error":{"message":7}})"},
      {R"({"error":{"message":""}})", 500, R"({"error":{"message":""}})"},
      {R"({"detail":"x"})", 404, R"({"detail":"x"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(newEngineHTTPError(c.status, c.body).Message, c.want) << c.body;
  }
  // Only the first 8192 bytes are looked at: the closing brace is cut off,
  // so the body is no longer JSON and comes back as text.
  std::string big = R"({"error":"x)" + std::string(9000, 'y') + "\"}";
  auto e = newEngineHTTPError(500, big);
  EXPECT_EQ(e.Message.size(), 8192u);
  // The streaming overload must stop at the same 8192-byte cut and give the same message as the
  // in-memory one.
  MemoryReader stream(big, 100);
  EXPECT_EQ(newEngineHTTPError(Context(), 500, stream).Message, e.Message);
}

TEST(EngineErrors, HttpErrorTravelsThroughWrapping) {
  // wrap("chat") prefixes the text, and as<> still finds the EngineHTTPError under the wrap.
  Error wrapped = EngineHTTPError{415, "image input is not supported"}.err().wrap("chat");
  const auto* h = as<EngineHTTPError>(wrapped);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(h->ClientError());
  EXPECT_EQ(wrapped.message(), "chat: image input is not supported");
  // These are the boundaries of the 400 to 499 client range: 399 and 500 fall outside it, and 499
  // falls inside.
  EXPECT_FALSE((EngineHTTPError{500, "x"}.ClientError()));
  EXPECT_FALSE((EngineHTTPError{399, "x"}.ClientError()));
  EXPECT_TRUE((EngineHTTPError{499, "x"}.ClientError()));
}

TEST(Content, DecodeAndParts) {
  struct Case {
    std::string raw;
    std::string text;
    bool hasImage;
  };
  // A parts array joins its text parts in order ("a" + "b" = "ab"). A JSON string gives its value,
  // while empty input and null give "". A number or object comes back as raw text, and so does an
  // array with a non-object entry or a non-string text. An image part counts even without a url.
  const Case cases[] = {
      {R"([{"type":"text","text":"a"},{"type":"image_url","image_url":{"url":"u"}},{"type":"text","text":"b"}])",
       "ab", true},
      {R"("hi")", "hi", false},
      {"", "", false},
      {"null", "", false},
      {"42", "42", false},
      {R"({"text":"x"})", R"({"text":"x"})", false},
      {R"([{"type":"text","text":"a"},"b"])", R"([{"type":"text","text":"a"},"b"])", false},
      {R"([{"type":"image_url"}])", "", true},
      {R"([{"type":"text","text":5}])", R"([{"type":"text","text":5}])", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeContent(json::Raw(c.raw)), c.text) << c.raw;
    EXPECT_EQ(messageHasPart(json::Raw(c.raw), "image_url"), c.hasImage) << c.raw;
  }
}

TEST(Content, LastUserText) {
  // The last message whose role is exactly "user" wins; otherwise, as with "User", the last
  // message's text is used, and an empty list gives "".
  EXPECT_EQ(lastUserText({}), "");
  EXPECT_EQ(lastUserText({msg("system", R"("s")"), msg("user", R"("q")"), msg("assistant", R"("a")")}), "q");
  EXPECT_EQ(lastUserText({msg("system", R"("s")"), msg("assistant", R"("a")")}), "a");
  EXPECT_EQ(lastUserText({msg("User", R"("not exact")"), msg("tool", R"("t")")}), "t");
}

// Echo engine.

struct Streamed {
  std::vector<std::string> pieces;
  // The lambda captures this, so the Streamed object must outlive the Chat call it is passed to.
  DeltaFunc fn() {
    return [this](std::string_view p) {
      pieces.emplace_back(p);
      return ok();
    };
  }
};

openai::ChatRequest chatWith(std::vector<openai::Message> msgs) {
  openai::ChatRequest r;
  r.Messages = std::move(msgs);
  return r;
}

TEST(Echo, StreamsWordsWithAGapAfterEach) {
  FakeClock clock;
  EchoEngine e("echo/echo-1", kEchoTokenGap, clock);
  Streamed out;
  Result<ChatResult> res;
  // Chat blocks in the fake clock's sleep until the main thread advances it, so it has to run on a
  // thread of its own.
  std::jthread chat([&] {
    res = e.Chat(Context(), chatWith({msg("user", R"("  hello    big\tworld  ")")}), out.fn(), nullptr);
  });
  // Each piece is followed by one pause; let each pass.
  for (size_t i = 1; i <= 5; ++i) {
    // waitForSleeps(i) returns once i sleeps have been requested, so each advance lands on a pause
    // that is already waiting.
    ASSERT_TRUE(clock.waitForSleeps(Context(), i));
    clock.advance(kEchoTokenGap);
  }
  chat.join();
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->FinishReason, "stop");
  EXPECT_TRUE(res->ToolCalls.empty());
  // Runs of spaces and tabs are dropped. Every piece but the last keeps one trailing space: "You
  // said: hello big world" splits into 5 pieces, which gives 5 pauses.
  EXPECT_THAT(out.pieces, ElementsAre("You ", "said: ", "hello ", "big ", "world"));
  EXPECT_EQ(clock.sleeps(), std::vector<Duration>(5, kEchoTokenGap));
}

TEST(Echo, ContentPartsAndEmptyConversation) {
  // With a zero gap and no clock given, there is no pause to wait for, so Chat runs inline.
  EchoEngine e("m", Duration::zero());
  Streamed parts;
  ASSERT_TRUE(e.Chat(Context(),
                     chatWith({msg("user", R"([{"type":"text","text":"one "},{"type":"text","text":"two"}])"),
                               msg("assistant", R"("ignored")")}),
                     parts.fn(), nullptr));
  // The two text parts join into "one two" before splitting; the later assistant message is not
  // echoed because the last user message is the one used.
  EXPECT_THAT(parts.pieces, ElementsAre("You ", "said: ", "one ", "two"));
  Streamed empty;
  ASSERT_TRUE(e.Chat(Context(), chatWith({}), empty.fn(), nullptr));
  // With nothing to echo, "said:" is the final piece and loses its trailing space.
  EXPECT_THAT(empty.pieces, ElementsAre("You ", "said:"));
}

TEST(Echo, CancellationAndCallbackErrorsEndTheStream) {
  EchoEngine e("m", Duration::zero());
  Cancelable wc = withCancel(Context());
  const CancelHandle cancel = wc.cancel;
  Streamed seen;
  // The callback cancels after the second piece, so Chat stops before a third piece and reports
  // kErrCanceled.
  auto res = e.Chat(wc.ctx, chatWith({msg("user", R"("a b c")")}), [&](std::string_view p) {
    seen.pieces.emplace_back(p);
    if (seen.pieces.size() == 2) cancel();
    return ok();
  }, nullptr);
  ASSERT_FALSE(res);
  EXPECT_TRUE(is(res.error(), kErrCanceled));
  EXPECT_THAT(seen.pieces, ElementsAre("You ", "said: "));

  // Cancelled while pausing after a word.
  FakeClock clock;
  EchoEngine slow("m", kEchoTokenGap, clock);
  Cancelable wc2 = withCancel(Context());
  Result<ChatResult> res2;
  // A null delta function is accepted here; the cancel arrives while Chat is inside the first
  // pause.
  std::jthread chat([&] { res2 = slow.Chat(wc2.ctx, chatWith({msg("user", R"("x")")}), nullptr, nullptr); });
  ASSERT_TRUE(clock.waitForSleeps(Context(), 1));
  wc2.cancel();
  chat.join();
  ASSERT_FALSE(res2);
  EXPECT_TRUE(is(res2.error(), kErrCanceled));

  const ErrorKind hubGone{"hub gone"};
  // An error returned by the callback becomes Chat's error with its kind intact.
  auto res3 = e.Chat(Context(), chatWith({}), [&](std::string_view) { return Status(fail(hubGone)); }, nullptr);
  ASSERT_FALSE(res3);
  EXPECT_TRUE(is(res3.error(), hubGone));
}

TEST(Echo, EmbeddingsFromRawInputBytes) {
  EchoEngine e("m", Duration::zero());
  openai::EmbeddingsRequest req;
  req.Model = "emb";
  // The two requests differ only in JSON wrapping yet give different vectors, so the vector
  // depends on the raw input bytes rather than the decoded text; usage is all zeros.
  req.Input = json::Raw(R"("hello")");
  auto r = e.Embeddings(Context(), req);
  ASSERT_TRUE(r);
  EXPECT_EQ(json::encode(*r),
            R"({"object":"list","data":[{"object":"embedding","index":0,)"
            R"("embedding":[0.934,0.013,0.096,0.511,0.474,0.833,0.804,0.107]}],"model":"emb",)"
            R"("usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0}})");
  req.Input = json::Raw(R"(["hello"])");
  auto list = e.Embeddings(Context(), req);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->Data.size(), 1u);
  EXPECT_THAT(list->Data[0].Vector, ElementsAre(0.204f, 0.651f, 0.534f, 0.509f, 0.776f, 0.959f, 0.930f, 0.401f));
}

TEST(Echo, ImageSizes) {
  struct Case {
    std::string size;
    int w, h;
  };
  // An empty or unreadable size gives 64x64; this includes an upper-case X and spaces around the
  // x. Each side is capped at 2048. A missing height alone becomes 64, as with "8x".
  const Case cases[] = {{"", 64, 64},           {"512x256", 512, 256}, {"x512", 64, 64},
                        {"5000x5000", 2048, 2048}, {"30000x1", 2048, 1}, {"12 x 12", 64, 64},
                        {"1024X1024", 64, 64},   {"0x0", 64, 64},       {"20481a", 64, 64},
                        {"2049zzx7", 2048, 7},     {"8x", 8, 64},         {"3x4x5", 3, 64}};
  for (const auto& c : cases) {
    EXPECT_EQ(parseImageSize(c.size), std::make_pair(c.w, c.h)) << c.size;
  }
}

struct Decoded {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;
};

// Any libpng failure returns zero width and height, so the size asserts fail instead of the pixel
// loop reading garbage. PNG_FORMAT_RGBA turns each RGB pixel into 4 bytes.
Decoded decodePNG(const std::string& bytes) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  Decoded d;
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) return d;
  img.format = PNG_FORMAT_RGBA;
  d.rgba.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, d.rgba.data(), 0, nullptr)) return d;
  d.width = static_cast<int>(img.width);
  d.height = static_cast<int>(img.height);
  return d;
}

TEST(Echo, SolidColourImageFromPromptAndSeed) {
  EchoEngine e("m", Duration::zero());
  openai::ImageRequest req;
  req.Prompt = "a red fox";
  req.Size = "16x8";
  req.Seed = 42;
  auto a = e.GenerateImage(Context(), req);
  ASSERT_TRUE(a) << a.error().message();
  auto again = e.GenerateImage(Context(), req);
  // The same prompt and seed must give byte-identical PNGs.
  EXPECT_EQ(a->PNG, again->PNG);
  Decoded d = decodePNG(a->PNG);
  ASSERT_EQ(d.width, 16);
  ASSERT_EQ(d.height, 8);
  // Every pixel is checked, which proves the image is one solid colour with alpha 255.
  for (size_t i = 0; i < d.rgba.size(); i += 4) {
    ASSERT_EQ(d.rgba[i], 137);
    ASSERT_EQ(d.rgba[i + 1], 122);
    ASSERT_EQ(d.rgba[i + 2], 224);
    ASSERT_EQ(d.rgba[i + 3], 255);
  }
  req.Seed.reset();  // no seed counts as 0
  Decoded noSeed = decodePNG(e.GenerateImage(Context(), req)->PNG);
  ASSERT_FALSE(noSeed.rgba.empty());
  // Index 2 is the first pixel's blue byte; it differs from the seeded 224, showing that the seed
  // changes the colour.
  EXPECT_EQ(noSeed.rgba[2], 202);
}

}  // namespace
}  // namespace calvex::runtime
