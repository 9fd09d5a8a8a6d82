// Test double of llama-server, the inference server the agent runs per
// model. It takes the server's command line, answers its HTTP API on the
// loopback interface the way the real program does (the bytes of its
// answers, its refusals and error bodies, its start-up and its stop on
// SIGINT or SIGTERM), and plays back a scripted answer per request, so one
// program covers every behaviour tests need: content, reasoning, tool calls
// in many fragments, slow tokens, a failure part way through a stream,
// refusals, stalls, crashes and slow starts. The build puts it in
// fakes/bin/llama-server, so that directory can lead PATH.
//
// Command line: the real one's options the agent uses (--model, --host,
// --port, --alias, --n-gpu-layers, --embedding, --pooling, --jinja,
// --parallel, --ctx-size, --batch-size, --ubatch-size, --mmproj and their
// short forms) and --version; anything else is refused like the real
// program does. --port 0 takes a free port; the port is in the line
// "server is listening on http://HOST:PORT" on standard error either way.
//
// Environment:
//   FAKE_LLAMA_LOAD_MS        time the model takes to "load": until then every
//                             request gets 503 "Loading model" (default 0)
//   FAKE_LLAMA_EXIT_AT_START  exit with this status when loading ends
//   FAKE_LLAMA_CRASH_AFTER_MS die by SIGKILL this long after being ready
//   FAKE_LLAMA_IGNORE_SIGINT  when set, SIGINT is ignored (SIGTERM still stops)
//   FAKE_LLAMA_ARGS_LOG       file the command line is appended to, one line,
//                             arguments separated by spaces
//   FAKE_LLAMA_SCRIPT         the script for chat requests that bring none
//                             (a model file's own "fake_llama.script" string
//                             value comes first: two models, two voices)
//   FAKE_LLAMA_EMBED_DIM      length of embedding vectors (default 8)
//
// A chat request's script is a JSON object taken from the request header
// "X-Fake-Script", else from the last user message when it starts with
// "fake:", else from FAKE_LLAMA_SCRIPT. Without one, the answer is "You
// said: " and the last user message, word by word. Members, all optional:
//   "content"       text (streamed word by word) or a list of tokens
//   "reasoning"     the same, streamed first as "reasoning_content"
//   "reasoning_key" "reasoning" to stream it under that key instead
//   "tool_calls"    [{"index":i,"id":"...","name":"...","arguments":"...",
//                   "pieces":n}]: each call's first fragment carries id, type
//                   and name, then its arguments follow n bytes at a time
//                   (default 4), the calls' fragments interleaved
//   "deltas"        delta objects streamed as they stand, after the rest
//   "repeat"        stream the content tokens this many times over
//   "finish_reason" instead of "stop" ("tool_calls" with tool calls, and
//                   "length" when max_tokens cut the answer)
//   "delay_ms"      pause before each token
//   "status"        refuse with this status instead of answering, with the
//                   error body of "message" and "type" (or "body" verbatim)
//   "error_after"   after this many tokens, one error line ("error": an
//                   error object, default code 500) and the end of the body
//   "stall_after"   after this many tokens, send nothing more and hold the
//                   connection until the client goes away
//   "crash_after"   after this many tokens, die by SIGKILL
//   "stamp"         instead of any content, this many tokens each holding the
//                   wall-clock time of its sending in nanoseconds and a space
//                   (benchmarks measure what happens to a token after that)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr const char* kFingerprint = "b9821-050ee92d0";

struct Options {
  std::string model;
  std::string host = "127.0.0.1";
  int port = 8080;
  std::string alias;
  bool embedding = false;
  std::string pooling;
  int parallel = 4;
  int ctxSize = 4096;
  std::string mmproj;
};

struct Settings {
  int loadMs = 0;
  std::optional<int> exitAtStart;
  std::optional<int> crashAfterMs;
  bool ignoreSigint = false;
  std::string argsLog;
  std::string defaultScript;
  int embedDim = 8;
};

Options opts;
Settings settings;
std::atomic<bool> ready{false};

