// The OpenAI-compatible client against a running llama-server: the same
// contract tests run against the test double and, where this machine has
// one, against the real program with a tiny model the tests write; then the
// double's scripted behaviours (tool calls in fragments, reasoning, failures
// part way, refusals, stalls, crashes, slow starts) through the client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <thread>

#include "services/agent/internal/runtime/engine/errors.h"
#include "packages/core/temp_dir_testing.h"
#include "services/agent/internal/runtime/llamaclient/openai_compat.h"
#include "services/agent/internal/runtime/gguf/tiny_model_testing.h"
#include "tests/fakes/llama_server.h"

namespace calvex::runtime {
namespace {

using namespace std::chrono_literals;
using calvex::testing::LlamaServer;
using calvex::testing::startLlamaServer;
using ::testing::HasSubstr;

// One directory with the tiny model for the whole program.
std::unique_ptr<TempDir>& workTempDir() {
  // The pointer is kept apart from workDir's cached string so that the global environment can
  // destroy it at the end. A function-local static is used instead of a namespace-scope object, so
  // nothing depends on the order in which statics are initialised.
  static std::unique_ptr<TempDir> dir;
  return dir;
}
const std::string& workDir() {
  // The lambda runs once, on the first call to workDir, from whichever test gets there first.
  // Static local initialisation is thread-safe, so the directory is created and the tiny model is
  // written before any server is started or any path is handed out.
  static const std::string dir = [] {
    workTempDir() = std::make_unique<TempDir>("calvex-llama");
    testing::writeTinyLlamaModel(workTempDir()->str() + "/tiny.gguf");
    return workTempDir()->str();
  }();
  return dir;
}
// Every server in this file loads this one file, and workDir guarantees that the file exists
// before the path is returned.
std::string modelPath() { return workDir() + "/tiny.gguf"; }

// Removes the directory once every test has run (and every server stopped).
class RemoveWorkDir : public ::testing::Environment {
 public:
  // Destroying the TempDir is what removes the directory. workDir's cached string is not cleared,
  // so it names a path that no longer exists and must not be used after this.
  void TearDown() override { workTempDir().reset(); }
};
// Registering the environment from a namespace-scope initialiser hooks it into the test program
// without a custom main. gtest takes ownership of the pointer.
const auto* const kRemoveWorkDir = ::testing::AddGlobalTestEnvironment(new RemoveWorkDir);

// Any backend name other than "real" selects the double. An empty path means that program is
// unavailable, and SetUp turns that into a skip.
std::string programFor(const std::string& backend) {
  return backend == "real" ? calvex::testing::realLlamaServerPath() : calvex::testing::fakeLlamaServerPath();
}

// The chat command line the agent gives a language model, planned small.
std::vector<std::string> chatArgs() {
  // A small context and two slots keep the real program quick to start, and keep each request's
  // window short enough for RefusalsAreEngineErrors to overflow.
  return {"--model", modelPath(), "--alias", "test/tiny", "--n-gpu-layers", "999", "--jinja",
          "--parallel", "2", "--ctx-size", "512"};
}
// Embedding mode with mean pooling. The batch and micro-batch sizes equal the context size, so one
// whole input fits in a single batch.
std::vector<std::string> embeddingArgs() {
  return {"--model", modelPath(), "--alias", "test/embed", "--n-gpu-layers", "999", "--embedding", "--pooling",
          "mean", "--parallel", "1", "--ctx-size", "256", "--batch-size", "256", "--ubatch-size", "256"};
}

// The text is JSON-encoded into Content, so quotes or backslashes in it still make valid JSON.
// This is also how a "fake:" script reaches the double. A temperature of 0 asks for greedy
// sampling.
openai::ChatRequest ask(std::string text, int64_t maxTokens = 8) {
  openai::ChatRequest r;
  r.Model = "test/tiny";
  openai::Message m;
  m.Role = "user";
  m.Content = json::Raw(json::encode(text));
  r.Messages.push_back(std::move(m));
  r.MaxCompletionTokens = maxTokens;
  r.Temperature = 0.0;
  return r;
}

// Each streamed piece is kept separately so that tests can check where the pieces split and how
// many there were, not just the joined text.
struct Answer {
  std::vector<std::string> content, reasoning;
  Result<ChatResult> result;
  // Joins the content pieces only; reasoning pieces are never part of text().
  std::string text() const {
    std::string t;
    for (const auto& c : content) t += c;
    return t;
  }
};

// Both callbacks always return ok(), so streaming is never stopped from this side. The vectors are
// captured by reference and filled while Chat runs, so they are complete when a is returned.
Answer chat(const OpenAICompatEngine& e, const openai::ChatRequest& req, const Context& ctx = Context()) {
  Answer a;
  a.result = e.Chat(
      ctx, req,
      [&](std::string_view t) {
        a.content.emplace_back(t);
        return ok();
      },
      [&](std::string_view t) {
        a.reasoning.emplace_back(t);
        return ok();
      });
  return a;
}

// --- the contract, against both ------------------------------------------

class LlamaServerContract : public ::testing::TestWithParam<std::string> {
 protected:
  // One chat server per backend, started by the first test that needs it.
  static LlamaServer& chatServer(const std::string& backend) {
    // operator[] inserts a null pointer the first time a backend is asked for, and the null check
    // below then decides whether to start a server.
    auto& slot = servers()[backend];
    if (!slot) {
      auto srv = startLlamaServer(programFor(backend), workDir(), chatArgs());
      // The function throws instead of using ASSERT because gtest's ASSERT macros only compile in
      // functions returning void. The exception fails the test that asked for the server.
      if (!srv) throw std::runtime_error(srv.error().message());
      slot = std::make_unique<LlamaServer>(std::move(*srv));
      if (auto st = slot->waitReady(Context(), 60s); !st) throw std::runtime_error(st.error().message());
    }
    return *slot;
  }
  static std::map<std::string, std::unique_ptr<LlamaServer>>& servers() {
    static std::map<std::string, std::unique_ptr<LlamaServer>> m;
    return m;
  }
  // The suite covers both backends, so this stops the servers of both. It runs before the global
  // environment removes the model directory.
  static void TearDownTestSuite() { servers().clear(); }

