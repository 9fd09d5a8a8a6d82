// Test double of sd-server, the diffusion server the agent runs per image
// model. It takes the server's command line and behaves as the real program
// does where the agent can tell: it loads the model files before it listens
// (until then a connection is refused; there is no 503 phase), gives up with
// status 0 when its port is taken once loading is done, lists one fixed model
// id whatever it serves, runs one generation at a time and finishes it even
// when the client has gone, turns a size it cannot parse into 512x512, dies
// on a size too large to allocate, obeys a <sd_cpp_extra_args>{...}
// </sd_cpp_extra_args> tag in the prompt (size, seed, steps, sampler, batch),
// and answers {"created":...,"output_format":"png","data":[{"b64_json":...}]}
// with real PNG images made from the prompt and seed. The build puts it in
// fakes/bin/sd-server, so that directory can lead PATH.
//
// Command line: the real one's options the agent uses (--listen-ip,
// --listen-port, --diffusion-model and -m/--model, --t5xxl, --clip_l, --vae,
// --steps, --cfg-scale, --sampling-method, -W/--width, -H/--height,
// --seed); anything else is refused with status 1. Every model file named
// must exist and not be empty. --listen-port 0 takes a free port; the port
// is in the line "listening on: http://HOST:PORT" on standard error.
//
// Environment:
//   FAKE_SD_LOAD_MS          time "loading" takes before the server listens
//                            (connections are refused until then; default 0)
//   FAKE_SD_EXIT_AT_START    exit with this status when loading ends
//   FAKE_SD_UNAVAILABLE_MS   once listening, answer every request 503 for
//                            this long (the real server never does; for
//                            servers that do)
//   FAKE_SD_MODELS_DELAY_MS  hold every GET /v1/models this long (a probe
//                            that hangs)
//   FAKE_SD_GEN_MS           time one generation takes (default 0)
//   FAKE_SD_CRASH_AFTER      answer this many generations, then abort in the
//                            next one
//   FAKE_SD_ANSWER           the answer of generations that choose none
//   FAKE_SD_PNG_PAD          bytes of padding in a private chunk of every
//                            PNG (large images without large pixels)
//   FAKE_SD_DUMP             file written at start with
//                            {"program":argv0,"args":[...],"env":[...]}
//   FAKE_SD_IMAGE_DIR        directory each answered image is written to as
//                            <n>.png (n counts from 1), with <n>.sent holding
//                            the wall-clock time in nanoseconds at which the
//                            answer's last byte was written
//   FAKE_SD_REQUEST_LOG      file every generation request body is appended
//                            to, as one JSON string per line, before it is
//                            handled (so a request that kills the server is
//                            there too)
//
// A generation's answer is taken from the request header "X-Fake-Answer",
// else from the prompt when it starts with "fake:" (the rest of the prompt),
// else from FAKE_SD_ANSWER, else "ok":
//   ok                   the images of the batch (one unless asked for more)
//   two_images           two images in "data" (different ones)
//   bad_base64           "b64_json" that is not base64
//   no_image             "data" empty
//   empty_image          one entry with an empty "b64_json"
//   not_png              base64 of bytes that are not a PNG
//   bad_ihdr             a PNG signature followed by a broken header chunk
//   not_json             status 200 with a body that is not JSON
//   huge                 an answer whose body is over 64 MiB (its base64 text
//                        is valid up to any cut)
//   error:TEXT           400 {"error":"TEXT"}
//   server_error:TEXT    500 {"error":"server_error","message":"TEXT"}
//   crash                abort while generating
#include <png.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <atomic>
#include <chrono>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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

// What GET /v1/models names, whatever model was loaded.
constexpr const char* kModelID = "sd-cpp-local";
// More pixels than this and the real server's allocation fails: it aborts.
constexpr int64_t kAbortPixels = int64_t{4096} * 4096;
constexpr size_t kBodyLimit = size_t{64} << 20;

