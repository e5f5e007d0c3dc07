// The row products in both prefetch styles, over the instruction-set struct `S` that the
// including file defines (its prefetch is the second-level one). Included once, inside an
// anonymous namespace, by matvec_avx512.cpp and matvec_avx2.cpp; kernels_in(style) gives
// the table of a style.

#include "kernels/matvec_kernels.inl"

using SecondLevelS = S;
namespace non_temporal {
struct S : SecondLevelS {
  static KX_INLINE void prefetch(const uint8_t* p) { __asm__ volatile("prefetchnta (%0)" : : "r"(p)); }
  // Q8_0's tiles of up to 32 KB read ahead in address order: the 16 rows of 1,536 weights
  // (26 KB) of the 1.5B file's Q8_0 products decoded that file 1.12-1.13 times as fast on
  // one or two threads, and 1.04-1.09 on eight, than when they were read ahead row by row.
  static constexpr std::size_t kQ8_0LinearTileBytes = std::size_t{32} << 10;
  // This style fetches into the first-level cache: 32 rows side by side, with what is
  // fetched ahead of them, are more than its 48 KB hold as soon as rows are long (a tile of
  // 32 Q4_K rows of 1,536 weights alone is 27 KB).
  static constexpr int kMaxTileRows = 16;
};
#include "kernels/matvec_kernels.inl"
}  // namespace non_temporal

const MatvecKernels& kernels_in(PrefetchStyle style) {
  return style == PrefetchStyle::NonTemporal ? non_temporal::kKernels : kKernels;
}