[[noreturn]] void die(const std::string& msg) {
  fmt::print(stderr, "{}\n", msg);
  std::_Exit(1);
}

int toInt(const std::string& flag, const std::string& v) {
  char* end = nullptr;
  long n = std::strtol(v.c_str(), &end, 10);
  if (v.empty() || *end) die(fmt::format("error: invalid value for {}: {}", flag, v));
  return static_cast<int>(n);
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void parseArgs(int argc, char** argv) {
  // Options with a value; the rest are switches.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die(fmt::format("error: expected value for argument: {}", a));
      return argv[++i];
    };
    if (a == "--version") {
      fmt::print(stderr, "version: 9821 (050ee92d0)\nbuilt as the test double of llama-server\n");
      std::_Exit(0);
    } else if (a == "-m" || a == "--model") {
      opts.model = value();
    } else if (a == "--host") {
      opts.host = value();
    } else if (a == "--port") {
      opts.port = toInt(a, value());
    } else if (a == "-a" || a == "--alias") {
      opts.alias = value();
    } else if (a == "-ngl" || a == "--n-gpu-layers" || a == "--gpu-layers") {
      (void)value();
    } else if (a == "--embedding" || a == "--embeddings") {
      opts.embedding = true;
    } else if (a == "--pooling") {
      opts.pooling = value();
      if (opts.pooling != "none" && opts.pooling != "mean" && opts.pooling != "cls" && opts.pooling != "last" &&
          opts.pooling != "rank") {
        die(fmt::format("error: invalid argument: --pooling {}", opts.pooling));
      }
    } else if (a == "--jinja" || a == "--no-jinja") {
    } else if (a == "-np" || a == "--parallel") {
      opts.parallel = toInt(a, value());
    } else if (a == "-c" || a == "--ctx-size") {
      opts.ctxSize = toInt(a, value());
    } else if (a == "-b" || a == "--batch-size" || a == "-ub" || a == "--ubatch-size") {
      (void)toInt(a, value());
    } else if (a == "--mmproj") {
      opts.mmproj = value();
    } else {
      die(fmt::format("error: invalid argument: {}", a));
    }
  }
  if (opts.parallel < 1) opts.parallel = 4;
  if (opts.alias.empty()) opts.alias = opts.model;
}

void readSettings() {
  if (auto v = env("FAKE_LLAMA_LOAD_MS"); !v.empty()) settings.loadMs = toInt("FAKE_LLAMA_LOAD_MS", v);
  if (auto v = env("FAKE_LLAMA_EXIT_AT_START"); !v.empty()) settings.exitAtStart = toInt("FAKE_LLAMA_EXIT_AT_START", v);
  if (auto v = env("FAKE_LLAMA_CRASH_AFTER_MS"); !v.empty()) {
    settings.crashAfterMs = toInt("FAKE_LLAMA_CRASH_AFTER_MS", v);
  }
  settings.ignoreSigint = !env("FAKE_LLAMA_IGNORE_SIGINT").empty();
  settings.argsLog = env("FAKE_LLAMA_ARGS_LOG");
  settings.defaultScript = env("FAKE_LLAMA_SCRIPT");
  if (auto v = env("FAKE_LLAMA_EMBED_DIM"); !v.empty()) settings.embedDim = toInt("FAKE_LLAMA_EMBED_DIM", v);
}

// A model file must exist and be GGUF, as the real loader insists.
bool looksLikeGGUF(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  char magic[4] = {};
  return f.read(magic, 4) && std::memcmp(magic, "GGUF", 4) == 0;
}

