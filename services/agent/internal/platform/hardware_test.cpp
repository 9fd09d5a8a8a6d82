/*
 * Tests the inspector's pieces from the bottom up: the nvidia-smi csv parsers, nvidia-smi run as a
 * program, the sysctl and /proc facts, disk capacity, the disk-speed cache, and the whole
 * inspector. FakeTools fixtures give a runner whose fake programs answer from FAKE_* values set
 * with set() and removed with clear(). A FakeClock fixes the current time, so cache ages are exact
 * second counts.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "packages/core/clock_testing.h"
#include "packages/core/files.h"
#include "packages/core/temp_dir_testing.h"
#include "services/agent/internal/platform/disk.h"
#include "services/agent/internal/platform/fake_tools_testing.h"
#include "services/agent/internal/platform/hardware.h"
#include "services/agent/internal/platform/nvidia.h"
#include "services/agent/internal/platform/sysinfo.h"
#include "packages/core/text.h"

namespace calvex::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using capability::GPU;

// A fresh directory per test, removed afterwards.
// ---- nvidia-smi output parsing ----

TEST(NvidiaParse, GPUListKeepsOnlyWellFormedLines) {
  // Three of seven lines survive. The padded first line is trimmed. The [N/A] line and the
  // three-field line fail the number after the first comma. Empty and comma-less lines are
  // skipped. An empty model before the comma is kept.
  auto gpus = parseGPUList(
      "  NVIDIA GeForce RTX 4090 , 24000 \n"
      "no comma here\n"
      "Tesla T4, [N/A]\n"
      "\n"
      "Odd, 12, 3\n"
      "A100-SXM4-80GB,81920\r\n"
      ", 512\n");
  ASSERT_EQ(gpus.size(), 3u);
  EXPECT_EQ(gpus[0], (GPU{"nvidia", "NVIDIA GeForce RTX 4090", 24000, "cuda"}));
  EXPECT_EQ(gpus[1], (GPU{"nvidia", "A100-SXM4-80GB", 81920, "cuda"}));
  EXPECT_EQ(gpus[2], (GPU{"nvidia", "", 512, "cuda"}));
}

// Any line that is a whole integer counts, and nullopt comes only when none does. An overflowing
// value fails to parse and is skipped, while two INT64_MAX lines saturate instead of wrapping.
TEST(NvidiaParse, FreeVRAMSumsNumericLines) {
  struct Case {
    const char* out;
    std::optional<int64_t> want;
  } cases[] = {
      {"1000\n2000\n", 3000},
      {" 1000 \n[N/A]\n2000", 3000},
      {"0\n", 0},
      {"", std::nullopt},
      {"No devices were found\n", std::nullopt},
      {"12.5\n", std::nullopt},
      {"99999999999999999999\n", std::nullopt},
      {"9223372036854775807\n9223372036854775807\n", INT64_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(parseFreeVRAM(c.out), c.want) << c.out;
}

TEST(NvidiaParse, ProcessVRAMSumsLinesOfThatPid) {
  const char* out =
      "4242, 1200\n"
      "42, 300\n"
      " 4242 , 800 \n"
      "4242, [N/A]\n"
      "4242\n"
      "14242, 5\n";
  // Only an exact first-field match counts: 4242 sums 1200 + 800 = 2000, while the 14242 line, the
  // [N/A] line and the comma-less line add nothing.
  EXPECT_EQ(parseProcessVRAM(out, 4242), 2000);
  EXPECT_EQ(parseProcessVRAM(out, 42), 300);
  // A pid with no lines, or empty output, gives 0 rather than nullopt.
  EXPECT_EQ(parseProcessVRAM(out, 7), 0);
  EXPECT_EQ(parseProcessVRAM("", 7), 0);
}

TEST(NvidiaParse, LimitNames) {
  // Whole seconds are named in s, whole milliseconds in ms.
  EXPECT_EQ(formatLimit(5s), "5s");
  EXPECT_EQ(formatLimit(200ms), "200ms");
}

// ---- nvidia-smi as a program ----

using NvidiaSmi = FakeTools;

TEST_F(NvidiaSmi, ListsGPUs) {
  set("FAKE_NVIDIA_SMI_GPUS", "NVIDIA RTX A6000, 49140\ngarbage\nNVIDIA L4, 23034\n");
  auto d = nvidiaGPUs(Context(), runner());
  EXPECT_EQ(d.error, "");
  ASSERT_EQ(d.gpus.size(), 2u);
  EXPECT_EQ(d.gpus[1], (GPU{"nvidia", "NVIDIA L4", 23034, "cuda"}));
}

TEST_F(NvidiaSmi, MissingToolIsNoGPUsAndNoError) {
  ::setenv("PATH", "/nonexistent", 1);
  auto d = nvidiaGPUs(Context(), runner());
  EXPECT_TRUE(d.gpus.empty());
  EXPECT_EQ(d.error, "");
  EXPECT_EQ(NvidiaFreeVRAMMB(Context(), runner()), std::nullopt);
  EXPECT_EQ(NvidiaProcessVRAMMB(Context(), runner(), 1), std::nullopt);
}

TEST_F(NvidiaSmi, FailureReportsFirstLineOfDriverComplaintCut) {
  std::string longLine(250, 'x');
  struct Case {
    std::string stderrText;
    std::string want;
  } cases[] = {
      {"NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver. "
       "Make sure that the latest NVIDIA driver is installed and running.\n\nsecond line\n",
       "nvidia-smi failed: NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA "
       "driver. Make sure that the latest NVIDIA driver is installed and running."},
      {"\n   Failed to initialize NVML: Driver/library version mismatch   \nmore",
       "nvidia-smi failed: Failed to initialize NVML: Driver/library version mismatch"},
      {longLine + "\n", "nvidia-smi failed: " + std::string(200, 'x')},
      // Cut by characters, never inside one.
      {std::string(199, 'x') + "\u00e9\u00e9\n", "nvidia-smi failed: " + std::string(199, 'x') + "\u00e9"},
      {"", "nvidia-smi failed: exit status 9"},
  };
  // Each case makes the fake exit with status 9 and a chosen stderr. The message keeps the first
  // line of the trimmed stderr, cut to 200 characters. With empty stderr the message falls back to
  // the exit status.
  for (const auto& c : cases) {
    set("FAKE_NVIDIA_SMI_FAIL", "9");
    set("FAKE_NVIDIA_SMI_STDERR", c.stderrText);
    auto d = nvidiaGPUs(Context(), runner());
    EXPECT_TRUE(d.gpus.empty());
    EXPECT_EQ(d.error, c.want);
  }
  EXPECT_EQ(NvidiaFreeVRAMMB(Context(), runner()), std::nullopt);
  EXPECT_EQ(NvidiaProcessVRAMMB(Context(), runner(), 1), std::nullopt);
}

TEST_F(NvidiaSmi, HangIsCutAtTheLimit) {
  set("FAKE_NVIDIA_SMI_HANG", "1");
  // A hanging fake cut at 150ms gives the timeout message, with the limit spelled as formatLimit
  // names it.
  auto d = nvidiaGPUs(Context(), runner(), 150ms);
  EXPECT_TRUE(d.gpus.empty());
  EXPECT_EQ(d.error, "nvidia-smi timed out after 150ms");
  EXPECT_EQ(NvidiaFreeVRAMMB(Context(), runner(), 100ms), std::nullopt);
  EXPECT_EQ(NvidiaProcessVRAMMB(Context(), runner(), 1, 100ms), std::nullopt);
}

TEST_F(NvidiaSmi, FreeVRAMSummedOverGPUs) {
  set("FAKE_NVIDIA_SMI_FREE", "1000\n2000\n");
  EXPECT_EQ(NvidiaFreeVRAMMB(Context(), runner()), 3000);
  set("FAKE_NVIDIA_SMI_FREE", "[N/A]\n");
  EXPECT_EQ(NvidiaFreeVRAMMB(Context(), runner()), std::nullopt);
}

TEST_F(NvidiaSmi, ProcessVRAM) {
  set("FAKE_NVIDIA_SMI_APPS", "311, 4000\n312, 100\n311, 500\n");
  // Pid 311 appears twice, so its VRAM is 4000 + 500 = 4500.
  EXPECT_EQ(NvidiaProcessVRAMMB(Context(), runner(), 311), 4500);
  EXPECT_EQ(NvidiaProcessVRAMMB(Context(), runner(), 999), 0);  // answered, holds nothing
}

// ---- system facts ----

using SysctlOutput = FakeTools;

TEST_F(SysctlOutput, DarwinFactsComeFromSysctl) {
  DarwinHostFacts facts(runner());
  set("FAKE_SYSCTL_BRAND", "  Apple M2 Pro\t");
  set("FAKE_SYSCTL_MEMSIZE", "34359738368");
  // The model is trimmed of the fake's spaces and tab; a memory value that is not a number gives
  // 0.
  EXPECT_EQ(facts.cpuModel(Context()), "Apple M2 Pro");
  EXPECT_EQ(facts.memoryBytes(Context()), 34359738368);
  EXPECT_GE(facts.logicalCPUs(), 1);
  // The raw sysctl output keeps its trailing newline; trimming is left to the facts.
  EXPECT_EQ(sysctl(Context(), runner(), "hw.memsize"), "34359738368\n");

  set("FAKE_SYSCTL_MEMSIZE", "lots");
  EXPECT_EQ(facts.memoryBytes(Context()), 0);
  // After clear() sysctl fails, so the model is empty, memory is 0 and the raw output is empty.
  clear();  // unknown names: sysctl fails
  EXPECT_EQ(facts.cpuModel(Context()), "");
  EXPECT_EQ(facts.memoryBytes(Context()), 0);
  EXPECT_EQ(sysctl(Context(), runner(), "hw.memsize"), "");
}

TEST(LinuxFacts, ParsesKernelFiles) {
  // The first "model name" wins and is trimmed. Without one the Hardware line is used, and with
  // neither the model is empty.
  EXPECT_EQ(parseCpuinfoModel("processor\t: 0\nvendor_id\t: GenuineIntel\n"
                              "model name\t: Intel(R) Xeon(R) CPU @ 2.20GHz  \nprocessor\t: 1\n"
                              "model name\t: other\n"),
            "Intel(R) Xeon(R) CPU @ 2.20GHz");
  EXPECT_EQ(parseCpuinfoModel("processor : 0\nBogoMIPS : 50.00\nHardware : BCM2835\n"), "BCM2835");
  EXPECT_EQ(parseCpuinfoModel("processor : 0\nBogoMIPS : 50.00\n"), "");

  // MemTotal must be a non-negative count in kB, multiplied by 1024: 16318540 kB gives 16710184960
  // bytes. A missing line, an empty or negative value, another unit, or a product past int64 all
  // give 0.
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {
      {"MemTotal:       16318540 kB\nMemFree: 1 kB\n", 16318540LL * 1024},
      {"MemFree: 1 kB\n", 0},
      {"MemTotal: kB\n", 0},
      {"MemTotal: -5 kB\n", 0},
      {"MemTotal: 12 MB\n", 0},
      {"MemTotal: 99999999999999999 kB\n", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parseMeminfoTotalBytes(c.text), c.want) << c.text;
}

TEST(LinuxFacts, ReadsProcDirectory) {
  TempDir proc;
  std::ofstream(proc.path() / "cpuinfo") << "model name\t: Fake CPU 9000\n";
  std::ofstream(proc.path() / "meminfo") << "MemTotal: 2097152 kB\n";
  // LinuxHostFacts reads cpuinfo and meminfo under the given root, so a temporary directory
  // holding those two files is read: 2097152 kB gives 2147483648 bytes.
  LinuxHostFacts facts(proc.str());
  EXPECT_EQ(facts.cpuModel(Context()), "Fake CPU 9000");
  EXPECT_EQ(facts.memoryBytes(Context()), 2147483648);
  EXPECT_GE(facts.logicalCPUs(), 1);
  // A root that does not exist gives an empty model and 0 memory.
  LinuxHostFacts missing(proc.str() + "/nope");
  EXPECT_EQ(missing.cpuModel(Context()), "");
  EXPECT_EQ(missing.memoryBytes(Context()), 0);
}

// ---- disk ----

TEST(Disk, CapacityOfDataDirectory) {
  TempDir d;
  auto c = readDiskCapacity(d.str());
  EXPECT_GT(c.totalMB, 0);
  EXPECT_GE(c.totalMB, c.availableMB);
  // A missing path gives zero total and available rather than an error.
  auto none = readDiskCapacity(d.str() + "/missing");
  EXPECT_EQ(none.totalMB, 0);
  EXPECT_EQ(none.availableMB, 0);
}

TEST(Disk, CacheDecoding) {
  // Missing keys decode as 0 and unknown keys are ignored. Encoding writes the three keys in a
  // fixed order, so encode then parse gives the same value back.
  EXPECT_EQ(parseDiskBench(R"({"read_mbps":3000,"write_mbps":1500,"ts":1700000000})"),
            (DiskSpeed{3000, 1500, 1700000000}));
  EXPECT_EQ(parseDiskBench(R"({"ts":5,"extra":[1,2]})"), (DiskSpeed{0, 0, 5}));
  EXPECT_EQ(parseDiskBench(encodeDiskBench({1, 2, 3})), (DiskSpeed{1, 2, 3}));
  EXPECT_EQ(encodeDiskBench({1, 2, 3}), R"({"read_mbps":1,"write_mbps":2,"ts":3})");
  // null decodes to nothing measured, which the cache rules then treat as stale.
  EXPECT_EQ(parseDiskBench("null"), (DiskSpeed{0, 0, 0}));
  // Anything that is not one object with integer fields in range fails: empty or truncated text,
  // an array, a bare number, a string, fraction or too-large ts, a boolean, or text after the
  // object.
  for (const char* broken : {"", "{", "[]", "42", R"({"ts":"5"})", R"({"ts":1.5})",
                             R"({"read_mbps":true})", R"({"ts":18446744073709551615})",
                             "{\"ts\":1}garbage", "\xff\xfe"}) {
    EXPECT_EQ(parseDiskBench(broken), std::nullopt) << broken;
  }
}

class DiskCache : public ::testing::Test {
 protected:
  static constexpr int64_t kSmall = 1 << 20;  // measurements here write 1 MiB, not 128
  TempDir dir;
  FakeClock clock;
  int64_t now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  }
  // The cache is .diskbench.json directly inside the data directory.
  std::string cachePath() const { return dir.str() + "/.diskbench.json"; }
  void writeCache(int64_t ts) {
    // Fixed speeds 111 and 222 with a chosen ts let each test put the cache at a given age.
    ASSERT_TRUE(writeFileAtomic(cachePath(), encodeDiskBench({111, 222, ts}), 0600));
  }
  // Only the cache may be left in the directory, never a measurement file.
  void expectOnlyCache() {
    for (const auto& e : fs::directory_iterator(dir.path())) {
      EXPECT_EQ(e.path().filename(), ".diskbench.json");
    }
  }
};

TEST_F(DiskCache, SixDaysOldIsUsed) {
  // Six days is inside the week, so the cached speeds and their own ts come back unchanged.
  writeCache(now() - 6 * 86400);
  EXPECT_EQ(diskBenchCached(dir.str(), clock, kSmall), (DiskSpeed{111, 222, now() - 6 * 86400}));
}

TEST_F(DiskCache, StaleOrUndatedIsMeasuredAgainAndRewritten) {
  // Eight days is past the week, and a ts of 0 or below counts as undated. Each is measured again
  // and stamped with ts = now, written with mode 0600, and leaves no measurement file behind.
  for (int64_t ts : {now() - 8 * 86400, int64_t{0}, int64_t{-5}}) {
    writeCache(ts);
    DiskSpeed s = diskBenchCached(dir.str(), clock, kSmall);
    EXPECT_GT(s.writeMBps, 0);
    EXPECT_GT(s.readMBps, 0);
    EXPECT_EQ(s.ts, now());
    auto text = readFile(cachePath());
    ASSERT_TRUE(text);
    EXPECT_EQ(parseDiskBench(*text), s);
    struct stat st;
    ASSERT_EQ(::stat(cachePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    expectOnlyCache();
  }
}

TEST_F(DiskCache, MissingOrBrokenCacheIsMeasured) {
  // A cache that does not parse is treated like a missing one and measured.
  ASSERT_TRUE(writeFileAtomic(cachePath(), "{not json", 0600));
  DiskSpeed s = diskBenchCached(dir.str(), clock, kSmall);
  EXPECT_GT(s.writeMBps, 0);
  // The next call within the week uses what was just written.
  clock.advance(std::chrono::hours(24));
  EXPECT_EQ(diskBenchCached(dir.str(), clock, kSmall), s);
}

TEST_F(DiskCache, ReadOnlyDirectoryGivesZeroAndNoFile) {
  std::string ro = dir.str() + "/ro";
  ASSERT_EQ(::mkdir(ro.c_str(), 0555), 0);
  if (::access(ro.c_str(), W_OK) == 0) {
    // Privileged users write through permissions; a /proc directory refuses
    // new files for everyone.
    ro = "/proc/self";
  }
  // In a directory that cannot be written nothing is measured, so all three fields are 0 and no
  // cache file appears.
  EXPECT_EQ(diskBenchCached(ro, clock, kSmall), (DiskSpeed{0, 0, 0}));
  EXPECT_FALSE(fileExists(ro + "/.diskbench.json"));
}

// ---- the inspector ----

class StubFacts final : public HostFacts {
 public:
  // These stub facts report 12 logical CPUs and whatever model and memory the test sets.
  std::string model;
  int64_t mem = 0;
  std::string cpuModel(const Context&) const override { return model; }
  int64_t logicalCPUs() const override { return 12; }
  int64_t memoryBytes(const Context&) const override { return mem; }
};

using Inspect = FakeTools;

TEST_F(Inspect, FillsEveryFigure) {
  TempDir dir;
  FakeClock clock;
  StubFacts facts;
  facts.model = "Apple M3 Max";
  facts.mem = 64LL << 30;
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  // A cache dated now holding 2800 and 1900 makes the inspector use it instead of measuring, so
  // the speeds below are exact.
  ASSERT_TRUE(writeFileAtomic(dir.str() + "/.diskbench.json", encodeDiskBench({2800, 1900, now}), 0600));
  set("FAKE_NVIDIA_SMI_GPUS", "NVIDIA GeForce RTX 4090, 24564\n");
  set("FAKE_NVIDIA_SMI_FREE", "20000\n");

  HardwareInspector insp(dir.str(), {.runner = &runner(), .facts = &facts, .clock = &clock});
  Inspection r = insp.Inspect(Context());
  EXPECT_EQ(r.os.Platform, hostPlatform());
  EXPECT_EQ(r.os.Version, "");
  EXPECT_EQ(r.os.Arch, hostArch());
  EXPECT_EQ(r.hardware.CPU.Model, "Apple M3 Max");
  EXPECT_EQ(r.hardware.CPU.Cores, 12);
  // 64 << 30 bytes divided by 2^20 gives 65536.
  EXPECT_EQ(r.hardware.RAMMB, 65536);
  ASSERT_EQ(r.hardware.GPUs.size(), 1u);
  EXPECT_EQ(r.hardware.GPUs[0].VRAMMB, 24564);
  EXPECT_TRUE(r.hardware.GPUsUnsupported.empty());
  EXPECT_EQ(r.hardware.GPUDetectError, "");
  EXPECT_GT(r.hardware.DiskTotalMB, 0);
  EXPECT_GT(r.hardware.DiskFreeMB, 0);
  EXPECT_EQ(r.hardware.DiskType, "SSD");
  EXPECT_EQ(r.hardware.DiskReadMBps, 2800);
  EXPECT_EQ(r.hardware.DiskWriteMBps, 1900);
  EXPECT_GT(insp.DiskFreeMB(), 0);
  EXPECT_EQ(insp.VRAMFreeMB(Context()), 20000);
}

TEST_F(Inspect, MissingFiguresBecomeZeroOrEmpty) {
  StubFacts facts;  // no model, no memory
  FakeClock clock;
  ::setenv("PATH", "/nonexistent", 1);
  // The facts are empty, the data directory is missing and PATH finds no nvidia-smi.
  HardwareInspector insp("/nonexistent/data", {.runner = &runner(), .facts = &facts, .clock = &clock});
  Inspection r = insp.Inspect(Context());
  // With no model from the facts, the CPU model falls back to the host architecture name.
  EXPECT_EQ(r.hardware.CPU.Model, hostArch());
  EXPECT_EQ(r.hardware.RAMMB, 0);
  EXPECT_TRUE(r.hardware.GPUs.empty());
  EXPECT_EQ(r.hardware.GPUDetectError, "");
  EXPECT_EQ(r.hardware.DiskTotalMB, 0);
  EXPECT_EQ(r.hardware.DiskFreeMB, 0);
  EXPECT_EQ(r.hardware.DiskReadMBps, 0);
  EXPECT_EQ(r.hardware.DiskWriteMBps, 0);
  EXPECT_EQ(insp.VRAMFreeMB(Context()), std::nullopt);
  // An empty data directory becomes ".".
  EXPECT_EQ(HardwareInspector("", runner()).dataDir(), ".");
}

TEST(Text, Helpers) {
  EXPECT_EQ(parseInt64("42"), 42);
  EXPECT_EQ(parseInt64("-7"), -7);
  EXPECT_EQ(parseInt64("+7"), 7);
  // Only an optional sign followed by decimal digits within int64 parses: no spaces, hex,
  // exponent, or 2^63.
  for (const char* bad : {"", "+", "-", "+-1", " 1", "1 ", "0x10", "1e3", "9223372036854775808"}) {
    EXPECT_EQ(parseInt64(bad), std::nullopt) << bad;
  }
  // truncateChars counts characters, not bytes, so the é is kept whole.
  EXPECT_EQ(truncateChars("h\u00e9llo", 2), "h\u00e9");
  EXPECT_EQ(truncateChars("abc", 5), "abc");
  // The empty line between b and c is kept, giving four lines.
  EXPECT_EQ(splitLines("a\r\nb\n\nc").size(), 4u);
}

}  // namespace
}  // namespace calvex::platform