struct Options {
  std::string ip = "127.0.0.1";
  int port = 1234;
  std::string model;
  std::string t5xxl, clipL, vae;
  int steps = 20;
  double cfgScale = 7.0;
  std::string sampler = "euler_a";
  int width = 512;
  int height = 512;
  int64_t seed = 42;
};

struct Settings {
  int loadMs = 0;
  std::optional<int> exitAtStart;
  int unavailableMs = 0;
  int modelsDelayMs = 0;
  int genMs = 0;
  std::optional<int64_t> crashAfter;
  std::string answer = "ok";
  size_t pngPad = 0;
  std::string dump;
  std::string requestLog;
  std::string imageDir;
};

Options opts;
Settings settings;
Clock::time_point listeningSince;

[[noreturn]] void die(const std::string& msg) {
  fmt::print(stderr, "{}\n", msg);
  std::_Exit(1);
}

// The real server aborts; no core file is left behind for it.
[[noreturn]] void abortServer(const std::string& why) {
  fmt::print(stderr, "[ERROR] {}\n", why);
  std::fflush(stderr);
  rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  std::abort();
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

int64_t toInt(const std::string& what, const std::string& v) {
  char* end = nullptr;
  long long n = std::strtoll(v.c_str(), &end, 10);
  if (v.empty() || *end) die(fmt::format("error: invalid value for {}: {}", what, v));
  return n;
}

void parseArgs(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die(fmt::format("error: the option {} needs a value", a));
      return argv[++i];
    };
    if (a == "--listen-ip") {
      opts.ip = value();
    } else if (a == "--listen-port") {
      opts.port = static_cast<int>(toInt(a, value()));
    } else if (a == "--diffusion-model" || a == "-m" || a == "--model") {
      opts.model = value();
    } else if (a == "--t5xxl") {
      opts.t5xxl = value();
    } else if (a == "--clip_l") {
      opts.clipL = value();
    } else if (a == "--vae") {
      opts.vae = value();
    } else if (a == "--steps") {
      opts.steps = static_cast<int>(toInt(a, value()));
    } else if (a == "--cfg-scale") {
      std::string v = value();
      char* end = nullptr;
      opts.cfgScale = std::strtod(v.c_str(), &end);
      if (v.empty() || *end) die(fmt::format("error: invalid value for {}: {}", a, v));
    } else if (a == "--sampling-method") {
      opts.sampler = value();
    } else if (a == "-W" || a == "--width") {
      opts.width = static_cast<int>(toInt(a, value()));
    } else if (a == "-H" || a == "--height") {
      opts.height = static_cast<int>(toInt(a, value()));
    } else if (a == "--seed") {
      opts.seed = toInt(a, value());
    } else {
      fmt::print(stderr, "error: unknown argument: {}\n", a);
      std::_Exit(1);
    }
  }
  if (opts.model.empty()) die("error: the following arguments are required: model_path/diffusion_model");
}

void readSettings() {
  if (auto v = env("FAKE_SD_LOAD_MS"); !v.empty()) settings.loadMs = static_cast<int>(toInt("FAKE_SD_LOAD_MS", v));
  if (auto v = env("FAKE_SD_EXIT_AT_START"); !v.empty()) {
    settings.exitAtStart = static_cast<int>(toInt("FAKE_SD_EXIT_AT_START", v));
  }
  if (auto v = env("FAKE_SD_UNAVAILABLE_MS"); !v.empty()) {
    settings.unavailableMs = static_cast<int>(toInt("FAKE_SD_UNAVAILABLE_MS", v));
  }
  if (auto v = env("FAKE_SD_MODELS_DELAY_MS"); !v.empty()) {
    settings.modelsDelayMs = static_cast<int>(toInt("FAKE_SD_MODELS_DELAY_MS", v));
  }
  if (auto v = env("FAKE_SD_GEN_MS"); !v.empty()) settings.genMs = static_cast<int>(toInt("FAKE_SD_GEN_MS", v));
  if (auto v = env("FAKE_SD_CRASH_AFTER"); !v.empty()) settings.crashAfter = toInt("FAKE_SD_CRASH_AFTER", v);
  if (auto v = env("FAKE_SD_ANSWER"); !v.empty()) settings.answer = v;
  if (auto v = env("FAKE_SD_PNG_PAD"); !v.empty()) settings.pngPad = static_cast<size_t>(toInt("FAKE_SD_PNG_PAD", v));
  settings.dump = env("FAKE_SD_DUMP");
  settings.requestLog = env("FAKE_SD_REQUEST_LOG");
  settings.imageDir = env("FAKE_SD_IMAGE_DIR");
}