// The string value of key in a GGUF file's metadata; empty when the file
// has none (or is not one this reader follows).
std::string ggufText(const std::string& path, const std::string& key) {
  std::ifstream f(path, std::ios::binary);
  auto u32 = [&] { uint32_t v = 0; f.read(reinterpret_cast<char*>(&v), 4); return v; };
  auto u64 = [&] { uint64_t v = 0; f.read(reinterpret_cast<char*>(&v), 8); return v; };
  auto text = [&] {
    uint64_t n = u64();
    if (!f || n > (1 << 20)) { f.setstate(std::ios::failbit); return std::string(); }
    std::string t(n, '\0');
    f.read(t.data(), static_cast<std::streamsize>(n));
    return t;
  };
  auto width = [](uint32_t type) -> int {
    switch (type) {
      case 0: case 1: case 7: return 1;
      case 2: case 3: return 2;
      case 4: case 5: case 6: return 4;
      case 10: case 11: case 12: return 8;
      default: return 0;
    }
  };
  char magic[4] = {};
  if (!f.read(magic, 4) || std::memcmp(magic, "GGUF", 4) != 0) return "";
  u32();
  u64();
  for (uint64_t kvs = u64(); f && kvs > 0; --kvs) {
    std::string k = text();
    uint32_t type = u32();
    if (type == 8) {
      std::string v = text();
      if (k == key) return v;
    } else if (type == 9) {
      uint32_t elem = u32();
      uint64_t n = u64();
      if (elem == 8) {
        for (uint64_t i = 0; f && i < n; ++i) text();
      } else if (width(elem) > 0) {
        f.seekg(static_cast<std::streamoff>(n * static_cast<uint64_t>(width(elem))), std::ios::cur);
      } else {
        return "";
      }
    } else if (width(type) > 0) {
      f.seekg(width(type), std::ios::cur);
    } else {
      return "";
    }
  }
  return "";
}

// --- slots ---------------------------------------------------------------

// --parallel requests run at once; the others wait for a free slot.
class Slots {
 public:
  void acquire() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return busy_ < opts.parallel; });
    ++busy_;
  }
  void release() {
    {
      std::lock_guard lk(mu_);
      --busy_;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int busy_ = 0;
};
Slots slots;

struct SlotGuard {
  SlotGuard() { slots.acquire(); }
  ~SlotGuard() { slots.release(); }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;
};

// --- writing answers -------------------------------------------------------

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 415: return "Unsupported Media Type";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

const char* errorType(int status) {
  switch (status) {
    case 400: return "invalid_request_error";
    case 401: return "authentication_error";
    case 404: return "not_found_error";
    case 501: return "not_supported_error";
    case 503: return "unavailable_error";
    default: return "server_error";
  }
}

std::string errorBody(int status, const std::string& message, const std::string& type = "") {
  json e = {{"code", status}, {"message", message}, {"type", type.empty() ? errorType(status) : type}};
  return json{{"error", e}}.dump();
}

bool writeAll(tcp::socket& s, std::string_view bytes) {
  boost::system::error_code ec;
  asio::write(s, asio::buffer(bytes.data(), bytes.size()), ec);
  return !ec;
}

// A whole JSON answer. Refusals close the connection, as the real server's do.
bool writeJSON(tcp::socket& s, int status, const std::string& body) {
  bool close = status != 200;
  return writeAll(s, fmt::format("HTTP/1.1 {} {}\r\n{}Content-Type: application/json; charset=utf-8\r\n"
                                 "Server: llama.cpp\r\nContent-Length: {}\r\n\r\n{}",
                                 status, reason(status),
                                 close ? "Connection: close\r\n" : "Keep-Alive: timeout=5, max=100\r\n", body.size(),
                                 body)) &&
         !close;
}

std::string loadingBody() { return errorBody(503, "Loading model", "unavailable_error"); }

// --- requests ----------------------------------------------------------------

using Request = bhttp::request<bhttp::string_body>;

std::string textOf(const json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (content.is_array()) {
    for (const auto& p : content) {
      if (p.is_object() && p.contains("text") && p["text"].is_string()) out += p["text"].get<std::string>();
    }
  }
  return out;
}

std::string lastUserText(const json& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->is_object() && it->value("role", "") == "user" && it->contains("content")) return textOf((*it)["content"]);
  }
  return {};
}

// Words with the space before each, as a tokenizer splits text.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    while (i < text.size() && text[i] == ' ') ++i;
    while (i < text.size() && text[i] != ' ') ++i;
    out.push_back(text.substr(start, i - start));
  }
  return out;
}

