// The attention kernels over an instruction-set struct `S` (S::L lanes of f32), included
// inside an anonymous namespace by attention_avx512.cpp and attention_avx2.cpp after their
// target pragma and expf_<isa>.hpp, so that expf_lanes is in scope. Each lane runs the
// plain loops' operations (attention_plain.cpp) in their order; multiplies and adds go
// through S::mul and S::add, which keep the left operand's NaN.
//
// S provides: F and the lane mask M; zero, set1, bcast, loadu, storeu, load_first and
// store_first (the first n lanes; the others read as zero and are not written), lanes_from(k)
// (the mask of lanes k and up), select(m, a, b) (a where m is set), subnormal (the bits of
// the lanes holding subnormal numbers), zeros (the bits of the lanes holding a zero),
// all_less (every lane below a bound), all_at_most and all_at_least (every lane's
// magnitude against a bound; all three false for NaN), prefetch (into the
// second-level cache), prefetch_near (into the first), mul, add, sub, div, max
// (a > b ? a : b), hmax (the largest lane of a vector without NaNs), add_one (the scalar
// pinned add), transpose (an L x L block in registers: r[i] lane j becomes r[j] lane i), and
// the tile sizes named below.

using F = S::F;
constexpr std::size_t L = S::L;
constexpr float kNegInf = -__builtin_inff();

inline unsigned lanes_left(std::size_t n) { return n < L ? static_cast<unsigned>(n) : static_cast<unsigned>(L); }
inline std::size_t round_to_lanes(std::size_t n) { return (n + L - 1) / L * L; }

// ---- Scores, one lane per cache row --------------------------------------------------------

// The products of one transposed chunk of keys (r[c]: element j0 + c of every row of the
// block) with Q heads' elements j0 .. j0 + w - 1, added to each head's sums in element order.
// qi holds the heads' queries interleaved: element j of head i at qi[j * Q + i].
template <int Q, bool Whole>
[[gnu::always_inline]] inline void add_chunk(F (&acc)[Q], const float* qi, const F (&r)[L], unsigned w) {
#pragma GCC unroll 16
  for (std::size_t c = 0; c < L; ++c) {
    if (!Whole && c >= w) break;
#pragma GCC unroll 8
    for (int i = 0; i < Q; ++i) acc[i] = S::add(S::mul(S::bcast(qi + c * Q + i), r[c]), acc[i]);
  }
}

// Decoding reads a few cache lines of each key row, rows a whole row apart, too sparse for
// the hardware prefetchers to keep ahead; prefetches run this many rows ahead of the loads.
constexpr std::size_t kKeysAhead = 32;

// Q heads over the block of L rows from t0, n of them real (n <= L): the keys are loaded and
// transposed in registers a chunk of L elements at a time, and every chunk serves all Q heads
// before the next is loaded. Scores of head i go to out + i * a.score_stride; running max
// vectors per head in vmax.
template <int Q>
inline void row_score_block(const RowScores& a, const float* qi, float* out, std::size_t t0, unsigned n,
                            float* vmax) {
  const float* keys = a.keys + t0 * a.key_stride;
  F acc[Q];
#pragma GCC unroll 8
  for (int i = 0; i < Q; ++i) acc[i] = S::set1(-0.0f);
  std::size_t j0 = 0;
  if (n == L) {
    const float* ahead = keys + kKeysAhead * a.key_stride;
    for (; j0 + L <= a.head_dim; j0 += L) {
      F r[L];
#pragma GCC unroll 16
      for (std::size_t i = 0; i < L; ++i) {
        r[i] = S::loadu(keys + i * a.key_stride + j0);
        S::prefetch(ahead + i * a.key_stride + j0);
      }
      S::transpose(r);
      add_chunk<Q, true>(acc, qi + j0 * Q, r, L);
    }
  }
  for (; j0 < a.head_dim; j0 += L) {
    // Rows past n and elements past the head read as zero; they reach no stored lane.
    const unsigned w = lanes_left(a.head_dim - j0);
    F r[L];
#pragma GCC unroll 16
    for (std::size_t i = 0; i < L; ++i) r[i] = i < n ? S::load_first(keys + i * a.key_stride + j0, w) : S::zero();
    S::transpose(r);
    add_chunk<Q, false>(acc, qi + j0 * Q, r, w);
  }
  const F scale = S::set1(a.scale);
#pragma GCC unroll 8
  for (int i = 0; i < Q; ++i) {
    F s = S::mul(acc[i], scale), m = S::loadu(vmax + i * L);
    if (n == L) {
      S::storeu(out + i * a.score_stride + t0, s);
      m = S::max(s, m);
    } else {
      S::store_first(out + i * a.score_stride + t0, s, n);
      m = S::max(S::select(S::lanes_from(n), S::set1(kNegInf), s), m);
    }
    S::storeu(vmax + i * L, m);
  }
}

