/*
 * Table-driven checks of the llama-server child helpers: the planned command line, sandbox
 * wrapping, the library-path environment, the GPU residency check, where the program is looked up,
 * the port book, and parsing of the server's model listing. Each test calls a helper directly with
 * fixed inputs, so the expected values spell out that helper's contract. ProgramDir makes real
 * executable files in a temporary directory, so lookups that walk a search path have actual files
 * to find.
 */
#include "services/agent/internal/runtime/children/llama_server.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "packages/core/temp_dir_testing.h"
#include "packages/telemetry/log_lines_testing.h"
#include "services/agent/internal/runtime/children/served_models.h"
#include "services/agent/internal/runtime/children/supervisor.h"

namespace calvex::runtime {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// A scratch directory removed at the end of the test.
// A scratch directory the test puts programs in.
struct ProgramDir : TempDir {
  ProgramDir() : TempDir("calvex-srv") {}
  // Creates any parent directories first, so nested names such as
  // "engine/current/llama-server.exe" work. It then writes body and gives the owner read, write
  // and execute bits, so the file counts as executable.
  fs::path exe(const std::string& name, const std::string& body = "#!/bin/sh\n") const {
    fs::path p = path() / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << body;
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
};

TEST(ServerArgs, PlannedCommandLines) {
  // Each case gives the mode inputs and the expected tail. From the table: embedding with ctx 8192
  // expects --ctx-size, --batch-size and --ubatch-size all set to 8192, and no --mmproj even
  // though a projector is given. Chat with parallel 0 expects --parallel 1 and ignores pooling
  // "mean". An empty pooling or ctx 0 drops that flag.
  struct Case {
    const char* name;
    bool embedding;
    std::string pooling;
    int64_t parallel, ctx;
    std::string projector;
    Args want;
  } cases[] = {
      {"embedding with pooling and context", true, "cls", 1, 8192, "/m/p.mmproj",
       {"--embedding", "--pooling", "cls", "--parallel", "1", "--ctx-size", "8192", "--batch-size", "8192",
        "--ubatch-size", "8192"}},
      {"embedding without pooling or context", true, "", 2, 0, "", {"--embedding", "--parallel", "2"}},
      {"chat without plan", false, "mean", 0, 0, "", {"--jinja", "--parallel", "1"}},
      {"chat with projector", false, "", 4, 32768, "/m/p.mmproj",
       {"--jinja", "--parallel", "4", "--ctx-size", "32768", "--mmproj", "/m/p.mmproj"}},
  };
  for (const auto& c : cases) {
    // The prefix every planned command line shares: model path, loopback host, port, alias and
    // --n-gpu-layers 999.
    Args want = {"--model", "/m/x.gguf", "--host", "127.0.0.1", "--port", "18001", "--alias", "org/x",
                 "--n-gpu-layers", "999"};
    // Only the mode-dependent flags differ between cases, and they follow the shared prefix.
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(buildLlamaServerArgs("/m/x.gguf", 18001, "org/x", c.embedding, c.pooling, c.parallel, c.ctx,
                                   c.projector),
              want)
        << c.name;
  }
}

TEST(ServerSandbox, ProfileAndWrapping) {
  // Pins the profile's exact length and line count, so any edit to the profile text must update
  // these two numbers too.
  EXPECT_EQ(kSandboxProfile.size(), 215u);
  EXPECT_EQ(std::count(kSandboxProfile.begin(), kSandboxProfile.end(), '\n'), 9);

  ProgramDir d;
  std::string program = "/bin/llama-server";
  Args args = {"--model", "m"};
  const std::string path = d.path().string();  // the children's search path
  {
    // No sandbox-exec there yet.
    EXPECT_FALSE(wrapSandbox(program, args, "/data/models", true, path));
    // A failed wrap leaves program untouched.
    EXPECT_EQ(program, "/bin/llama-server");
  }
  fs::path tool = d.exe("sandbox-exec");
  // With sandbox-exec now on the search path, wrapping still needs both the enabling flag and a
  // non-empty data directory. Only the third call, which has both, succeeds.
  EXPECT_FALSE(wrapSandbox(program, args, "/data/models", false, path));
  EXPECT_FALSE(wrapSandbox(program, args, "", true, path));
  EXPECT_TRUE(wrapSandbox(program, args, "/data/models", true, path));
  EXPECT_EQ(program, tool.string());
  // On success the arguments become -D DATA_DIR=<dir>, then -p with the profile text, then the
  // original program and its arguments.
  EXPECT_EQ(args, (Args{"-D", "DATA_DIR=/data/models", "-p", std::string(kSandboxProfile), "/bin/llama-server",
                        "--model", "m"}));
}

TEST(ServerEnvironment, LibraryPathLedByProgramDirectoryWithoutEmptyElements) {
  struct Case {
    Args env;
    Args want;
  } cases[] = {
      {{"HOME=/h"}, {"HOME=/h", "LD_LIBRARY_PATH=/opt/ls"}},
      {{"LD_LIBRARY_PATH="}, {"LD_LIBRARY_PATH=/opt/ls"}},
      {{"LD_LIBRARY_PATH=/a::/b:", "X=1"}, {"X=1", "LD_LIBRARY_PATH=/opt/ls:/a:/b"}},
  };
  // In each case LD_LIBRARY_PATH ends up last, led by the program's directory. Empty elements from
  // the old value are dropped, so "/a::/b:" becomes "/opt/ls:/a:/b", and an empty old value leaves
  // just the directory.
  for (const auto& c : cases) EXPECT_EQ(serverEnvironment("/opt/ls/llama-server", c.env), c.want);
  // A bare program name has no directory to add, so the environment comes back unchanged.
  EXPECT_EQ(serverEnvironment("llama-server", {"A=1"}), Args{"A=1"});
}

// The failure message below gives 1750 MB as the expected drop for a 7000 MB model, a quarter of
// the footprint. So 1750 held by the process passes and 500 fails. A free-VRAM drop from 10000 to
// 8000 passes. A 1500 MB model, an unknown earlier reading (-1) or two unanswered queries all pass
// unchecked.
TEST(ServerResidency, PassAndFailTable) {
  struct Case {
    const char* name;
    int64_t footprint, freeBefore;
    std::optional<int64_t> used, freeNow;
    bool pass;
  } cases[] = {
      {"small model never checked", 1500, 10000, 0, 10000, true},
      {"unknown free VRAM before start", 7000, -1, 0, 10000, true},
      {"process holds enough", 7000, 10000, 1750, 10000, true},
      {"no residency", 7000, 10000, 500, 9700, false},
      {"free VRAM dropped enough", 7000, 10000, 0, 8000, true},
      {"queries unanswered", 7000, 10000, std::nullopt, std::nullopt, true},
      {"process query unanswered, free barely moved", 4000, 8000, std::nullopt, 7900, false},
  };
  for (const auto& c : cases) {
    // The lambdas capture the case by reference, so each query answers with that case's optional
    // values.
    VRAMQueries q{.processMB = [&](pid_t) { return c.used; }, .freeMB = [&] { return c.freeNow; }};
    auto r = checkGPUResidency(99, c.footprint, c.freeBefore, q);
    EXPECT_EQ(bool(r), c.pass) << c.name;
  }
  VRAMQueries q{.processMB = [](pid_t) { return int64_t{500}; }, .freeMB = [] { return int64_t{9700}; }};
  // The message reports the footprint, the pid, and the 300 MB drop (10000 before, 9700 now)
  // against the expected 1750.
  EXPECT_EQ(checkGPUResidency(4321, 7000, 10000, q).error().message(),
            "engine is ready but shows no GPU residency (model ~7000 MB; pid 4321 holds no VRAM and free VRAM "
            "dropped 300 MB, expected ≥1750) — refusing to serve on CPU (issue #317)");
}

// Candidates are added one at a time, and each later one must outrank what was found before. This
// gives the order: an explicit path first, returned even though "/custom/ls" does not exist, then
// the bundled bin copy, then the provisioned engine/current copy, then the search path.
TEST(ServerProgram, SearchOrder) {
  ProgramDir d;
  fs::path onPath = d.exe("path/llama-server");
  const std::string path = (d.path() / "path").string();  // the children's search path
  EXPECT_EQ(resolveLlamaServer("/custom/ls", (d.path() / "engine").string(), (d.path() / "bin").string(), path),
            "/custom/ls");
  EXPECT_EQ(resolveLlamaServer("", (d.path() / "engine").string(), (d.path() / "bin").string(), path), onPath.string());
  fs::path provisioned = d.exe("engine/current/llama-server.exe");
  EXPECT_EQ(resolveLlamaServer("", (d.path() / "engine").string(), (d.path() / "bin").string(), path),
            provisioned.string());
  fs::path bundled = d.exe("bin/llama-server");
  EXPECT_EQ(resolveLlamaServer("", (d.path() / "engine").string(), (d.path() / "bin").string(), path), bundled.string());
  // With no candidate anywhere the result is an empty string, not an error.
  EXPECT_EQ(resolveLlamaServer("", "", "", d.path().string()), "");
}

// A port handed to a child that still lives is never handed out again, even
// when the system offers it (it is free until the child binds it).
TEST(ServerPort, PortsOfLiveChildrenAreKeptOutOfTheNextPick) {
  // Offers cycle 5001, 5001, 5002, 5001. The second take is offered 5001 while it is held, skips
  // it, and gets 5002.
  std::vector<int> offers = {5001, 5001, 5002, 5001};
  size_t next = 0;
  auto book = PortBook::create([&]() -> Result<int> { return offers[next++ % offers.size()]; });
  auto first = book->take();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->port(), 5001);
  auto second = book->take();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->port(), 5002);
  EXPECT_TRUE(book->held(5001));
  { PortLease gone = std::move(*first); }  // the child ended
  // Destroying the lease releases its port from the book.
  EXPECT_FALSE(book->held(5001));
  auto third = book->take();
  ASSERT_TRUE(third);
  // The next offer is 5001 again, and it is free now, so it is handed out.
  EXPECT_EQ(third->port(), 5001);

