// Framing and dispatch decoding throughput.
//   BM_WriteFrame/N, BM_ReadFrame/N   frames per second for N-byte payloads
//   BM_ReadDispatch8MiB_*             time to read and decode a full-size DISPATCH,
//                                     cold (fresh memory each time) and warm
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstring>
#include <string>

#include "packages/protocol/control.h"

namespace {

using namespace calvex;
using namespace calvex::protocol;

// Copies what it is given into a fixed buffer, as a send buffer would.
class CopyWriter : public ByteWriter {
 public:
  CopyWriter() : buf_(128 << 10, '\0') {}
  Status write(const Context&, std::string_view data) override {
    size_t n = std::min(data.size(), buf_.size());
    std::memcpy(buf_.data(), data.data(), n);
    benchmark::ClobberMemory();
    return ok();
  }

 private:
  std::string buf_;
};

// Serves the same bytes over and over, as a stream that never runs dry.
class LoopReader : public ByteReader {
 public:
  explicit LoopReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> read(const Context&, char* buf, size_t n) override {
    if (pos_ == data_.size()) pos_ = 0;
    size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  void rewind() { pos_ = 0; }

 private:
  std::string data_;
  size_t pos_ = 0;
};

void BM_WriteFrame(benchmark::State& state) {
  const std::string payload(static_cast<size_t>(state.range(0)), 'x');
  CopyWriter w;
  Context ctx;
  for (auto _ : state) {
    auto st = WriteData(ctx, w, payload);
    benchmark::DoNotOptimize(st);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (state.range(0) + 5));
}
BENCHMARK(BM_WriteFrame)->Arg(16)->Arg(65536);

void BM_ReadFrame(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  MemoryWriter w;
  for (int i = 0; i < 64; ++i) (void)WriteData(Context(), w, std::string(n, 'y'));
  LoopReader r(w.bytes());
  Context ctx;
  Frame f;
  for (auto _ : state) {
    auto st = readFrameInto(ctx, r, kMaxJobFramePayload, f);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(f.payload.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n + 5));
}
BENCHMARK(BM_ReadFrame)->Arg(16)->Arg(65536);

// A chat dispatch of almost exactly 8 MiB: a long conversation of prose
// with escapes and non-ASCII text, a tools array and one message given as
// content parts, the shape a large real request takes.
std::string bigChatDispatch() {
  std::string para =
      "The quick brown fox \\\"jumps\\\" over the lazy dog.\\n Caf\xc3\xa9 na\xc3\xafve \\u00e9t\xc3\xa9 "
      "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e <tag> & more text to make the line longer; ";
  std::string text;
  while (text.size() < 4000) text += para;
  std::string msgs;
  std::string env = R"({"type":"DISPATCH","id":"abc","ts":1700000000,"payload":{"request_id":"req-1","model":"m",)"
                    R"("kind":"chat","chat":{"model":"m","messages":[)";
  const std::string tail =
      R"({"role":"user","content":[{"type":"text","text":"hi"},{"type":"image_url","image_url":{"url":"x"}}]}],)"
      R"("tools":[{"type":"function","function":{"name":"f","parameters":{"type":"object"}}}],"temperature":0.7}}})";
  int i = 0;
  while (env.size() + text.size() + 64 + tail.size() < kMaxDispatchPayload) {
    env += fmt::format(R"({{"role":"{}","content":"{}"}},)", (i++ % 2) ? "assistant" : "user", text);
  }
  env += tail;
  return env;
}

// An embeddings dispatch whose input is a large array of strings.
std::string bigEmbeddingsDispatch() {
  std::string env = R"({"type":"DISPATCH","id":"","ts":1,"payload":{"request_id":"e","model":"m",)"
                    R"("kind":"embeddings","embeddings":{"model":"m","input":[)";
  const std::string tail = R"("end"]}}})";
  while (env.size() + 80 + tail.size() < kMaxDispatchPayload) {
    env += R"("a sentence to embed, with some words in it and a number 12345",)";
  }
  env += tail;
  return env;
}

void runDispatch(benchmark::State& state, const std::string& envelope) {
  MemoryWriter w;
  if (!writeFrame(Context(), w, kFrameControl, envelope, kMaxDispatchPayload)) {
    state.SkipWithError("frame too large");
    return;
  }
  LoopReader r(w.bytes());
  Context ctx;
  for (auto _ : state) {
    r.rewind();
    auto d = ReadDispatch(ctx, r);
    if (!d) {
      state.SkipWithError(d.error().what());
      return;
    }
    benchmark::DoNotOptimize(d->RequestID.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(envelope.size()));
  state.counters["payload_bytes"] = static_cast<double>(envelope.size());
}

void BM_ReadDispatch8MiB_Chat(benchmark::State& state) { runDispatch(state, bigChatDispatch()); }
void BM_ReadDispatch8MiB_Embeddings(benchmark::State& state) { runDispatch(state, bigEmbeddingsDispatch()); }
BENCHMARK(BM_ReadDispatch8MiB_Chat)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadDispatch8MiB_Embeddings)->Unit(benchmark::kMillisecond);

// The chat dispatch again with the allocator told to keep freed memory, so
// the figure shows the decoding work without first-touch page faults (which
// dominate the cold figures on a virtual machine). Registered last: the
// setting stays for the rest of the process.
void BM_ReadDispatch8MiB_ChatWarmHeap(benchmark::State& state) {
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  runDispatch(state, bigChatDispatch());
}
BENCHMARK(BM_ReadDispatch8MiB_ChatWarmHeap)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
