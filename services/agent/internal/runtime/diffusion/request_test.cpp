/*
 * Checks, case by case, three request helpers for images. parseImageSize accepts only an exact
 * WIDTHxHEIGHT with each side a multiple of 64 within the cap. stripExtraArgs leaves no
 * sd_cpp_extra_args tag in a prompt, including one that only forms after another is cut.
 * generationBody writes a fixed, minimal JSON body from an ImageRequest and rejects a size that
 * parseImageSize rejects.
 */
#include "services/agent/internal/runtime/diffusion/request.h"

#include <gtest/gtest.h>

#include "services/agent/internal/runtime/diffusion/config.h"

namespace calvex::runtime {
namespace {

// The error message names 2048 as the top, so kMaxImageSide is the floor of the cap. A larger
// maxSide allows 4096, and a smaller one such as 1024 still allows 2048. Leading zeros pass
// ("0512"). Signs, capital X, spaces, a third side, a missing side, digit runs too long for an int
// and trailing space all fail. 1000 fails because it is not a multiple of 64, and 2112 (33 × 64)
// fails because it is over the cap.
TEST(ParseImageSizeTest, MultiplesOf64UpToTheCap) {
  const struct {
    const char* in;
    int maxSide;
    std::optional<ImageSize> want;
  } cases[] = {
      {"1024x1024", kMaxImageSide, ImageSize{1024, 1024}},
      {"64x2048", kMaxImageSide, ImageSize{64, 2048}},
      {"0512x768", kMaxImageSide, ImageSize{512, 768}},
      {"4096x1024", 4096, ImageSize{4096, 1024}},  // the setting raises the cap
      {"2048x2048", 1024, ImageSize{2048, 2048}},  // and never lowers it
      {"4096x1024", kMaxImageSide, std::nullopt},
      {"2112x64", kMaxImageSide, std::nullopt},
      {"0x0", kMaxImageSide, std::nullopt},
      {"32x32", kMaxImageSide, std::nullopt},
      {"1000x1000", kMaxImageSide, std::nullopt},
      {"1024X1024", kMaxImageSide, std::nullopt},
      {"1024 x 1024", kMaxImageSide, std::nullopt},
      {"+512x512", kMaxImageSide, std::nullopt},
      {"-512x512", kMaxImageSide, std::nullopt},
      {"512x512x512", kMaxImageSide, std::nullopt},
      {"512x", kMaxImageSide, std::nullopt},
      {"x512", kMaxImageSide, std::nullopt},
      {"512", kMaxImageSide, std::nullopt},
      {"", kMaxImageSide, std::nullopt},
      {"abc", kMaxImageSide, std::nullopt},
      {"99999999999999999999x512", kMaxImageSide, std::nullopt},
      {"1024x1024 ", kMaxImageSide, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseImageSize(c.in, c.maxSide);
    if (c.want) {
      // got.error() is streamed only when the assertion fails, which is exactly when got holds an
      // error to report.
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      // Every refusal must carry kErrInvalidRequest, whatever part of the text was wrong.
      EXPECT_TRUE(is(got.error(), kErrInvalidRequest)) << c.in;
    }
  }
  // The exact text, with the input quoted and the accepted form and range spelled out.
  auto err = parseImageSize("9000x9000", kMaxImageSide);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(),
            "invalid image size \"9000x9000\": want WIDTHxHEIGHT, each a multiple of 64 from 64 to 2048");
  // A 1000-digit input must not be echoed in full; the message stays under 200 bytes.
  auto longText = parseImageSize(std::string(1000, '9'), kMaxImageSide);
  ASSERT_FALSE(longText);
  EXPECT_LT(longText.error().message().size(), 200u);
}

// Tag names match in any letter case and may span newlines. An unclosed opening drops everything
// after it. A stray closing tag is removed alone. Nested fragments that would rejoin into a tag
// after one cut are removed as well. A "<sd_cpp_extra_args" with no ">" is left as text.
TEST(StripExtraArgsTest, NoTagSurvives) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"a red fox", "a red fox"},
      {"a fox <sd_cpp_extra_args>{\"width\":16384}</sd_cpp_extra_args>", "a fox "},
      {"<sd_cpp_extra_args>{}</sd_cpp_extra_args>a <sd_cpp_extra_args>{}</sd_cpp_extra_args>fox", "a fox"},
      {"a fox <SD_CPP_Extra_Args>{\"seed\":1}</sd_cpp_EXTRA_args> b", "a fox  b"},
      {"unclosed <sd_cpp_extra_args>{\"lora\":[]} rest", "unclosed "},
      {"stray </sd_cpp_extra_args> close", "stray  close"},
      {"across\nlines <sd_cpp_extra_args>{\n}</sd_cpp_extra_args>!", "across\nlines !"},
      // Cutting the inner tag would join the outer one together.
      {"<sd_cpp_<sd_cpp_extra_args>x</sd_cpp_extra_args>extra_args>{\"width\":9}</sd_cpp_extra_args>fox", "fox"},
      {"</sd_cpp_</sd_cpp_extra_args>extra_args>fox", "fox"},
      {"<sd_cpp_extra_args", "<sd_cpp_extra_args"},  // not a tag: the server needs the ">"
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(stripExtraArgs(c.in), c.want) << c.in;
}

// Model, N, Seed, Steps, NegativePrompt and ResponseFormat never reach the body. It always says n
// 1 and output_format png, keys come out in sorted order, and an empty Size becomes 1024x1024.
TEST(GenerationBodyTest, ExactBody) {
  openai::ImageRequest req;
  req.Model = "flux/schnell";
  req.Prompt = "a \"red\" fox <sd_cpp_extra_args>{\"width\":16384}</sd_cpp_extra_args>";
  req.N = 4;
  req.Seed = 7;
  req.Steps = 30;
  req.NegativePrompt = "blurry";
  req.ResponseFormat = "url";
  auto body = generationBody(req, kMaxImageSide);
  ASSERT_TRUE(body) << body.error().message();
  // The prompt keeps its trailing space where the tag was cut, and its quotes are JSON-escaped.
  EXPECT_EQ(*body, R"({"n":1,"output_format":"png","prompt":"a \"red\" fox ","size":"1024x1024"})");

  // Leading zeros are dropped in the size written to the body: "0512x0768" is sent as "512x768".
  req.Size = "0512x0768";
  body = generationBody(req, kMaxImageSide);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, R"({"n":1,"output_format":"png","prompt":"a \"red\" fox ","size":"512x768"})");

  // An oversized size makes the whole body fail with kErrInvalidRequest, so nothing is sent.
  req.Size = "16384x16384";
  body = generationBody(req, kMaxImageSide);
  ASSERT_FALSE(body);
  EXPECT_TRUE(is(body.error(), kErrInvalidRequest));
}

}  // namespace
}  // namespace calvex::runtime
