// The row products in both prefetch styles, over the instruction-set struct `S` that the
// including file defines (its prefetch is the second-level one). Included once, inside an
// anonymous namespace, by matvec_avx512.cpp and matvec_avx2.cpp; kernels_in(style) gives
// the table of a style.

#include "kernels/matvec_kernels.inl"

using SecondLevelS = S;
namespace non_temporal {
struct S : SecondLevelS {
  static KX_INLINE void prefetch(const uint8_t* p) { __asm__ volatile("prefetchnta (%0)" : : "r"(p)); }
  static constexpr bool kQ8_0AddressOrder = true;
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