std::vector<std::string> tokensOf(const json& v) {
  if (v.is_string()) return words(v.get<std::string>());
  std::vector<std::string> out;
  if (v.is_array()) {
    for (const auto& t : v) out.push_back(t.is_string() ? t.get<std::string>() : t.dump());
  }
  return out;
}

std::string randomID() {
  static std::atomic<uint64_t> n{0};
  uint64_t x = (static_cast<uint64_t>(Clock::now().time_since_epoch().count()) ^ 0x9E3779B97F4A7C15ull) + ++n * 7919;
  const char* alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string id = "chatcmpl-";
  for (int i = 0; i < 32; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    id.push_back(alphabet[x % 62]);
  }
  return id;
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One streamed answer: writes chunks as the real server frames them.
class ChunkWriter {
 public:
  ChunkWriter(tcp::socket& s) : s_(s), id_(randomID()), created_(unixNow()) {
    tail_ = fmt::format(R"(,"created":{},"id":"{}","model":{},"system_fingerprint":"{}","object":"chat.completion.chunk")",
                        created_, id_, json(opts.alias).dump(), kFingerprint);
  }
  bool head() {
    return writeAll(s_, "HTTP/1.1 200 OK\r\nKeep-Alive: timeout=5, max=100\r\nTransfer-Encoding: chunked\r\n"
                        "Access-Control-Allow-Origin: \r\nX-Accel-Buffering: no\r\nServer: llama.cpp\r\n"
                        "Content-Type: text/event-stream\r\n\r\n");
  }
  bool delta(std::string_view d, std::string_view finish = "null", std::string_view extra = "") {
    event_.clear();
    fmt::format_to(std::back_inserter(event_), R"(data: {{"choices":[{{"finish_reason":{},"index":0,"delta":{}}}]{}{}}})",
                   finish, d, tail_, extra);
    event_ += "\n\n";
    return chunk(event_);
  }
  bool usage(int prompt, int completion, std::string_view timings) {
    return chunk(fmt::format(
        R"(data: {{"choices":[]{},"usage":{{"completion_tokens":{},"prompt_tokens":{},"total_tokens":{},)"
        R"("prompt_tokens_details":{{"cached_tokens":0}}}},"timings":{}}})"
        "\n\n",
        tail_, completion, prompt, prompt + completion, timings));
  }
  bool raw(std::string_view event) { return chunk(event); }
  bool end() { return writeAll(s_, "0\r\n\r\n"); }

 private:
  bool chunk(std::string_view data) {
    frame_.clear();
    fmt::format_to(std::back_inserter(frame_), "{:x}\r\n", data.size());
    frame_.append(data);
    frame_.append("\r\n");
    return writeAll(s_, frame_);
  }
  tcp::socket& s_;
  std::string id_;
  int64_t created_;
  std::string tail_, event_, frame_;
};

std::string timings(int prompt, int predicted) {
  return fmt::format(R"({{"cache_n":0,"prompt_n":{},"prompt_ms":1.0,"prompt_per_token_ms":0.1,)"
                     R"("prompt_per_second":1000.0,"predicted_n":{},"predicted_ms":1.0,)"
                     R"("predicted_per_token_ms":0.1,"predicted_per_second":1000.0}})",
                     prompt, predicted);
}

// Blocks until the peer closes the connection (or this process ends).
void holdUntilClosed(tcp::socket& s) {
  char buf[256];
  boost::system::error_code ec;
  while (!ec) s.read_some(asio::buffer(buf), ec);
}

// The deltas of a script in the order they stream; fn returns false to stop.
bool forEachDelta(const json& script, const std::function<bool(const std::string&)>& fn) {
  std::string key = script.value("reasoning_key", "reasoning_content");
  if (key != "reasoning") key = "reasoning_content";
  if (script.contains("reasoning")) {
    for (const auto& t : tokensOf(script["reasoning"])) {
      if (!fn(json{{key, t}}.dump())) return false;
    }
  }
  if (script.contains("content")) {
    auto toks = tokensOf(script["content"]);
    std::vector<std::string> deltas;
    for (const auto& t : toks) deltas.push_back(json{{"content", t}}.dump());
    int64_t repeat = script.value("repeat", int64_t{1});
    for (int64_t r = 0; r < repeat; ++r) {
      for (const auto& d : deltas) {
        if (!fn(d)) return false;
      }
    }
  }
  if (script.contains("tool_calls") && script["tool_calls"].is_array()) {
    struct Call {
      int64_t index;
      std::string args;
      size_t at = 0, pieces;
    };
    std::vector<Call> calls;
    int64_t next = 0;
    for (const auto& c : script["tool_calls"]) {
      int64_t index = c.value("index", next);
      next = index + 1;
      json first = {{"index", index}};
      if (c.contains("id")) first["id"] = c["id"];
      first["type"] = "function";
      first["function"] = {{"name", c.value("name", "")}, {"arguments", ""}};
      if (!fn(json{{"tool_calls", json::array({first})}}.dump())) return false;
      calls.push_back({index, c.value("arguments", ""), 0, static_cast<size_t>(std::max<int64_t>(1, c.value("pieces", 4)))});
    }
    for (bool more = true; more;) {
      more = false;
      for (auto& c : calls) {
        if (c.at >= c.args.size()) continue;
        std::string piece = c.args.substr(c.at, c.pieces);
        c.at += piece.size();
        more = true;
        json frag = {{"index", c.index}, {"function", {{"arguments", piece}}}};
        if (!fn(json{{"tool_calls", json::array({frag})}}.dump())) return false;
      }
    }
  }
  if (script.contains("deltas") && script["deltas"].is_array()) {
    for (const auto& d : script["deltas"]) {
      if (!fn(d.dump())) return false;
    }
  }
  return true;
}

int estimateTokens(const json& messages) {
  size_t bytes = 0;
  for (const auto& m : messages) {
    if (m.is_object() && m.contains("content")) bytes += textOf(m["content"]).size();
  }
  return static_cast<int>(bytes / 4 + 10);
}

// Answers one chat request; false when the connection must close.
bool chat(tcp::socket& s, const Request& req) {
  json body;
  try {
    body = json::parse(req.body());
  } catch (const std::exception& e) {
    return writeJSON(s, 500, errorBody(500, e.what()));
  }
  if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) {
    return writeJSON(s, 400, errorBody(400, "Expected 'messages' to be an array"));
  }
  const json& messages = body["messages"];
  std::string last = lastUserText(messages);

  std::string scriptText;
  if (auto h = req.find("X-Fake-Script"); h != req.end()) {
    scriptText = std::string(h->value());
  } else if (last.starts_with("fake:")) {
    scriptText = last.substr(5);
  } else {
    scriptText = settings.defaultScript;
  }
  json script = json::object();
  if (!scriptText.empty()) {
    try {
      script = json::parse(scriptText);
    } catch (const std::exception& e) {
      return writeJSON(s, 400, errorBody(400, fmt::format("fake llama-server: bad script: {}", e.what())));
    }
    if (!script.is_object()) return writeJSON(s, 400, errorBody(400, "fake llama-server: the script is not an object"));
  } else {
    script["content"] = "You said: " + last;
  }

  if (script.contains("status")) {
    int status = script["status"].get<int>();
    std::string b = script.contains("body") ? script["body"].get<std::string>()
                                            : errorBody(status, script.value("message", "scripted failure"),
                                                        script.value("type", ""));
    writeJSON(s, status, b);
    return false;
  }
  int prompt = estimateTokens(messages);
  int slotCtx = opts.ctxSize / opts.parallel;
  if (prompt > slotCtx) {
    json e = {{"code", 400},
              {"message", fmt::format("request ({} tokens) exceeds the available context size ({} tokens), try "
                                      "increasing it",
                                      prompt, slotCtx)},
              {"type", "exceed_context_size_error"},
              {"n_prompt_tokens", prompt},
              {"n_ctx", slotCtx}};
    return writeJSON(s, 400, json{{"error", e}}.dump());
  }

  int64_t maxTokens = body.value("max_tokens", int64_t{-1});
  if (maxTokens < 0) maxTokens = body.value("n_predict", int64_t{-1});
  bool stream = body.value("stream", false);
  bool includeUsage = body.contains("stream_options") && body["stream_options"].is_object() &&
                      body["stream_options"].value("include_usage", false);
  bool hasTools = script.contains("tool_calls");
  std::string finish = script.value("finish_reason", hasTools ? "tool_calls" : "stop");
  int delayMs = script.value("delay_ms", 0);
  int64_t errorAfter = script.value("error_after", int64_t{-1});
  int64_t stallAfter = script.value("stall_after", int64_t{-1});
  int64_t crashAfter = script.value("crash_after", int64_t{-1});

  SlotGuard slot;
  if (!stream) {
    // The whole answer at once: deltas merged into one message.
    std::string content, reasoning;
    json calls = json::array();
    std::vector<int64_t> callIndex;
    int64_t n = 0;
    forEachDelta(script, [&](const std::string& d) {
      if (maxTokens >= 0 && n >= maxTokens) {
        finish = "length";
        return false;
      }
      ++n;
      json j = json::parse(d);
      if (j.contains("content")) content += j["content"].get<std::string>();
      if (j.contains("reasoning_content")) reasoning += j["reasoning_content"].get<std::string>();
      if (j.contains("tool_calls")) {
        for (const auto& f : j["tool_calls"]) {
          int64_t index = f.value("index", int64_t{0});
          size_t at = std::find(callIndex.begin(), callIndex.end(), index) - callIndex.begin();
          if (at == callIndex.size()) {
            callIndex.push_back(index);
            calls.push_back({{"type", "function"},
                             {"function", {{"name", ""}, {"arguments", ""}}},
                             {"id", f.value("id", fmt::format("call_{}", index))}});
          }
          json& fn = calls[at]["function"];
          const json fr = f.value("function", json::object());
          if (!fr.value("name", "").empty()) fn["name"] = fr["name"];
          fn["arguments"] = fn["arguments"].get<std::string>() + fr.value("arguments", "");
        }
      }
      return true;
    });
    json msg = {{"role", "assistant"}, {"content", content}};
    if (!reasoning.empty()) msg["reasoning_content"] = reasoning;
    if (!calls.empty()) msg["tool_calls"] = calls;
    json answer = {{"choices", json::array({{{"finish_reason", finish}, {"index", 0}, {"message", msg}}})},
                   {"created", unixNow()},
                   {"model", opts.alias},
                   {"system_fingerprint", kFingerprint},
                   {"object", "chat.completion"},
                   {"usage", {{"completion_tokens", n}, {"prompt_tokens", prompt}, {"total_tokens", prompt + n}}},
                   {"id", randomID()}};
    return writeJSON(s, 200, answer.dump());
  }

  ChunkWriter w(s);
  if (!w.head() || !w.delta(R"({"role":"assistant","content":null})")) return false;
  int64_t sent = 0;
  enum class End { kDone, kGone, kError, kStall } how = End::kDone;
  if (int64_t stamps = script.value("stamp", int64_t{0}); stamps > 0) {
    for (; sent < stamps; ++sent) {
      if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
      if (!w.delta(fmt::format(R"({{"content":"{} "}})", ns))) return false;
    }
  }
  if (sent == 0) forEachDelta(script, [&](const std::string& d) {
    if (sent == errorAfter) {
      how = End::kError;
      return false;
    }
    if (sent == stallAfter) {
      how = End::kStall;
      return false;
    }
    if (sent == crashAfter) ::kill(::getpid(), SIGKILL);
    if (maxTokens >= 0 && sent >= maxTokens) {
      finish = "length";
      return false;
    }
    if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    if (!w.delta(d)) {
      how = End::kGone;
      return false;
    }
    ++sent;
    return true;
  });
  // A count equal to the number of tokens fires after the last one.
  if (how == End::kDone && sent == errorAfter) how = End::kError;
  if (how == End::kDone && sent == stallAfter) how = End::kStall;
  if (how == End::kDone && sent == crashAfter) ::kill(::getpid(), SIGKILL);
  switch (how) {
    case End::kGone:
      return false;
    case End::kStall:
      holdUntilClosed(s);
      return false;
    case End::kError: {
      json e = script.contains("error") ? script["error"] : json::object();
      if (!e.contains("code")) e["code"] = 500;
      if (!e.contains("message")) e["message"] = "Failed to parse tool call arguments as JSON";
      if (!e.contains("type")) e["type"] = "server_error";
      return w.raw("data: " + json{{"error", e}}.dump() + "\n\n") && w.end();
    }
    case End::kDone:
      break;
  }
  int completion = static_cast<int>(sent);
  if (includeUsage) {
    if (!w.delta("{}", json(finish).dump())) return false;
    if (!w.usage(prompt, completion, timings(prompt, completion))) return false;
  } else if (!w.delta("{}", json(finish).dump(), ",\"timings\":" + timings(prompt, completion))) {
    return false;
  }
  return w.raw("data: [DONE]\n\n") && w.end();
}