  void SetUp() override {
    // Skipping here means the test body never runs, so chatServer is never asked to start a
    // program with an empty path.
    if (programFor(GetParam()).empty()) {
      GTEST_SKIP() << "no llama-server on this machine: set CALVEX_TEST_LLAMA_SERVER or put one on PATH";
    }
  }
  // The base URL has a trailing slash here and none elsewhere in this file, so both forms go
  // through the client.
  OpenAICompatEngine engine() { return OpenAICompatEngine(chatServer(GetParam()).baseURL() + "/"); }
};

TEST_P(LlamaServerContract, StartsLoadingThenReadyAndStopsOnSigint) {
  // The double loads for a while on purpose; the real one takes what it takes.
  std::vector<std::string> env;
  // Loading is held for 300 ms, giving waitReady the chance to see loading replies. The real
  // program's load time is not controlled, so the count is only checked for the double.
  if (GetParam() == "double") env.push_back("FAKE_LLAMA_LOAD_MS=300");
  auto srv = startLlamaServer(programFor(GetParam()), workDir(), chatArgs(), env);
  ASSERT_TRUE(srv) << srv.error().message();
  OpenAICompatEngine e(srv->baseURL());
  int loading = 0;
  ASSERT_TRUE(srv->waitReady(Context(), 60s, &loading)) << srv->log();
  if (GetParam() == "double") {
    EXPECT_GT(loading, 0);
  }
  EXPECT_TRUE(e.Health(Context()));

  // Exit code 0 after SIGINT within 5 s shows the program shut down cleanly rather than being
  // killed by stop.
  auto st = srv->stop(5s, SIGINT);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->code, 0) << st->describe();
  // Once the process has stopped, the port no longer answers, so Health must fail.
  auto gone = e.Health(Context());
  EXPECT_FALSE(gone);
}

TEST_P(LlamaServerContract, StreamsContentWithFinishReason) {
  auto e = engine();
  // The loop runs once without and once with usage requested. The extra usage chunk at the end of
  // the stream must leave every check below unchanged.
  for (bool usage : {false, true}) {
    auto req = ask("hi", 6);
    if (usage) req.StreamOptions = openai::StreamOptions{true};
    auto a = chat(e, req);
    ASSERT_TRUE(a.result) << a.result.error().message() << "\n" << chatServer(GetParam()).log();
    EXPECT_FALSE(a.text().empty());
    // There is at most one piece per generated token: with a limit of 6 tokens, more than 6 pieces
    // would mean deltas were split or repeated on the way.
    EXPECT_LE(a.content.size(), 6u);
    EXPECT_TRUE(a.reasoning.empty());
    // "length" is returned when the 6 tokens run out before the model stops by itself.
    EXPECT_THAT(a.result->FinishReason, ::testing::AnyOf("stop", "length"));
    EXPECT_TRUE(a.result->ToolCalls.empty());
  }
}

TEST_P(LlamaServerContract, ServesChatsAtOnce) {
  auto e = engine();
  std::vector<Answer> answers(5);
  std::vector<std::thread> ts;
  // Five requests against --parallel 2 put more requests in flight than there are slots. Each
  // thread writes only its own element, and the vector is never resized, so the references stay
  // valid.
  for (auto& a : answers) ts.emplace_back([&] { a = chat(e, ask("at once", 4)); });
  for (auto& t : ts) t.join();
  for (const auto& a : answers) {
    ASSERT_TRUE(a.result) << a.result.error().message();
    EXPECT_FALSE(a.text().empty());
  }
}

TEST_P(LlamaServerContract, RefusalsAreEngineErrors) {
  auto e = engine();
  // A prompt far longer than a slot's context.
  std::string words;
  // Thousands of words go far past the 512-token context, whatever the tokenizer makes of them.
  for (int i = 0; i < 3000; ++i) words += "lorem ";
  auto a = chat(e, ask(words));
  ASSERT_FALSE(a.result);
  const auto* h = as<EngineHTTPError>(a.result.error());
  ASSERT_NE(h, nullptr) << a.result.error().message();
  EXPECT_EQ(h->Status, 400);
  EXPECT_TRUE(h->ClientError());
  EXPECT_THAT(h->Message, HasSubstr("exceeds the available context size"));
  EXPECT_TRUE(a.content.empty());

  // The chat server was started without --embedding, so an embeddings request is refused with 501.
  // The client reports just the status, as the exact message below requires.
  openai::EmbeddingsRequest req;
  req.Model = "test/tiny";
  req.Input = json::Raw(R"("hello")");
  auto emb = e.Embeddings(Context(), req);
  ASSERT_FALSE(emb);
  EXPECT_EQ(emb.error().message(), "openai engine embeddings: status 501");
}

TEST_P(LlamaServerContract, EmbeddingServerReturnsOneVectorPerInput) {
  auto srv = startLlamaServer(programFor(GetParam()), workDir(), embeddingArgs());
  ASSERT_TRUE(srv) << srv.error().message();
  ASSERT_TRUE(srv->waitReady(Context(), 60s)) << srv->log();
  OpenAICompatEngine e(srv->baseURL());
  openai::EmbeddingsRequest req;
  req.Model = "test/embed";
  // Two inputs in one array should give two vectors, indexed in input order and of equal length
  // because one model produces both.
  req.Input = json::Raw(R"(["first text","second text"])");
  auto emb = e.Embeddings(Context(), req);
  ASSERT_TRUE(emb) << emb.error().message();
  EXPECT_EQ(emb->Object, "list");
  ASSERT_EQ(emb->Data.size(), 2u);
  EXPECT_EQ(emb->Data[0].Index, 0);
  EXPECT_EQ(emb->Data[1].Index, 1);
  EXPECT_FALSE(emb->Data[0].Vector.empty());
  EXPECT_EQ(emb->Data[0].Vector.size(), emb->Data[1].Vector.size());
  EXPECT_GT(emb->Usage.PromptTokens, 0);
}

// The name generator returns the parameter itself, so the tests are named after "double" and
// "real".
INSTANTIATE_TEST_SUITE_P(Backends, LlamaServerContract, ::testing::Values("double", "real"),
                         [](const auto& info) { return info.param; });

// --- the double's scripted behaviours -------------------------------------

class LlamaServerDouble : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One double is shared by every test in this fixture, since none of them ends the process.
    auto srv = startLlamaServer(calvex::testing::fakeLlamaServerPath(), workDir(), chatArgs());
    ASSERT_TRUE(srv) << srv.error().message();
    server_ = std::make_unique<LlamaServer>(std::move(*srv));
    ASSERT_TRUE(server_->waitReady(Context(), 30s)) << server_->log();
  }
  static void TearDownTestSuite() { server_.reset(); }
  // The double reads the JSON after "fake:" as the script for this one answer.
  static openai::ChatRequest scripted(std::string script) { return ask("fake:" + script, 0); }
  OpenAICompatEngine engine() { return OpenAICompatEngine(server_->baseURL()); }
  static std::unique_ptr<LlamaServer> server_;
};
// Out-of-class definition that the static member needs; it stays null until SetUpTestSuite runs.
std::unique_ptr<LlamaServer> LlamaServerDouble::server_;

