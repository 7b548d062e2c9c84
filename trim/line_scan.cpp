// Scanning kernels over whole blocks. The vector paths count with byte-wide compare results summed
// in byte counters (flushed before they can overflow) and fall back to a per-vector bit mask only
// around the byte they are looking for, so the common case costs a few instructions per 32 bytes.
#include "trim/line_scan.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define PF_X86 1
#endif

namespace {

constexpr char kCr = 13;
constexpr char kLf = 10;
constexpr char kCtrlZ = 26;

// ---- Scalar ------------------------------------------------------------------------------------

size_t ScalarCountCrUntilCtrlZ(const char* p, size_t n, uint64_t& crs) {
    uint64_t count = 0;
    for (size_t i = 0; i < n; ++i) {
        if (p[i] == kCtrlZ) {
            crs = count;
            return i;
        }
        count += p[i] == kCr;
    }
    crs = count;
    return n;
}

size_t ScalarFindCtrlZ(const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] == kCtrlZ) return i;
    return n;
}

size_t ScalarFindNthFrom(const char* p, size_t i, size_t n, char byte, uint64_t need,
                         uint64_t& seen) {
    for (; i < n; ++i) {
        if (p[i] != byte) continue;
        if (++seen == need) return i;
    }
    return n;
}

size_t ScalarFindNth(const char* p, size_t n, char byte, uint64_t k, uint64_t& seen) {
    seen = 0;
    return ScalarFindNthFrom(p, 0, n, byte, k, seen);
}

uint64_t ScalarCountByte(const char* p, size_t n, char byte) {
    uint64_t count = 0;
    for (size_t i = 0; i < n; ++i)
        count += p[i] == byte;
    return count;
}

// The tail shared by every path: i is where the vector loop stopped, count what it counted.
size_t ScalarFindLoneCrFrom(const char* p, size_t i, size_t n, uint64_t count, uint64_t& crs) {
    for (; i < n; ++i) {
        if (p[i] != kCr) continue;
        if (i + 1 < n && p[i + 1] != kLf) {
            crs = count;
            return i;
        }
        ++count;
    }
    crs = count;
    return n;
}

size_t ScalarFindLoneCr(const char* p, size_t n, uint64_t& crs) {
    return ScalarFindLoneCrFrom(p, 0, n, 0, crs);
}

size_t ScalarCountCrUntilCtrlZFrom(const char* p, size_t i, size_t n, uint64_t count,
                                   uint64_t& crs) {
    uint64_t tail = 0;
    size_t at = ScalarCountCrUntilCtrlZ(p + i, n - i, tail);
    crs = count + tail;
    return i + at;
}

#ifdef PF_X86

// ---- SSE2 (the x86-64 baseline) ----------------------------------------------------------------

__attribute__((target("sse2"))) uint64_t SumBytes128(__m128i acc) {
    __m128i sums = _mm_sad_epu8(acc, _mm_setzero_si128());
    return static_cast<uint64_t>(_mm_cvtsi128_si32(sums)) +
           static_cast<uint64_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
}

__attribute__((target("sse2"))) size_t Sse2CountCrUntilCtrlZ(const char* p, size_t n,
                                                             uint64_t& crs) {
    const __m128i cr = _mm_set1_epi8(kCr);
    const __m128i z = _mm_set1_epi8(kCtrlZ);
    uint64_t count = 0;
    size_t i = 0;
    bool hit = false;
    while (!hit && i + 64 <= n) {
        // Each round adds at most 4 to a byte counter: 63 rounds stay below 256.
        size_t rounds = (n - i) / 64;
        if (rounds > 63) rounds = 63;
        __m128i acc = _mm_setzero_si128();
        for (size_t r = 0; r < rounds; ++r, i += 64) {
            __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16));
            __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 32));
            __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 48));
            __m128i anyZ = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(a, z), _mm_cmpeq_epi8(b, z)),
                                        _mm_or_si128(_mm_cmpeq_epi8(c, z), _mm_cmpeq_epi8(d, z)));
            if (_mm_movemask_epi8(anyZ) != 0) {
                hit = true;
                break;
            }
            acc = _mm_sub_epi8(acc, _mm_cmpeq_epi8(a, cr));
            acc = _mm_sub_epi8(acc, _mm_cmpeq_epi8(b, cr));
            acc = _mm_sub_epi8(acc, _mm_cmpeq_epi8(c, cr));
            acc = _mm_sub_epi8(acc, _mm_cmpeq_epi8(d, cr));
        }
        count += SumBytes128(acc);
    }
    return ScalarCountCrUntilCtrlZFrom(p, i, n, count, crs);
}

