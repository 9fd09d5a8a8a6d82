// Test helper: a real, loadable llama-architecture GGUF model of about
// 300 KiB, written with GGUFBuilder, for tests that run the real llama-server.
//
// The model has one transformer block, random weights and a byte-level BPE
// vocabulary of the printable ASCII characters, the line feed and one
// control token ("<|endoftext|>", begin and end of text). Its weights are
// arranged so that it only ever generates lower-case letters and spaces: the
// tests check the protocol, never the words, and this keeps every answer
// valid UTF-8 and long enough (it never picks the end-of-text token, so an
// answer stops at the token limit with "length").
//
//   writeTinyLlamaModel(dir + "/tiny.gguf");
//   // llama-server --model dir/tiny.gguf --ctx-size 256 ...
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "services/agent/internal/runtime/gguf/gguf_testing.h"

namespace calvex::runtime::testing {

struct TinyModelOptions {
  uint32_t embedding = 64;    // n_embd
  uint32_t feedForward = 128;  // n_ff
  uint32_t heads = 2;
  uint32_t layers = 1;
  uint32_t contextLength = 2048;  // the longest context the model claims
  uint64_t seed = 1;
  // When set, kept under "fake_llama.script": the llama-server double's
  // answer for this model (the real server ignores the key).
  std::string fakeScript;
};

namespace tinymodel {

// The byte -> printable character map of byte-level BPE vocabularies: bytes
// that are printable stay themselves, the others move to U+0100 onwards.
inline std::string byteToken(unsigned char b) {
  auto printable = [](unsigned v) { return (v >= 33 && v <= 126) || (v >= 161 && v <= 172) || (v >= 174); };
  unsigned cp = b;
  if (!printable(b)) {
    unsigned n = 0;
    for (unsigned v = 0; v < b; ++v) {
      if (!printable(v)) ++n;
    }
    cp = 256 + n;
  }
  std::string out;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
  return out;
}

inline uint32_t floatBits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// A small deterministic generator (splitmix64), so the same seed always
// gives the same file.
struct Random {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [-scale, scale].
  float uniform(float scale) {
    return scale * (static_cast<float>(next() >> 40) / static_cast<float>(1ull << 24) * 2.0f - 1.0f);
  }
};

}  // namespace tinymodel

// The model file's bytes.
inline std::string tinyLlamaModel(const TinyModelOptions& o = {}) {
  using namespace tinymodel;
  // Vocabulary: the control token, the line feed, then printable ASCII.
  std::vector<std::string> tokens{"<|endoftext|>", byteToken('\n')};
  std::vector<uint64_t> types{3, 1};  // 3: control, 1: normal
  std::vector<bool> generated{false, false};
  for (unsigned c = 32; c <= 126; ++c) {
    tokens.push_back(byteToken(static_cast<unsigned char>(c)));
    types.push_back(1);
    generated.push_back(c == ' ' || (c >= 'a' && c <= 'z'));
  }
  const uint64_t vocab = tokens.size();
  const uint64_t n = o.embedding;
  const uint64_t ff = o.feedForward;

  GGUFBuilder b(3);
  b.str("general.architecture", "llama")
      .str("general.name", "calvex tiny test model")
      .u32("general.alignment", 32)
      .u32("llama.context_length", o.contextLength)
      .u32("llama.embedding_length", o.embedding)
      .u32("llama.block_count", o.layers)
      .u32("llama.feed_forward_length", o.feedForward)
      .u32("llama.attention.head_count", o.heads)
      .u32("llama.attention.head_count_kv", o.heads)
      .u32("llama.rope.dimension_count", o.embedding / o.heads)
      .raw("llama.rope.freq_base", kGGUFFloat32, le32(floatBits(10000.0f)))
      .raw("llama.attention.layer_norm_rms_epsilon", kGGUFFloat32, le32(floatBits(1e-5f)))
      .u32("llama.vocab_size", static_cast<uint32_t>(vocab))
      .str("tokenizer.ggml.model", "gpt2")
      .str("tokenizer.ggml.pre", "default")
      .strings("tokenizer.ggml.tokens", tokens)
      .array("tokenizer.ggml.token_type", kGGUFInt32, types)
      .strings("tokenizer.ggml.merges", {})
      .u32("tokenizer.ggml.bos_token_id", 0)
      .u32("tokenizer.ggml.eos_token_id", 0)
      .boolean("tokenizer.ggml.add_bos_token", false);
  if (!o.fakeScript.empty()) b.str("fake_llama.script", o.fakeScript);

  Random rnd{o.seed};
  struct Tensor {
    std::string name;
    std::vector<uint64_t> dims;
    std::vector<float> data;
  };
  std::vector<Tensor> ts;
  auto randomTensor = [&](std::string name, std::vector<uint64_t> dims, float scale) {
    uint64_t count = 1;
    for (auto d : dims) count *= d;
    std::vector<float> v(count);
    for (auto& x : v) x = rnd.uniform(scale);
    ts.push_back({std::move(name), std::move(dims), std::move(v)});
  };
  auto ones = [&](std::string name) { ts.push_back({std::move(name), {n}, std::vector<float>(n, 1.0f)}); };

  // Every token's embedding leans strongly on dimension 0, so after the final
  // norm that dimension is large and positive whatever the input; the output
  // rows then reward it for the generated characters and punish it for the
  // rest, and the other dimensions pick among the letters at random.
  randomTensor("token_embd.weight", {n, vocab}, 0.1f);
  for (uint64_t t = 0; t < vocab; ++t) ts.back().data[t * n] = 10.0f;
  for (uint32_t l = 0; l < o.layers; ++l) {
    auto p = "blk." + std::to_string(l) + ".";
    ones(p + "attn_norm.weight");
    randomTensor(p + "attn_q.weight", {n, n}, 0.05f);
    randomTensor(p + "attn_k.weight", {n, n}, 0.05f);
    randomTensor(p + "attn_v.weight", {n, n}, 0.05f);
    randomTensor(p + "attn_output.weight", {n, n}, 0.05f);
    ones(p + "ffn_norm.weight");
    randomTensor(p + "ffn_gate.weight", {n, ff}, 0.05f);
    randomTensor(p + "ffn_up.weight", {n, ff}, 0.05f);
    randomTensor(p + "ffn_down.weight", {ff, n}, 0.05f);
  }
  ones("output_norm.weight");
  randomTensor("output.weight", {n, vocab}, 1.0f);
  for (uint64_t t = 0; t < vocab; ++t) ts.back().data[t * n] = generated[t] ? 1.0f : -1.0f;

  // Tensor data follows the descriptors, each piece aligned to 32 bytes.
  auto align = [](uint64_t x) { return (x + 31) / 32 * 32; };
  uint64_t offset = 0;
  for (const auto& t : ts) {
    b.tensor(t.name, t.dims, 0 /* F32 */, offset);
    offset = align(offset + t.data.size() * 4);
  }
  std::string out = b.bytes();
  out.resize(align(out.size()), '\0');
  for (const auto& t : ts) {
    for (float f : t.data) putLE(out, floatBits(f), 4);
    out.resize(out.size() + (align(t.data.size() * 4) - t.data.size() * 4), '\0');
  }
  return out;
}

inline void writeTinyLlamaModel(const std::string& path, const TinyModelOptions& o = {}) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  auto bytes = tinyLlamaModel(o);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace calvex::runtime::testing