TEST_F(LlamaServerDouble, ScriptedAnswersThroughTheClient) {
  struct Case {
    std::string name;
    std::string script;
    std::vector<std::string> content, reasoning;
    std::string finish;
    std::string toolCalls;
  };
  // A content string is streamed word by word, with the leading space kept on each piece.
  // Tool-call arguments are split into the given number of pieces. Where no id is scripted, the
  // answer carries call_3. Indexes come back as 0 and 1 in the order the calls appear, not as
  // scripted. A scripted "stop" alongside tool calls still ends in "tool_calls".
  const Case cases[] = {
      {"content word by word", R"({"content":"The sky is blue"})", {"The", " sky", " is", " blue"}, {}, "stop", ""},
      {"reasoning first, then content", R"({"reasoning":"Let me think","content":["Four"]})",
       {"Four"}, {"Let", " me", " think"}, "stop", ""},
      {"reasoning under the other key", R"({"reasoning":["r"],"reasoning_key":"reasoning","content":["c"]})",
       {"c"}, {"r"}, "stop", ""},
      {"tool calls in many fragments over two indexes",
       R"({"tool_calls":[{"index":3,"name":"get_weather","arguments":"{\"city\":\"Paris\",\"unit\":\"celsius\"}","pieces":3},)"
       R"({"index":1,"id":"call_b","name":"get_time","arguments":"{\"tz\":\"Europe/Paris\"}","pieces":2}]})",
       {}, {}, "tool_calls",
       R"([{"id":"call_3","type":"function","index":0,"function":{"name":"get_weather","arguments":"{\"city\":\"Paris\",\"unit\":\"celsius\"}"}},)"
       R"({"id":"call_b","type":"function","index":1,"function":{"name":"get_time","arguments":"{\"tz\":\"Europe/Paris\"}"}}])"},
      {"a server that says stop beside tool calls still ends in tool_calls",
       R"({"content":["x"],"tool_calls":[{"index":0,"id":"c","name":"f"}],"finish_reason":"stop"})", {"x"}, {},
       "tool_calls", R"([{"id":"c","type":"function","index":0,"function":{"name":"f","arguments":"{}"}}])"},
      {"raw deltas", R"({"deltas":[{"content":"a","reasoning_content":"r"},{"role":"assistant"},{"content":"b"}]})",
       {"a", "b"}, {"r"}, "stop", ""},
      {"slow tokens", R"({"content":["a","b","c"],"delay_ms":20})", {"a", "b", "c"}, {}, "stop", ""},
      {"the server's own finish reason", R"({"content":["a"],"finish_reason":"length"})", {"a"}, {}, "length", ""},
  };
  auto e = engine();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = chat(e, scripted(c.script));
    ASSERT_TRUE(a.result) << a.result.error().message();
    EXPECT_EQ(a.content, c.content);
    EXPECT_EQ(a.reasoning, c.reasoning);
    EXPECT_EQ(a.result->FinishReason, c.finish);
    // Tool calls are compared as serialised JSON text, so key order and spacing matter; with no
    // calls the text is empty.
    EXPECT_EQ(a.result->ToolCalls.str(), c.toolCalls);
  }
}