__attribute__((target("sse2"))) size_t Sse2FindCtrlZ(const char* p, size_t n) {
    const __m128i z = _mm_set1_epi8(kCtrlZ);
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        int m = _mm_movemask_epi8(_mm_cmpeq_epi8(v, z));
        if (m != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(m)));
    }
    return i + ScalarFindCtrlZ(p + i, n - i);
}

__attribute__((target("sse2"))) size_t Sse2FindNth(const char* p, size_t n, char byte, uint64_t k,
                                                   uint64_t& found) {
    const __m128i cr = _mm_set1_epi8(byte);
    uint64_t seen = 0;
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, cr)));
        uint64_t here = static_cast<uint64_t>(__builtin_popcount(m));
        if (seen + here >= k) {
            for (uint64_t skip = k - seen - 1; skip > 0; --skip)
                m &= m - 1;
            found = k;
            return i + static_cast<size_t>(__builtin_ctz(m));
        }
        seen += here;
    }
    size_t at = ScalarFindNthFrom(p, i, n, byte, k, seen);
    found = seen;
    return at;
}

__attribute__((target("sse2"))) uint64_t Sse2CountByte(const char* p, size_t n, char byte) {
    const __m128i b = _mm_set1_epi8(byte);
    uint64_t count = 0;
    size_t i = 0;
    while (i + 64 <= n) {
        size_t rounds = (n - i) / 64;
        if (rounds > 63) rounds = 63;
        __m128i acc = _mm_setzero_si128();
        for (size_t r = 0; r < rounds; ++r, i += 64) {
            acc = _mm_sub_epi8(acc, _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i*)(p + i)), b));
            acc =
                _mm_sub_epi8(acc, _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i*)(p + i + 16)), b));
            acc =
                _mm_sub_epi8(acc, _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i*)(p + i + 32)), b));
            acc =
                _mm_sub_epi8(acc, _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i*)(p + i + 48)), b));
        }
        count += SumBytes128(acc);
    }
    return count + ScalarCountByte(p + i, n - i, byte);
}

__attribute__((target("sse2"))) size_t Sse2FindLoneCr(const char* p, size_t n, uint64_t& crs) {
    const __m128i cr = _mm_set1_epi8(kCr);
    const __m128i lf = _mm_set1_epi8(kLf);
    uint64_t count = 0;
    size_t i = 0;
    // Each vector is compared with the same bytes moved by one, so a CR meets its follower in the
    // same lane; one byte beyond the vector must exist, hence the + 1.
    while (i + 64 + 1 <= n) {
        size_t rounds = (n - 1 - i) / 64;
        if (rounds > 63) rounds = 63;
        __m128i acc = _mm_setzero_si128();
        bool hit = false;
        for (size_t r = 0; r < rounds; ++r, i += 64) {
            __m128i crA = _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i*)(p + i)), cr);
            __m128i crB = _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i*)(p + i + 16)), cr);
            __m128i crC = _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i*)(p + i + 32)), cr);
            __m128i crD = _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i*)(p + i + 48)), cr);
            __m128i lfA = _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i*)(p + i + 1)), lf);
            __m128i lfB = _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i*)(p + i + 17)), lf);
            __m128i lfC = _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i*)(p + i + 33)), lf);
            __m128i lfD = _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i*)(p + i + 49)), lf);
            __m128i lone =
                _mm_or_si128(_mm_or_si128(_mm_andnot_si128(lfA, crA), _mm_andnot_si128(lfB, crB)),
                             _mm_or_si128(_mm_andnot_si128(lfC, crC), _mm_andnot_si128(lfD, crD)));
            if (_mm_movemask_epi8(lone) != 0) {
                hit = true;
                break;
            }
            acc = _mm_sub_epi8(acc, crA);
            acc = _mm_sub_epi8(acc, crB);
            acc = _mm_sub_epi8(acc, crC);
            acc = _mm_sub_epi8(acc, crD);
        }
        count += SumBytes128(acc);
        if (hit) break;
    }
    return ScalarFindLoneCrFrom(p, i, n, count, crs);
}

// ---- AVX2 --------------------------------------------------------------------------------------

__attribute__((target("avx2"))) uint64_t SumBytes256(__m256i acc) {
    __m256i sums = _mm256_sad_epu8(acc, _mm256_setzero_si256());
    __m128i half = _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
    return static_cast<uint64_t>(_mm_cvtsi128_si64(half)) +
           static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(half, half)));
}