template <int Q>
inline void row_score_rows(const RowScores& a, std::size_t k0, float* qi, float* vmax) {
  for (std::size_t j = 0; j < a.head_dim; ++j)
#pragma GCC unroll 8
    for (int i = 0; i < Q; ++i) qi[j * Q + i] = a.q[(k0 + i) * a.q_stride + j];
  float* out = a.scores + k0 * a.score_stride;
  for (std::size_t t = a.row_begin; t < a.row_end; t += L)
    row_score_block<Q>(a, qi, out, t, lanes_left(a.row_end - t), vmax + k0 * L);
}

void row_scores(const RowScores& a) {
  float* vmax = a.work;
  float* qi = a.work + a.heads * L;
  for (std::size_t k = 0; k < a.heads; ++k) S::storeu(vmax + k * L, S::set1(kNegInf));
  // Heads in tiles of at most kRowHeads, as even as they come (7 heads as 4 and 3 where 6
  // fit); every tile reads the rows' keys again, from the nearest cache after the first.
  const std::size_t tiles = (a.heads + S::kRowHeads - 1) / S::kRowHeads;
  for (std::size_t i = 0, k0 = 0; i < tiles; ++i) {
    const std::size_t q = (a.heads - k0) / (tiles - i) + ((a.heads - k0) % (tiles - i) != 0);
    switch (q) {
      case 1: row_score_rows<1>(a, k0, qi, vmax); break;
      case 2: row_score_rows<2>(a, k0, qi, vmax); break;
      case 3: row_score_rows<3>(a, k0, qi, vmax); break;
      case 4: row_score_rows<4>(a, k0, qi, vmax); break;
      case 5: row_score_rows<5>(a, k0, qi, vmax); break;
      case 6: row_score_rows<6>(a, k0, qi, vmax); break;
      case 7: if constexpr (S::kRowHeads >= 7) row_score_rows<7>(a, k0, qi, vmax); break;
      case 8: if constexpr (S::kRowHeads >= 8) row_score_rows<8>(a, k0, qi, vmax); break;
    }
    k0 += q;
  }
  for (std::size_t k = 0; k < a.heads; ++k) a.max[k] = S::hmax(S::loadu(vmax + k * L));
}

// ---- Softmax -----------------------------------------------------------------------------

// H heads side by side: their sums of e[t] are H chains of dependent additions, each as
// long as the rows, and interleaved they take the time of one.
template <int H>
void softmax_heads(float* s, std::size_t stride, std::size_t n, const float* mx, const float* sink) {
  F m[H];
  float z[H];
#pragma GCC unroll 4
  for (int h = 0; h < H; ++h) m[h] = S::set1(mx[h]), z[h] = -0.0f;
  std::size_t t = 0;
  for (; t + L <= n; t += L) {
#pragma GCC unroll 4
    for (int h = 0; h < H; ++h) S::storeu(s + h * stride + t, expf_lanes(S::sub(S::loadu(s + h * stride + t), m[h])));
#pragma GCC unroll 16
    for (std::size_t i = 0; i < L; ++i)
#pragma GCC unroll 4
      for (int h = 0; h < H; ++h) z[h] = S::add_one(s[h * stride + t + i], z[h]);
  }
  if (const unsigned w = static_cast<unsigned>(n - t); w != 0) {
#pragma GCC unroll 4
    for (int h = 0; h < H; ++h) {
      float* e = s + h * stride + t;
      S::store_first(e, expf_lanes(S::sub(S::load_first(e, w), m[h])), w);
    }
    for (unsigned i = 0; i < w; ++i)
#pragma GCC unroll 4
      for (int h = 0; h < H; ++h) z[h] = S::add_one(s[h * stride + t + i], z[h]);
  }
#pragma GCC unroll 4
  for (int h = 0; h < H; ++h) {
    if (sink[h] > kNegInf) z[h] = S::add_one(z[h], __builtin_expf(sink[h] - mx[h]));
    const F zv = S::set1(z[h]);
    float* p = s + h * stride;
    for (t = 0; t + L <= n; t += L) S::storeu(p + t, S::div(S::loadu(p + t), zv));
    if (const unsigned w = static_cast<unsigned>(n - t); w != 0) S::store_first(p + t, S::div(S::load_first(p + t, w), zv), w);
  }
}

