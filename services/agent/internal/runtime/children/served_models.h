// The model listing a llama-server answers on GET /v1/models, read to tell
// whether the server at a port is the child we started: it lists the alias
// the child was given on its command line ("--alias <model id>").
//
// The listing comes from a child process (outside bytes): it is read with a
// length limit and checked, never trusted.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "packages/core/context.h"
#include "packages/core/result.h"

namespace calvex::runtime {

// The longest listing read; a real one is well under a kilobyte.
inline constexpr size_t kModelListingLimit = 64 << 10;

// The model names a listing offers: every "id" of "data" and every alias
// each entry lists under "aliases", in order.
Result<std::vector<std::string>> parseServedModels(std::string_view body);

// One readiness probe of a llama-server child at baseURL (ending in "/v1"):
// true only when GET /models answers 200 with a listing that names alias.
// A refused connection, a 503 while the model loads, another server's
// listing, a transport error and the end of ctx are all "not yet".
bool probeServedModel(const Context& ctx, const std::string& baseURL, std::string_view alias);

}  // namespace calvex::runtime