__attribute__((target("avx2"))) __m256i Load32(const char* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

__attribute__((target("avx2"))) size_t Avx2CountCrUntilCtrlZ(const char* p, size_t n,
                                                             uint64_t& crs) {
    const __m256i cr = _mm256_set1_epi8(kCr);
    const __m256i z = _mm256_set1_epi8(kCtrlZ);
    uint64_t count = 0;
    size_t i = 0;
    bool hit = false;
    while (!hit && i + 128 <= n) {
        size_t rounds = (n - i) / 128;
        if (rounds > 63) rounds = 63;
        __m256i acc = _mm256_setzero_si256();
        for (size_t r = 0; r < rounds; ++r, i += 128) {
            __m256i a = Load32(p + i);
            __m256i b = Load32(p + i + 32);
            __m256i c = Load32(p + i + 64);
            __m256i d = Load32(p + i + 96);
            __m256i anyZ =
                _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(a, z), _mm256_cmpeq_epi8(b, z)),
                                _mm256_or_si256(_mm256_cmpeq_epi8(c, z), _mm256_cmpeq_epi8(d, z)));
            if (!_mm256_testz_si256(anyZ, anyZ)) {
                hit = true;
                break;
            }
            acc = _mm256_sub_epi8(acc, _mm256_cmpeq_epi8(a, cr));
            acc = _mm256_sub_epi8(acc, _mm256_cmpeq_epi8(b, cr));
            acc = _mm256_sub_epi8(acc, _mm256_cmpeq_epi8(c, cr));
            acc = _mm256_sub_epi8(acc, _mm256_cmpeq_epi8(d, cr));
        }
        count += SumBytes256(acc);
    }
    return ScalarCountCrUntilCtrlZFrom(p, i, n, count, crs);
}

__attribute__((target("avx2"))) size_t Avx2FindCtrlZ(const char* p, size_t n) {
    const __m256i z = _mm256_set1_epi8(kCtrlZ);
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        unsigned m =
            static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(Load32(p + i), z)));
        if (m != 0) return i + static_cast<size_t>(__builtin_ctz(m));
    }
    return i + ScalarFindCtrlZ(p + i, n - i);
}

__attribute__((target("avx2,popcnt"))) size_t Avx2FindNth(const char* p, size_t n, char byte,
                                                          uint64_t k, uint64_t& found) {
    const __m256i cr = _mm256_set1_epi8(byte);
    uint64_t seen = 0;
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        unsigned m =
            static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(Load32(p + i), cr)));
        uint64_t here = static_cast<uint64_t>(__builtin_popcount(m));
        if (seen + here >= k) {
            for (uint64_t skip = k - seen - 1; skip > 0; --skip)
                m &= m - 1;
            found = k;
            return i + static_cast<size_t>(__builtin_ctz(m));
        }
        seen += here;
    }
    size_t at = ScalarFindNthFrom(p, i, n, byte, k, seen);
    found = seen;
    return at;
}

__attribute__((target("avx2"))) uint64_t Avx2CountByte(const char* p, size_t n, char byte) {
    const __m256i b = _mm256_set1_epi8(byte);
    uint64_t count = 0;
    size_t i = 0;
    while (i + 128 <= n) {
        size_t rounds = (n - i) / 128;
        if (rounds > 63) rounds = 63;
        __m256i acc = _mm256_setzero_si256();
        for (size_t r = 0; r < rounds; ++r, i += 128) {
            acc = _mm256_sub_epi8(acc, _mm256_cmpeq_epi8(Load32(p + i), b));
            acc = _mm256_sub_epi8(acc, _mm256_cmpeq_epi8(Load32(p + i + 32), b));
            acc = _mm256_sub_epi8(acc, _mm256_cmpeq_epi8(Load32(p + i + 64), b));
            acc = _mm256_sub_epi8(acc, _mm256_cmpeq_epi8(Load32(p + i + 96), b));
        }
        count += SumBytes256(acc);
    }
    return count + ScalarCountByte(p + i, n - i, byte);
}

