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
  // The first-level cache holds what this style fetches ahead, a tile's worth: a tile of
  // 32 K-quant rows of 1,536 weights (27 KB) with the next one is more than its 48 KB.
  static constexpr int kKQuantTileRows = 16;
};
#include "kernels/matvec_kernels.inl"
}  // namespace non_temporal

const MatvecKernels& kernels_in(PrefetchStyle style) {
  return style == PrefetchStyle::NonTemporal ? non_temporal::kKernels : kKernels;
}