void writeDump(int argc, char** argv) {
  json args = json::array();
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  json envList = json::array();
  for (char** e = environ; *e; ++e) envList.push_back(*e);
  std::string tmp = settings.dump + ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << json{{"program", argv[0]}, {"args", args}, {"env", envList}}.dump() << "\n";
  }
  std::rename(tmp.c_str(), settings.dump.c_str());
}

// The real loader fails on a missing or empty file, and the server ends.
void loadModels() {
  for (const auto* p : {&opts.model, &opts.t5xxl, &opts.clipL, &opts.vae}) {
    if (p->empty()) continue;
    std::ifstream f(*p, std::ios::binary | std::ios::ate);
    if (!f || f.tellg() <= 0) {
      die(fmt::format("[ERROR] load model from '{}' failed\nnew_sd_ctx_t failed", *p));
    }
  }
}

// --- images --------------------------------------------------------------------

struct PngSink {
  std::string* out;
};

void pngWrite(png_structp png, png_bytep data, png_size_t n) {
  static_cast<PngSink*>(png_get_io_ptr(png))->out->append(reinterpret_cast<const char*>(data), n);
}
void pngFlush(png_structp) {}
void pngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void pngWarning(png_structp, png_const_charp) {}

// An RGB image of gradients whose colours depend on the prompt, seed and
// index, with pad bytes in a private ancillary chunk.
std::string makePNG(int width, int height, uint32_t tone, size_t pad) {
  std::string out;
  PngSink sink{&out};
  std::vector<png_byte> row(static_cast<size_t>(width) * 3);
  std::vector<png_byte> padding(pad, 0x5a);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, pngError, pngWarning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) die("png: cannot create encoder");
  if (setjmp(png_jmpbuf(png))) die("png: encoding failed");
  png_set_write_fn(png, &sink, pngWrite, pngFlush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 1);
  png_write_info(png, info);
  if (pad > 0) {
    png_byte name[5] = {'f', 'k', 'P', 'd', 0};
    png_write_chunk(png, name, padding.data(), padding.size());
  }
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      png_byte* p = &row[static_cast<size_t>(x) * 3];
      p[0] = static_cast<png_byte>((x + (tone & 0xff)) & 0xff);
      p[1] = static_cast<png_byte>((y + ((tone >> 8) & 0xff)) & 0xff);
      p[2] = static_cast<png_byte>((tone >> 16) & 0xff);
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::string base64(std::string_view in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out((in.size() + 2) / 3 * 4, '=');
  size_t o = 0;
  for (size_t i = 0; i < in.size(); i += 3) {
    size_t n = std::min<size_t>(3, in.size() - i);
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (n > 1) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    if (n > 2) v |= uint8_t(in[i + 2]);
    out[o] = abc[v >> 18];
    out[o + 1] = abc[(v >> 12) & 63];
    if (n > 1) out[o + 2] = abc[(v >> 6) & 63];
    if (n > 2) out[o + 3] = abc[v & 63];
    o += 4;
  }
  return out;
}

uint32_t fnv1a(std::string_view s, uint32_t h = 2166136261u) {
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}

// --- answers --------------------------------------------------------------------

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

bool writeAll(tcp::socket& s, std::string_view bytes) {
  boost::system::error_code ec;
  asio::write(s, asio::buffer(bytes.data(), bytes.size()), ec);
  return !ec;
}

