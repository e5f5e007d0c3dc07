#pragma once
// The attention's kernels: scores, softmax and weighted value sums over the key/value cache
// of one layer, for the query heads that share one key/value head. One table per
// instruction set (attention_avx512.cpp, attention_avx2.cpp from attention_kernels.inl, and
// the plain loops of attention_plain.cpp, whose order of operations fixes the results).
//
// Every number is computed by the same f32 operations in the same order on every table, so
// the tables agree bit for bit: a score is q[0] * key[0] + -0.0, then q[j] * key[j] + acc
// for j in order, then acc * scale; a softmax takes e[t] = expf(s[t] - mx), sums
// z = e[t] + z from -0.0 in row order, adds expf(sink - mx) last when sink > -inf, and
// divides e[t] / z; a weighted sum adds out = p[t] * value[d] + out in row order. Where two
// NaNs meet, the left operand as written here gives its NaN (common/nan_order.hpp), on
// every table. Vector lanes run over cache rows (decoding: one query position, the rows
// side by side) or over query positions (the batched prompt), never inside one sum.
#include <cstddef>
#include <cstdint>

namespace korvex {

// Scores of `heads` query heads against cache rows [row_begin, row_end), one lane per row:
// the keys of a block of rows are transposed once and serve several heads.
struct RowScores {
  const float* q;  // query head k at q + k * q_stride
  std::size_t q_stride, heads;
  const float* keys;  // key of row t at keys + t * key_stride
  std::size_t key_stride, head_dim;
  std::size_t row_begin, row_end;
  float scale;
  float* scores;  // score of head k, row t at scores[k * score_stride + t]
  std::size_t score_stride;
  float* max;   // max[k]: the NaN-ignoring max of head k's scores here (-inf when all NaN)
  float* work;  // row_scores_work(...) floats of scratch
};

// One query head at a block of up to `lanes` consecutive positions, one lane per position,
// start to end: lane l's scores over cache rows t < full + l, their softmax with the sink and
// the weighted sums of those rows' values. Every lane runs the plain loops' operations in
// their order, so a lane's result is that position's alone.
struct LaneAttention {
  const float* qt;  // element j of lane l's query at qt[j * lanes + l]
  const float* keys;  // key of row t at keys + t * key_stride
  const float* values;  // value row t at values + t * value_stride
  std::size_t key_stride, value_stride, head_dim;
  std::size_t full, count;  // lanes 0 .. count - 1 (count >= 1), lane l over full + l rows
  float scale, sink;
  float* out;  // lane l's head_dim sums at out + l * out_stride, which hold their starting values
  std::size_t out_stride;
  float* work;  // lane_attention_work(...) floats
  // Bit t % 32 of finite[t / 32] set: value row t holds no infinity and no NaN. Zero weights
  // of such rows may be skipped. Null: nothing known.
  const uint32_t* finite;
};

// out[d] = p[t] * value_t[d] + out[d] for t in order, d in [d_begin, d_end), for `sums`
// weight rows that share the value rows, at each of `positions` consecutive positions, the
// position i over rows t < rows + i. The weight of row t for sum k of position i is at
// p[k * p_stride + (t / lanes) * p_block + i * lanes + t % lanes]: p_block = lanes for one
// position's weights in row order, lanes * lanes for blocks of rows whose lanes are
// positions (so positions <= lanes). Its out is at
// out + i * out_position + k * out_stride.
struct WeightedSums {
  const float* p;
  std::size_t p_stride, p_block, sums, positions;
  const float* values;  // value row t at values + t * value_stride
  std::size_t value_stride;
  std::size_t d_begin, d_end, rows;
  float* out;
  std::size_t out_stride, out_position;
};

using RowScoresFn = void (*)(const RowScores& a);
using LaneAttentionFn = void (*)(const LaneAttention& a);
using WeightedSumsFn = void (*)(const WeightedSums& a);
// In place over s[k * stride + t], t < n, for k < heads: the softmax of head k's scores whose
// max, NaN-ignoring and taken with the sink, is mx[k], with sink[k].
using SoftmaxFn = void (*)(float* s, std::size_t stride, std::size_t heads, std::size_t n, const float* mx,
                           const float* sink);
struct AttentionKernels {
  std::size_t lanes;
  RowScoresFn row_scores;
  SoftmaxFn softmax;
  WeightedSumsFn weighted_sums;
  LaneAttentionFn lane_attention;
};

// Scratch floats row_scores needs: a running max vector per head, and the queries of the
// heads it scores together (at most 8) interleaved element by element.
inline std::size_t row_scores_work(const AttentionKernels& k, std::size_t heads, std::size_t head_dim) {
  return heads * k.lanes + 8 * head_dim;
}

// Scratch floats lane_attention needs for a block whose last lane covers `rows` rows: the
// scores, then e[t], of every row and lane in whole blocks of rows, and two blocks of
// weights.
inline std::size_t lane_attention_work(const AttentionKernels& k, std::size_t rows) {
  return ((rows + k.lanes - 1) / k.lanes + 2) * k.lanes * k.lanes;
}

const AttentionKernels& attention_kernels_plain();
const AttentionKernels& attention_kernels_avx2();
const AttentionKernels& attention_kernels_avx512();
// The table of the active instruction-set level.
const AttentionKernels& attention_kernels();

}  // namespace korvex
