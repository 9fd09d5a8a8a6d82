/*
 * Checks ChatStream on its own and then OpenAICompatEngine against a local TestServer that writes
 * raw HTTP responses. feedStream drives one ChatStream with a body cut into pieces and records
 * every callback, so the table tests can compare the callback order, finish reason and tool calls
 * for the same body fed whole, byte by byte and in 7-byte pieces. The HTTP tests cover what Chat
 * sends, refusals before and after the request, error bodies, cancellation, callback errors, cut
 * bodies and transport errors. EndlessStream serves a stream the client abandons and records when
 * its writes start failing.
 */
#include "services/agent/internal/runtime/llamaclient/openai_compat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "packages/http/test_server.h"
#include "services/agent/internal/runtime/llamaclient/chat_stream.h"
#include "services/agent/internal/runtime/engine/errors.h"

namespace calvex::runtime {
namespace {

using namespace std::chrono_literals;
using namespace calvex::http::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// One chunk line as llama-server writes it, around the given choices.
std::string chunk(std::string_view choices, std::string_view extra = "") {
  // The double braces are fmt's escape for literal braces; extra is spliced inside the object just
  // before its closing brace (for example a usage member), and the trailing blank line ends the
  // event.
  return fmt::format(
      "data: {{\"choices\":{},\"created\":1,\"id\":\"chatcmpl-x\",\"model\":\"m\",\"system_fingerprint\":\"b1\","
      "\"object\":\"chat.completion.chunk\"{}}}\n\n",
      choices, extra);
}
// finish goes in as raw JSON, so a real reason must be passed quoted, as R"("length")"; the
// default null means no finish reason.
std::string delta(std::string_view d, std::string_view finish = "null") {
  return chunk(fmt::format(R"([{{"finish_reason":{},"index":0,"delta":{}}}])", finish, d));
}
// The opening chunk carries a role and null content; no case expects a callback from it.
const std::string kRole = delta(R"({"role":"assistant","content":null})");
const std::string kDone = "data: [DONE]\n\n";

// content and reasoning keep each callback's text apart, while order shows how the two interleave.
struct Seen {
  std::vector<std::string> content, reasoning;
  // Both callbacks in one list, in call order ("c:" or "r:" in front).
  std::vector<std::string> order;
};

struct Run {
  Seen seen;
  Result<ChatResult> result;
};

// Feeds body to a ChatStream in pieces of the given size (0: whole).
Run feedStream(std::string_view body, size_t pieceSize, bool withReasoning = true, size_t longest = kLongestLine) {
  // Run holds both the callbacks' record and the finish() result, so a case can check them
  // together.
  Run run;
  DeltaFunc onContent = [&](std::string_view t) {
    run.seen.content.emplace_back(t);
    run.seen.order.push_back("c:" + std::string(t));
    return ok();
  };
  // Left empty when withReasoning is false, so the path that drops reasoning text is exercised.
  DeltaFunc onReasoning;
  if (withReasoning) {
    onReasoning = [&](std::string_view t) {
      run.seen.reasoning.emplace_back(t);
      run.seen.order.push_back("r:" + std::string(t));
      return ok();
    };
  }
  // Both DeltaFuncs are locals of this function, so they outlive the stream that holds them by
  // reference.
  ChatStream s(Context(), onContent, onReasoning, longest);
  // Piece size 0 means the whole body in one feed; the max keeps the step above zero.
  size_t step = pieceSize == 0 ? std::max<size_t>(body.size(), 1) : pieceSize;
  for (size_t at = 0; at < body.size(); at += step) {
    // Feeding stops at the first false, as the header asks, and finish() is called either way.
    if (!s.feed(body.substr(at, step))) break;
  }
  run.result = s.finish();
  return run;
}

TEST(ChatStream, StreamsInLinesCallbacksAndResultOut) {
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> order;  // callbacks, in order
    std::string finish;
    std::string toolCalls;  // "" when none
    bool withReasoning = true;
  };
  // Indexes 3 and 1 arrive interleaved, with their arguments split over several deltas; the
  // expected result lists 3 first because it was seen first, renumbers index to 0 and 1, and
  // builds ids call_3 and call_1 from the stream indexes.
  const std::string toolCallsStream =
      kRole +
      delta(R"({"tool_calls":[{"index":3,"type":"function","function":{"name":"get_weather","arguments":""}}]})") +
      delta(R"({"tool_calls":[{"index":1,"function":{"name":"get_time","arguments":"{\"tz\""}}]})") +
      delta(R"({"tool_calls":[{"index":3,"function":{"arguments":"{\"city\":"}}]})") +
      delta(R"({"tool_calls":[{"index":1,"function":{"arguments":":\"UTC\"}"}},{"index":3,"function":{"arguments":"\"Paris\"}"}}]})") +
      delta("{}", R"("stop")") + kDone;
  const Case cases[] = {
      {"llama-server's own shape: role, content, finish, usage, done",
       kRole + delta(R"({"content":"Hel"})") + delta(R"({"content":"lo"})") + delta("{}", R"("length")") +
           chunk("[]", R"(,"usage":{"completion_tokens":2,"prompt_tokens":5,"total_tokens":7})") + kDone,
       {"c:Hel", "c:lo"}, "length", ""},
      {"no [DONE]: the finish reason seen so far", kRole + delta(R"({"content":"a"})") + delta("{}", R"("length")"),
       {"c:a"}, "length", ""},
      {"no [DONE] and no finish reason: stop", delta(R"({"content":"a"})"), {"c:a"}, "stop", ""},
      {"the last unfinished line still counts",
       delta(R"({"content":"a"})") + R"(data: {"choices":[{"index":0,"delta":{"content":"tail"},"finish_reason":"length"}]})",
       {"c:a", "c:tail"}, "length", ""},
      {"[DONE] without a space ends the stream",
       delta(R"({"content":"a"})") + "data:[DONE]\n" + delta(R"({"content":"late"})"), {"c:a"}, "stop", ""},
      {"[DONE] with trailing white space ends the stream",
       delta(R"({"content":"a"})") + "data:   [DONE]  \r\n" + delta(R"({"content":"late"})"), {"c:a"}, "stop", ""},
      {"anything after [DONE] is JSON that fails: skipped",
       delta(R"({"content":"a"})") + "data: [DONE] x\n" + delta(R"({"content":"b"})"), {"c:a", "c:b"}, "stop", ""},
      {"CRLF lines, comments, other fields, short and blank lines",
       ": keep-alive\r\nevent: message\r\nid: 7\r\ndata\r\ndat\r\n\r\n   data: {\"choices\":[{\"index\":0,"
       "\"delta\":{\"content\":\"x\"},\"finish_reason\":null}]}   \r\n",
       {"c:x"}, "stop", ""},
      {"lines that do not decode are skipped",
       "data: {not json\n" + chunk(R"({"index":0})") + chunk(R"([{"index":"zero","delta":{"content":"lost"}}])") +
           delta(R"({"content":"ok"})"),
       {"c:ok"}, "stop", ""},
      {"a delta that does not decode is skipped, its finish reason still read",
       delta(R"({"content":5})", R"("length")") + delta(R"({"tool_calls":[{"index":"1"}]})"), {}, "length", ""},
      {"reasoning_content wins over reasoning, and comes before content",
       delta(R"({"reasoning_content":"think","reasoning":"other","content":"say"})") +
           delta(R"({"reasoning":"only reasoning"})") + delta(R"({"reasoning_content":"","reasoning":"fallback"})"),
       {"r:think", "c:say", "r:only reasoning", "r:fallback"}, "stop", ""},
      {"without a reasoning callback reasoning is dropped and content flows",
       delta(R"({"reasoning_content":"think"})") + delta(R"({"content":"say"})"), {"c:say"}, "stop", "", false},
      {"several choices: each in order, the last finish reason wins",
       chunk(R"([{"index":0,"delta":{"content":"a"},"finish_reason":"stop"},)"
             R"({"index":1,"delta":{"content":"b"},"finish_reason":"length"}])"),
       {"c:a", "c:b"}, "length", ""},
      {"empty and null finish reasons keep the last real one",
       delta(R"({"content":"a"})", R"("length")") + delta("{}", R"("")") + delta("null"), {"c:a"}, "length", ""},
      {"tool calls: first-seen order, positions as index, ids made from stream indexes, args joined",
       toolCallsStream, {}, "tool_calls",
       R"([{"id":"call_3","type":"function","index":0,"function":{"name":"get_weather","arguments":"{\"city\":\"Paris\"}"}},)"
       R"({"id":"call_1","type":"function","index":1,"function":{"name":"get_time","arguments":"{\"tz\":\"UTC\"}"}}])"},
      {"tool call without arguments, later id and name overwrite, empty values never clear",
       delta(R"({"tool_calls":[{"index":0,"id":"first","function":{"name":"a"}}]})") +
           delta(R"({"tool_calls":[{"index":0,"id":"second","type":"","function":{"name":"b"}}]})") +
           delta(R"({"tool_calls":[{"index":0,"id":"","function":{"name":""}}]})"),
       {}, "tool_calls",
       R"([{"id":"second","type":"function","index":0,"function":{"name":"b","arguments":"{}"}}])"},
      {"an empty tool_calls list is no tool call", delta(R"({"content":"a","tool_calls":[]})"), {"c:a"}, "stop", ""},
  };
  // Each case is run three ways (whole, 1-byte and 7-byte pieces), so a line split across feeds
  // must give exactly the same callbacks and result.
  for (const auto& c : cases) {
    for (size_t piece : {size_t(0), size_t(1), size_t(7)}) {
      SCOPED_TRACE(fmt::format("{} (pieces of {})", c.name, piece));
      auto run = feedStream(c.body, piece, c.withReasoning);
      ASSERT_TRUE(run.result) << run.result.error().message();
      EXPECT_EQ(run.seen.order, c.order);
      EXPECT_EQ(run.result->FinishReason, c.finish);
      EXPECT_EQ(run.result->ToolCalls.str(), c.toolCalls);
    }
  }
}

