// Writes a synthetic model of a real shape for the end-to-end benchmarks: random weights of
// one element type (or the mix of the 4-bit K quantisation), f32 norms and biases, no
// tokenizer. The bytes go straight to the file tensor by tensor, so a model larger than
// memory can be written; the file appears under its name only once it is complete.
//
// The "moe" shape is a mixture of experts: 32 experts of feed-forward width 1,024, 4 used
// per id, with biases on the q/k/v/o projections, the router and every expert, an attention
// sink per query head, and YaRN rope scaling (factor 32 over an original context of 4,096).
//
//   make_model --shape 0.5b|1.5b|moe --type F32|F16|BF16|Q8_0|Q5_0|Q5_1|IQ4_NL|Q4_K_M OUT.gguf
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "dequant/ggml_types.hpp"
#include "gguf/gguf.hpp"
#include "support/gguf_writer.hpp"
#include "synthetic_blocks.hpp"

namespace {

using namespace korvex;

struct Experts {
  std::size_t count = 0, used = 0;  // count 0: dense feed-forward blocks
};

struct Yarn {
  float factor = 1.0f;  // 1: no scaling
  std::size_t original_context = 0;
};

struct Shape {
  std::string_view name;
  std::string_view arch;
  std::size_t embed, layers, heads, kv_heads, head_dim, ffn, vocab;
  Experts experts = {};
  Yarn yarn = {};
  bool output_bias = false, sinks = false;  // the attention's output projection bias, sinks
};
constexpr Shape kShapes[] = {
    {"0.5b", "qwen2", 896, 24, 14, 2, 64, 4864, 151936},
    {"1.5b", "qwen2", 1536, 28, 12, 2, 128, 8960, 151936},
    {"moe", "gpt-oss", 1024, 8, 16, 8, 64, 1024, 32768, {32, 4}, {32.0f, 4096}, true, true},
};

// Not a ggml code: the type of each matrix is chosen by k_mix_type.
constexpr uint32_t kKMix = 0xFFFFFFFF;

struct TypeName {
  std::string_view name;
  uint32_t type;
};
constexpr TypeName kTypes[] = {
    {"F32", GgmlType::F32},   {"F16", GgmlType::F16},   {"BF16", GgmlType::BF16},     {"Q8_0", GgmlType::Q8_0},
    {"Q5_0", GgmlType::Q5_0}, {"Q5_1", GgmlType::Q5_1}, {"IQ4_NL", GgmlType::IQ4_NL}, {"Q4_K_M", kKMix},
};

// The expert matrices take the role of the dense matrix they stand for.
enum class Role { TokenEmbd, Output, AttnQ, AttnK, AttnV, AttnOutput, FfnGate, FfnUp, FfnDown };

// The mix files of that name have: Q4_K, with 6 bits where quantisation error hurts most
// (the output matrix, and the value and down matrices of the first and last eighth of the
// layers and every third layer between). A row that is not whole 256-element blocks takes
// the 32-element type of about the same size instead.
uint32_t k_mix_type(Role role, std::size_t layer, std::size_t layers, std::size_t cols) {
  bool more_bits = layer < layers / 8 || layer >= 7 * layers / 8 || (layer - layers / 8) % 3 == 2;
  bool six_bits = role == Role::Output || ((role == Role::AttnV || role == Role::FfnDown) && more_bits);
  if (cols % 256 != 0) return six_bits ? GgmlType::Q8_0 : GgmlType::Q5_0;
  return six_bits ? GgmlType::Q6_K : GgmlType::Q4_K;
}

// FNV-1a of the name: each tensor's bytes are fixed by its name alone.
uint64_t seed_of(std::string_view name) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (char c : name) h = (h ^ static_cast<uint8_t>(c)) * 0x100000001B3ull;
  return h;
}