void softmax(float* s, std::size_t stride, std::size_t heads, std::size_t n, const float* mx, const float* sink) {
  for (std::size_t h = 0; h < heads;) {
    switch (heads - h) {
      case 1: softmax_heads<1>(s + h * stride, stride, n, mx + h, sink + h); h += 1; break;
      case 2: softmax_heads<2>(s + h * stride, stride, n, mx + h, sink + h); h += 2; break;
      case 3: softmax_heads<3>(s + h * stride, stride, n, mx + h, sink + h); h += 3; break;
      default: softmax_heads<4>(s + h * stride, stride, n, mx + h, sink + h); h += 4; break;
    }
  }
}

// ---- Weighted sums of value rows -------------------------------------------------------

// Decoding reads one cache line of each value row, rows a whole row apart: too sparse for
// the hardware prefetchers to keep ahead, so prefetches run this many rows ahead.
constexpr std::size_t kValuesAhead = 64;

// P positions (from i0) times Q sums (from k0) over B vectors of elements from d, for rows
// [r0, r1); with Partial the one vector holds only its first w elements. Every value row
// loaded serves all P * Q sums.
template <int P, int Q, int B, bool Partial>
inline void weighted_tile(const WeightedSums& a, std::size_t i0, std::size_t k0, std::size_t d, unsigned w,
                          std::size_t r0, std::size_t r1) {
  F acc[P][Q][B];
  float* out[P][Q];
  const float* p[Q];
#pragma GCC unroll 8
  for (int k = 0; k < Q; ++k) p[k] = a.p + (k0 + k) * a.p_stride + i0 * L;
#pragma GCC unroll 4
  for (int i = 0; i < P; ++i)
#pragma GCC unroll 8
    for (int k = 0; k < Q; ++k) {
      out[i][k] = a.out + (i0 + i) * a.out_position + (k0 + k) * a.out_stride + d;
#pragma GCC unroll 4
      for (int b = 0; b < B; ++b) acc[i][k][b] = Partial ? S::load_first(out[i][k], w) : S::loadu(out[i][k] + b * L);
    }
  const float* value = a.values + r0 * a.value_stride + d;
  const std::size_t ahead = kValuesAhead * a.value_stride;
  for (std::size_t t = r0; t < r1;) {
    // Rows t .. end share one block of weights.
    const std::size_t end = (t / L + 1) * L < r1 ? (t / L + 1) * L : r1;
    const std::size_t at = (t / L) * a.p_block;
    for (; t < end; ++t, value += a.value_stride) {
      S::prefetch(value + ahead);
      if (B * L > 16) S::prefetch(value + ahead + 16);
      F v[B];
#pragma GCC unroll 4
      for (int b = 0; b < B; ++b) v[b] = Partial ? S::load_first(value, w) : S::loadu(value + b * L);
#pragma GCC unroll 8
      for (int k = 0; k < Q; ++k)
#pragma GCC unroll 4
        for (int i = 0; i < P; ++i) {
          F x = S::bcast(p[k] + at + i * L + t % L);
#pragma GCC unroll 4
          for (int b = 0; b < B; ++b) acc[i][k][b] = S::add(S::mul(x, v[b]), acc[i][k][b]);
        }
    }
  }
#pragma GCC unroll 4
  for (int i = 0; i < P; ++i)
#pragma GCC unroll 8
    for (int k = 0; k < Q; ++k)
#pragma GCC unroll 4
      for (int b = 0; b < B; ++b) {
        if (Partial) S::store_first(out[i][k], acc[i][k][b], w);
        else S::storeu(out[i][k] + b * L, acc[i][k][b]);
      }
}

