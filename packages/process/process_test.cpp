/*
 * Exercises the process package with real children: HostCommandRunner's capture, limits,
 * cancellation and environment handling, Environment lookups, Process ownership and signalling,
 * findProgram's search order and, on Linux, children that die with their parent. Many checks read
 * /proc, and several end by asserting that no child of the test process is left unreaped. The
 * parent-death test runs this same test binary again with a gtest filter, so that a separate
 * process can be killed while it owns a child.
 */
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "packages/process/command.h"
#include "packages/process/process.h"
#include "packages/process/process_testing.h"

namespace calvex::process {
namespace {

using namespace std::chrono_literals;

// Runs script through sh -c, with sh looked up on the runner's PATH, under an optional time limit.
Command sh(std::string script, std::optional<Duration> timeout = std::nullopt) {
  return Command{.name = "sh", .args = {"-c", std::move(script)}, .timeout = timeout};
}

// No child of this test process may be left unreaped.
void expectNoChildren() {
  errno = 0;
  // waitpid(-1, WNOHANG) returns 0 while any child exists, even a running one, so -1 with ECHILD
  // means none is left at all.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// Counts entries of /proc/self/fd, including the descriptor the iterator itself holds; tests only
// compare two counts, so that offset cancels.
int openFdCount() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

TEST(CommandRunner, CapturesStreamsSeparatelyAndExitStatus) {
  // stdout and stderr go to separate pipes, and a non-zero exit still makes run() succeed, with
  // status.code 3.
  auto r = testing::hostRunner().run(Context(), sh("printf 'out\\n'; printf 'err\\n' >&2; exit 3"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->status.code, 3);
  EXPECT_EQ(r->status.describe(), "exit status 3");
  expectNoChildren();
}

TEST(CommandRunner, OutputTurnsFailureIntoErrorWithStderr) {
  auto ok = output(testing::hostRunner(), Context(), sh("echo fine"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "fine\n");

  auto bad = output(testing::hostRunner(), Context(), sh("echo broken >&2; exit 9"));
  ASSERT_FALSE(bad);
  // output() uses the status description as the message and carries the stderr text in an
  // ExitError detail.
  EXPECT_EQ(bad.error().message(), "exit status 9");
  auto* detail = as<ExitError>(bad.error());
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->stderrText, "broken\n");
  EXPECT_EQ(detail->status.code, 9);
}

TEST(CommandRunner, MissingProgramIsNotFound) {
  // The name has no slash, so findProgram searches the runner's PATH, and its not-found text
  // becomes the message.
  auto r = testing::hostRunner().run(Context(), Command{.name = "calvex-no-such-program-xyz"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), kErrProgramNotFound));
  EXPECT_EQ(r.error().message(),
            "exec: \"calvex-no-such-program-xyz\": executable file not found in $PATH");
}

TEST(CommandRunner, TimeLimitKillsTheWholeGroup) {
  // The shell's own child (sleep) holds the output pipe too; only killing the
  // group lets run() return before sleep would end.
  auto r = testing::hostRunner().run(Context(), sh("echo started; sleep 30; echo never", 200ms));
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), kErrDeadlineExceeded)) << r.error().message();
  expectNoChildren();
}

TEST(CommandRunner, CancellationKillsAndReaps) {
  auto [ctx, cancel] = withCancel(Context());
  std::jthread canceller([cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  // The cancel fires about 50ms in; run() wakes from poll, kills and reaps sh, and reports
  // kErrCanceled.
  auto r = testing::hostRunner().run(ctx, sh("sleep 30"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), kErrCanceled)) << r.error().message();
  expectNoChildren();

  // Already cancelled: nothing is started.
  auto again = testing::hostRunner().run(ctx, sh("echo hi"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(is(again.error(), kErrCanceled));
}

TEST(CommandRunner, OutputIsBoundedButFullyDrained) {
  // head writes 300000 bytes but only 1000 are kept; the rest is still read, so sh is not blocked
  // on a full pipe, reaches its echo and exits 0.
  Command c = sh("head -c 300000 /dev/zero; echo tail >&2");
  c.maxOutput = 1000;
  auto r = testing::hostRunner().run(Context(), c);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out.size(), 1000u);
  EXPECT_TRUE(r->outTruncated);
  EXPECT_EQ(r->err, "tail\n");
  EXPECT_TRUE(r->status.success());
}

TEST(CommandRunner, ChildSeesOnlyStandardStreamsAndNothingLeaks) {
  int before = openFdCount();
  // The shell lists its own descriptors: 0, 1, 2 and nothing of ours.
  auto r = output(testing::hostRunner(), Context(), sh("ls /proc/$$/fd"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "0\n1\n2\n");
  // Equal counts before and after show that run() closed every pipe end and /dev/null descriptor
  // it opened.
  EXPECT_EQ(openFdCount(), before);
}

TEST(CommandRunner, ChildStartsWithDefaultSignals) {
  // An agent ignoring SIGPIPE must not hand that to its children.
  auto old = ::signal(SIGPIPE, SIG_IGN);
  auto r = output(testing::hostRunner(), Context(), sh("grep SigIgn /proc/$$/status"));
  ::signal(SIGPIPE, old);
  ASSERT_TRUE(r);
  // The SigIgn line is a hex mask with bit signal-1 set for each ignored signal; the SIGPIPE bit
  // must be clear.
  unsigned long long mask = std::strtoull(r->substr(r->find(':') + 1).c_str(), nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << *r;
}

TEST(CommandRunner, EnvironmentCanBeReplaced) {
  Command c = sh("echo \"$ONLY\"");
  // The replaced environment needs its own PATH, because the runner looks sh up on the PATH of the
  // environment the child will get.
  c.env = std::vector<std::string>{"ONLY=this", "PATH=/usr/bin:/bin"};
  auto r = output(testing::hostRunner(), Context(), c);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "this\n");
}

TEST(CommandRunner, ProgramIsFoundOnThePathOfTheEnvironmentItRunsWith) {
  auto dir = std::filesystem::temp_directory_path() / ("calvex-runner-path-" + std::to_string(::getpid()));
  // Each directory holds a script that prints its directory's name, so the output shows which PATH
  // was searched.
  for (auto sub : {"runner", "own"}) {
    std::filesystem::create_directories(dir / sub);
    std::ofstream(dir / sub / "calvex-tool") << "#!/bin/sh\necho " << sub << "\n";
    std::filesystem::permissions(dir / sub / "calvex-tool", std::filesystem::perms::owner_all);
  }
  HostCommandRunner runner(Environment({"PATH=/usr/bin:/bin:" + (dir / "runner").string()}));
  EXPECT_EQ(output(runner, Context(), Command{.name = "calvex-tool"}).value_or(""), "runner\n");
  // A command's own environment brings its own PATH.
  Command own{.name = "calvex-tool", .env = std::vector<std::string>{"PATH=/usr/bin:/bin:" + (dir / "own").string()}};
  EXPECT_EQ(output(runner, Context(), own).value_or(""), "own\n");
  // Nothing comes from this process's PATH.
  HostCommandRunner bare(Environment({"PATH=/nonexistent"}));
  // This runner's PATH holds only a nonexistent directory, so even sh is not found.
  EXPECT_TRUE(is(bare.run(Context(), sh("true")).error(), kErrProgramNotFound));
  std::filesystem::remove_all(dir);
}

TEST(Environment, LookupAndSet) {
  Environment env({"PATHX=no", "PATH=/a", "EMPTY=", "PATH=/second", "NOEQUALS"});
  EXPECT_EQ(env.lookup("PATH"), "/a");  // the first entry of a name
  EXPECT_EQ(env.lookup("EMPTY"), "");
  // A name that is only a prefix of an entry's name, or an entry without "=", never matches.
  EXPECT_EQ(env.lookup("PAT"), std::nullopt);
  EXPECT_EQ(env.lookup("NOEQUALS"), std::nullopt);
  EXPECT_EQ(env.get("MISSING"), "");
  // set replaces only the first PATH entry in place; the later duplicate stays, and a new name is
  // appended with its value kept as is, "=" included.
  env.set("PATH", "/b");
  env.set("NEW", "x=y");
  EXPECT_EQ(env.entries(),
            (std::vector<std::string>{"PATHX=no", "PATH=/b", "EMPTY=", "PATH=/second", "NOEQUALS", "NEW=x=y"}));
  const char* block[] = {"A=1", "B=2", nullptr};
  EXPECT_EQ(Environment::fromBlock(block).entries(), (std::vector<std::string>{"A=1", "B=2"}));
  EXPECT_TRUE(Environment::fromBlock(nullptr).entries().empty());
}

TEST(Process, DroppedHandleKillsAndReaps) {
  {
    auto p = Process::spawn({.path = "/bin/sleep", .args = {"30"}});
    ASSERT_TRUE(p) << p.error().message();
    // After the move the source has pid -1, so only moved is running; leaving the scope kills and
    // reaps it.
    Process moved = std::move(*p);
    EXPECT_TRUE(moved.running());
    EXPECT_FALSE(p->running());
  }
  expectNoChildren();
}

TEST(Process, SignalAndWaitReportTheSignal) {
  auto p = Process::spawn({.path = "/bin/sleep", .args = {"30"}});
  ASSERT_TRUE(p);
  // SIGTERM ends sleep, and wait() decodes the termination signal into status.signal.
  ASSERT_TRUE(p->signal(SIGTERM));
  auto st = p->wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGTERM);
  EXPECT_EQ(st->describe(), "signal: terminated");
  EXPECT_FALSE(p->running());
  EXPECT_TRUE(p->signal(SIGKILL));  // harmless after reaping
}

TEST(Process, SignalFromAnotherThreadWhileWaiting) {
  auto p = Process::spawn({.path = "/bin/sleep", .args = {"30"}});
  ASSERT_TRUE(p);
  // The signal must get through while the main thread is blocked in wait(), which holds no lock
  // during its blocking waitid.
  std::jthread killer([&] {
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(p->signal(SIGKILL));
  });
  auto st = p->wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->describe(), "signal: killed");
  killer.join();
  EXPECT_TRUE(p->signal(SIGKILL));  // reaped: nothing is signalled
  auto again = p->tryWait();
  ASSERT_TRUE(again);
  // tryWait on an already reaped child returns the stored status.
  EXPECT_EQ((*again)->signal, SIGKILL);
}

TEST(Process, SpawnFailureIsAnError) {
  // No PATH search happens here: posix_spawn itself fails on the missing file, and spawn() returns
  // that as an error.
  auto p = Process::spawn({.path = "/nonexistent/prog"});
  ASSERT_FALSE(p);
  EXPECT_TRUE(is(p.error(), kErrNotFound)) << p.error().message();
}

TEST(FindProgram, SearchesPathInOrder) {
  auto dir = std::filesystem::temp_directory_path() / ("calvex-find-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "a");
  std::filesystem::create_directories(dir / "b");
  for (auto sub : {"a", "b"}) {
    std::ofstream(dir / sub / "tool") << "#!/bin/sh\n";
  }
  std::filesystem::permissions(dir / "b" / "tool", std::filesystem::perms::owner_all);
  // a/tool is not executable and is skipped; a directory named like the tool too.
  std::filesystem::create_directories(dir / "c" / "tool");
  std::string list = (dir / "c").string() + ":" + (dir / "a").string() + ":" + (dir / "b").string();
  auto r = findProgram("tool", list);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (dir / "b" / "tool").string());
  // Searching only the directory of the non-executable file finds nothing.
  EXPECT_TRUE(is(findProgram("tool", (dir / "a").string()).error(), kErrProgramNotFound));
  // A name with a slash is taken as a path, so the empty list is never searched.
  EXPECT_TRUE(findProgram((dir / "b" / "tool").string(), ""));
  std::filesystem::remove_all(dir);
}

#if defined(__linux__)
// Children that die with their parent behave like any other child for their
// owner: streams, exit status, a failed exec reported as an error.
TEST(DieWithParent, OwnerSeesStreamsStatusAndExecFailure) {
  auto p = Process::spawn({.path = "/bin/sh",
                           .args = {"-c", "echo out; echo err >&2; exit 3"},
                           .stdoutMode = Stdio::kPipe,
                           .stderrMode = Stdio::kPipe,
                           .dieWithParent = true});
  ASSERT_TRUE(p) << p.error().message();
  UniqueFd out = p->takeStdout(), err = p->takeStderr();
  auto slurp = [](int fd) {
    std::string s;
    char buf[64];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, n);
    return s;
  };
  // Each read loop ends only at end of stream, once the child has exited and closed its pipe ends.
  EXPECT_EQ(slurp(out.get()), "out\n");
  EXPECT_EQ(slurp(err.get()), "err\n");
  auto st = p->wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 3);

  int before = openFdCount();
  auto bad = Process::spawn({.path = "/nonexistent/prog", .dieWithParent = true});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(is(bad.error(), kErrNotFound)) << bad.error().message();
  // An exec failure must leave no descriptor open and no child to reap.
  EXPECT_EQ(openFdCount(), before);
  expectNoChildren();
}