// A server that fails after streaming has started sends one error line and
// ends the body: that is a failure, not an answer cut short.
TEST(ChatStream, ErrorLineEndsTheStreamWithTheServersError) {
  struct Case {
    std::string line;
    int status;
    std::string message;
  };
  // A numeric code outside 400-599, a text code or no code gives 500; with no message the error's
  // message is the error member's own JSON, as the 502 case shows.
  const Case cases[] = {
      {R"(data: {"error":{"code":500,"message":"tool call parse failed","type":"server_error"}})", 500,
       "tool call parse failed"},
      {R"(data: {"error":{"code":503,"message":"Loading model","type":"unavailable_error"}})", 503, "Loading model"},
      {R"(data: {"error":{"code":400,"message":"bad","type":"invalid_request_error"}})", 400, "bad"},
      {R"(data: {"error":{"code":200,"message":"odd code"}})", 500, "odd code"},
      {R"(data: {"error":{"code":"E1","message":"text code"}})", 500, "text code"},
      {R"(data: {"error":{"message":"no code"}})", 500, "no code"},
      {R"(data: {"error":"plain text"})", 500, "plain text"},
      {R"(data: {"error":{"code":502}})", 502, R"({"error":{"code":502}})"},
      // An error member next to chunk members, or beside a member that does
      // not decode as a chunk's, is still an error.
      {R"(data: {"choices":[],"error":{"code":500,"message":"both"}})", 500, "both"},
      {R"(data: {"choices":7,"error":{"code":500,"message":"broken chunk"}})", 500, "broken chunk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The content delta after the error line must never reach the callback; only "partial",
    // delivered before it, may.
    auto run = feedStream(kRole + delta(R"({"content":"partial"})") + c.line + "\n\n" + delta(R"({"content":"x"})"), 0);
    EXPECT_THAT(run.seen.content, ElementsAre("partial"));
    ASSERT_FALSE(run.result);
    const auto* h = as<EngineHTTPError>(run.result.error());
    ASSERT_NE(h, nullptr) << run.result.error().message();
    EXPECT_EQ(h->Status, c.status);
    EXPECT_EQ(run.result.error().message(), c.message);
  }
  // A null error is no error.
  auto run = feedStream(delta(R"({"content":"a"})") + R"(data: {"error":null,"choices":[]})" "\n", 0);
  ASSERT_TRUE(run.result) << run.result.error().message();
}

// lineOf pads the content so the line without its newline is exactly size bytes: kLongestLine
// bytes still fit, one more fails with kErrLineTooLong before any content is delivered.
TEST(ChatStream, LongestLineIsOneMebibyte) {
  // The content is as long as needed to make the whole line the given size.
  auto lineOf = [](size_t size) {
    std::string head = R"(data: {"choices":[{"index":0,"delta":{"content":")";
    std::string tail = R"("}}]})";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail + "\n";
  };
  // One piece reaches the limit inside a single feed; 4096-byte pieces reach it across many feeds
  // while the line is still unfinished.
  for (size_t piece : {size_t(0), size_t(4096)}) {
    auto fits = feedStream(lineOf(kLongestLine) + delta(R"({"content":"after"})"), piece);
    ASSERT_TRUE(fits.result) << fits.result.error().message();
    ASSERT_EQ(fits.seen.content.size(), 2u);
    EXPECT_EQ(fits.seen.content[1], "after");

    auto over = feedStream(lineOf(kLongestLine + 1) + delta(R"({"content":"after"})"), piece);
    ASSERT_FALSE(over.result);
    EXPECT_TRUE(is(over.result.error(), kErrLineTooLong)) << over.result.error().message();
    EXPECT_TRUE(over.seen.content.empty());
  }
  // An unfinished line is held no longer than the limit either.
  LineReader r(16);
  auto st = r.feed(std::string(10, 'a'), [](std::string_view) { return true; });
  ASSERT_TRUE(st);
  st = r.feed(std::string(7, 'a'), [](std::string_view) { return true; });
  ASSERT_FALSE(st);
  EXPECT_LE(r.buffered(), 16u);
}

TEST(ChatStream, CallbackErrorEndsAtOnceAndIsReturnedUnchanged) {
  const ErrorKind kHubGone{"hub gone"};
  for (bool inReasoning : {false, true}) {
    int calls = 0;
    DeltaFunc onContent = [&](std::string_view) -> Status {
      ++calls;
      if (!inReasoning && calls == 2) return fail(kHubGone);
      return ok();
    };
    DeltaFunc onReasoning = [&](std::string_view) -> Status {
      ++calls;
      if (inReasoning && calls == 2) return fail(kHubGone);
      return ok();
    };
    // Trace: the first feed's single line makes call 1 and returns true; in the second feed the
    // first line makes call 2, which fails, so the other two lines of that piece are never
    // delivered; the third feed is refused with no call at all.
    ChatStream s(Context(), onContent, onReasoning);
    std::string field = inReasoning ? "reasoning_content" : "content";
    std::string one = delta(fmt::format(R"({{"{}":"t"}})", field));
    EXPECT_TRUE(s.feed(one));
    EXPECT_FALSE(s.feed(one + one + one));
    EXPECT_FALSE(s.feed(one));
    auto r = s.finish();
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), kHubGone));
    EXPECT_EQ(r.error().message(), "hub gone");
    EXPECT_EQ(calls, 2);
  }
}

// --- over HTTP -------------------------------------------------------------

std::string sseHead() {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
}

// The text is JSON-encoded, so the message content is a plain JSON string.
openai::ChatRequest userSays(std::string text) {
  openai::ChatRequest r;
  r.Model = "m";
  openai::Message m;
  m.Role = "user";
  m.Content = json::Raw(json::encode(text));
  r.Messages.push_back(std::move(m));
  return r;
}

// out is captured by reference and must outlive the returned callback.
DeltaFunc collect(std::vector<std::string>& out) {
  return [&out](std::string_view t) {
    out.emplace_back(t);
    return ok();
  };
}

TEST(OpenAICompatEngine, NameAndBaseURL) {
  EXPECT_EQ(OpenAICompatEngine("http://127.0.0.1:8080/v1/").baseURL(), "http://127.0.0.1:8080/v1");
  EXPECT_EQ(OpenAICompatEngine("http://h/v1///").baseURL(), "http://h/v1");
  EXPECT_EQ(OpenAICompatEngine("http://h/v1").Name(), "openai");
  EXPECT_EQ(OpenAICompatEngine("http://h/v1", "").Name(), "openai");
  EXPECT_EQ(OpenAICompatEngine("http://h/v1", "llama").Name(), "llama");
}

TEST(OpenAICompatEngine, ChatAlwaysStreamsUpstreamAndCopiesMaxCompletionTokens) {
  TestServer srv([](const auto&, tcp::socket& s) { writeRaw(s, sseHead() + delta(R"({"content":"hi"})") + kDone); });
  OpenAICompatEngine e(srv.url("/v1/"));
  struct Case {
    int64_t maxTokens, maxCompletion;
    int64_t wantMaxTokens;
  };
  // MaxCompletionTokens is copied into MaxTokens only when MaxTokens is 0 and it is positive:
  // {0,256} sends 256, {100,256} keeps 100, {0,0} sends 0; MaxCompletionTokens itself is always
  // passed on unchanged.
  for (const auto& c : {Case{0, 256, 256}, Case{100, 256, 100}, Case{0, 0, 0}}) {
    auto req = userSays("hello");
    req.MaxTokens = c.maxTokens;
    req.MaxCompletionTokens = c.maxCompletion;
    // An empty StreamOptions must still reach the server as {}, not be dropped.
    req.StreamOptions = openai::StreamOptions{};  // passed on as given: {}
    std::vector<std::string> content;
    auto r = e.Chat(Context(), req, collect(content), nullptr);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_THAT(content, ElementsAre("hi"));
    auto seen = srv.last();
    EXPECT_EQ(seen.target(), "/v1/chat/completions");
    EXPECT_EQ(seen[bhttp::field::content_type], "application/json");
    EXPECT_EQ(seen[bhttp::field::accept], "text/event-stream");
    auto sent = json::decode<openai::ChatRequest>(seen.body());
    ASSERT_TRUE(sent) << seen.body();
    // userSays never sets Stream, so true here comes from Chat itself.
    EXPECT_TRUE(sent->Stream);
    EXPECT_EQ(sent->MaxTokens, c.wantMaxTokens);
    EXPECT_EQ(sent->MaxCompletionTokens, c.maxCompletion);
    EXPECT_THAT(seen.body(), HasSubstr(R"("stream_options":{})"));
  }
}

TEST(OpenAICompatEngine, AudioIsRefusedBeforeAnythingIsSent) {
  std::atomic<int> requests{0};
  TestServer srv([&](const auto&, tcp::socket& s) {
    ++requests;
    writeRaw(s, sseHead() + kDone);
  });
  OpenAICompatEngine e(srv.url("/v1"));
  auto req = userSays("first");
  openai::Message audio;
  audio.Role = "user";
  audio.Content = json::Raw(R"([{"type":"text","text":"listen"},{"type":"input_audio","input_audio":{"data":"AA=="}}])");
  req.Messages.push_back(audio);
  std::vector<std::string> content;
  auto r = e.Chat(Context(), req, collect(content), nullptr);
  ASSERT_FALSE(r);
  const auto* h = as<EngineHTTPError>(r.error());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->Status, 415);
  EXPECT_EQ(h->Message, "this engine does not support audio input");
  // No request reached the server: the refusal happens before any connection.
  EXPECT_EQ(requests.load(), 0);
}

TEST(OpenAICompatEngine, RefusalsBecomeEngineErrorsFromStatusAndBody) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  // When the body decodes, the message is the error's message; an empty body gives the generic
  // "engine returned status" text; a body over 8192 bytes is cut there, and since the cut JSON no
  // longer decodes the raw prefix becomes the message: the 11-byte {"error":"x plus 8192 - 11 y's.
  const Case cases[] = {
      {400, R"j({"error":{"code":400,"message":"request (1250 tokens) exceeds the available context size (256 tokens)",)j"
            R"j("type":"exceed_context_size_error","n_prompt_tokens":1250,"n_ctx":256}})j",
       "request (1250 tokens) exceeds the available context size (256 tokens)"},
      {500, R"({"error":{"code":500,"message":"[json.exception.parse_error.101] parse error","type":"server_error"}})",
       "[json.exception.parse_error.101] parse error"},
      {503, "", "engine returned status 503"},
      // Only the first 8192 bytes are read: the JSON is cut, the text stays.
      {500, R"({"error":"x)" + std::string(20000, 'y') + "\"}", R"({"error":"x)" + std::string(8192 - 11, 'y')},
  };
  for (const auto& c : cases) {
    TestServer srv([&](const auto&, tcp::socket& s) { writeRaw(s, answer(c.status, c.body)); });
    OpenAICompatEngine e(srv.url("/v1"));
    std::vector<std::string> content;
    auto r = e.Chat(Context(), userSays("x"), collect(content), nullptr);
    ASSERT_FALSE(r);
    const auto* h = as<EngineHTTPError>(r.error());
    ASSERT_NE(h, nullptr) << r.error().message();
    EXPECT_EQ(h->Status, c.status);
    EXPECT_EQ(h->Message, c.want);
    EXPECT_TRUE(content.empty());
  }
}