// P positions from i0, sums in tiles of at most H as even as they come, over B vectors of
// elements from d, for rows [r0, r1).
template <int P, int H, int B, bool Partial>
inline void weighted_sums_at(const WeightedSums& a, std::size_t i0, std::size_t d, unsigned w, std::size_t r0,
                             std::size_t r1) {
  const std::size_t tiles = (a.sums + H - 1) / H;
  for (std::size_t i = 0, k0 = 0; i < tiles; ++i) {
    const std::size_t q = (a.sums - k0) / (tiles - i) + ((a.sums - k0) % (tiles - i) != 0);
    switch (q) {
      case 1: weighted_tile<P, 1, B, Partial>(a, i0, k0, d, w, r0, r1); break;
      case 2: weighted_tile<P, 2, B, Partial>(a, i0, k0, d, w, r0, r1); break;
      case 3: if constexpr (H >= 3) weighted_tile<P, 3, B, Partial>(a, i0, k0, d, w, r0, r1); break;
      case 4: if constexpr (H >= 4) weighted_tile<P, 4, B, Partial>(a, i0, k0, d, w, r0, r1); break;
      case 5: if constexpr (H >= 5) weighted_tile<P, 5, B, Partial>(a, i0, k0, d, w, r0, r1); break;
      case 6: if constexpr (H >= 6) weighted_tile<P, 6, B, Partial>(a, i0, k0, d, w, r0, r1); break;
      case 7: if constexpr (H >= 7) weighted_tile<P, 7, B, Partial>(a, i0, k0, d, w, r0, r1); break;
      case 8: if constexpr (H >= 8) weighted_tile<P, 8, B, Partial>(a, i0, k0, d, w, r0, r1); break;
    }
    k0 += q;
  }
}

// Every element range of P positions from i0 over rows [r0, r1).
template <int P, int H>
inline void weighted_sums_rows(const WeightedSums& a, std::size_t i0, std::size_t r0, std::size_t r1) {
  std::size_t d = a.d_begin;
  for (; d + S::kSumBlocks * L <= a.d_end; d += S::kSumBlocks * L)
    weighted_sums_at<P, H, S::kSumBlocks, false>(a, i0, d, L, r0, r1);
  for (; d + L <= a.d_end; d += L) weighted_sums_at<P, H, 1, false>(a, i0, d, L, r0, r1);
  if (d < a.d_end) weighted_sums_at<P, H, 1, true>(a, i0, d, static_cast<unsigned>(a.d_end - d), r0, r1);
}

// Rows per stretch of the value sums: every position and element range goes over a stretch
// before the next, so that its value rows (32 KB of a 64-element head) stay in the nearest
// cache.
constexpr std::size_t kValueStretch = 128;

// The rows every position has, a stretch at a time, positions in pairs where there are
// several (each value row serves both); then each position's rows past those, one more per
// position. Every sum still adds its rows in order.
void weighted_sums(const WeightedSums& a) {
  for (std::size_t r0 = 0; r0 < a.rows; r0 += kValueStretch) {
    const std::size_t r1 = a.rows - r0 < kValueStretch ? a.rows : r0 + kValueStretch;
    std::size_t i = 0;
    for (; i + 2 <= a.positions; i += 2) weighted_sums_rows<2, S::kPairSums>(a, i, r0, r1);
    if (i < a.positions) weighted_sums_rows<1, S::kSumHeads>(a, i, r0, r1);
  }
  for (std::size_t i = 1; i < a.positions; ++i) weighted_sums_rows<1, S::kSumHeads>(a, i, a.rows, a.rows + i);
}

// ---- One head at a block of positions, one lane per position ---------------------------

// The lanes that cover row t of a block whose lane 0 covers `full` rows (t >= full).
inline S::M lanes_at(std::size_t t, std::size_t full) { return S::lanes_from(static_cast<unsigned>(t - full + 1)); }

// Scores of R rows from t0 into s (row t at s + t * L), and the running max m of the lanes
// that cover each row. Every key element is broadcast from memory and serves one vector of
// queries: a multiply and an add per load, with R sums in flight. The rows are reached from
// one base pointer per three rows plus once or twice the stride, and the elements by
// displacements within a step of kKeyStep: R pointers of their own would not fit the
// general registers.
constexpr std::size_t kKeyStep = 8;

