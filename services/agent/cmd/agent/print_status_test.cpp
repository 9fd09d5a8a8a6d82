// `agent status` in text form, run as the built program with fake system
// tools first on PATH.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "packages/core/files.h"
#include "packages/core/temp_dir_testing.h"
#include "packages/process/command.h"
#include "packages/process/process_testing.h"
#include "services/agent/internal/platform/sysinfo.h"

namespace calvex::agent {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

// The built agent program, run as its own process so that its environment is exactly the one
// given.
const std::string kAgentBin = std::string(CALVEX_BINARY_DIR) + "/services/agent/cmd/agent/agent";

struct StatusRun {
  // Each run gets a fresh temporary directory used as both HOME and the data directory, so the
  // identity and disk cache start empty.
  TempDir tmp{"calvex-status"};
  std::string dir = tmp.str();

  process::CommandOutput run(std::vector<std::string> extraEnv) {
    // tests/fakes comes first so fake system tools such as nvidia-smi shadow the real ones, while
    // /usr/bin and /bin supply the rest.
    std::vector<std::string> env{
        "PATH=" + std::string(CALVEX_SOURCE_DIR) + "/tests/fakes:/usr/bin:/bin",
        "HOME=" + dir,
        "CALVEX_HUB_URL=wss://hub.test",
        "CALVEX_DATA_DIR=" + dir,
    };
    // Extra entries go after the defaults, and a repeated name is not removed.
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    process::Command c{.name = kAgentBin, .args = {"status"}, .env = env};
    auto r = process::testing::hostRunner().run(Context(), c);
    // A failure to start the program is recorded, and an empty output is returned instead of
    // aborting the test.
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : process::CommandOutput{};
  }
};

TEST(PrintStatus, RealMachineWithoutGPU) {
  StatusRun s;
  auto o = s.run({});
  ASSERT_EQ(o.status.code, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("hub:        wss://hub.test\n"));
  EXPECT_THAT(o.out, HasSubstr("data_dir:   " + s.dir + "\n"));
  EXPECT_THAT(o.out, HasSubstr("enrolled:   false\n"));
  EXPECT_THAT(o.out, Not(HasSubstr("node_id:")));
  // Unlike the other labels, fingerprint has no padding after its colon; the value must be 64
  // lowercase hex digits.
  EXPECT_THAT(o.out, ContainsRegex("\nfingerprint:[0-9a-f]{64}\n"));
  EXPECT_THAT(o.out, HasSubstr("os:         " + std::string(platform::hostPlatform()) + "/" +
                               std::string(platform::hostArch()) + "\n"));
  EXPECT_THAT(o.out, ContainsRegex("\ncpu:        .+ \\([1-9][0-9]* cores\\)\n"));
  EXPECT_THAT(o.out, ContainsRegex("\nram_mb:     [1-9][0-9]*\n"));
  EXPECT_THAT(o.out, HasSubstr("gpu:        none detected (set CALVEX_VRAM_BUDGET_MB to advertise a "
                               "VRAM budget)\n"));
  EXPECT_THAT(o.out, ContainsRegex("\ndisk:       [1-9][0-9]* MB free / [1-9][0-9]* MB total \\(SSD\\)\n"));
  // The pattern ends at $, so disk_speed must be the last line.
  EXPECT_THAT(o.out, ContainsRegex("\ndisk_speed: ~[0-9]+ MB/s read, ~[0-9]+ MB/s write\n$"));

  // The measurement is cached (0600) and reused by the next run.
  struct stat st;
  ASSERT_EQ(::stat((s.dir + "/.diskbench.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto before = readFile(s.dir + "/.diskbench.json");
  auto again = s.run({});
  // The second run must match the first above "disk:" and from "disk_speed:" on; the free-space
  // line between them may differ.
  EXPECT_EQ(again.out.substr(0, again.out.find("disk:")), o.out.substr(0, o.out.find("disk:")));
  EXPECT_EQ(again.out.substr(again.out.find("disk_speed:")), o.out.substr(o.out.find("disk_speed:")));
  // The cache bytes are unchanged, so the measurement was reused rather than rewritten. The
  // differing defaults keep two failed reads from comparing equal.
  EXPECT_EQ(readFile(s.dir + "/.diskbench.json").value_or("x"), before.value_or("y"));
}

TEST(PrintStatus, GPUsAndDetectionErrors) {
  StatusRun s;
  // The fake reports one valid GPU line and one malformed line; the malformed one must not stop
  // the valid GPU from being shown.
  auto o = s.run({"FAKE_NVIDIA_SMI_GPUS=NVIDIA GeForce RTX 4090, 24564\nbroken line\n"});
  ASSERT_EQ(o.status.code, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("\ngpu:        nvidia NVIDIA GeForce RTX 4090, 24564 MB VRAM (cuda)\n"));
  EXPECT_THAT(o.out, Not(HasSubstr("none detected")));

  // The fake exits non-zero with two stderr lines. Only the first line appears in gpu_error, right
  // before the disk line, and the command still exits 0.
  auto f = s.run({"FAKE_NVIDIA_SMI_FAIL=9",
                  "FAKE_NVIDIA_SMI_STDERR=NVIDIA-SMI has failed because it couldn't communicate with "
                  "the NVIDIA driver.\nmore\n"});
  ASSERT_EQ(f.status.code, 0) << f.err;
  EXPECT_THAT(f.out, HasSubstr("gpu:        none detected"));
  EXPECT_THAT(f.out, HasSubstr("\ngpu_error:  nvidia-smi failed: NVIDIA-SMI has failed because it "
                               "couldn't communicate with the NVIDIA driver.\ndisk:"));
}

}  // namespace
}  // namespace calvex::agent
