/*
 * Checks that the engine named in the configuration picks the echo engine only for the exact name
 * "echo" and the built-in engine for every other name. It also checks that a built-in engine with
 * no llama-server to run reports that through Health and EnsureLoaded, and fails each serving call
 * as not loaded. NewManager returns a result that is asserted before use, while buildManager is
 * called directly with a logger.
 */
#include "services/agent/internal/runtime/builtin/select.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "services/agent/internal/runtime/engine/echo.h"
#include "services/agent/internal/runtime/engine/errors.h"

namespace calvex::runtime {
namespace {

TEST(Manager, EngineChoice) {
  config::Config cfg;
  cfg.Engine = "echo";
  auto echo = NewManager(cfg, {});
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->manager.engine()->Name(), "echo");
  auto models = echo->manager.engine()->ListModels(Context());
  ASSERT_TRUE(models);
  ASSERT_EQ(models->size(), 1u);
  EXPECT_EQ((*models)[0].ID, "echo/echo-1");
  // The echo engine is built with a 5 ms gap between tokens; the reference dynamic_cast throws
  // std::bad_cast if the engine is not an EchoEngine.
  EXPECT_EQ(dynamic_cast<EchoEngine&>(*echo->manager.engine()).tokenGap, std::chrono::milliseconds(5));
  echo->manager.Close();

  // With EngineModel set, the echo engine lists that id in place of its default "echo/echo-1".
  cfg.EngineModel = "my/model";
  EXPECT_EQ(buildManager(cfg, {}, telemetry::Logger()).manager.engine()->ListModels(Context())->at(0).ID, "my/model");

  // Matching is case-sensitive, so "Echo" falls back to builtin, just as the empty name and
  // unrelated names do.
  for (const char* name : {"Echo", "openai", "", "builtin"}) {
    cfg.Engine = name;
    auto m = buildManager(cfg, {}, telemetry::Logger());
    EXPECT_EQ(m.manager.engine()->Name(), "builtin") << name;
    m.manager.Close();
  }
}

TEST(Manager, BuiltinWithoutServerSaysSoAndServesNothing) {
  config::Config cfg;
  // A PATH holding only a missing directory means the search on PATH finds no llama-server.
  cfg.Env = process::Environment({"PATH=/nonexistent"});
  auto m = buildManager(cfg, {}, telemetry::Logger());
  Engine& e = *m.manager.engine();
  Context ctx;
  const std::string notFound = "builtin engine: llama-server not found (bundled, provisioned, or on PATH)";
  EXPECT_EQ(e.Health(ctx).error().message(), notFound);
  EXPECT_EQ(e.EnsureLoaded(ctx, "m").error().message(), notFound);
  // Given an explicit binary, the message names that path instead of the places searched.
  cfg.LlamaServerBin = "/nonexistent/llama-server";
  EXPECT_EQ(buildManager(cfg, {}, telemetry::Logger()).manager.engine()->Health(ctx).error().message(),
            "builtin engine: llama-server not found at /nonexistent/llama-server");
  // Unloading a model that was never loaded succeeds, and nothing is listed.
  EXPECT_TRUE(e.EnsureUnloaded(ctx, "m"));
  EXPECT_TRUE(e.ListModels(ctx)->empty());
  openai::ChatRequest req;
  req.Model = "m";
  auto chat = e.Chat(ctx, req, [](std::string_view) { return ok(); }, nullptr);
  ASSERT_FALSE(chat);
  // Serving calls fail as not loaded rather than with the not-found message, and the model id is
  // quoted in the text.
  EXPECT_TRUE(is(chat.error(), kErrModelNotLoaded));
  EXPECT_EQ(chat.error().message(), R"(builtin engine: model "m": model not loaded)");
  EXPECT_TRUE(is(e.Embeddings(ctx, {}).error(), kErrModelNotLoaded));
  EXPECT_TRUE(is(e.GenerateImage(ctx, {}).error(), kErrModelNotLoaded));
}

}  // namespace
}  // namespace calvex::runtime