template <int R>
[[gnu::always_inline]] inline void lane_score_rows(const LaneAttention& a, std::size_t t0, float* s, F& m) {
  constexpr int B = (R + 2) / 3;
  const std::size_t stride = a.key_stride * sizeof(float);
  const char* base[B];
#pragma GCC unroll 8
  for (int b = 0; b < B; ++b) base[b] = reinterpret_cast<const char*>(a.keys + (t0 + 3 * b) * a.key_stride);
  auto key = [&](int r, std::size_t j) {
    return reinterpret_cast<const float*>(base[r / 3] + (r % 3) * stride) + j;
  };
  F acc[R];
#pragma GCC unroll 16
  for (int r = 0; r < R; ++r) acc[r] = S::set1(-0.0f);
  const float* qt = a.qt;
  std::size_t j = 0;
  // The next tile's key rows, two rows per step of the elements.
  std::size_t ahead_row = 0;
  for (; j + kKeyStep <= a.head_dim; j += kKeyStep, qt += kKeyStep * L) {
    for (int n = 0; n < 2 && ahead_row < static_cast<std::size_t>(R); ++n, ++ahead_row)
      for (std::size_t e = 0; e < a.head_dim; e += 16) S::prefetch_near(a.keys + (t0 + R + ahead_row) * a.key_stride + e);
#pragma GCC unroll 8
    for (std::size_t i = 0; i < kKeyStep; ++i) {
      const F q = S::loadu(qt + i * L);
#pragma GCC unroll 16
      for (int r = 0; r < R; ++r) S::add_to(acc[r], S::mul(q, S::bcast(key(r, i))));
    }
#pragma GCC unroll 8
    for (int b = 0; b < B; ++b) base[b] += kKeyStep * sizeof(float);
  }
  for (std::size_t i = 0; j + i < a.head_dim; ++i) {
    const F q = S::loadu(qt + i * L);
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) S::add_to(acc[r], S::mul(q, S::bcast(key(r, i))));
  }
  const F scale = S::set1(a.scale);
#pragma GCC unroll 16
  for (int r = 0; r < R; ++r) {
    const std::size_t t = t0 + r;
    const F v = S::mul(acc[r], scale);
    S::storeu(s + t * L, v);
    m = S::max(t < a.full ? v : S::select(lanes_at(t, a.full), v, S::set1(kNegInf)), m);
  }
}

template <int R>
inline void lane_scores_from(const LaneAttention& a, std::size_t& t, std::size_t rows, float* s, F& m) {
  for (; t + R <= rows; t += R) lane_score_rows<R>(a, t, s, m);
}

// What the value sums may skip in one row of a block, as bits over positions: the weights
// that are subnormal, and those that are zero where the row's values are all finite.
struct RowBits {
  unsigned tiny, zero;
};

// What the value sums need of z: z itself, z / 2^126 where z >= 1 (else 0, so that no
// lane compares below it), whether every lane of z is positive, and z lane by lane.
struct Divisor {
  F z, z_small;
  bool z_positive;
  alignas(64) float zl[L];
};

// e[t] / z in place for rows [t0, t1), and tiny[t - t0] the bits of the lanes left as e[t]:
// those with 0 < e[t] < z / 2^126, whose weights are at most 2^-126 (subnormal, or the
// smallest normal float by rounding up). Dividing them would give subnormal results, which
// the processor finishes in slow microcode; the value sums mostly skip them, and divide
// the few they need on their own. A row of zeros stays zeros where every z[l] > 0: the same
// bits, without the divisions.
inline void divide_rows(float* e, std::size_t t0, std::size_t t1, const Divisor& q, unsigned* tiny) {
  for (std::size_t t = t0; t < t1; ++t) {
    const F x = S::loadu(e + t * L);
    const unsigned zero = S::zeros(x);
    if (q.z_positive && zero == S::kAllLanes) {
      S::storeu(e + t * L, S::zero());
      tiny[t - t0] = 0;
      continue;
    }
    const unsigned small = S::below(x, q.z_small) & ~zero;
    tiny[t - t0] = small;
    S::storeu(e + t * L, small == 0 ? S::div(x, q.z) : S::blend_bits(small, x, S::div(S::blend_bits(small, q.z, x), q.z)));
  }
}