// The kernel's parent-death signal follows the thread that forked; a child
// started from a thread that has since ended must keep running.
TEST(DieWithParent, SurvivesTheThreadThatAskedForIt) {
  Process child;
  std::thread([&] {
    auto p = Process::spawn({.path = "/bin/sleep", .args = {"30"}, .dieWithParent = true});
    ASSERT_TRUE(p) << p.error().message();
    child = std::move(*p);
  }).join();
  // After the spawning thread has ended, tryWait must still report the child as running.
  std::this_thread::sleep_for(100ms);
  auto st = child.tryWait();
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->has_value()) << "child died with its spawning thread";
}

// Run as a separate process by KilledParentTakesItsChild: starts a child that
// must die with it, writes the child's pid, then waits to be killed.
TEST(DieWithParent, HelperParent) {
  const char* pidFile = std::getenv("CALVEX_TEST_PDEATH_PIDFILE");
  if (!pidFile) GTEST_SKIP() << "run by KilledParentTakesItsChild";
  auto p = Process::spawn({.path = "/bin/sleep", .args = {"60"}, .dieWithParent = true});
  ASSERT_TRUE(p);
  {
    // The pid goes to a temporary file that is then renamed, so the reader never sees a partly
    // written file.
    std::ofstream(std::string(pidFile) + ".tmp") << p->pid();
  }
  std::filesystem::rename(std::string(pidFile) + ".tmp", pidFile);
  // Sleeps until the outer test kills this process with SIGKILL.
  std::this_thread::sleep_for(60s);
}