bool embeddings(tcp::socket& s, const Request& req) {
  if (!opts.embedding) {
    return writeJSON(s, 501,
                     errorBody(501, "This server does not support embeddings. Start it with `--embeddings`",
                               "not_supported_error"));
  }
  json body;
  try {
    body = json::parse(req.body());
  } catch (const std::exception& e) {
    return writeJSON(s, 500, errorBody(500, e.what()));
  }
  std::vector<std::string> inputs;
  const json in = body.is_object() && body.contains("input") ? body["input"] : json();
  if (in.is_string()) {
    inputs.push_back(in.get<std::string>());
  } else if (in.is_array() && !in.empty()) {
    for (const auto& x : in) inputs.push_back(x.is_string() ? x.get<std::string>() : x.dump());
  } else {
    return writeJSON(s, 400, errorBody(400, "\"input\" must be a string or an array of strings"));
  }
  SlotGuard slot;
  json data = json::array();
  int tokens = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    // A vector of unit length that depends only on the text (FNV-1a, then an LCG).
    uint32_t h = 2166136261u;
    for (unsigned char c : inputs[i]) h = (h ^ c) * 16777619u;
    std::vector<double> v(static_cast<size_t>(std::max(1, settings.embedDim)));
    double norm = 0;
    for (auto& x : v) {
      h = h * 1664525u + 1013904223u;
      x = static_cast<double>(h % 2001) / 1000.0 - 1.0;
      norm += x * x;
    }
    norm = norm > 0 ? std::sqrt(norm) : 1;
    json vec = json::array();
    for (double x : v) vec.push_back(static_cast<float>(x / norm));
    data.push_back({{"embedding", vec}, {"index", i}, {"object", "embedding"}});
    tokens += static_cast<int>(inputs[i].size() / 4 + 1);
  }
  std::string model = body.value("model", opts.alias);
  json answer = {{"model", model},
                 {"object", "list"},
                 {"usage", {{"prompt_tokens", tokens}, {"total_tokens", tokens}}},
                 {"data", data}};
  return writeJSON(s, 200, answer.dump());
}

