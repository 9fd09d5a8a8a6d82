#include "services/agent/internal/runtime/diffusion/server_http.h"

#include <algorithm>

#include "packages/core/text.h"

#include "services/agent/internal/runtime/diffusion/answer.h"

namespace calvex::runtime {

namespace {

// Ends a transfer once enough of the body is in; not a failure.
const ErrorKind kEnoughRead{"enough of the body read"};

}  // namespace

std::string diffusionBaseURL(int port) { return fmt::format("http://127.0.0.1:{}", port); }

bool probeDiffusionServer(const Context& ctx, const http::Client& client, const std::string& base) {
  auto r = client.Do(ctx, http::Request::get(base + std::string(kModelsPath)));
  return r && r->status == 200;
}

Result<ImageResult> requestImage(const Context& ctx, const http::Client& client, const std::string& base,
                                 const std::string& body) {
  int status = 0;
  bool tooLong = false;
  std::string got;
  auto onHead = [&](const http::Response& head) -> Status {
    status = head.status;
    // An image answer is megabytes of base64: room for it at once, not by
    // doubling (each doubling a copy and fresh pages).
    if (status == 200) {
      if (auto n = parseInt64(head.header("Content-Length")); n && *n > 0) {
        got.reserve(static_cast<size_t>(std::min<int64_t>(*n, kMaxImageAnswerBytes)));
      }
    }
    return ok();
  };
  auto onBody = [&](std::string_view piece) -> Status {
    const size_t limit = status == 200 ? kMaxImageAnswerBytes : kMaxEngineErrorBody;
    const size_t take = std::min(piece.size(), limit - got.size());
    got.append(piece.substr(0, take));
    if (got.size() < limit) return ok();
    // An error body is only looked at up to its limit; an image answer at
    // its limit is cut, and a cut answer is no answer.
    tooLong = status == 200 && take < piece.size();
    if (status != 200 || tooLong) return fail(kEnoughRead);
    return ok();
  };
  auto r = client.Stream(ctx, http::Request::post(base + std::string(kGenerationsPath), "application/json", body),
                         onHead, onBody);
  if (!r && !is(r.error(), kEnoughRead)) return fail(r.error());
  if (status != 200) return fail(diffusionHTTPError(status, got).err());
  if (tooLong) {
    return fail(Error(http::kErrBodyTooLarge,
                      fmt::format("http: response body over {} bytes", kMaxImageAnswerBytes))
                    .wrap("diffusion: unparseable image response"));
  }
  auto png = parseGenerationAnswer(got);
  if (!png) return fail(png.error());
  return ImageResult{std::move(*png)};
}

}  // namespace calvex::runtime