TEST(DieWithParent, KilledParentTakesItsChild) {
  auto pidFile = std::filesystem::temp_directory_path() / ("calvex-pdeath-" + std::to_string(::getpid()));
  std::filesystem::remove(pidFile);
  std::vector<std::string> env;
  // The helper gets this process's environment plus the pid-file variable that keeps it from
  // skipping.
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("CALVEX_TEST_PDEATH_PIDFILE=" + pidFile.string());
  auto parent = Process::spawn({.path = std::filesystem::read_symlink("/proc/self/exe").string(),
                                .args = {"--gtest_filter=DieWithParent.HelperParent"},
                                .env = env,
                                .stdoutMode = Stdio::kNull});
  ASSERT_TRUE(parent) << parent.error().message();
  pid_t grandchild = 0;
  // Polls up to 500 times at 20ms, about 10 seconds, for the helper's pid file.
  for (int i = 0; i < 500 && !grandchild; ++i) {
    std::ifstream in(pidFile);
    if (!(in >> grandchild)) std::this_thread::sleep_for(20ms);
  }
  ASSERT_GT(grandchild, 0);
  // kill with signal 0 only checks that the grandchild exists before its parent is killed.
  ASSERT_EQ(::kill(grandchild, 0), 0);
  ASSERT_TRUE(parent->signal(SIGKILL));
  ASSERT_TRUE(parent->wait());
  // The grandchild is reparented and reaped by init once killed; poll until
  // the pid is gone (or is a zombie awaiting its new parent).
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string pid, comm, state;
    // The third field of /proc/<pid>/stat is the state; a missing file or a zombie counts as gone,
    // checked up to 100 times at 10ms.
    gone = !(stat >> pid >> comm >> state) || state == "Z";
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "child outlived its killed parent";
  // A surviving grandchild is killed so the test leaves nothing running.
  if (!gone) ::kill(grandchild, SIGKILL);
  std::filesystem::remove(pidFile);
}
#endif

}  // namespace
}  // namespace calvex::process
