#include "kernels/kernel_tables.hpp"

#include "kernels/cpu_features.hpp"

namespace korvex {

namespace {

// The AVX-512 products of the non-temporal style, whose one-vector types (F32, F16, BF16,
// Q8_0) run their AVX2 kernels: on Zen 5 those types read memory faster 8 rows side by
// side than 16 (their tiles then fit the first-level cache with the next one for longer
// rows), and their arithmetic keeps up at either width. The table's unit of rows stays
// 16, two of their vectors.
MatvecKernels with_narrow_one_vector_tiles(MatvecKernels wide, const MatvecKernels& narrow) {
  wide.f32 = narrow.f32;
  wide.f16 = narrow.f16;
  wide.bf16 = narrow.bf16;
  wide.q8_0 = narrow.q8_0;
  wide.f32_matvec = narrow.f32_matvec;
  return wide;
}

const MatvecKernels& avx512_products(PrefetchStyle p) {
  if (p == PrefetchStyle::SecondLevel) return matvec_kernels_avx512(p);
  static const MatvecKernels mixed = with_narrow_one_vector_tiles(matvec_kernels_avx512(p), matvec_kernels_avx2(p));
  return mixed;
}

}  // namespace

const KernelTables& kernel_tables() {
  // Built on first use: the tables they point at live in other files. The products come
  // in both prefetch styles; the other families keep their own prefetches.
  auto avx512 = [](PrefetchStyle p) {
    return KernelTables{&avx512_products(p), &matmul_kernels_avx512(), &greedy_pick_avx512(),
                        &attention_kernels_avx512(), &expf_kernels_avx512()};
  };
  auto avx2 = [](PrefetchStyle p) {
    return KernelTables{&matvec_kernels_avx2(p), &matmul_kernels_avx2(), &greedy_pick_avx2(),
                        &attention_kernels_avx2(), &expf_kernels_avx2()};
  };
  static const KernelTables avx512_second = avx512(PrefetchStyle::SecondLevel),
                            avx512_non_temporal = avx512(PrefetchStyle::NonTemporal),
                            avx2_second = avx2(PrefetchStyle::SecondLevel),
                            avx2_non_temporal = avx2(PrefetchStyle::NonTemporal);
  static const KernelTables plain = {nullptr, nullptr, nullptr, &attention_kernels_plain(), &expf_kernels_scalar()};
  const bool non_temporal = active_prefetch_style() == PrefetchStyle::NonTemporal;
  switch (active_simd_level()) {
    case SimdLevel::Avx512: return non_temporal ? avx512_non_temporal : avx512_second;
    case SimdLevel::Avx2: return non_temporal ? avx2_non_temporal : avx2_second;
    case SimdLevel::Scalar: break;
  }
  return plain;
}

}  // namespace korvex