bool models(tcp::socket& s) {
  json model = {{"id", opts.alias},           {"aliases", json::array({opts.alias})},
                {"tags", json::array()},       {"object", "model"},
                {"created", unixNow()},        {"owned_by", "llamacpp"},
                {"meta", {{"n_ctx", opts.ctxSize / opts.parallel}}}};
  json answer = {{"models", json::array({{{"name", opts.alias}, {"model", opts.alias}, {"type", "model"}}})},
                 {"object", "list"},
                 {"data", json::array({model})}};
  return writeJSON(s, 200, answer.dump());
}

// Serves one connection's requests until it closes.
void serve(tcp::socket s) {
  boost::system::error_code ec;
  s.set_option(tcp::no_delay(true), ec);
  beast::flat_buffer buf;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(64 << 20);
    bhttp::read(s, buf, parser, ec);
    if (ec) return;
    Request req = parser.release();
    std::string target(req.target());
    if (auto q = target.find('?'); q != std::string::npos) target.resize(q);
    bool keep = false;
    if (!ready) {
      keep = writeJSON(s, 503, loadingBody());
    } else if (target == "/health" || target == "/v1/health") {
      keep = writeJSON(s, 200, R"({"status":"ok"})");
    } else if (target == "/models" || target == "/v1/models") {
      keep = models(s);
    } else if (req.method() == bhttp::verb::post &&
               (target == "/v1/chat/completions" || target == "/chat/completions")) {
      keep = chat(s, req);
    } else if (req.method() == bhttp::verb::post && (target == "/v1/embeddings" || target == "/embeddings")) {
      keep = embeddings(s, req);
    } else {
      keep = writeJSON(s, 404, errorBody(404, "File Not Found", "not_found_error"));
    }
    if (!keep || !req.keep_alive()) {
      s.shutdown(tcp::socket::shutdown_both, ec);
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  parseArgs(argc, argv);
  readSettings();
  if (!settings.argsLog.empty()) {
    std::ofstream log(settings.argsLog, std::ios::app);
    for (int i = 1; i < argc; ++i) log << (i > 1 ? " " : "") << argv[i];
    log << "\n";
  }

  // Signals are taken by the main thread alone; every other thread blocks them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  if (settings.ignoreSigint) {
    ::signal(SIGINT, SIG_IGN);
  } else {
    sigaddset(&stop, SIGINT);
  }
  ::signal(SIGPIPE, SIG_IGN);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  asio::io_context io;
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::make_address(opts.host, ec), static_cast<unsigned short>(opts.port));
  if (ec) die(fmt::format("error: invalid host: {}", opts.host));
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(512, ec);
  if (ec) die(fmt::format("srv    llama_server: couldn't bind HTTP server socket, hostname: {}, port: {}", opts.host,
                          opts.port));
  fmt::print(stderr, "srv  llama_server: loading model\n");
  fmt::print(stderr, "srv  llama_server: server is listening on http://{}:{}\n", opts.host,
             acceptor.local_endpoint().port());
  std::fflush(stderr);

  std::thread([&acceptor] {
    for (;;) {
      boost::system::error_code aec;
      tcp::socket s(acceptor.get_executor());
      acceptor.accept(s, aec);
      if (aec) continue;
      std::thread(serve, std::move(s)).detach();
    }
  }).detach();

  auto start = Clock::now();
  auto loaded = start + std::chrono::milliseconds(settings.loadMs);
  std::optional<Clock::time_point> crashAt;
  for (;;) {
    auto now = Clock::now();
    if (!ready && now >= loaded) {
      if (opts.model.empty() || !looksLikeGGUF(opts.model)) {
        die(fmt::format("srv    load_model: failed to load model, '{}'\nsrv  llama_server: exiting due to model loading "
                        "error",
                        opts.model));
      }
      if (!opts.mmproj.empty() && !looksLikeGGUF(opts.mmproj)) {
        die(fmt::format("srv    load_model: failed to load multimodal model, '{}'", opts.mmproj));
      }
      if (settings.exitAtStart) {
        fmt::print(stderr, "srv  llama_server: exiting during start-up as asked\n");
        std::_Exit(*settings.exitAtStart);
      }
      if (auto script = ggufText(opts.model, "fake_llama.script"); !script.empty()) settings.defaultScript = script;
      ready = true;
      fmt::print(stderr, "srv  llama_server: model loaded\n");
      std::fflush(stderr);
      if (settings.crashAfterMs) crashAt = now + std::chrono::milliseconds(*settings.crashAfterMs);
    }
    if (crashAt && now >= *crashAt) ::kill(::getpid(), SIGKILL);
    // Sleep until the next event or a signal.
    auto next = now + std::chrono::seconds(1);
    if (!ready) next = std::min(next, loaded);
    if (crashAt) next = std::min(next, *crashAt);
    auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(next - now);
    timespec ts{static_cast<time_t>(wait.count() / 1000000000), static_cast<long>(wait.count() % 1000000000)};
    int sig = sigtimedwait(&stop, nullptr, &ts);
    if (sig == SIGINT || sig == SIGTERM) {
      fmt::print(stderr, "srv    operator(): operator(): cleaning up before exit...\n");
      std::fflush(stderr);
      std::_Exit(0);
    }
  }
}
