// The AVX2 path of the line scan: the kernel template over 32-byte vectors, compiled for AVX2 (and
// the popcnt instruction, which every CPU with AVX2 has).
#if defined(__x86_64__) || defined(__i386__)

#include <cstddef>
#include <cstdint>
#include <immintrin.h>

// From here on every function is compiled for AVX2; none is called on a CPU without it.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,popcnt"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,popcnt")
#endif

#include "trim/line_scan_kernels.h"

namespace {

struct Avx2Vector {
    using Reg = __m256i;
    static constexpr size_t kBytes = 32;
    static Reg Load(const char* p) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    }
    static Reg Splat(char c) { return _mm256_set1_epi8(c); }
    static Reg Zero() { return _mm256_setzero_si256(); }
    static Reg Eq(Reg a, Reg b) { return _mm256_cmpeq_epi8(a, b); }
    static Reg Or(Reg a, Reg b) { return _mm256_or_si256(a, b); }
    static Reg AndNot(Reg a, Reg b) { return _mm256_andnot_si256(a, b); }
    static Reg Sub(Reg a, Reg b) { return _mm256_sub_epi8(a, b); }
    static uint32_t Mask(Reg a) { return static_cast<uint32_t>(_mm256_movemask_epi8(a)); }
    static bool Any(Reg a) { return !_mm256_testz_si256(a, a); }
    static uint64_t SumBytes(Reg acc) {
        const Reg sums = _mm256_sad_epu8(acc, _mm256_setzero_si256());
        const __m128i half =
            _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
        return static_cast<uint64_t>(_mm_cvtsi128_si64(half)) +
               static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(half, half)));
    }
};

} // namespace

const ScanKernels& Avx2ScanKernels() {
    return VectorKernels<Avx2Vector>::kTable;
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif
