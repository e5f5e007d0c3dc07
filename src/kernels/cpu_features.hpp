#pragma once
// Which vector instructions the products may use, decided once at run time from what both
// the CPU and the operating system enable, so one build runs on every x86-64 machine.
#include <cstdint>

namespace korvex {

enum class SimdLevel : uint8_t { Scalar = 0, Avx2 = 1, Avx512 = 2 };

// The best level this machine supports: Avx512 needs F, BW, DQ and VL with the opmask and
// ZMM state enabled in XCR0; Avx2 needs AVX2 and F16C with the YMM state enabled.
SimdLevel detected_simd_level();

// The level the products use: the detected one unless lowered. Tests and benchmarks lower
// it to run the narrower kernels; a request above the detected level is capped.
SimdLevel active_simd_level();
void set_simd_level(SimdLevel level);

const char* simd_level_name(SimdLevel level);

// How the products fetch their weights ahead of use; only their speed depends on it.
// - SecondLevel: `prefetcht2`, and Q8_0's short tiles row by row. On the Intel Xeon kind
//   the hint's level made no difference and row by row was 5-15 % faster there; a load
//   after `prefetchnta` took nearly a whole trip to memory.
// - NonTemporal: `prefetchnta`, and Q8_0's tiles of up to 32 KB (the other types' up to
//   24 KB) followed in address order. On Zen 5 a token's Q8_0 products read 0.72 of
//   streaming so against 0.61. The 5-bit and K-quant tiles read 16 rows side by side (one
//   vector at AVX-512), not 32: on Zen 5 the 1.5B Q4_K_M file decoded 1.4 times as fast so
//   on eight threads and 2.1 times on one or two, and one 5-bit product over 1,536 or
//   4,864 columns read 0.96-1.05 of streaming against 0.71-1.0.
enum class PrefetchStyle : uint8_t { SecondLevel = 0, NonTemporal = 1 };

// NonTemporal on AMD's Zen 5 and later (family 26 and up), where it was measured;
// SecondLevel elsewhere.
PrefetchStyle detected_prefetch_style();

// The style the products use: the detected one unless set otherwise (tests and
// benchmarks set it, as they lower the level).
PrefetchStyle active_prefetch_style();
void set_prefetch_style(PrefetchStyle style);

const char* prefetch_style_name(PrefetchStyle style);

}  // namespace korvex