// The weights of the L rows from t0 (divided in p), transposed into pb: lane l's weight of
// row t0 + r at pb[l * L + r], and bits[r] for row t0 + r. Each weight is broadcast to the
// value sums on its own, so that a subnormal one, whose multiplies the processor finishes in
// slow microcode, slows only its own position. With skip_zero, zero weights of rows of
// finite values are marked: their products are zeros, which leave sums that are not -0 as
// they were.
inline void lane_weights(const LaneAttention& a, const float* p, const unsigned* tiny, std::size_t t0, std::size_t rows,
                         bool skip_zero, float* pb, RowBits* bits) {
  F r[L];
#pragma GCC unroll 16
  for (std::size_t i = 0; i < L; ++i) {
    r[i] = S::loadu(p + (t0 + i) * L);
    bits[i].tiny = tiny[i];
    const std::size_t t = t0 + i;
    bits[i].zero = skip_zero && t < rows && (a.finite[t / 32] >> (t % 32) & 1) ? S::zeros(r[i]) : 0u;
  }
  S::transpose(r);
#pragma GCC unroll 16
  for (std::size_t i = 0; i < L; ++i) S::storeu(pb + i * L, r[i]);
}

// A subnormal weight p times a value row whose elements are at most kSmallValue in size
// gives products below 2^-126 * 2^20 = 2^-106 in size; added to sums of at least
// kLargeSum = 2^-80 in size, less than half the spacing of floats there (2^-105 just
// below a power of two), they leave every sum as it was. Such a row is skipped for that
// position: the same bits, without the slow multiplies.
constexpr float kSmallValue = 0x1p20f, kLargeSum = 0x1p-80f;

// P positions from l0 times B vectors of elements from d (with Partial one vector of its
// first w elements) over rows [r0, r1) of the block from t0 whose weights pb and tiny hold:
// every value row loaded serves the P positions. Position l's sums are at
// a.out + l * a.out_stride.
template <int P, int B, bool Partial>
[[gnu::always_inline]] inline void lane_value_tile(const LaneAttention& a, const float* pb, const RowBits* bits,
                                                   const float* zl,
                                                   std::size_t l0, std::size_t t0, std::size_t r0, std::size_t r1,
                                                   std::size_t d, unsigned w) {
  F acc[P][B];
  float* out[P];
#pragma GCC unroll 8
  for (int i = 0; i < P; ++i) {
    out[i] = a.out + (l0 + i) * a.out_stride + d;
#pragma GCC unroll 8
    for (int b = 0; b < B; ++b) acc[i][b] = Partial ? S::load_first(out[i], w) : S::loadu(out[i] + b * L);
  }
  const float* value = a.values + r0 * a.value_stride + d;
  const float* x = pb + l0 * L + (r0 - t0);
  // The first positions' pass over a block fetches the next block's rows of these elements,
  // a row at a time.
  const std::size_t ahead = l0 == 0 ? L * a.value_stride : 0;
  constexpr unsigned all = (1u << P) - 1;
  unsigned marked = 0;
  for (std::size_t t = r0; t < r1; ++t) marked |= ((bits[t - t0].zero | bits[t - t0].tiny) >> l0) & all;
  if (marked == 0) {
    // No row to skip or to look at closely: the plain loop.
    for (std::size_t t = r0; t < r1; ++t, value += a.value_stride, ++x) {
      if (ahead != 0)
#pragma GCC unroll 8
        for (int e = 0; e < B * static_cast<int>(L); e += 16) S::prefetch_near(value + ahead + e);
      F v[B];
#pragma GCC unroll 8
      for (int b = 0; b < B; ++b) v[b] = Partial ? S::load_first(value, w) : S::loadu(value + b * L);
#pragma GCC unroll 8
      for (int i = 0; i < P; ++i) {
        const F p = S::bcast(x + i * L);
#pragma GCC unroll 8
        for (int b = 0; b < B; ++b) S::add_to(acc[i][b], S::mul(p, v[b]));
      }
    }
    r1 = r0;
  }
  for (std::size_t t = r0; t < r1; ++t, value += a.value_stride, ++x) {
    if (ahead != 0)
#pragma GCC unroll 8
      for (int e = 0; e < B * static_cast<int>(L); e += 16) S::prefetch_near(value + ahead + e);
    const RowBits rb = bits[t - t0];
    if (((rb.zero >> l0) & all) == all) continue;
    F v[B];
#pragma GCC unroll 8
    for (int b = 0; b < B; ++b) v[b] = Partial ? S::load_first(value, w) : S::loadu(value + b * L);
    const unsigned slow = (rb.tiny >> l0) & all;
    if (slow == 0) [[likely]] {
#pragma GCC unroll 8
      for (int i = 0; i < P; ++i) {
        const F p = S::bcast(x + i * L);
#pragma GCC unroll 8
        for (int b = 0; b < B; ++b) S::add_to(acc[i][b], S::mul(p, v[b]));
      }
      continue;
    }
    bool small = !Partial;
#pragma GCC unroll 8
    for (int b = 0; b < B; ++b) small = small && S::all_at_most(v[b], kSmallValue);
#pragma GCC unroll 8
    for (int i = 0; i < P; ++i) {
      if ((slow >> i & 1) && small) {
        bool large = true;
#pragma GCC unroll 8
        for (int b = 0; b < B; ++b) large = large && S::all_at_least(acc[i][b], kLargeSum);
        if (large) continue;
      }
      // A weight left undivided is divided here, on its own.
      const F p = (slow >> i & 1) ? S::set1(x[i * L] / zl[l0 + i]) : S::bcast(x + i * L);
#pragma GCC unroll 8
      for (int b = 0; b < B; ++b) S::add_to(acc[i][b], S::mul(p, v[b]));
    }
  }
#pragma GCC unroll 8
  for (int i = 0; i < P; ++i)
#pragma GCC unroll 8
    for (int b = 0; b < B; ++b) {
      if (Partial) S::store_first(out[i], acc[i][b], w);
      else S::storeu(out[i] + b * L, acc[i][b]);
    }
}

