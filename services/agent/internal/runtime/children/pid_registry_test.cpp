/*
 * Tests PidRegistry and the process-listing helpers: the record file format and modes, the stray
 * and foreign sweeps, the ps and /proc parsers, and HostProcessTable against real processes.
 * RegistryTest gives each test a registry under a pid-named temporary directory and a logger
 * writing into LogLines, so log output can be asserted. put() drops raw files into the registry
 * directory to play records left by earlier runs. FakeTable answers ProcessTable calls from its
 * procs map, and a readdir defined here, steered by readdirCallsLeft, breaks directory reads part
 * way.
 */
#include "services/agent/internal/runtime/children/pid_registry.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "packages/telemetry/log_lines_testing.h"
#include "packages/core/files.h"
#include "packages/process/process.h"
#include "packages/process/process_testing.h"

namespace calvex::runtime {
namespace {

namespace fs = std::filesystem;

// While a FailingReaddir lives, readdir reports an I/O error from its
// n-th call on: the one way to meet a directory that breaks while it is read.
std::atomic<int> readdirCallsLeft{-1};

struct FailingReaddir {
  // n is how many more readdir calls succeed. The destructor restores -1, which switches failing
  // off, so the object must be scoped tightly around the call under test.
  explicit FailingReaddir(int n) { readdirCallsLeft = n; }
  ~FailingReaddir() { readdirCallsLeft = -1; }
};

}  // namespace
}  // namespace calvex::runtime

// This program's readdir, in front of the C library's (the standard
// library's directory iterator calls it too).
extern "C" struct dirent* readdir(DIR* d) {
  using Fn = struct dirent* (*)(DIR*);
  // Looked up once. RTLD_NEXT finds the next readdir after this program's in symbol search order.
  static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "readdir"));
  int left = calvex::runtime::readdirCallsLeft.load();
  // Returning null with errno set is how readdir reports an error; at the end of a directory errno
  // is left unchanged instead.
  if (left == 0) {
    errno = EIO;
    return nullptr;
  }
  // -1 is never decremented; positive values count down toward the failing call.
  if (left > 0) calvex::runtime::readdirCallsLeft.fetch_sub(1);
  return real(d);
}