bool writeAnswer(tcp::socket& s, int status, std::string_view body, std::string_view type = "application/json") {
  return writeAll(s, fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\nContent-Type: {}\r\n"
                                 "Keep-Alive: timeout=5, max=5\r\n\r\n",
                                 status, reason(status), body.size(), type)) &&
         writeAll(s, body);
}

bool errorText(tcp::socket& s, int status, const std::string& text) {
  return writeAnswer(s, status, json{{"error", text}}.dump());
}

bool serverError(tcp::socket& s, const std::string& message) {
  return writeAnswer(s, 500, json{{"error", "server_error"}, {"message", message}}.dump());
}

// --- generations ------------------------------------------------------------------

using Request = bhttp::request<bhttp::string_body>;

std::mutex generationMu;  // one generation at a time, as the real server
std::mutex logMu;
int64_t generations = 0;  // under generationMu

void recordRequest(const std::string& body) {
  if (settings.requestLog.empty()) return;
  std::lock_guard lk(logMu);
  std::ofstream f(settings.requestLog, std::ios::app);
  f << json(body).dump() << "\n";
  f.flush();
}

// The real server's parse: "WxH" read with stoi, which takes a leading number
// and throws on none; anything it cannot read leaves the default.
void parseSize(const std::string& size, int& width, int& height) {
  auto pos = size.find('x');
  if (pos == std::string::npos) return;
  try {
    width = std::stoi(size.substr(0, pos));
    height = std::stoi(size.substr(pos + 1));
  } catch (...) {
  }
}

// The real server's tag: std::regex "<sd_cpp_extra_args>(.*?)</sd_cpp_extra_args>",
// so both tags on one line ("." stops at line breaks), the shortest match.
constexpr std::string_view kExtraOpen = "<sd_cpp_extra_args>";
constexpr std::string_view kExtraClose = "</sd_cpp_extra_args>";

// The leftmost match at or after from: [start, end) with the inside at
// [start + open, end - close).
bool findExtraArgs(const std::string& text, size_t from, size_t& start, size_t& end) {
  for (size_t s = text.find(kExtraOpen, from); s != std::string::npos; s = text.find(kExtraOpen, s + 1)) {
    size_t inside = s + kExtraOpen.size();
    size_t close = text.find(kExtraClose, inside);
    if (close == std::string::npos) return false;
    size_t lineEnd = text.find_first_of("\r\n", inside);
    if (lineEnd != std::string::npos && lineEnd < close) continue;
    start = s;
    end = close + kExtraClose.size();
    return true;
  }
  return false;
}

// Pulls the first tag's contents out of text and removes every tag, as the
// real server does (regex_search, then regex_replace).
std::string extractExtraArgs(std::string& text) {
  size_t start = 0, end = 0;
  if (!findExtraArgs(text, 0, start, end)) return "";
  std::string extracted = text.substr(start + kExtraOpen.size(), end - start - kExtraOpen.size() - kExtraClose.size());
  std::string rest;
  size_t at = 0;
  while (findExtraArgs(text, at, start, end)) {
    rest.append(text, at, start - at);
    at = end;
  }
  rest.append(text, at);
  text = std::move(rest);
  return extracted;
}

struct Generation {
  std::string prompt;
  int width = opts.width;
  int height = opts.height;
  int64_t seed = opts.seed;
  int steps = opts.steps;
  std::string sampler = opts.sampler;
  int batch = 1;
};

void applyExtraArgs(const std::string& text, Generation& g) {
  json x = json::parse(text, nullptr, false);
  if (!x.is_object()) {
    fmt::print(stderr, "[WARN ] invalid sd_cpp_extra_args: {}\n", text);
    return;
  }
  auto num = [&](const json& o, const char* key, auto& into) {
    if (o.contains(key) && o[key].is_number_integer()) into = o[key].get<std::decay_t<decltype(into)>>();
  };
  num(x, "width", g.width);
  num(x, "height", g.height);
  num(x, "seed", g.seed);
  num(x, "batch_count", g.batch);
  if (x.contains("sample_params") && x["sample_params"].is_object()) {
    const json& sp = x["sample_params"];
    num(sp, "sample_steps", g.steps);
    if (sp.contains("sample_method") && sp["sample_method"].is_string()) g.sampler = sp["sample_method"];
  }
}