// P positions from l0 over every element range, rows [r0, r1) of the block from t0.
template <int P>
[[gnu::noinline]] void lane_value_rows(const LaneAttention& a, const float* pb, const RowBits* bits, const float* zl,
                                       std::size_t l0,
                                       std::size_t t0, std::size_t r0, std::size_t r1) {
  std::size_t d = 0;
  for (; d + S::kLaneSumVectors * L <= a.head_dim; d += S::kLaneSumVectors * L)
    lane_value_tile<P, S::kLaneSumVectors, false>(a, pb, bits, zl, l0, t0, r0, r1, d, L);
  for (; d + L <= a.head_dim; d += L) lane_value_tile<P, 1, false>(a, pb, bits, zl, l0, t0, r0, r1, d, L);
  if (d < a.head_dim)
    lane_value_tile<P, 1, true>(a, pb, bits, zl, l0, t0, r0, r1, d, static_cast<unsigned>(a.head_dim - d));
}

// The weighted value sums, a block of L rows at a time: the block's weights divided and
// transposed one block ahead (the divisions run among the sums of the block before), then
// the rows every position has, positions in tiles, then each position's rows past those.
void lane_values(const LaneAttention& a, std::size_t rows, float* e, F z, float* pb) {
  const std::size_t blocks = (rows + L - 1) / L;
  Divisor q;
  q.z = z;
  q.z_positive = S::all_less(S::sub(S::zero(), z), 0.0f);
  // z / 2^126 is exact for z >= 1 (every lane's z is, unless NaN: the max's e[t] or the
  // sink's term is 1).
  q.z_small = S::select_bits(S::below(z, S::set1(1.0f)) | S::nan_lanes(z), S::zero(), S::mul(z, S::set1(0x1p-126f)));
  S::storeu(q.zl, z);
  // Sums never become -0 unless they start so (x + y is -0 only for -0 + -0).
  bool skip_zero = a.finite != nullptr;
  for (std::size_t l = 0; l < a.count; ++l)
    for (std::size_t d = 0; d < a.head_dim; ++d) {
      const float x = a.out[l * a.out_stride + d];
      skip_zero = skip_zero && !(x == 0.0f && __builtin_signbit(x));
    }
  RowBits bits[2][L];
  unsigned tiny[L];
  divide_rows(e, 0, L, q, tiny);
  lane_weights(a, e, tiny, 0, rows, skip_zero, pb, bits[0]);
  const std::size_t groups = a.count / S::kLaneSumPositions + a.count % S::kLaneSumPositions;
  for (std::size_t bt = 0; bt < blocks; ++bt) {
    const float* cur = pb + (bt % 2) * L * L;
    const RowBits* cur_bits = bits[bt % 2];
    // The next block's divisions, a share after each group of positions: the divider works
    // while the sums of the next group keep the multiply and add ports busy.
    const std::size_t next = (bt + 1) * L, next_end = bt + 1 < blocks ? next + L : next;
    std::size_t divided = next;
    auto divide_share = [&](std::size_t group) {
      const std::size_t upto = next + (next_end - next) * (group + 1) / groups;
      divide_rows(e, divided, upto, q, tiny + (divided - next));
      divided = upto;
    };
    const std::size_t t0 = bt * L, t1 = t0 + L < rows ? t0 + L : rows;
    if (t0 < a.full) {
      const std::size_t r1 = t1 < a.full ? t1 : a.full;
      std::size_t l = 0, group = 0;
      for (; l + S::kLaneSumPositions <= a.count; l += S::kLaneSumPositions, ++group) {
        lane_value_rows<S::kLaneSumPositions>(a, cur, cur_bits, q.zl, l, t0, t0, r1);
        divide_share(group);
      }
      for (; l < a.count; ++l, ++group) {
        lane_value_rows<1>(a, cur, cur_bits, q.zl, l, t0, t0, r1);
        divide_share(group);
      }
    }
    if (t1 > a.full)
      for (std::size_t l = 1; l < a.count; ++l) {
        const std::size_t r0 = t0 > a.full ? t0 : a.full, r1 = a.full + l < t1 ? a.full + l : t1;
        if (r0 < r1) lane_value_rows<1>(a, cur, cur_bits, q.zl, l, t0, r0, r1);
      }
    if (next < next_end) {
      divide_rows(e, divided, next_end, q, tiny + (divided - next));
      lane_weights(a, e, tiny, next, rows, skip_zero, pb + ((bt + 1) % 2) * L * L, bits[(bt + 1) % 2]);
    }
  }
}