namespace calvex::runtime {
namespace {

// kill succeeds only for pids in procs and records them in order without removing them, so list()
// still shows them. self() is 1, so reapForeign skips pid 1.
struct FakeTable : ProcessTable {
  std::map<pid_t, std::string> procs;
  std::vector<pid_t> killed;
  std::optional<std::string> cmdline(pid_t pid) override {
    auto it = procs.find(pid);
    if (it == procs.end()) return std::nullopt;
    return it->second;
  }
  std::map<pid_t, std::string> list() override { return procs; }
  bool kill(pid_t pid) override {
    if (!procs.contains(pid)) return false;
    killed.push_back(pid);
    return true;
  }
  pid_t self() override { return 1; }
};

struct RegistryTest : ::testing::Test {
  // The test process's pid in the name keeps concurrent runs apart; TearDown removes the whole
  // tree.
  fs::path dir = fs::temp_directory_path() / ("calvex-pids-" + std::to_string(::getpid()));
  std::shared_ptr<telemetry::LogLines> lines = std::make_shared<telemetry::LogLines>();
  telemetry::Logger log = telemetry::newLoggerTo("debug", {lines});
  FakeTable table;
  // The engine-pids directory does not exist yet; record or put creates it.
  PidRegistry reg{(dir / "engine-pids").string(), log, table};
  void TearDown() override { fs::remove_all(dir); }
  void put(const std::string& name, const std::string& text) {
    fs::create_directories(dir / "engine-pids");
    std::ofstream(dir / "engine-pids" / name) << text;
  }
};

TEST_F(RegistryTest, RecordWritesOneFilePerChildAndForgetRemovesIt) {
  reg.record(4242, "org/model:q4", 18080);
  auto text = readFile(reg.path(4242));
  ASSERT_TRUE(text);
  // llama-server records leave out the server field entirely.
  EXPECT_EQ(*text, R"({"pid":4242,"model":"org/model:q4","port":18080})");
  struct stat st;
  ASSERT_EQ(::stat((dir / "engine-pids").c_str(), &st), 0);
  // Only the permission bits are compared: 0755 for the directory, 0644 for the file.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(reg.path(4242).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  reg.forget(4242);
  EXPECT_FALSE(fileExists(reg.path(4242)));
  reg.forget(4242);  // twice is harmless
}

TEST_F(RegistryTest, StraySweepKillsOnlyOurServerForThatModelAndClearsEveryRecord) {
  table.procs = {
      {100, "/opt/llama-server --model /d/models/m1.gguf --alias m1"},  // ours: killed
      {101, "/bin/bash -l"},                                           // pid reused by a shell
      {102, "/opt/llama-server --model /d/models/other.gguf"},         // a server for another model
  };
  // Outcomes: 100 killed; 101 now runs bash; 102's command line lacks "m1"; 103 has no process;
  // 104 does not parse; 0.json's pid is rejected. All are deleted. The .tmp leftover is removed,
  // while notes.txt and the sub.json directory stay.
  put("100.json", R"({"pid":100,"model":"m1","port":1})");
  put("101.json", R"({"pid":101,"model":"m1","port":2})");
  put("102.json", R"({"pid":102,"model":"m1","port":3})");
  put("103.json", R"({"pid":103,"model":"m1","port":4})");  // vanished
  put("104.json", "not json");
  put("0.json", R"({"pid":0,"model":"m1"})");
  put("notes.txt", "left alone");
  put("105.json.tmp", R"({"pid":1)");  // half written when an agent died
  fs::create_directories(dir / "engine-pids" / "sub.json");

  EXPECT_EQ(reg.reapStrays(), 1);
  EXPECT_EQ(table.killed, std::vector<pid_t>{100});
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir / "engine-pids")) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"notes.txt", "sub.json"}));
  ASSERT_EQ(lines->lines().size(), 1u);
  // The log line carries the server name in its message plus the record's pid, model and port.
  EXPECT_NE(lines->lines()[0].find(R"("msg":"killed stray llama-server from a previous agent run","pid":100,"model":"m1","port":1)"),
            std::string::npos)
      << lines->lines()[0];
}

TEST_F(RegistryTest, ForeignSweepKillsServersPointingIntoOurDirectories) {
  std::string longArgs(200, 'x');
  table.procs = {
      {1, "/usr/bin/llama-server --model /d/models/m.gguf"},             // ourselves: skipped
      {200, "/usr/bin/llama-server --model /d/models/m.gguf " + longArgs},  // ours: killed
      {201, "/home/me/llama-server --model /home/me/my.gguf"},            // by hand: survives
      {202, "/d/engine/current/llama-server --model /x.gguf"},           // provisioned engine
      {203, "vim /d/models/notes"},                                       // not a server
  };
  // Pid 1 matches self() and is skipped, 201 points nowhere of ours, and 203 is not a server. 200
  // matches through /d/models and 202 through /d/engine. The empty entry is dropped by sweepDir.
  EXPECT_EQ(reg.reapForeign({"/d/models", "", "/d/engine"}, "/"), 2);
  EXPECT_EQ(table.killed, (std::vector<pid_t>{200, 202}));
  ASSERT_EQ(lines->lines().size(), 2u);
  // Process 200's command line runs past 140 characters, so the logged cmdline must be exactly its
  // first 140.
  std::string cut = table.procs[200].substr(0, 140);
  EXPECT_NE(lines->lines()[0].find("\"cmdline\":\"" + cut + "\""), std::string::npos) << lines->lines()[0];
  // Only empty directories: nothing to match, so nothing is killed.
  EXPECT_EQ(reg.reapForeign({"", ""}, "/"), 0);
}