__attribute__((target("avx2"))) size_t Avx2FindLoneCr(const char* p, size_t n, uint64_t& crs) {
    const __m256i cr = _mm256_set1_epi8(kCr);
    const __m256i lf = _mm256_set1_epi8(kLf);
    uint64_t count = 0;
    size_t i = 0;
    while (i + 128 + 1 <= n) {
        size_t rounds = (n - 1 - i) / 128;
        if (rounds > 63) rounds = 63;
        __m256i acc = _mm256_setzero_si256();
        bool hit = false;
        for (size_t r = 0; r < rounds; ++r, i += 128) {
            __m256i crA = _mm256_cmpeq_epi8(Load32(p + i), cr);
            __m256i crB = _mm256_cmpeq_epi8(Load32(p + i + 32), cr);
            __m256i crC = _mm256_cmpeq_epi8(Load32(p + i + 64), cr);
            __m256i crD = _mm256_cmpeq_epi8(Load32(p + i + 96), cr);
            __m256i lfA = _mm256_cmpeq_epi8(Load32(p + i + 1), lf);
            __m256i lfB = _mm256_cmpeq_epi8(Load32(p + i + 33), lf);
            __m256i lfC = _mm256_cmpeq_epi8(Load32(p + i + 65), lf);
            __m256i lfD = _mm256_cmpeq_epi8(Load32(p + i + 97), lf);
            __m256i lone = _mm256_or_si256(
                _mm256_or_si256(_mm256_andnot_si256(lfA, crA), _mm256_andnot_si256(lfB, crB)),
                _mm256_or_si256(_mm256_andnot_si256(lfC, crC), _mm256_andnot_si256(lfD, crD)));
            if (!_mm256_testz_si256(lone, lone)) {
                hit = true;
                break;
            }
            acc = _mm256_sub_epi8(acc, crA);
            acc = _mm256_sub_epi8(acc, crB);
            acc = _mm256_sub_epi8(acc, crC);
            acc = _mm256_sub_epi8(acc, crD);
        }
        count += SumBytes256(acc);
        if (hit) break;
    }
    return ScalarFindLoneCrFrom(p, i, n, count, crs);
}

#endif // PF_X86

struct Kernels {
    size_t (*countCrUntilCtrlZ)(const char*, size_t, uint64_t&);
    uint64_t (*countByte)(const char*, size_t, char);
    size_t (*findCtrlZ)(const char*, size_t);
    size_t (*findNth)(const char*, size_t, char, uint64_t, uint64_t&);
    size_t (*findLoneCr)(const char*, size_t, uint64_t&);
};

constexpr Kernels kScalar{ScalarCountCrUntilCtrlZ, ScalarCountByte, ScalarFindCtrlZ, ScalarFindNth,
                          ScalarFindLoneCr};
#ifdef PF_X86
constexpr Kernels kSse2{Sse2CountCrUntilCtrlZ, Sse2CountByte, Sse2FindCtrlZ, Sse2FindNth,
                        Sse2FindLoneCr};
constexpr Kernels kAvx2{Avx2CountCrUntilCtrlZ, Avx2CountByte, Avx2FindCtrlZ, Avx2FindNth,
                        Avx2FindLoneCr};
#endif

bool Supported(ScanPath path) {
    switch (path) {
    case ScanPath::Scalar:
        return true;
#ifdef PF_X86
    case ScanPath::Sse2:
        return __builtin_cpu_supports("sse2");
    case ScanPath::Avx2:
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
#else
    default:
        return false;
#endif
    }
    return false;
}

const Kernels* KernelsOf(ScanPath path) {
#ifdef PF_X86
    if (path == ScanPath::Avx2) return &kAvx2;
    if (path == ScanPath::Sse2) return &kSse2;
#endif
    return &kScalar;
}

struct Choice {
    ScanPath path;
    const Kernels* kernels;
};

Choice& Current() {
    static Choice choice{BestScanPath(), KernelsOf(BestScanPath())};
    return choice;
}

} // namespace

ScanPath BestScanPath() {
    __builtin_cpu_init();
    if (Supported(ScanPath::Avx2)) return ScanPath::Avx2;
    if (Supported(ScanPath::Sse2)) return ScanPath::Sse2;
    return ScanPath::Scalar;
}

ScanPath ActiveScanPath() {
    return Current().path;
}

bool ForceScanPath(ScanPath path) {
    if (!Supported(path)) return false;
    Current() = Choice{path, KernelsOf(path)};
    return true;
}

const char* ScanPathName(ScanPath path) {
    switch (path) {
    case ScanPath::Scalar:
        return "Scalar";
    case ScanPath::Sse2:
        return "Sse2";
    case ScanPath::Avx2:
        return "Avx2";
    }
    return "?";
}

size_t CountCrUntilCtrlZ(const char* p, size_t n, uint64_t& crs) {
    return Current().kernels->countCrUntilCtrlZ(p, n, crs);
}

size_t FindCtrlZ(const char* p, size_t n) {
    return Current().kernels->findCtrlZ(p, n);
}

uint64_t CountByte(const char* p, size_t n, char byte) {
    return Current().kernels->countByte(p, n, byte);
}

size_t FindNth(const char* p, size_t n, char byte, uint64_t k, uint64_t& found) {
    if (k == 0) {
        found = 0;
        return n;
    }
    return Current().kernels->findNth(p, n, byte, k, found);
}

size_t FindLoneCr(const char* p, size_t n, uint64_t& crs) {
    return Current().kernels->findLoneCr(p, n, crs);
}
