/*
 * Tests the diffusion answer readers with real PNGs built by encodeSolidPNG. They check which
 * image a generation answer yields, which error prefix each broken answer gives, which header
 * bytes make checkPNG refuse, and how error bodies become EngineHTTPError messages. The png and
 * answer helpers build the inputs. Each table test loops over named cases, so a failure names its
 * case.
 */
#include "services/agent/internal/runtime/diffusion/answer.h"

#include <gtest/gtest.h>

#include "packages/crypto/base64.h"
#include "services/agent/internal/runtime/diffusion/png_check.h"
#include "services/agent/internal/runtime/engine/png_encode.h"

namespace calvex::runtime {
namespace {

// A w-by-h image in one grey tone; different tones give different bytes, so the tests can tell
// images apart.
std::string png(int w, int h, uint8_t tone) { return encodeSolidPNG(w, h, tone, tone, tone).value(); }

std::string answer(std::initializer_list<std::string> b64s) {
  std::string data;
  // Entries are joined with commas; answer({}) gives an empty "data" list.
  for (const auto& b : b64s) data += (data.empty() ? "" : ",") + (R"({"b64_json":")" + b + R"("})");
  return R"({"created":1797365411,"output_format":"png","data":[)" + data + "]}";
}

TEST(ParseGenerationAnswerTest, TheFirstImageOnly) {
  const std::string first = png(8, 8, 10), second = png(8, 8, 200);
  auto got = parseGenerationAnswer(answer({crypto::base64Encode(first), crypto::base64Encode(second)}));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, first);
  // Later entries are skipped, whatever they hold; keys match as the decoder does.
  got = parseGenerationAnswer(R"({"Data":[{"b64_json":")" + crypto::base64Encode(first) + R"("},7,{"x":[]}]})");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, first);
}

TEST(ParseGenerationAnswerTest, BrokenAnswers) {
  const std::string good = crypto::base64Encode(png(4, 4, 1));
  std::string badHeader = png(4, 4, 1);
  // Offset 16 is the first byte of the IHDR width; setting its top bit gives a width above 2^31-1.
  badHeader[16] = '\x80';
  const struct {
    const char* name;
    std::string body;
    const char* prefix;
  } cases[] = {
      {"empty body", "", "diffusion: unparseable image response: "},
      {"not json", "<html>oops</html>", "diffusion: unparseable image response: "},
      {"a list", "[]", "diffusion: unparseable image response: "},
      {"data not a list", R"({"data":{"b64_json":"x"}})", "diffusion: unparseable image response: "},
      {"entry not an object", R"({"data":["x"]})", "diffusion: unparseable image response: "},
      {"b64_json not text", R"({"data":[{"b64_json":5}]})", "diffusion: unparseable image response: "},
      {"cut short", answer({good}).substr(0, 40), "diffusion: unparseable image response: "},
      {"trailing bytes", answer({good}) + "x", "diffusion: unparseable image response: "},
      {"bad later entry syntax", R"({"data":[{"b64_json":")" + good + R"("},{]})", "diffusion: unparseable image response: "},
      {"bad base64", answer({"iVBORw0KGgo*not*base64"}), "diffusion: bad base64 image: "},
      {"unpadded base64", answer({good.substr(0, good.find('='))}), "diffusion: bad base64 image: "},
      {"no data", R"({"created":1})", "diffusion: engine returned no image"},
      {"null data", R"({"data":null})", "diffusion: engine returned no image"},
      {"empty data", answer({}), "diffusion: engine returned no image"},
      {"empty image", answer({""}), "diffusion: engine returned no image"},
      {"no b64_json", R"({"data":[{"url":"http://x"}]})", "diffusion: engine returned no image"},
      {"not a png", answer({crypto::base64Encode("GIF89a\x01\x00\x01\x00 no PNG")}), "diffusion: engine returned no image"},
      {"broken header", answer({crypto::base64Encode(badHeader)}), "diffusion: engine returned no image"},
  };
  for (const auto& c : cases) {
    auto got = parseGenerationAnswer(c.body);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().message().starts_with(c.prefix)) << c.name << ": " << got.error().message();
  }
}

TEST(CheckPNGTest, SignatureAndHeader) {
  const std::string good = png(3, 2, 9);
  ASSERT_TRUE(checkPNG(good));
  // A prefix of exactly kPNGHeadBytes passes, so checkPNG needs nothing past the header.
  ASSERT_TRUE(checkPNG(good.substr(0, kPNGHeadBytes)));  // the head is all that is read
  auto broken = [&](size_t at, char v) {
    std::string b = good;
    b[at] = v;
    return b;
  };
  // Offsets follow the PNG layout: 8 signature bytes, the IHDR length at 8–11 and type at 12–15,
  // width at 16–19, bit depth at 24, colour type 25, compression 26, filter 27, interlace 28, and
  // the CRC ending at byte 32.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"signature only", good.substr(0, 8)},
      {"cut header", good.substr(0, kPNGHeadBytes - 1)},
      {"bad signature", broken(1, 'Q')},
      {"header length", broken(11, 14)},
      {"not IHDR first", broken(12, 'i')},
      {"zero width", [&] { std::string b = good; b[16] = b[17] = b[18] = b[19] = 0; return b; }()},
      {"width above 2^31-1", broken(16, '\x80')},
      {"bit depth 3", broken(24, 3)},
      {"colour type 5", broken(25, 5)},
      {"compression 1", broken(26, 1)},
      {"filter 1", broken(27, 1)},
      {"interlace 2", broken(28, 2)},
      {"crc", broken(32, static_cast<char>(good[32] ^ 1))},
  };
  for (const auto& c : cases) EXPECT_FALSE(checkPNG(c.bytes)) << c.name;
}

// The cases pin both shapes and the fallback: an empty "message" gives "server_error" through the
// common rule, a nested error object gives its message, and plain text is trimmed.
TEST(DiffusionHTTPErrorTest, CarriesTheServersMessageInEitherShape) {
  const struct {
    const char* body;
    int status;
    const char* want;
  } cases[] = {
      {R"({"error":"prompt required"})", 400, "prompt required"},
      {R"({"error":"server_error","message":"std::bad_alloc"})", 500, "std::bad_alloc"},
      {R"({"error":"server_error","message":""})", 500, "server_error"},
      {R"({"error":{"message":"bad","type":"x"}})", 500, "bad"},
      {"  oops\n", 502, "oops"},
      {"", 500, "engine returned status 500"},
  };
  for (const auto& c : cases) {
    EngineHTTPError e = diffusionHTTPError(c.status, c.body);
    EXPECT_EQ(e.Status, c.status) << c.body;
    EXPECT_EQ(e.Message, c.want) << c.body;
  }
  // Only the first 8192 bytes are looked at.
  std::string big = R"({"error":"server_error","message":")" + std::string(9000, 'm') + "\"}";
  // The 9000-byte message is cut along with the body, so the JSON no longer closes and the
  // expected message is the first 8192 raw bytes.
  EXPECT_EQ(diffusionHTTPError(500, big).Message, big.substr(0, 8192));
  // The engine error is recognisable through wrapping.
  Error err = diffusionHTTPError(400, R"({"error":"prompt required"})").err().wrap("job");
  ASSERT_NE(as<EngineHTTPError>(err), nullptr);
  EXPECT_TRUE(as<EngineHTTPError>(err)->ClientError());
}

}  // namespace
}  // namespace calvex::runtime