std::string answerOf(const Request& req, const std::string& prompt) {
  if (auto h = req.find("X-Fake-Answer"); h != req.end()) return std::string(h->value());
  if (prompt.starts_with("fake:")) return prompt.substr(5);
  return settings.answer;
}

std::string dataEntry(const std::string& b64) { return json{{"b64_json", b64}}.dump(); }

std::string imageAnswer(const std::vector<std::string>& entries) {
  std::string body = fmt::format(R"({{"created":{},"output_format":"png","data":[)",
                                 std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) body += ',';
    body += entries[i];
  }
  return body + "]}";
}

bool generate(tcp::socket& s, const Request& req) {
  recordRequest(req.body());
  if (req.body().empty()) return errorText(s, 400, "empty body");
  json j = json::parse(req.body(), nullptr, false);
  if (j.is_discarded()) return serverError(s, "[json.exception.parse_error.101] parse error: syntax error");
  if (!j.is_object()) return serverError(s, "[json.exception.type_error.306] cannot use value() with non-object");

  Generation g;
  g.prompt = j.contains("prompt") && j["prompt"].is_string() ? j["prompt"].get<std::string>() : "";
  if (j.contains("n") && j["n"].is_number_integer()) g.batch = std::max(1, j["n"].get<int>());
  std::string size = j.contains("size") && j["size"].is_string() ? j["size"].get<std::string>() : "";
  std::string format = j.contains("output_format") && j["output_format"].is_string()
                           ? j["output_format"].get<std::string>()
                           : "png";
  if (!size.empty()) parseSize(size, g.width, g.height);
  if (std::string extra = extractExtraArgs(g.prompt); !extra.empty()) applyExtraArgs(extra, g);
  if (g.prompt.empty()) return errorText(s, 400, "prompt required");
  if (format != "png" && format != "jpeg") return errorText(s, 400, "invalid output_format, must be one of [png, jpeg]");

  std::string answer = answerOf(req, g.prompt);
  if (answer.starts_with("error:")) return errorText(s, 400, answer.substr(6));
  if (answer.starts_with("server_error:")) return serverError(s, answer.substr(13));

  std::string body;
  std::string first;  // the first image's bytes, for FAKE_SD_IMAGE_DIR
  int64_t number = 0;
  {
    std::lock_guard lk(generationMu);
    if (settings.crashAfter && generations >= *settings.crashAfter) abortServer("crashing as asked");
    ++generations;
    if (g.width < 1 || g.height < 1 || int64_t{g.width} * g.height > kAbortPixels) {
      abortServer(fmt::format("cannot allocate an image of {}x{}", g.width, g.height));
    }
    if (answer == "crash") abortServer("crashing as asked");
    fmt::print(stderr, "[INFO ] generating {}x{} seed {} steps {} sampler {} batch {}\n", g.width, g.height, g.seed,
               g.steps, g.sampler, g.batch);
    if (settings.genMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(settings.genMs));
    const uint32_t tone = fnv1a(g.prompt, static_cast<uint32_t>(g.seed));
    auto image = [&](int index, size_t pad) {
      return makePNG(g.width, g.height, tone + static_cast<uint32_t>(index) * 0x9E3779B9u, pad);
    };
    std::vector<std::string> entries;
    if (answer == "two_images") {
      entries = {dataEntry(base64(image(0, settings.pngPad))), dataEntry(base64(image(1, settings.pngPad)))};
    } else if (answer == "bad_base64") {
      entries = {dataEntry("iVBORw0KGgo*not*base64")};
    } else if (answer == "no_image") {
    } else if (answer == "empty_image") {
      entries = {dataEntry("")};
    } else if (answer == "not_png") {
      entries = {dataEntry(base64("GIF89a\x01\x00\x01\x00 this is no PNG"))};
    } else if (answer == "bad_ihdr") {
      std::string png = image(0, 0);
      png[16] = '\x80';  // the width's top byte: above 2^31 - 1, and the CRC no longer matches
      entries = {dataEntry(base64(png))};
    } else if (answer == "huge") {
      // Base64 text that is valid as far as any reader gets: it is cut first.
      // Built in place: copies of 64 MiB are slow in sanitized builds.
      body = imageAnswer({});
      body.reserve(body.size() + kBodyLimit + (2 << 20));
      body.resize(body.size() - 2);
      body += R"({"b64_json":")";
      body.append(kBodyLimit + (1 << 20), 'A');
      body += R"("}]})";
    } else if (answer == "not_json") {
      body = "<html>not json</html>";
    } else {
      for (int i = 0; i < std::min(g.batch, 8); ++i) {
        std::string png = image(i, settings.pngPad);
        if (i == 0) first = png;
        entries.push_back(dataEntry(base64(png)));
      }
    }
    if (body.empty()) body = imageAnswer(entries);
    number = generations;
  }
  // The client may be gone by now; the work was done all the same.
  const bool written = writeAnswer(s, 200, body);
  if (!settings.imageDir.empty() && !first.empty()) {
    const auto sent = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    const std::string base = fmt::format("{}/{}", settings.imageDir, number);
    std::ofstream(base + ".png", std::ios::binary) << first;
    std::ofstream(base + ".sent") << sent << "\n";
  }
  return written;
}