// The server side of a stream that the client abandons: it writes until a
// write fails, which shows the client closed the body.
struct EndlessStream {
  // Both fields are atomics because serve runs on the server's thread while the test reads them.
  std::atomic<bool> closedByClient{false};
  std::atomic<int> written{0};
  void serve(tcp::socket& s) {
    writeRaw(s, sseHead());
    std::string one = delta(R"({"content":"t"})");
    // At 1 ms per write the full loop would take about 200 s, so an early return can only come
    // from a failed write.
    for (int i = 0; i < 200000; ++i) {
      boost::system::error_code ec;
      asio::write(s, asio::buffer(one), ec);
      if (ec) {
        closedByClient = true;
        return;
      }
      ++written;
      std::this_thread::sleep_for(1ms);
    }
  }
};

TEST(OpenAICompatEngine, CancelAndCallbackErrorsStopTheTransferAtOnce) {
  for (bool byCancel : {true, false}) {
    SCOPED_TRACE(byCancel ? "context cancelled" : "callback error");
    EndlessStream upstream;
    TestServer srv([&](const auto&, tcp::socket& s) { upstream.serve(s); });
    OpenAICompatEngine e(srv.url("/v1"));
    auto [ctx, cancel] = withCancel(Context());
    const ErrorKind kStop{"stop now"};
    int pieces = 0;
    // cancel is copied in by an init-capture, so the callback can end the context on its third
    // delta.
    DeltaFunc onContent = [&, cancel = cancel](std::string_view) -> Status {
      if (++pieces == 3) {
        if (byCancel) {
          cancel();
        } else {
          return fail(kStop);
        }
      }
      return ok();
    };
    auto start = std::chrono::steady_clock::now();
    auto r = e.Chat(ctx, userSays("go"), onContent, nullptr);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    if (byCancel) {
      EXPECT_TRUE(is(r.error(), kErrCanceled)) << r.error().message();
    } else {
      EXPECT_TRUE(is(r.error(), kStop)) << r.error().message();
      EXPECT_EQ(r.error().message(), "stop now");
    }
    // Exactly three calls: nothing is delivered after the cancel or the callback's error.
    EXPECT_EQ(pieces, 3);
    // Far below the upstream's own run time, so the transfer ended at once rather than draining
    // the stream.
    EXPECT_LT(took, 2s);
    // The upstream notices the closed body within a few writes.
    for (int i = 0; i < 2000 && !upstream.closedByClient; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(upstream.closedByClient);
  }
}

TEST(OpenAICompatEngine, TransportErrorsAndCutBodiesAreErrors) {
  // A server that dies part way through a chunked body: the cut is an error,
  // not the end of the answer.
  TestServer srv([](const auto&, tcp::socket& s) {
    std::string line = delta(R"({"content":"a"})");
    // A chunked body with one chunk and no terminating zero-length chunk; the handler then returns
    // and the connection ends mid-body.
    writeRaw(s, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
                            "{:x}\r\n{}\r\n",
                            line.size(), line));
  });
  OpenAICompatEngine e(srv.url("/v1"));
  std::vector<std::string> content;
  auto r = e.Chat(Context(), userSays("x"), collect(content), nullptr);
  ASSERT_FALSE(r);
  // A cut body is a transport error, not an EngineHTTPError, even though one content line was
  // already delivered.
  EXPECT_EQ(as<EngineHTTPError>(r.error()), nullptr);
  EXPECT_THAT(content, ElementsAre("a"));

  // Nobody listening.
  std::string url;
  {
    // The server is destroyed at the end of this block, so the URL has nobody listening.
    TestServer gone([](const auto&, tcp::socket&) {});
    url = gone.url("/v1");
  }
  OpenAICompatEngine none(url);
  auto refused = none.Chat(Context(), userSays("x"), collect(content), nullptr);
  ASSERT_FALSE(refused);
  // The transport error's message names the request's method.
  EXPECT_THAT(refused.error().message(), HasSubstr("POST"));
  EXPECT_FALSE(none.Health(Context()));
}

