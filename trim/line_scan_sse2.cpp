// The SSE2 path of the line scan (the x86-64 baseline): the kernel template over 16-byte vectors,
// compiled for SSE2 alone.
#if defined(__x86_64__) || defined(__i386__)

#include <cstddef>
#include <cstdint>
#include <immintrin.h>

// From here on every function is compiled for SSE2, which an i386 build does not assume.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("sse2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("sse2")
#endif

#include "trim/line_scan_kernels.h"

namespace {

struct Sse2Vector {
    using Reg = __m128i;
    static constexpr size_t kBytes = 16;
    static Reg Load(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
    static Reg Splat(char c) { return _mm_set1_epi8(c); }
    static Reg Zero() { return _mm_setzero_si128(); }
    static Reg Eq(Reg a, Reg b) { return _mm_cmpeq_epi8(a, b); }
    static Reg Or(Reg a, Reg b) { return _mm_or_si128(a, b); }
    static Reg AndNot(Reg a, Reg b) { return _mm_andnot_si128(a, b); }
    static Reg Sub(Reg a, Reg b) { return _mm_sub_epi8(a, b); }
    static uint32_t Mask(Reg a) { return static_cast<uint32_t>(_mm_movemask_epi8(a)); }
    static bool Any(Reg a) { return _mm_movemask_epi8(a) != 0; }
    static uint64_t SumBytes(Reg acc) {
        const Reg sums = _mm_sad_epu8(acc, _mm_setzero_si128());
        return static_cast<uint64_t>(_mm_cvtsi128_si32(sums)) +
               static_cast<uint64_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
    }
};

} // namespace

const ScanKernels& Sse2ScanKernels() {
    return VectorKernels<Sse2Vector>::kTable;
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif
