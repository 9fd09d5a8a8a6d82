/*
 * Tests the agent's command line in two ways: by calling Main and run in process with a swapped
 * IO, and by spawning the built program with an exact environment. runAgent captures the spawned
 * program's stdout and stderr in files and returns them with its exit status. The cases check the
 * printed text and exit status, and which data directory ends up holding the node's private key.
 * Further cases check ctl poll against a local API server and against a socket that never answers,
 * and check that the instance lock allows one holder per directory.
 */
#include "services/agent/cmd/agent/cli.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "packages/core/files.h"
#include "packages/core/temp_dir_testing.h"
#include "packages/json/record.h"
#include "services/agent/cmd/agent/instance_lock.h"
#include "services/agent/internal/localapi/server.h"

extern char** environ;

using namespace calvex;
using namespace calvex::agent;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// The spawned program comes from the build tree, so these cases need the agent built first.
const std::string kAgent = std::string(CALVEX_BINARY_DIR) + "/services/agent/cmd/agent/agent";

// code stays -1 when the spawn itself failed; a program killed by a signal gets 128 plus the
// signal number, as a shell reports it.
struct Outcome {
  int code = -1;
  std::string out, err;
};

// Runs the built agent with exactly the given environment.
Outcome runAgent(const std::vector<std::string>& args, const std::vector<std::string>& env,
                 const std::string& scratch) {
  // Both files are truncated on each spawn, so a call never sees output left over from an earlier
  // case in the same scratch directory.
  std::string outPath = scratch + "/stdout", errPath = scratch + "/stderr";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // argv[0] is the program path; the strings in args stay alive until posix_spawn returns, which
  // is all it needs.
  std::vector<char*> argv{const_cast<char*>(kAgent.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Only the given entries make up the child's environment; nothing is inherited from the test
  // process, so HOME and every CALVEX_ variable come from the case.
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  Outcome o;
  if (posix_spawn(&pid, kAgent.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) return o;
  posix_spawn_file_actions_destroy(&fa);
  // A program that hangs is killed, so the case fails instead of the run.
  int status = 0;
  // The loop polls every 10 ms. After 3000 polls, about 30 s, it sends SIGKILL and keeps polling
  // until the child is reaped, so a hung program ends with code 128 + 9 = 137.
  for (int i = 0; waitpid(pid, &status, WNOHANG) == 0; ++i) {
    if (i == 3000) kill(pid, SIGKILL);
    usleep(10000);
  }
  o.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  o.out = readFile(outPath).value_or("");
  o.err = readFile(errPath).value_or("");
  return o;
}

// Builds the exact text printStatusJSON writes: two-space indent, keys in this order and a
// trailing newline. The values are pasted in unescaped, so callers pass them already escaped.
std::string statusJSON(bool enrolled, const std::string& node, const std::string& hub,
                       const std::string& engine, const std::string& dir) {
  return "{\n  \"enrolled\": " + std::string(enrolled ? "true" : "false") + ",\n  \"node_id\": \"" + node +
         "\",\n  \"hub_url\": \"" + hub + "\",\n  \"engine\": \"" + engine + "\",\n  \"data_dir\": \"" + dir +
         "\"\n}\n";
}

}  // namespace

TEST(FlagValue, ScansArgumentsInOrder) {
  using V = std::vector<std::string>;
  struct Case {
    V args;
    const char* want;
  } cases[] = {
      {{}, ""},
      {{"--data-dir", "/x"}, "/x"},
      {{"--data-dir=/x"}, "/x"},
      {{"--data-dir="}, ""},
      {{"--data-dir=", "--data-dir", "/y"}, ""},  // the first that yields decides
      {{"--data-dir"}, ""},                       // nothing after it
      {{"--json", "--data-dir", "/x", "--data-dir", "/y"}, "/x"},
      {{"--data-dir", "--json"}, "--json"},
      {{"--data-dirx", "/x"}, ""},
      {{"--data-dir=a=b"}, "a=b"},
      {{"-data-dir", "/x"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(flagValue(c.args, "--data-dir"), c.want);
}

TEST(StatusJSON, KeyOrderIndentAndEscaping) {
  TempDir tmp{"calvex-cli"};
  std::string dir = tmp.str();
  auto store = platform::NewFileCredStore(dir + "/creds");
  auto id = identity::LoadOrCreate(*store);
  ASSERT_TRUE(id);
  config::Config cfg;
  cfg.HubURL = "wss://h/?a=1&b=<2>";
  cfg.Engine = "echo";
  cfg.DataDir = "/d\"q\\";
  std::FILE* f = std::tmpfile();
  ASSERT_TRUE(printStatusJSON(**id, cfg, f));
  std::rewind(f);
  char buf[1024];
  std::string got(buf, std::fread(buf, 1, sizeof buf, f));
  std::fclose(f);
  EXPECT_EQ(got, statusJSON(false, "", "wss://h/?a=1\\u0026b=\\u003c2\\u003e", "echo", "/d\\\"q\\\\"));
}

// The swapped loader sets DataDir and then fails. Every subcommand except ctl and service must
// exit 1 before any credential is created; even "bogus" gets 1, not 2, because the configuration
// is checked before the usage text is reached.
TEST(Run, ConfigurationErrorStopsAllButCtlAndService) {
  TempDir tmp{"calvex-cli"};
  std::string dir = tmp.str();
  setenv("CALVEX_DATA_DIR", dir.c_str(), 1);
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  IO io{out, err, [&](config::Config& c, const config::LoadOptions&) {
          c.DataDir = dir;
          return Status(fail(Error("CALVEX_HUB_URL is required")));
        }};
  // stderr collects one "error:" line per call; the check at the end reads only the first.
  for (const char* sub : {"status", "bogus", "run", "enroll", "update"}) {
    EXPECT_EQ(Main({sub}, io), 1) << sub;
  }
  EXPECT_FALSE(fileExists(dir + "/creds"));  // nothing was created
  {
    // service goes on to its own handler, which asks for a word.
    auto r = run("service", {}, io);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "usage: agent service install|uninstall|start|stop|status");
    // ctl goes on to the socket, which is not there.
    r = run("ctl", {"status"}, io);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), StartsWith("could not reach a running agent (is `agent run` started?): "));
    // ctl poll answers all the same, with the reason for each missing part.
    r = run("ctl", {"poll"}, io);
    // poll succeeds with the configuration broken and reports the load error as its enrollment
    // part, as the check below reads back.
    ASSERT_TRUE(r) << r.error().message();
  }
  std::rewind(out);
  {
    char buf[4096];
    std::string text(buf, std::fread(buf, 1, sizeof buf, out));
    EXPECT_THAT(text, HasSubstr("\"enrollment\": \"CALVEX_HUB_URL is required\""));
  }
  std::rewind(err);
  char buf[4096];
  std::string text(buf, std::fread(buf, 1, sizeof buf, err));
  EXPECT_THAT(text, StartsWith("error: CALVEX_HUB_URL is required\n"));
  std::fclose(out);
  std::fclose(err);
  unsetenv("CALVEX_DATA_DIR");
}

// The built program against the command-line rules: what it prints, its exit
// status, and which data directory it used.
TEST(AgentProgram, CommandLineEdgeCases) {
  TempDir tmp{"calvex-cli"};
  std::string scratch = tmp.str();
  // With HOME set and neither the option nor CALVEX_DATA_DIR, the agent falls back to this
  // directory.
  std::string home = scratch + "/home";  // default data dir: home/.config/calvex
  std::string dflt = home + "/.config/calvex";
  std::string env = scratch + "/env";  // CALVEX_DATA_DIR set in the environment
  std::string x = scratch + "/x";
  std::string corrupt = scratch + "/corrupt";
  ASSERT_TRUE(makeDirs(corrupt + "/creds", 0700));
  // A 63-byte key file, which the agent reports as "corrupt private key" and must leave untouched.
  ASSERT_TRUE(writeFileAtomic(corrupt + "/creds/node_private_key.secret", std::string(63, 'k'), 0600));
  std::string agentEnvDir = scratch + "/withenv";
  ASSERT_TRUE(makeDirs(agentEnvDir, 0700));
  // The spaces around "=" are part of what the loader must accept; the case that empties
  // CALVEX_HUB_URL in the environment reads its hub from here.
  ASSERT_TRUE(writeFileAtomic(agentEnvDir + "/agent.env", "CALVEX_HUB_URL = wss://from-agent-env\n", 0600));

  std::string usage(kUsage);
  const std::string hub = "wss://hub.test";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> extraEnv;
    int code;
    std::string out;          // exact stdout, unless prefixed "~" (must not start with "{")
    std::string err;          // substring of stderr ("" means empty, "*" anything)
    // An empty keyCreatedIn means none of the three watched directories may hold a key after the
    // run.
    std::string keyCreatedIn;  // data directory that must hold the key afterwards
  } cases[] = {
      {{}, {}, 2, usage, "", ""},
      {{"version"}, {}, 0, "0.14.0\n", "", ""},
      {{"version", "--data-dir", x}, {}, 0, "0.14.0\n", "", ""},
      {{"--data-dir", x, "run"}, {}, 2, usage, "", dflt},  // the option is not a subcommand's
      {{"bogus"}, {}, 2, usage, "", dflt},                  // unknown still makes the key
      {{""}, {}, 2, usage, "", dflt},
      {{"status", "--json", "--data-dir", x}, {}, 0, statusJSON(false, "", hub, "builtin", x), "", x},
      {{"status", "--json", "--data-dir=" + x}, {}, 0, statusJSON(false, "", hub, "builtin", x), "", x},
      {{"status", "--json"}, {"CALVEX_DATA_DIR=" + env}, 0, statusJSON(false, "", hub, "builtin", env), "", env},
      {{"status", "--json", "--data-dir=", "--data-dir", x}, {"CALVEX_DATA_DIR=" + env}, 0,
       statusJSON(false, "", hub, "builtin", env), "", env},
      {{"status", "--json", "--data-dir", x}, {"CALVEX_DATA_DIR=" + env}, 0,
       statusJSON(false, "", hub, "builtin", x), "", x},  // the option wins over the environment
      {{"status", "--json", "--data-dir", x}, {"CALVEX_ENGINE=echo"}, 0,
       statusJSON(false, "", hub, "echo", x), "", x},
      {{"status", "--json", "--data-dir", x}, {"CALVEX_ENGINE=ECHO"}, 0,
       statusJSON(false, "", hub, "builtin", x), "", x},
      {{"status", "--json", "--data-dir", agentEnvDir}, {"CALVEX_HUB_URL="}, 0,
       statusJSON(false, "", "wss://from-agent-env", "builtin", agentEnvDir), "", agentEnvDir},
      {{"status", "--data-dir", x, "--json"}, {}, -1, "~", "*", x},  // text form: first arg is not --json
      {{"status", "--json", "--data-dir", corrupt}, {}, 1, "", "error: corrupt private key\n", ""},
      {{"enroll", "--data-dir", x, "tok"}, {"CALVEX_HUB_URL=ftp://h"}, 1, "",
       "error: enroll request: unsupported hub url scheme \"ftp\"\n", x},
      {{"run", "--data-dir", x}, {}, 1, "", "error: not enrolled; run `agent enroll <token>` first\n", x},
      {{"ctl", "status", "--data-dir", scratch + "/ctl"}, {}, 1, "", "could not reach a running agent", ""},
      {{"ctl", "bogus"}, {}, 1, "", "error: usage: agent ctl status|models|account|poll\n", ""},
      {{"ctl"}, {}, 1, "", "error: usage: agent ctl status|models|account|poll\n", ""},
      {{"service", "bogus"}, {}, 1, "", "error: usage: agent service install|uninstall|start|stop|status\n", ""},
#if defined(__APPLE__)
      {{"update"}, {"CALVEX_MANAGED=app"}, 1, "",
       "error: self-update is disabled for the bundled macOS app (ADR-0039); the app updates as a whole signed unit "
       "instead\n",
       dflt},
#else
      // The tray's CALVEX_MANAGED=app makes no bundle here: the agent updates itself.
      {{"update"}, {"CALVEX_MANAGED=app", "CALVEX_UPDATE_URL=http://127.0.0.1:1/update.json"}, 1, "",
       "error: GET \"http://127.0.0.1:1/update.json\": ", dflt},
#endif
  };
  // home, x and env are removed before every case so that key presence reflects this run alone;
  // corrupt and agentEnvDir are kept for their cases.
  for (const auto& c : cases) {
    std::system(("rm -rf " + home + " " + x + " " + env).c_str());
    std::vector<std::string> e{"HOME=" + home, "PATH=/usr/bin:/bin", "CALVEX_HUB_URL=" + hub, "TZ=UTC"};
    for (const auto& kv : c.extraEnv) {
      // The key keeps its "=", so "CALVEX_DATA_DIR=/s/env" removes only an existing
      // "CALVEX_DATA_DIR=..." entry, not a longer name sharing the prefix, before the new entry is
      // appended.
      auto key = kv.substr(0, kv.find('=') + 1);
      std::erase_if(e, [&](const std::string& s) { return s.starts_with(key); });
      e.push_back(kv);
    }
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    Outcome o = runAgent(c.args, e, scratch);
    if (c.code >= 0) {
      EXPECT_EQ(o.code, c.code) << label << " stderr: " << o.err;
    }
    if (c.out == "~") {
      EXPECT_FALSE(o.out.starts_with("{")) << label;
    } else {
      EXPECT_EQ(o.out, c.out) << label;
    }
    if (c.err.empty()) {
      EXPECT_EQ(o.err, "") << label;
    } else if (c.err != "*") {
      EXPECT_THAT(o.err, HasSubstr(c.err)) << label;
      // Every expected stderr text must also begin the output with "error: ", including the
      // substring-only ctl cases.
      EXPECT_THAT(o.err, StartsWith("error: ")) << label;
    }
    // Exactly the expected directory, or none of the three, holds the key after the run.
    for (const auto& d : {dflt, x, env}) {
      bool want = d == c.keyCreatedIn;
      EXPECT_EQ(fileExists(d + "/creds/node_private_key.secret"), want) << label << " in " << d;
    }
  }
  // The mistyped data directory of ctl was never created.
  EXPECT_FALSE(fileExists(scratch + "/ctl"));
  // The corrupt key is left as it was.
  EXPECT_EQ(readFile(corrupt + "/creds/node_private_key.secret")->size(), 63u);
}

TEST(AgentProgram, EnrolledNodeShowsItsId) {
  TempDir tmp{"calvex-cli"};
  std::string dir = tmp.str();
  ASSERT_TRUE(makeDirs(dir + "/creds", 0700));
  ASSERT_TRUE(writeFileAtomic(dir + "/creds/node_id.secret", "node-42", 0600));
  std::vector<std::string> env{"HOME=" + dir, "CALVEX_HUB_URL=wss://h", "CALVEX_DATA_DIR=" + dir};
  // A node id without a credential is not enrolled.
  Outcome o = runAgent({"status", "--json"}, env, dir);
  EXPECT_EQ(o.out, statusJSON(false, "", "wss://h", "builtin", dir));
  ASSERT_TRUE(writeFileAtomic(dir + "/creds/node_credential.secret", "secret-cred", 0600));
  o = runAgent({"status", "--json"}, env, dir);
  EXPECT_EQ(o.out, statusJSON(true, "node-42", "wss://h", "builtin", dir));
  // The credential value must never be printed on either stream.
  EXPECT_THAT(o.out + o.err, ::testing::Not(HasSubstr("secret-cred")));
}

TEST(AgentProgram, FilesThatAreNotRegularOrTooBigAreRefusedWithoutWaiting) {
  TempDir tmp{"calvex-cli"};
  std::string dir = tmp.str();
  std::vector<std::string> env{"HOME=" + dir, "CALVEX_DATA_DIR=" + dir};
  // A FIFO would block the open until someone writes to it.
  ASSERT_EQ(mkfifo((dir + "/agent.env").c_str(), 0600), 0);
  // The FIFO env file is skipped without blocking; the run exits 0, and the warning appears on
  // stderr as a JSON log line.
  Outcome o = runAgent({"status", "--json"}, env, dir);
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.err, HasSubstr("\"msg\":\"env file ignored\""));
  EXPECT_THAT(o.err, HasSubstr("open " + dir + "/agent.env: not a regular file"));

  // Over 1 MiB the file is not read, its hub URL included; the warning says so.
  ASSERT_EQ(unlink((dir + "/agent.env").c_str()), 0);
  // One MiB of '#' after the URL line puts the file over the 1048576-byte limit, so the hub URL it
  // holds is dropped too.
  ASSERT_TRUE(writeFileAtomic(dir + "/agent.env", "CALVEX_HUB_URL=wss://from-agent-env\n" + std::string(1 << 20, '#'),
                              0600));
  o = runAgent({"status", "--json"}, env, dir);
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, ::testing::Not(HasSubstr("from-agent-env")));
  EXPECT_THAT(o.err, HasSubstr("read " + dir + "/agent.env: file larger than 1048576 bytes"));
  ASSERT_EQ(unlink((dir + "/agent.env").c_str()), 0);

  // A key file that is a FIFO stops the command with a clear error.
  ASSERT_EQ(unlink((dir + "/creds/node_private_key.secret").c_str()), 0);  // made by the runs above
  ASSERT_EQ(mkfifo((dir + "/creds/node_private_key.secret").c_str(), 0600), 0);
  // Both subcommands stop at the key file with the exact open error and exit 1.
  for (const char* sub : {"status", "run"}) {
    o = runAgent({sub}, env, dir);
    EXPECT_EQ(o.code, 1) << sub;
    EXPECT_EQ(o.err, "error: open " + dir + "/creds/node_private_key.secret: not a regular file\n") << sub;
  }
}

// What `ctl poll` prints, read back.
struct PollAnswer {
  // The four parts are kept as raw JSON so that they can be compared as text with what each single
  // command prints; errors maps a part's name to why it is missing.
  json::Raw enrollment, status, models, account;
  std::map<std::string, std::string> errors;
  static auto jsonFields() {
    using json::field;
    return json::fields(field("enrollment", &PollAnswer::enrollment), field("status", &PollAnswer::status),
                        field("models", &PollAnswer::models), field("account", &PollAnswer::account),
                        field("errors", &PollAnswer::errors));
  }
};

// One call answers what status --json and the three ctl queries answer,
// each part as its own command prints it, or the reason it is missing.
TEST(AgentProgram, PollAnswersEveryQueryOfTheTrayInOneCall) {
  TempDir tmp{"calvex-cli"};
  std::string dir = tmp.str();
  std::vector<std::string> env{"HOME=" + dir, "CALVEX_HUB_URL=wss://h", "CALVEX_DATA_DIR=" + dir};
  // Indentation aside, a part is what its own command prints.
  auto same = [](const json::Raw& part, const std::string& printed) {
    auto strip = [](std::string_view s) {
      std::string o;
      for (char c : s) {
        if (c != ' ' && c != '\n') o += c;
      }
      return o;
    };
    return strip(part.view()) == strip(printed);
  };

  // No agent runs: the enrollment, and why each live part is missing.
  Outcome o = runAgent({"ctl", "poll"}, env, dir);
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "");
  auto a = json::decode<PollAnswer>(o.out);
  ASSERT_TRUE(a) << o.out;
  EXPECT_TRUE(same(a->enrollment, runAgent({"status", "--json"}, env, dir).out)) << o.out;
  EXPECT_TRUE(a->status.empty() && a->models.empty() && a->account.empty()) << o.out;
  // With no agent listening, exactly the three live parts fail, each with the reach error.
  ASSERT_EQ(a->errors.size(), 3u) << o.out;
  for (const auto& [key, text] : a->errors) {
    EXPECT_THAT(text, StartsWith("could not reach a running agent (is `agent run` started?): ")) << key;
  }

  // A running agent whose hub is down for the catalog, and a broken key.
  localapi::Status status;
  status.Version = "0.14.0";
  status.NodeID = "node-42";
  status.Connected = true;
  localapi::AccountInfo account;
  account.EarnedTodayMicros = 1234567;
  // The catalog callback fails with "hub down", yet the models part is still present as the empty
  // catalog that ctl models prints.
  localapi::Server srv(
      dir + "/" + std::string(localapi::kSocketName), [&] { return status; },
      [](const Context&) -> Result<localapi::NodeCatalog> { return fail(Error("hub down")); },
      [&](const Context&) -> Result<localapi::AccountInfo> { return account; });
  auto [ctx, cancel] = withCancel(Context());
  std::thread serving([&, c = ctx] { (void)srv.Serve(c); });
  // Waits up to 500 × 10 ms = 5 s for the server's socket file before polling.
  for (int i = 0; i < 500 && !fileExists(srv.socketPath()); ++i) usleep(10000);
  ASSERT_EQ(unlink((dir + "/creds/node_private_key.secret").c_str()), 0);
  // The 63-byte key makes only the enrollment part fail while the live parts succeed, so errors
  // holds a single entry.
  ASSERT_TRUE(writeFileAtomic(dir + "/creds/node_private_key.secret", std::string(63, 'k'), 0600));
  o = runAgent({"ctl", "poll"}, env, dir);
  // Cancelling only after the spawned poll returns keeps the server answering for the whole run.
  cancel();
  serving.join();
  ASSERT_EQ(o.code, 0) << o.err;
  a = json::decode<PollAnswer>(o.out);
  ASSERT_TRUE(a) << o.out;
  EXPECT_TRUE(a->enrollment.empty());
  EXPECT_TRUE(same(a->status, json::encode(status))) << o.out;
  EXPECT_TRUE(same(a->account, json::encode(account))) << o.out;
  EXPECT_TRUE(same(a->models, R"({"data":[],"offered":[]})")) << "the catalog as `ctl models` has it";
  EXPECT_EQ(a->errors["enrollment"], "corrupt private key");
  EXPECT_EQ(a->errors.size(), 1u) << o.out;

  // An agent that takes the connection and never answers: after the status
  // has timed out, the other two are not asked (each would wait again).
  int hung = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock = srv.socketPath();
  // sun_path needs room for the path plus its terminating NUL, which the memcpy copies.
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  ASSERT_EQ(::bind(hung, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(hung, 8), 0);
  o = runAgent({"ctl", "poll"}, env, dir);
  ::close(hung);
  ASSERT_EQ(o.code, 0) << o.err;
  a = json::decode<PollAnswer>(o.out);
  ASSERT_TRUE(a) << o.out;
  EXPECT_THAT(a->errors["status"], HasSubstr("/status\": i/o timeout"));
  EXPECT_EQ(a->errors["models"], a->errors["status"]);
  EXPECT_EQ(a->errors["account"], a->errors["status"]);
}

TEST(InstanceLock, OneHolderPerDataDirectoryUntilItLetsGo) {
  TempDir tmp{"calvex-cli"};
  std::string dir = tmp.str();
  auto first = InstanceLock::acquire(dir);
  ASSERT_TRUE(first) << first.error().message();
  // The lock file holds the holder's pid and a newline; a second acquire, even from the same
  // process, is refused with that pid in the message.
  EXPECT_EQ(readFile(dir + "/agent.lock").value_or(""), std::to_string(getpid()) + "\n");
  auto second = InstanceLock::acquire(dir);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "another agent is already running on data directory " + dir + " (pid " +
                                          std::to_string(getpid()) + ")");
  { auto released = std::move(*first); }
  EXPECT_TRUE(InstanceLock::acquire(dir));

  // Not a regular file: refused rather than waited on.
  TempDir fifoTmp{"calvex-cli"};
  std::string fifoDir = fifoTmp.str();
  ASSERT_EQ(mkfifo((fifoDir + "/agent.lock").c_str(), 0600), 0);
  // A FIFO at the lock path is refused at once instead of blocking the open.
  auto fifo = InstanceLock::acquire(fifoDir);
  ASSERT_FALSE(fifo);
  EXPECT_THAT(fifo.error().message(), HasSubstr("not a regular file"));
}