TEST_F(LlamaServerDouble, FailuresThroughTheClient) {
  struct Case {
    std::string name;
    std::string script;
    int status;
    std::string message;
    size_t contentBefore;
  };
  // error_after counts content pieces sent before the error line, and contentBefore expects
  // exactly that many to have reached the callback. A body that is not JSON comes back trimmed of
  // surrounding whitespace.
  const Case cases[] = {
      {"an error line part way through the stream", R"({"content":"one two three four","error_after":2})", 500,
       "Failed to parse tool call arguments as JSON", 2},
      {"an error line with the server's own code",
       R"({"content":["a"],"error_after":1,"error":{"code":503,"message":"slot unavailable","type":"unavailable_error"}})",
       503, "slot unavailable", 1},
      {"a refusal before streaming", R"({"status":400,"message":"tools are not supported"})", 400,
       "tools are not supported", 0},
      {"a server error before streaming", R"({"status":500,"message":"oops"})", 500, "oops", 0},
      {"an error body that is not JSON", R"({"status":502,"body":"  bad gateway \n"})", 502, "bad gateway", 0},
  };
  auto e = engine();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = chat(e, scripted(c.script));
    ASSERT_FALSE(a.result);
    const auto* h = as<EngineHTTPError>(a.result.error());
    ASSERT_NE(h, nullptr) << a.result.error().message();
    EXPECT_EQ(h->Status, c.status);
    EXPECT_EQ(h->Message, c.message);
    EXPECT_EQ(a.content.size(), c.contentBefore);
  }
}