TEST(OpenAICompatEngine, HealthAndEmbeddings) {
  // Atomic because the handler runs on the server's thread while the test changes it between
  // probes.
  std::atomic<int> modelsStatus{503};
  TestServer srv([&](const auto& req, tcp::socket& s) {
    if (req.target() == "/v1/models") {
      writeRaw(s, answer(modelsStatus, R"({"error":{"message":"Loading model","type":"unavailable_error","code":503}})"));
    } else if (req.target() == "/v1/embeddings" && req.body().find("\"bad\"") != std::string::npos) {
      writeRaw(s, answer(200, R"({"object":"list","data":[{"embedding":"nope"}]})"));
    } else if (req.target() == "/v1/embeddings" && req.body().find("\"refuse\"") != std::string::npos) {
      writeRaw(s, answer(501, R"({"error":{"code":501,"message":"no","type":"not_supported_error"}})"));
    } else {
      writeRaw(s, answer(200, R"({"model":"e","object":"list","usage":{"prompt_tokens":2,"total_tokens":2},)"
                              R"("data":[{"embedding":[0.5,-0.25],"index":0,"object":"embedding"}]})"));
    }
  });
  OpenAICompatEngine e(srv.url("/v1"));
  auto h = e.Health(Context());
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "openai engine health: status 503");
  modelsStatus = 200;
  EXPECT_TRUE(e.Health(Context()));

  openai::EmbeddingsRequest req;
  req.Model = "e";
  req.Input = json::Raw(R"("hello")");
  auto emb = e.Embeddings(Context(), req);
  ASSERT_TRUE(emb) << emb.error().message();
  EXPECT_EQ(srv.last().target(), "/v1/embeddings");
  EXPECT_EQ(srv.last()[bhttp::field::content_type], "application/json");
  // The encoded request holds only model and input: fields left unset are not written.
  EXPECT_EQ(srv.last().body(), R"({"model":"e","input":"hello"})");
  ASSERT_EQ(emb->Data.size(), 1u);
  // The JSON numbers come back as floats in Vector, in order.
  EXPECT_THAT(emb->Data[0].Vector, ElementsAre(0.5f, -0.25f));
  EXPECT_EQ(emb->Usage.PromptTokens, 2);

  req.Input = json::Raw(R"("refuse")");
  auto refused = e.Embeddings(Context(), req);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "openai engine embeddings: status 501");
  req.Input = json::Raw(R"("bad")");
  EXPECT_FALSE(e.Embeddings(Context(), req));
}

}  // namespace
}  // namespace calvex::runtime
