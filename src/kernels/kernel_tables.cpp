#include "kernels/kernel_tables.hpp"

#include "kernels/cpu_features.hpp"

namespace korvex {

const KernelTables& kernel_tables() {
  // Built on first use: the tables they point at live in other files. The products come
  // in both prefetch styles; the other families keep their own prefetches.
  auto avx512 = [](PrefetchStyle p) {
    return KernelTables{&matvec_kernels_avx512(p), &matmul_kernels_avx512(), &greedy_pick_avx512(),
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