TEST_F(LlamaServerDouble, StallEndsWithTheCallersContext) {
  auto e = engine();
  // withCancel gives a derived context and the function that cancels it.
  auto [ctx, cancel] = withCancel(Context());
  std::atomic<int> pieces{0};
  // cancel is captured by copy under its own name because C++17 lambdas cannot capture structured
  // bindings.
  std::thread watcher([&, cancel = cancel] {
    // Cancel once the stream has stalled after its two tokens.
    while (pieces < 2) std::this_thread::sleep_for(1ms);
    // The extra 50 ms makes it likely that the client is blocked reading the stalled stream when
    // cancel arrives, rather than sitting between two pieces.
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  // Reasoning is passed as nullptr because this script sends none.
  auto r = e.Chat(ctx, scripted(R"({"content":["a","b","c"],"stall_after":2})"),
                  [&](std::string_view) {
                    ++pieces;
                    return ok();
                  },
                  nullptr);
  watcher.join();
  ASSERT_FALSE(r);
  // The cancellation must surface as kErrCanceled, not as an HTTP or transport error.
  EXPECT_TRUE(is(r.error(), kErrCanceled)) << r.error().message();
  EXPECT_EQ(pieces.load(), 2);
  // The 5 s bound shows the call returned soon after cancel instead of waiting on the stalled
  // server.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The server is still fine for the next request.
  auto next = chat(e, ask("after the stall"));
  EXPECT_TRUE(next.result);
}

// This test starts its own double, not the shared one, because the script kills the process.
TEST(LlamaServerDoubleProcess, CrashOnDemandIsATransportErrorNotAnAnswer) {
  auto srv = startLlamaServer(calvex::testing::fakeLlamaServerPath(), workDir(), chatArgs());
  ASSERT_TRUE(srv) << srv.error().message();
  ASSERT_TRUE(srv->waitReady(Context(), 30s)) << srv->log();
  OpenAICompatEngine e(srv->baseURL());
  auto a = chat(e, ask(R"(fake:{"content":["a","b","c"],"crash_after":2})"));
  ASSERT_FALSE(a.result);
  // A null EngineHTTPError shows the crash is not reported as a server answer with a status.
  EXPECT_EQ(as<EngineHTTPError>(a.result.error()), nullptr) << a.result.error().message();
  EXPECT_EQ(a.content.size(), 2u);
  auto st = srv->process().wait();
  ASSERT_TRUE(st);
  // The double ends itself with SIGKILL, so wait reports that signal rather than an exit code.
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_FALSE(e.Health(Context()));
}

TEST(LlamaServerDoubleProcess, CommandLineAndStartFailures) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int exitCode;
    std::string logHas;
  };
  // A file with non-GGUF bytes, which the double must refuse to load.
  std::string notModel = workDir() + "/not-a-model.gguf";
  ASSERT_TRUE(writeFileAtomic(notModel, "not gguf", 0600));
  const Case cases[] = {
      {"an option the server does not know", {"--model", modelPath(), "--frobnicate"}, {}, 1,
       "invalid argument: --frobnicate"},
      {"a number that is not one", {"--model", modelPath(), "--parallel", "two"}, {}, 1, "invalid value"},
      {"a file that is not a model", {"--model", notModel}, {}, 1, "failed to load model"},
      {"a missing model", {"--model", workDir() + "/missing.gguf"}, {}, 1, "failed to load model"},
      {"an exit asked for during start-up", {"--model", modelPath()}, {"FAKE_LLAMA_EXIT_AT_START=3"}, 3, "exiting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Launching the process succeeds in every case; each failure shows only as the exit code and
    // the log.
    auto srv = startLlamaServer(calvex::testing::fakeLlamaServerPath(), workDir(), c.args, c.env);
    ASSERT_TRUE(srv) << srv.error().message();
    // There is no waitReady here, since these starts never become ready. The test waits for the
    // process to exit by itself.
    auto st = srv->process().wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, c.exitCode);
    EXPECT_THAT(srv->log(), HasSubstr(c.logHas));
  }

  // The full command line of a chat model with a projector is accepted and
  // logged as given; SIGINT can be ignored on request, SIGTERM still stops it.
  std::string argsLog = workDir() + "/args.log";
  // --mmproj reuses the tiny model's path so that the option names a file that exists.
  std::vector<std::string> args = {"--model", modelPath(), "--alias", "org/model", "--n-gpu-layers", "999",
                                   "--jinja", "--parallel", "3", "--ctx-size", "3072", "--mmproj", modelPath()};
  auto srv = startLlamaServer(calvex::testing::fakeLlamaServerPath(), workDir(), args,
                              {"FAKE_LLAMA_ARGS_LOG=" + argsLog, "FAKE_LLAMA_IGNORE_SIGINT=1"});
  ASSERT_TRUE(srv) << srv.error().message();
  ASSERT_TRUE(srv->waitReady(Context(), 30s)) << srv->log();
  auto logged = readFile(argsLog);
  ASSERT_TRUE(logged);
  // This checks one contiguous stretch of the logged line, so those options must be logged in the
  // given order, separated by single spaces.
  EXPECT_THAT(*logged, HasSubstr("--alias org/model --n-gpu-layers 999 --jinja --parallel 3 --ctx-size 3072"));
  // With FAKE_LLAMA_IGNORE_SIGINT set, the server must still answer Health 200 ms after SIGINT.
  ASSERT_TRUE(srv->process().signal(SIGINT));
  realClock().sleep(Context(), 200ms);
  EXPECT_TRUE(OpenAICompatEngine(srv->baseURL()).Health(Context()));
  auto st = srv->stop(5s, SIGTERM);
  ASSERT_TRUE(st) << st.error().message();
  // SIGTERM still ends it with exit code 0.
  EXPECT_EQ(st->code, 0);
}

}  // namespace
}  // namespace calvex::runtime
