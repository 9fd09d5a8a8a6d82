// What is sent to a diffusion server for one image request: the size checked
// and written in canonical form, the prompt without the server's
// configuration tag, and the exact request body.
//
// The server takes the size as it comes (a size it cannot read silently
// becomes 512x512; a very large one kills it) and obeys a
// "<sd_cpp_extra_args>{...}</sd_cpp_extra_args>" tag inside the prompt that
// overrides size, seed, steps, sampler and batch and can make it read other
// files by path. Neither may pass through from a requester: the size is
// checked here, and every such tag is cut out of the prompt.
#pragma once

#include <string>
#include <string_view>

#include "packages/core/error.h"
#include "packages/core/result.h"
#include "packages/openai/openai.h"
#include "services/agent/internal/runtime/diffusion/config.h"
#include "services/agent/internal/runtime/engine/errors.h"

namespace calvex::runtime {

inline constexpr std::string_view kDefaultImageSize = "1024x1024";
inline constexpr std::string_view kExtraArgsOpen = "<sd_cpp_extra_args>";
inline constexpr std::string_view kExtraArgsClose = "</sd_cpp_extra_args>";

struct ImageSize {
  int width = 0;
  int height = 0;
  bool operator==(const ImageSize&) const = default;
};

// "WIDTHxHEIGHT" in decimal digits, each side a multiple of 64 from 64 up to
// the cap (kMaxImageSide, or maxSide when that is larger). Anything else is
// an error recognisable as kErrInvalidRequest.
Result<ImageSize> parseImageSize(std::string_view text, int maxSide);

// The prompt with every configuration tag cut out: each opening tag with all
// that follows it up to and including the next closing tag (to the end when
// none follows), and every stray closing tag. Tags are matched without regard
// to ASCII case, and a tag that the cutting itself would join together is cut
// too, so the result holds neither tag in any spelling. Linear in the
// prompt's length.
std::string stripExtraArgs(std::string_view prompt);

// The body of the generation request: {"n":1,"output_format":"png",
// "prompt":..., "size":...} with the prompt stripped and the size checked
// ("1024x1024" when empty) and written back as "WIDTHxHEIGHT". The request's
// count, seed, steps, negative prompt and response format are not sent.
// Errors: those of parseImageSize.
Result<std::string> generationBody(const openai::ImageRequest& req, int maxSide);

}  // namespace calvex::runtime