// Ours means an argument that is our directory or a path below it, both
// absolute: a folder merely named like ours, a sibling sharing its prefix or
// a relative path (relative to a cwd we do not know) is someone else's.
TEST_F(RegistryTest, ForeignSweepMatchesWholeArgumentsInsideOurDirectories) {
  // Covers a trailing slash, an uncleaned path, the directory itself as an argument, and a binary
  // living inside the directory. It also covers a sibling sharing the prefix, the same names
  // nested elsewhere, the "--model=" form, relative directories with and without an absolute cwd,
  // a relative argument, and the root.
  struct Case {
    std::string dir, cwd, cmdline;
    bool killed;
  } cases[] = {
      {"/srv/models", "/", "llama-server --model /srv/models/m.gguf", true},
      {"/srv/models/", "/", "llama-server --model /srv/models/m.gguf", true},
      {"/srv//x/../models", "/", "llama-server --model /srv/models/sub/m.gguf", true},
      {"/srv/models", "/", "llama-server --path /srv/models", true},
      {"/srv/models", "/", "/srv/models/bin/llama-server -m x.gguf", true},
      {"/srv/models", "/", "llama-server --model /srv/models-old/m.gguf", false},
      {"/srv/models", "/", "llama-server --model /srv/modelsx", false},
      {"/srv/models", "/", "llama-server --model /home/me/srv/models/m.gguf", false},
      {"/srv/models", "/", "llama-server --model=/srv/models/m.gguf", false},
      {"models", "/home/me/node", "llama-server --model /home/me/node/models/m.gguf", true},
      {"models", "/home/me/node", "llama-server --model /opt/models/m.gguf", false},
      {"models", "/home/me/node", "llama-server --model models/m.gguf", false},
      {"models", "", "llama-server --model /home/me/node/models/m.gguf", false},
      {"/", "/", "llama-server --model /m.gguf", false},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh one-process table so the kills of earlier cases don't count.
    table.procs = {{300, c.cmdline}};
    table.killed.clear();
    EXPECT_EQ(reg.reapForeign({c.dir}, c.cwd), c.killed ? 1 : 0) << c.dir << " | " << c.cmdline;
  }
}

TEST_F(RegistryTest, RecordsNameTheirServerAndOnlyOurServersAreKilled) {
  reg.record(4300, "flux", 18081, "sd-server");
  // Servers other than llama-server keep their name in the record.
  EXPECT_EQ(*readFile(reg.path(4300)), R"({"pid":4300,"model":"flux","port":18081,"server":"sd-server"})");
  table.procs = {
      {4300, "/opt/sd-server --diffusion-model /d/models/flux.gguf"},
      {4301, "/bin/bash -c flux"},
  };
  // A record naming an unknown server ("bash") is never acted on, even though the command line
  // contains it and the model.
  put("4301.json", R"({"pid":4301,"model":"flux","port":1,"server":"bash"})");
  EXPECT_EQ(reg.reapStrays(), 1);
  EXPECT_EQ(table.killed, std::vector<pid_t>{4300});
  EXPECT_EQ(lines->count(R"("msg":"killed stray sd-server from a previous agent run","pid":4300)"), 1u);
  // Both records are gone, including the one that named an unknown server.
  EXPECT_TRUE(fs::is_empty(dir / "engine-pids"));
}

// A directory that fails part way through (readdir reporting an I/O error)
// is swept as far as it could be read; nothing is thrown.
TEST_F(RegistryTest, StraySweepSurvivesADirectoryThatFailsWhileRead) {
  // None of these "{}" records carries a pid above zero, so the sweep only deletes.
  for (int pid = 500; pid < 510; ++pid) put(std::to_string(pid) + ".json", "{}");
  int swept = -1;
  {
    // Three readdir calls succeed. Those calls may include "." and "..", so few records are
    // reached before the failure.
    FailingReaddir failing(3);
    EXPECT_NO_THROW(swept = reg.reapStrays());
  }
  EXPECT_EQ(swept, 0);
  size_t left = std::distance(fs::directory_iterator(dir / "engine-pids"), fs::directory_iterator());
  EXPECT_GT(left, 0u);
  // Some records were deleted before the failure and some were left behind.
  EXPECT_LT(left, 10u);
  // An undisturbed second sweep finishes the job.
  EXPECT_EQ(reg.reapStrays(), 0);
  EXPECT_TRUE(fs::is_empty(dir / "engine-pids"));
}

TEST_F(RegistryTest, RegistryWithoutDirectoryDoesNothing) {
  PidRegistry none("", log, table);
  none.record(5, "m", 1);
  table.procs = {{5, "llama-server m"}};
  // With no directory, nothing is recorded and the table is never consulted, even though pid 5
  // looks like a server.
  EXPECT_EQ(none.reapStrays(), 0);
  EXPECT_TRUE(table.killed.empty());
}