bool models(tcp::socket& s) {
  if (settings.modelsDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(settings.modelsDelayMs));
  json answer = {{"data", json::array({{{"id", kModelID}, {"object", "model"}, {"owned_by", "local"}}})},
                 {"object", "list"}};
  return writeAnswer(s, 200, answer.dump());
}

void serve(tcp::socket s) {
  boost::system::error_code ec;
  beast::flat_buffer buf;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(kBodyLimit);
    bhttp::read(s, buf, parser, ec);
    if (ec) return;
    Request req = parser.release();
    std::string target(req.target());
    if (auto q = target.find('?'); q != std::string::npos) target.resize(q);
    bool keep = false;
    if (Clock::now() < listeningSince + std::chrono::milliseconds(settings.unavailableMs)) {
      keep = errorText(s, 503, "loading");
    } else if (req.method() == bhttp::verb::get && target == "/v1/models") {
      keep = models(s);
    } else if (req.method() == bhttp::verb::post && target == "/v1/images/generations") {
      keep = generate(s, req);
    } else {
      keep = writeAnswer(s, 404, "", "text/plain");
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
  if (!settings.dump.empty()) writeDump(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);

  // Loading comes first; nothing listens yet, so a probe is refused.
  fmt::print(stderr, "[INFO ] loading model from '{}'\n", opts.model);
  std::fflush(stderr);
  if (settings.loadMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(settings.loadMs));
  loadModels();
  if (settings.exitAtStart) {
    fmt::print(stderr, "[INFO ] exiting during start-up as asked\n");
    std::_Exit(*settings.exitAtStart);
  }

  asio::io_context io;
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::make_address(opts.ip, ec), static_cast<unsigned short>(opts.port));
  if (!ec) acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(512, ec);
  if (ec) {
    // The real server says so and ends with status 0.
    fmt::print(stderr, "[ERROR] failed to listen on {}:{}\n", opts.ip, opts.port);
    std::fflush(stderr);
    std::_Exit(0);
  }
  listeningSince = Clock::now();
  fmt::print(stderr, "[INFO ] listening on: http://{}:{}\n", opts.ip, acceptor.local_endpoint().port());
  std::fflush(stderr);
  for (;;) {
    tcp::socket s(io);
    acceptor.accept(s, ec);
    if (ec) continue;
    std::thread(serve, std::move(s)).detach();
  }
}
