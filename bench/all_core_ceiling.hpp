#pragma once
// The most multiply-and-add pairs this machine can issue: independent multiplies and adds on
// register data, one rounded add per rounded multiply (never fused, as every product here
// must be), enough accumulator chains to cover the add latency, at the active lane width.
//  - one_thread_ceiling: the calling thread alone, in its CPU time.
//  - all_core_ceiling: every thread of the current arena at once, in wall time. On a shared
//    machine the cores together issue less than their count times one core, so the pool's
//    products are measured against this, not against a multiple of the one-thread figure.
// Each is the best of a few short runs.
#include <immintrin.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/pool.hpp"
#include "kernels/cpu_features.hpp"

namespace korvex::bench {

// ---- the product loops: pairs on register data ----
//
// The multiplies read a value the compiler must take as changed every pass (the empty asm),
// so they stay in the loop; each product's add goes to its own accumulator chain. The sums
// go to an empty asm at the end, so that none of the chains can be dropped.

__attribute__((target("avx512f"), noinline)) inline double products_avx512(std::size_t passes) {
  // 16 chains, each product a distinct pair of 8 inputs and 2 factors: no two multiplies
  // are the same, so none can be shared.
  constexpr int kChains = 16, kInputs = 8;
  __m512 acc[kChains], a[kInputs];
  for (int i = 0; i < kChains; ++i) acc[i] = _mm512_set1_ps(0.0f);
  for (int i = 0; i < kInputs; ++i) a[i] = _mm512_set1_ps(1.0f + 0.125f * static_cast<float>(i));
  __m512 b0 = _mm512_set1_ps(1e-6f), b1 = _mm512_set1_ps(2e-6f);
  for (std::size_t p = 0; p < passes; ++p) {
    __asm__ volatile("" : "+v"(b0), "+v"(b1));
#pragma GCC unroll 16
    for (int i = 0; i < kChains; ++i)
      acc[i] = _mm512_add_ps(acc[i], _mm512_mul_ps(a[i % kInputs], i < kInputs ? b0 : b1));
  }
  __m512 s = acc[0];
  for (int i = 1; i < kChains; ++i) s = _mm512_add_ps(s, acc[i]);
  __asm__ volatile("" : : "v"(s));
  return static_cast<double>(passes) * kChains * 16;
}

__attribute__((target("avx2"), noinline)) inline double products_avx2(std::size_t passes) {
  // 8 chains (an add latency of 4 at two adds a cycle), 4 inputs and 2 factors: 16 registers.
  constexpr int kChains = 8, kInputs = 4;
  __m256 acc[kChains], a[kInputs];
  for (int i = 0; i < kChains; ++i) acc[i] = _mm256_set1_ps(0.0f);
  for (int i = 0; i < kInputs; ++i) a[i] = _mm256_set1_ps(1.0f + 0.125f * static_cast<float>(i));
  __m256 b0 = _mm256_set1_ps(1e-6f), b1 = _mm256_set1_ps(2e-6f);
  for (std::size_t p = 0; p < passes; ++p) {
    __asm__ volatile("" : "+v"(b0), "+v"(b1));
#pragma GCC unroll 16
    for (int i = 0; i < kChains; ++i)
      acc[i] = _mm256_add_ps(acc[i], _mm256_mul_ps(a[i % kInputs], i < kInputs ? b0 : b1));
  }
  __m256 s = acc[0];
  for (int i = 1; i < kChains; ++i) s = _mm256_add_ps(s, acc[i]);
  __asm__ volatile("" : : "v"(s));
  return static_cast<double>(passes) * kChains * 8;
}

__attribute__((noinline)) inline double products_scalar(std::size_t passes) {
  constexpr int kChains = 8;
  float acc[kChains] = {};
  float b = 1e-6f;
  for (std::size_t p = 0; p < passes; ++p) {
    __asm__ volatile("" : "+x"(b));
    for (int i = 0; i < kChains; ++i) acc[i] = acc[i] + static_cast<float>(i + 1) * b;
  }
  for (float f : acc) __asm__ volatile("" : : "x"(f));
  return static_cast<double>(passes) * kChains;
}

// Issues `passes` rounds at the active level; returns the pairs issued (one per lane).
inline double products(std::size_t passes) {
  switch (active_simd_level()) {
    case SimdLevel::Avx512: return products_avx512(passes);
    case SimdLevel::Avx2: return products_avx2(passes);
    case SimdLevel::Scalar: break;
  }
  return products_scalar(passes);
}

// This thread's CPU time: on a machine shared with other work, the time the thread ran,
// not the time it waited for a core.
inline double thread_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Pairs per second on this thread, in its CPU time: the best of a few short runs.
inline double one_thread_ceiling() {
  double best = 0;
  for (int run = 0; run < 5; ++run) {
    double t0 = thread_seconds();
    double n = products(std::size_t{1} << 22);
    best = std::max(best, n / (thread_seconds() - t0));
  }
  return best;
}

// ---- every thread at once ----

struct AllCoreCeiling {
  double pairs_per_second = 0;
  std::size_t threads = 0;  // threads that issued pairs together in the best run
  std::size_t arena_threads = 0;
};

namespace detail {

// One run: every range the pool hands out (one per thread, the ranges being cut evenly)
// arrives at a start line and spins there until all have arrived; the last to arrive sets
// the start time. Then each issues short bursts of pairs until `window` has passed from the
// start, and counts only the bursts that ended inside it, so the pairs counted were all
// issued while every thread was running. A thread that has not arrived after `wait` (the
// pool busy elsewhere, or two ranges given to one thread) is not waited for: the others
// start without it, it sits the run out, and the run reports how many took part.
inline AllCoreCeiling all_core_run(std::chrono::nanoseconds window, std::chrono::nanoseconds wait) {
  using Clock = std::chrono::steady_clock;
  constexpr std::size_t kBurst = std::size_t{1} << 11;  // some tens of microseconds at any level
  const std::size_t n = static_cast<std::size_t>(current_arena().max_concurrency());
  std::atomic<std::size_t> arrived{0}, took_part{0};
  std::atomic<int64_t> start_ns{0};  // Clock's count at the start; 0 until set
  std::vector<double> pairs(n, 0.0);
  const auto epoch = Clock::now();
  auto since_epoch = [&] { return (Clock::now() - epoch).count() + 1; };  // never 0
  parallel_ranges_even(n, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      products(16 * kBurst);  // the wide units woken (and clocked as they will run) before the line
      const auto arrival = Clock::now();
      if (start_ns.load(std::memory_order_acquire) != 0) continue;  // late: the run went on without it
      if (arrived.fetch_add(1, std::memory_order_acq_rel) + 1 == n) {
        int64_t none = 0;
        start_ns.compare_exchange_strong(none, since_epoch(), std::memory_order_acq_rel);
      }
      while (start_ns.load(std::memory_order_acquire) == 0) {
        _mm_pause();
        if (Clock::now() - arrival > wait) {
          int64_t none = 0;
          start_ns.compare_exchange_strong(none, since_epoch(), std::memory_order_acq_rel);
        }
      }
      took_part.fetch_add(1, std::memory_order_relaxed);
      const auto deadline = epoch + Clock::duration(start_ns.load(std::memory_order_acquire)) + window;
      double mine = 0;
      for (;;) {
        double burst = products(kBurst);
        if (Clock::now() > deadline) break;
        mine += burst;
      }
      pairs[i] = mine;
    }
  });
  double total = 0;
  for (double p : pairs) total += p;
  return {total / std::chrono::duration<double>(window).count(), took_part.load(), n};
}

}  // namespace detail

// Pairs per second of the whole current arena issuing at once, in wall time: the best of a
// few runs of some tens of milliseconds, preferring runs in which every thread took part.
inline AllCoreCeiling all_core_ceiling(int runs = 5) {
  using namespace std::chrono_literals;
  AllCoreCeiling best;
  for (int r = 0; r < runs; ++r) {
    AllCoreCeiling c = detail::all_core_run(30ms, 200ms);
    bool fuller = c.threads > best.threads;
    if (fuller || (c.threads == best.threads && c.pairs_per_second > best.pairs_per_second)) best = c;
  }
  return best;
}

// The larger of two measurements (before and after the work they bound).
inline AllCoreCeiling larger(const AllCoreCeiling& a, const AllCoreCeiling& b) {
  if (a.threads != b.threads) return a.threads > b.threads ? a : b;
  return a.pairs_per_second >= b.pairs_per_second ? a : b;
}

}  // namespace korvex::bench