  // Nothing but held ports on offer, or no port at all: an error, not a loop.
  auto stuck = PortBook::create([] { return Result<int>(7000); });
  auto only = stuck->take();
  ASSERT_TRUE(only);
  // A source that only offers a held port makes take fail rather than retry forever.
  EXPECT_FALSE(stuck->take());
  auto none = PortBook::create([]() -> Result<int> { return fail(Error("no sockets")); });
  auto failed = none->take();
  ASSERT_FALSE(failed);
  // An error from the port source comes back unchanged, with its message.
  EXPECT_EQ(failed.error().message(), "no sockets");
}

TEST(ServedModels, ListingNamesAndBrokenListings) {
  auto names = parseServedModels(
      R"({"models":[{"name":"m","model":"m"}],"object":"list",)"
      R"("data":[{"id":"org/m:q4","aliases":["m","x"],"object":"model","meta":{"n_ctx":2048}},{"id":""}]})");
  ASSERT_TRUE(names) << names.error().message();
  // Names come from "data" in order: each entry's id, then its aliases. The entry with an empty id
  // adds nothing, and the top-level "models" array and "meta" are not read.
  EXPECT_EQ(*names, (std::vector<std::string>{"org/m:q4", "m", "x"}));
  // A listing without "data" is an empty list, not an error.
  EXPECT_EQ(*parseServedModels("{}"), std::vector<std::string>{});
  for (std::string broken : {std::string(""), std::string("[]"), std::string("{\"data\":{}}"),
                             std::string("{\"data\":[{\"id\":7}]}"), std::string("{\"data\":[{\"aliases\":\"m\"}]}"),
                             std::string("{\"data\":[{\"id\":\"m\""), std::string(kModelListingLimit + 1, ' ')}) {
    // Rejected: empty text, a top-level array, non-array data, a numeric id, string aliases,
    // truncated JSON, and text one byte over kModelListingLimit even when it is only spaces. Only
    // the first 40 characters go into the failure message.
    EXPECT_FALSE(parseServedModels(broken)) << broken.substr(0, 40);
  }
}

}  // namespace
}  // namespace calvex::runtime