test::GgufBuilder model(const Shape& s, uint32_t type) {
  test::GgufBuilder b;
  const std::string a(s.arch);
  auto u32 = [](std::size_t v) { return test::mv_u32(static_cast<uint32_t>(v)); };
  b.kv("general.alignment", test::mv_u32(32));
  b.kv("general.architecture", test::mv_str(a));
  b.kv(a + ".embedding_length", u32(s.embed));
  b.kv(a + ".attention.head_count", u32(s.heads));
  b.kv(a + ".attention.head_count_kv", u32(s.kv_heads));
  b.kv(a + ".block_count", u32(s.layers));
  b.kv(a + (s.experts.count != 0 ? ".expert_feed_forward_length" : ".feed_forward_length"), u32(s.ffn));
  b.kv(a + ".rope.freq_base", test::mv_f32(1000000.0f));
  b.kv(a + ".vocab_size", u32(s.vocab));
  if (s.experts.count != 0) {
    b.kv(a + ".expert_count", u32(s.experts.count));
    b.kv(a + ".expert_used_count", u32(s.experts.used));
  }
  if (s.yarn.factor != 1.0f) {
    b.kv(a + ".rope.scaling.factor", test::mv_f32(s.yarn.factor));
    b.kv(a + ".rope.scaling.original_context_length", u32(s.yarn.original_context));
  }

  // count > 1: that many matrices of rows x cols back to back, as expert tensors hold them.
  auto matrix = [&](std::string name, Role role, std::size_t layer, std::size_t rows, std::size_t cols,
                    std::size_t count = 1) {
    uint32_t t = type == kKMix ? k_mix_type(role, layer, s.layers, cols) : type;
    uint64_t seed = seed_of(name);
    std::vector<uint64_t> dims = {cols, rows};
    if (count > 1) dims.push_back(count);
    b.tensor_source(std::move(name), std::move(dims), t, ggml_type_size(t, count * rows * cols),
                    [=] { return bench::random_matrix(t, count * rows, cols, seed); });
  };
  auto vector = [&](std::string name, std::vector<uint64_t> dims, float centre, float spread) {
    uint64_t seed = seed_of(name);
    std::size_t n = 1;
    for (uint64_t d : dims) n *= d;
    b.tensor_f32(std::move(name), std::move(dims), bench::random_near(n, centre, spread, seed));
  };

  const std::size_t q_dim = s.heads * s.head_dim, kv_dim = s.kv_heads * s.head_dim;
  const std::size_t experts = s.experts.count;
  matrix("token_embd.weight", Role::TokenEmbd, 0, s.vocab, s.embed);
  for (std::size_t l = 0; l < s.layers; ++l) {
    std::string p = fmt::format("blk.{}.", l);
    vector(p + "attn_norm.weight", {s.embed}, 1.0f, 0.2f);
    matrix(p + "attn_q.weight", Role::AttnQ, l, q_dim, s.embed);
    matrix(p + "attn_k.weight", Role::AttnK, l, kv_dim, s.embed);
    matrix(p + "attn_v.weight", Role::AttnV, l, kv_dim, s.embed);
    vector(p + "attn_q.bias", {q_dim}, 0.0f, 0.1f);
    vector(p + "attn_k.bias", {kv_dim}, 0.0f, 0.1f);
    vector(p + "attn_v.bias", {kv_dim}, 0.0f, 0.1f);
    matrix(p + "attn_output.weight", Role::AttnOutput, l, s.embed, q_dim);
    if (s.output_bias) vector(p + "attn_output.bias", {s.embed}, 0.0f, 0.1f);
    if (s.sinks) vector(p + "attn_sinks.weight", {s.heads}, 0.0f, 1.0f);
    vector(p + "ffn_norm.weight", {s.embed}, 1.0f, 0.2f);
    if (experts == 0) {
      matrix(p + "ffn_gate.weight", Role::FfnGate, l, s.ffn, s.embed);
      matrix(p + "ffn_up.weight", Role::FfnUp, l, s.ffn, s.embed);
      matrix(p + "ffn_down.weight", Role::FfnDown, l, s.embed, s.ffn);
      continue;
    }
    // The router is kept in f32, as the engine copies it out; the spread of its weights
    // (and of its bias) sends the ids to varied experts.
    vector(p + "ffn_gate_inp.weight", {s.embed, experts}, 0.0f, 0.1f);
    vector(p + "ffn_gate_inp.bias", {experts}, 0.0f, 0.5f);
    matrix(p + "ffn_gate_exps.weight", Role::FfnGate, l, s.ffn, s.embed, experts);
    matrix(p + "ffn_up_exps.weight", Role::FfnUp, l, s.ffn, s.embed, experts);
    matrix(p + "ffn_down_exps.weight", Role::FfnDown, l, s.embed, s.ffn, experts);
    vector(p + "ffn_gate_exps.bias", {s.ffn, experts}, 0.0f, 0.1f);
    vector(p + "ffn_up_exps.bias", {s.ffn, experts}, 0.0f, 0.1f);
    vector(p + "ffn_down_exps.bias", {s.embed, experts}, 0.0f, 0.1f);
  }
  matrix("output.weight", Role::Output, 0, s.vocab, s.embed);
  vector("output_norm.weight", {s.embed}, 1.0f, 0.2f);
  return b;
}

int usage() {
  fmt::print(stderr, "usage: make_model --shape 0.5b|1.5b|moe --type F32|F16|BF16|Q8_0|Q5_0|Q5_1|IQ4_NL|Q4_K_M OUT.gguf\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const Shape* shape = nullptr;
  const TypeName* type = nullptr;
  std::string out;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--shape" && i + 1 < argc) {
      std::string_view v = argv[++i];
      for (const auto& s : kShapes)
        if (s.name == v) shape = &s;
      if (shape == nullptr) return usage();
    } else if (a == "--type" && i + 1 < argc) {
      std::string_view v = argv[++i];
      for (const auto& t : kTypes)
        if (t.name == v) type = &t;
      if (type == nullptr) return usage();
    } else if (out.empty() && !a.starts_with("-")) {
      out = a;
    } else {
      return usage();
    }
  }
  if (shape == nullptr || type == nullptr || out.empty()) return usage();

  auto t0 = std::chrono::steady_clock::now();
  test::GgufBuilder b = model(*shape, type->type);
  // Written beside its final name and renamed when complete: an interrupted run leaves no
  // file that looks like a model.
  std::filesystem::path path = out, partial = out + ".partial";
  try {
    b.write_to(partial);
    std::filesystem::rename(partial, path);
  } catch (const std::exception& e) {
    fmt::print(stderr, "make_model: {}\n", e.what());
    std::error_code ec;
    std::filesystem::remove(partial, ec);
    return 1;
  }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  fmt::print("{}: {} {}, {} tensors, {:.2f} GB, written in {:.1f} s\n", path.string(), shape->name, type->name,
             b.tensors.size(), static_cast<double>(std::filesystem::file_size(path)) / 1e9, s);
  return 0;
}