TEST(ProcessListing, PsOutputAndProcCmdline) {
  auto procs = parsePsListing(
      "  12 /usr/bin/llama-server   --model  /a b\n"
      "abc not-a-pid\n"
      "13\n"
      "\n"
      "14 sh\n");
  // Leading spaces and repeated spaces inside the command vanish. A non-numeric pid, a bare pid
  // and a blank line are dropped.
  EXPECT_EQ(procs, (std::map<pid_t, std::string>{{12, "/usr/bin/llama-server --model /a b"}, {14, "sh"}}));
  // The trailing NUL becomes a trailing space; nothing is trimmed.
  EXPECT_EQ(cmdlineFromProc(std::string("a\0b\0", 4)), "a b ");
}

// The real table against real processes: /proc on Linux, and the ps path
// through a fake ps when /proc is not where we look.
TEST(SystemTable, FindsAndKillsARealServerProcess) {
  fs::path dir = fs::temp_directory_path() / ("calvex-proc-" + std::to_string(::getpid()));
  fs::create_directories(dir / "models");
  // A process whose command line looks like a server of ours.
  std::string argv0 = "llama-server --model " + (dir / "models/m.gguf").string();
  // exec -a makes the whole string sleep's argv[0], so its command line reads like our server with
  // a model under dir/models. exec keeps the pid bash started with.
  auto p = process::Process::spawn({.path = "/bin/bash", .args = {"-c", "exec -a '" + argv0 + "' sleep 30"}});
  ASSERT_TRUE(p);
  HostProcessTable table(process::testing::hostRunner());
  std::optional<std::string> cmd;
  // Polls for up to about a second, until the exec has replaced bash's own command line.
  for (int i = 0; i < 100; ++i) {
    cmd = table.cmdline(p->pid());
    if (cmd && cmd->find("llama-server") != std::string::npos) break;
    usleep(10000);
  }
  ASSERT_TRUE(cmd);
  EXPECT_NE(cmd->find("llama-server"), std::string::npos) << *cmd;
  EXPECT_TRUE(table.list().contains(p->pid()));

  auto lines = std::make_shared<telemetry::LogLines>();
  PidRegistry reg((dir / "engine-pids").string(), telemetry::newLoggerTo("info", {lines}), table);
  EXPECT_EQ(reg.reapForeign({(dir / "models").string()}, "/"), 1);
  auto st = p->wait();
  ASSERT_TRUE(st);
  // The foreign sweep's SIGKILL is what ended the process.
  EXPECT_EQ(st->describe(), "signal: killed");
  fs::remove_all(dir);
}

TEST(SystemTable, FallsBackToPsWhereProcIsMissing) {
  fs::path dir = fs::temp_directory_path() / ("calvex-ps-" + std::to_string(::getpid()));
  fs::create_directories(dir / "bin");
  // This ps answers -p only for pid 77, with padded output, and prints a fixed two-process listing
  // for -axo.
  std::ofstream(dir / "bin/ps") << "#!/bin/sh\n"
                                   "case \"$1\" in\n"
                                   "  -p) [ \"$2\" = 77 ] && echo '  /usr/bin/llama-server   --model x  ' ;;\n"
                                   "  -axo) printf ' 77 /usr/bin/llama-server  --model x\\n 78 sh\\n' ;;\n"
                                   "esac\n";
  fs::permissions(dir / "bin/ps", fs::perms::owner_all);
  std::string oldPath = std::getenv("PATH");
  ::setenv("PATH", ((dir / "bin").string() + ":" + oldPath).c_str(), 1);
  // procDir points at a missing directory, so both cmdline and list take the ps branch.
  HostProcessTable table(process::testing::hostRunner(), (dir / "no-proc").string());
  // Outer spaces are trimmed, but the inner spacing of the -p output is kept.
  EXPECT_EQ(table.cmdline(77), "/usr/bin/llama-server   --model x");
  EXPECT_EQ(table.cmdline(78), std::nullopt);
  // The listing goes through parsePsListing, which collapses the inner spaces.
  EXPECT_EQ(table.list(), (std::map<pid_t, std::string>{{77, "/usr/bin/llama-server --model x"}, {78, "sh"}}));
  ::setenv("PATH", oldPath.c_str(), 1);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace calvex::runtime
