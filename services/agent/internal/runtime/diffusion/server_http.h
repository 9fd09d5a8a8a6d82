// The two HTTP calls the agent makes to a running diffusion server: the
// readiness probe and one image generation. Both block on the network under
// the caller's context and hold no lock; the client may be shared by any
// number of calls at once.
#pragma once

#include <string>

#include "packages/core/context.h"
#include "packages/core/result.h"
#include "packages/http/client.h"
#include "services/agent/internal/runtime/engine/engine.h"

namespace calvex::runtime {

inline constexpr std::string_view kModelsPath = "/v1/models";
inline constexpr std::string_view kGenerationsPath = "/v1/images/generations";

// The plain-HTTP base URL of a child listening on 127.0.0.1 at port.
std::string diffusionBaseURL(int port);

// One readiness probe: GET base + "/v1/models". True only on status 200; a
// refused connection (the server is still loading), a 503, any other answer,
// a transport error or the end of ctx are all "not yet".
bool probeDiffusionServer(const Context& ctx, const http::Client& client, const std::string& base);

// POSTs body (see generationBody) to base + "/v1/images/generations" and
// returns the PNG. A transport error (the context's included) is returned
// unchanged; a status other than 200 gives the EngineHTTPError of
// diffusionHTTPError; a 200 answer is read up to 64 MiB (a longer one is
// "diffusion: unparseable image response: %w") and parsed with
// parseGenerationAnswer.
Result<ImageResult> requestImage(const Context& ctx, const http::Client& client, const std::string& base,
                                 const std::string& body);

}  // namespace calvex::runtime
