/*
 * Checks the launch helpers against exact expected output: the lookup order of sdServerBin, the
 * shortest plain-decimal text of the guidance scale, the full argument vector, and how
 * serverEnvironment rewrites LD_LIBRARY_PATH from the program's directory.
 */
#include "services/agent/internal/runtime/children/child.h"
#include "services/agent/internal/runtime/diffusion/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace calvex::runtime {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// A temporary directory that is removed with all its contents on destruction; file() creates a
// small regular file there and returns its full path.
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/calvex-sdcmd-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string file(const std::string& name) {
    std::ofstream(path / name) << "#!/bin/sh\n";
    return (path / name).string();
  }
};

TEST(SDServerBinTest, SettingThenBesideLlamaServerThenBareName) {
  TempDir withBoth, llamaOnly;
  const std::string llama = withBoth.file("llama-server");
  const std::string beside = withBoth.file("sd-server");
  const std::string lonelyLlama = llamaOnly.file("llama-server");
  // Here sd-server exists only as a directory, which sdServerBin must not pick.
  fs::create_directory(llamaOnly.path / "sd-server");  // a directory is no program

  EXPECT_EQ(sdServerBin("/opt/sd/sd-server", llama), "/opt/sd/sd-server");
  EXPECT_EQ(sdServerBin("", llama), beside);
  EXPECT_EQ(sdServerBin("", lonelyLlama), "sd-server");
  EXPECT_EQ(sdServerBin("", ""), "sd-server");
  // A bare llama-server name has no directory, so there is nowhere beside it to look.
  EXPECT_EQ(sdServerBin("", "llama-server"), "sd-server");  // found on PATH: its directory is unknown
}

TEST(FormatCfgScaleTest, ShortestPlainDecimal) {
  const struct {
    double in;
    const char* want;
  } cases[] = {
      {1, "1"},       {7, "7"},           {1.25, "1.25"},   {3.5, "3.5"},
      {0.1, "0.1"},   {4.5e-7, "0.00000045"}, {1e21, "1000000000000000000000"}, {12.000001, "12.000001"},
  };
  // Streaming the input makes a failing case show which value broke it.
  for (const auto& c : cases) EXPECT_EQ(formatCfgScale(c.in), c.want) << c.in;
}

TEST(BuildDiffusionServerArgsTest, ExactOrder) {
  SharedAssets a{"/d/t5xxl.gguf", "/d/clip_l.safetensors", "/d/ae.safetensors"};
  EXPECT_THAT(buildDiffusionServerArgs(40123, "/m/flux.gguf", a, 4, 3.5, "euler"),
              ElementsAre("--listen-port", "40123", "--diffusion-model", "/m/flux.gguf", "--t5xxl", "/d/t5xxl.gguf",
                          "--clip_l", "/d/clip_l.safetensors", "--vae", "/d/ae.safetensors", "--steps", "4",
                          "--cfg-scale", "3.5", "--sampling-method", "euler"));
}

// The cases show the program's directory put first in LD_LIBRARY_PATH and empty elements dropped.
// An existing value is moved to the end of the environment, and an empty one is removed. A bare
// program leaves a non-empty variable as it was.
TEST(DiffusionServerEnvironmentTest, ProgramDirectoryFirstAndNeverAnEmptyElement) {
  const struct {
    const char* name;
    std::vector<std::string> env;
    std::string program;
    std::vector<std::string> want;
  } cases[] = {
      {"unset", {"PATH=/bin"}, "/opt/sd/sd-server", {"PATH=/bin", "LD_LIBRARY_PATH=/opt/sd"}},
      {"empty", {"LD_LIBRARY_PATH=", "HOME=/h"}, "/opt/sd/sd-server", {"HOME=/h", "LD_LIBRARY_PATH=/opt/sd"}},
      {"kept after", {"LD_LIBRARY_PATH=/usr/local/lib"}, "/opt/sd/sd-server",
       {"LD_LIBRARY_PATH=/opt/sd:/usr/local/lib"}},
      {"empty elements dropped", {"LD_LIBRARY_PATH=:/a::/b:"}, "/opt/sd/sd-server",
       {"LD_LIBRARY_PATH=/opt/sd:/a:/b"}},
      {"bare program", {"LD_LIBRARY_PATH=/a"}, "sd-server", {"LD_LIBRARY_PATH=/a"}},
      {"bare program, nothing to say", {"LD_LIBRARY_PATH=", "A=b"}, "sd-server", {"A=b"}},
      {"program at the root", {}, "/sd-server", {"LD_LIBRARY_PATH=/"}},
  };
  for (const auto& c : cases) EXPECT_EQ(serverEnvironment(c.program, c.env), c.want) << c.name;
}

}  // namespace
}  // namespace calvex::runtime