// expf rounds to +0 every x below -103.98 (e^x under half the smallest subnormal): a row
// of scores that far below the max needs no exponentials.
constexpr float kExpfZero = -104.0f;

inline F exp_below_max(F x) { return S::all_less(x, kExpfZero) ? S::zero() : expf_lanes(x); }

void lane_attention(const LaneAttention& a) {
  const std::size_t rows = a.full + a.count - 1;  // lane count - 1 reaches row rows - 1
  float* s = a.work;                                 // every row of scores, then of e[t]
  float* pb = a.work + round_to_lanes(rows) * L;  // two blocks of transposed weights

  // Scores and the max of each lane's own rows.
  F m = S::set1(kNegInf);
  std::size_t t = 0;
  lane_scores_from<S::kLaneRows>(a, t, rows, s, m);
  lane_scores_from<4>(a, t, rows, s, m);
  lane_scores_from<1>(a, t, rows, s, m);
  // The NaN-ignoring max with the sink: m holds no NaN, and a NaN sink leaves it.
  const F mx = a.sink != a.sink ? m : S::max(m, S::set1(a.sink));

  // e[t] in place, and z summed in row order.
  F z = S::set1(-0.0f);
  for (t = 0; t < a.full; ++t) {
    const F e = exp_below_max(S::sub(S::loadu(s + t * L), mx));
    S::storeu(s + t * L, e);
    z = S::add(e, z);
  }
  for (; t < rows; ++t) {
    const F e = exp_below_max(S::sub(S::loadu(s + t * L), mx));
    S::storeu(s + t * L, e);
    z = S::select(lanes_at(t, a.full), S::add(e, z), z);
  }
  if (a.sink > kNegInf) z = S::add(z, expf_lanes(S::sub(S::set1(a.sink), mx)));

  lane_values(a, rows, s, z, pb);
}

constexpr AttentionKernels kAttentionKernels = {L, row_scores, softmax, weighted_sums, lane_attention};
