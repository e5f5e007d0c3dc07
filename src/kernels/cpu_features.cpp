/*
 * Works out once, from CPUID and XCR0, the widest vector level this machine and its operating
 * system allow and the prefetch style to use, caching each in a function-local static so detection
 * runs only on the first call. Callers can override either through a relaxed atomic request, where
 * -1 means no request. The active level is the request capped at the detected level; a prefetch
 * request is taken as it stands.
 */
#include "kernels/cpu_features.hpp"

#include <cpuid.h>

#include <atomic>

namespace korvex {
namespace {

// XCR0 through xgetbv; only valid when CPUID reports OSXSAVE.
uint64_t read_xcr0() {
  uint32_t lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<uint64_t>(hi) << 32) | lo;
}

SimdLevel detect() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return SimdLevel::Scalar;
  bool osxsave = c & (1u << 27);
  bool avx = c & (1u << 28);
  bool f16c = c & (1u << 29);
  // OSXSAVE must be set before read_xcr0 runs xgetbv.
  if (!osxsave || !avx || !f16c) return SimdLevel::Scalar;
  uint64_t xcr0 = read_xcr0();
  bool ymm_state = (xcr0 & 0x6) == 0x6;            // SSE and AVX state
  bool zmm_state = (xcr0 & 0xE0) == 0xE0;          // opmask, upper ZMM0-15, ZMM16-31
  // Without the YMM state enabled, even the AVX2 kernels cannot run, so this falls back to scalar.
  if (!ymm_state) return SimdLevel::Scalar;
  // Leaf 7 is queried only when the highest basic leaf reaches it.
  if (__get_cpuid_max(0, nullptr) < 7) return SimdLevel::Scalar;
  __cpuid_count(7, 0, a, b, c, d);
  bool avx2 = b & (1u << 5);
  bool avx512f = b & (1u << 16), avx512dq = b & (1u << 17), avx512bw = b & (1u << 30),
       avx512vl = b & (1u << 31);
  // A CPU with F but without BW has no Avx512 and lands on Avx2.
  if (avx2 && zmm_state && avx512f && avx512dq && avx512bw && avx512vl) return SimdLevel::Avx512;
  if (avx2) return SimdLevel::Avx2;
  return SimdLevel::Scalar;
}

std::atomic<int> requested{-1};  // -1: the detected level

PrefetchStyle detect_prefetch() {
  unsigned a, b, c, d;
  if (!__get_cpuid(0, &a, &b, &c, &d)) return PrefetchStyle::SecondLevel;
  bool amd = b == 0x68747541 && d == 0x69746E65 && c == 0x444D4163;  // "AuthenticAMD"
  if (!amd || !__get_cpuid(1, &a, &b, &c, &d)) return PrefetchStyle::SecondLevel;
  unsigned family = (a >> 8) & 0xF;
  // Base family 0xF plus extended family 0x0B gives 15 + 11 = 26, which selects NonTemporal.
  if (family == 0xF) family += (a >> 20) & 0xFF;
  return family >= 26 ? PrefetchStyle::NonTemporal : PrefetchStyle::SecondLevel;
}

std::atomic<int> requested_prefetch{-1};  // -1: the detected style

}  // namespace

SimdLevel detected_simd_level() {
  static const SimdLevel level = detect();
  return level;
}

SimdLevel active_simd_level() {
  SimdLevel best = detected_simd_level();
  int r = requested.load(std::memory_order_relaxed);
  // A request for Avx512 (2) on an Avx2 machine (1) returns Avx2.
  if (r < 0 || r > static_cast<int>(best)) return best;
  return static_cast<SimdLevel>(r);
}

void set_simd_level(SimdLevel level) { requested.store(static_cast<int>(level), std::memory_order_relaxed); }

PrefetchStyle detected_prefetch_style() {
  static const PrefetchStyle style = detect_prefetch();
  return style;
}

PrefetchStyle active_prefetch_style() {
  int r = requested_prefetch.load(std::memory_order_relaxed);
  return r < 0 ? detected_prefetch_style() : static_cast<PrefetchStyle>(r);
}

void set_prefetch_style(PrefetchStyle style) {
  requested_prefetch.store(static_cast<int>(style), std::memory_order_relaxed);
}

const char* prefetch_style_name(PrefetchStyle style) {
  return style == PrefetchStyle::NonTemporal ? "non-temporal" : "second-level";
}

const char* simd_level_name(SimdLevel level) {
  switch (level) {
    case SimdLevel::Avx512: return "avx512";
    case SimdLevel::Avx2: return "avx2";
    // Scalar, and any value outside the enum, falls through to "scalar".
    case SimdLevel::Scalar: break;
  }
  return "scalar";
}

}  // namespace korvex
