// The byte-scanning kernels written once: the plain loops, and one template over the vector type
// for the SSE2 and AVX2 paths. Private to the line scan: line_scan_sse2.cpp and line_scan_avx2.cpp
// each instantiate the template for their vector type, in a translation unit compiled for that
// instruction set. Everything but the table type has internal linkage, so that no function compiled
// for AVX2 can ever be linked in where the plain or the SSE2 path calls one of the same name.
//
// The vector paths count with byte-wide compare results summed in byte counters (flushed before
// they can overflow) and fall back to a per-vector bit mask only around the byte they are looking
// for, so the common case costs a few instructions per vector.
#pragma once

#include <cstddef>
#include <cstdint>

// One path's kernels, as line_scan.h describes them.
struct ScanKernels {
    size_t (*countCrUntilCtrlZ)(const char*, size_t, uint64_t&);
    uint64_t (*countByte)(const char*, size_t, char);
    size_t (*findCtrlZ)(const char*, size_t);
    size_t (*findNth)(const char*, size_t, char, uint64_t, uint64_t&);
    size_t (*findLoneCr)(const char*, size_t, uint64_t&);
};

#if defined(__x86_64__) || defined(__i386__)
// The vector paths, each from its own translation unit. Only to be called on a CPU that has the
// instruction set.
const ScanKernels& Sse2ScanKernels();
const ScanKernels& Avx2ScanKernels();
#endif

namespace {

constexpr char kScanCr = 13;
constexpr char kScanLf = 10;
constexpr char kScanCtrlZ = 26;

// ---- The plain loops, and the tails of the vector ones ------------------------------------------

size_t PlainCountCrUntilCtrlZ(const char* p, size_t n, uint64_t& crs) {
    uint64_t count = 0;
    for (size_t i = 0; i < n; ++i) {
        if (p[i] == kScanCtrlZ) {
            crs = count;
            return i;
        }
        count += p[i] == kScanCr;
    }
    crs = count;
    return n;
}

size_t PlainFindCtrlZ(const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] == kScanCtrlZ) return i;
    return n;
}

size_t PlainFindNthFrom(const char* p, size_t i, size_t n, char byte, uint64_t need,
                        uint64_t& seen) {
    for (; i < n; ++i) {
        if (p[i] != byte) continue;
        if (++seen == need) return i;
    }
    return n;
}

size_t PlainFindNth(const char* p, size_t n, char byte, uint64_t k, uint64_t& seen) {
    seen = 0;
    return PlainFindNthFrom(p, 0, n, byte, k, seen);
}

uint64_t PlainCountByte(const char* p, size_t n, char byte) {
    uint64_t count = 0;
    for (size_t i = 0; i < n; ++i)
        count += p[i] == byte;
    return count;
}

// i is where a vector loop stopped, count what it counted.
size_t PlainFindLoneCrFrom(const char* p, size_t i, size_t n, uint64_t count, uint64_t& crs) {
    for (; i < n; ++i) {
        if (p[i] != kScanCr) continue;
        if (i + 1 < n && p[i + 1] != kScanLf) {
            crs = count;
            return i;
        }
        ++count;
    }
    crs = count;
    return n;
}

size_t PlainFindLoneCr(const char* p, size_t n, uint64_t& crs) {
    return PlainFindLoneCrFrom(p, 0, n, 0, crs);
}

[[maybe_unused]] size_t PlainCountCrUntilCtrlZFrom(const char* p, size_t i, size_t n,
                                                   uint64_t count, uint64_t& crs) {
    uint64_t tail = 0;
    size_t at = PlainCountCrUntilCtrlZ(p + i, n - i, tail);
    crs = count + tail;
    return i + at;
}

[[maybe_unused]] constexpr ScanKernels kPlainKernels{PlainCountCrUntilCtrlZ, PlainCountByte,
                                                     PlainFindCtrlZ, PlainFindNth, PlainFindLoneCr};

// ---- The vector loops ---------------------------------------------------------------------------
//
// V is a vector of V::kBytes bytes: V::Reg its register type, and Load (unaligned), Splat, Zero,
// Eq (byte-wise compare: 0xFF where equal), Or, AndNot(a, b) (b without a), Sub (byte-wise), Mask
// (the top bit of every byte), Any (a byte is not zero) and SumBytes (the sum of all bytes).
template <class V> struct VectorKernels {
    using Reg = typename V::Reg;
    static constexpr size_t kBytes = V::kBytes;
    // Four vectors a round; each round adds at most 4 to a byte counter, so 63 rounds stay below
    // 256.
    static constexpr size_t kRound = 4 * kBytes;
    static constexpr size_t kMaxRounds = 63;

    static size_t CountCrUntilCtrlZ(const char* p, size_t n, uint64_t& crs) {
        const Reg cr = V::Splat(kScanCr);
        const Reg z = V::Splat(kScanCtrlZ);
        uint64_t count = 0;
        size_t i = 0;
        bool hit = false;
        while (!hit && i + kRound <= n) {
            size_t rounds = (n - i) / kRound;
            if (rounds > kMaxRounds) rounds = kMaxRounds;
            Reg acc = V::Zero();
            for (size_t r = 0; r < rounds; ++r, i += kRound) {
                const Reg a = V::Load(p + i);
                const Reg b = V::Load(p + i + kBytes);
                const Reg c = V::Load(p + i + 2 * kBytes);
                const Reg d = V::Load(p + i + 3 * kBytes);
                const Reg anyZ =
                    V::Or(V::Or(V::Eq(a, z), V::Eq(b, z)), V::Or(V::Eq(c, z), V::Eq(d, z)));
                if (V::Any(anyZ)) {
                    hit = true;
                    break;
                }
                acc = V::Sub(acc, V::Eq(a, cr));
                acc = V::Sub(acc, V::Eq(b, cr));
                acc = V::Sub(acc, V::Eq(c, cr));
                acc = V::Sub(acc, V::Eq(d, cr));
            }
            count += V::SumBytes(acc);
        }
        return PlainCountCrUntilCtrlZFrom(p, i, n, count, crs);
    }

    static size_t FindCtrlZ(const char* p, size_t n) {
        const Reg z = V::Splat(kScanCtrlZ);
        size_t i = 0;
        for (; i + kBytes <= n; i += kBytes) {
            const uint32_t m = V::Mask(V::Eq(V::Load(p + i), z));
            if (m != 0) return i + static_cast<size_t>(__builtin_ctz(m));
        }
        return i + PlainFindCtrlZ(p + i, n - i);
    }

    static size_t FindNth(const char* p, size_t n, char byte, uint64_t k, uint64_t& found) {
        const Reg b = V::Splat(byte);
        uint64_t seen = 0;
        size_t i = 0;
        for (; i + kBytes <= n; i += kBytes) {
            uint32_t m = V::Mask(V::Eq(V::Load(p + i), b));
            const uint64_t here = static_cast<uint64_t>(__builtin_popcount(m));
            if (seen + here >= k) {
                for (uint64_t skip = k - seen - 1; skip > 0; --skip)
                    m &= m - 1;
                found = k;
                return i + static_cast<size_t>(__builtin_ctz(m));
            }
            seen += here;
        }
        const size_t at = PlainFindNthFrom(p, i, n, byte, k, seen);
        found = seen;
        return at;
    }

    static uint64_t CountByte(const char* p, size_t n, char byte) {
        const Reg b = V::Splat(byte);
        uint64_t count = 0;
        size_t i = 0;
        while (i + kRound <= n) {
            size_t rounds = (n - i) / kRound;
            if (rounds > kMaxRounds) rounds = kMaxRounds;
            Reg acc = V::Zero();
            for (size_t r = 0; r < rounds; ++r, i += kRound) {
                acc = V::Sub(acc, V::Eq(V::Load(p + i), b));
                acc = V::Sub(acc, V::Eq(V::Load(p + i + kBytes), b));
                acc = V::Sub(acc, V::Eq(V::Load(p + i + 2 * kBytes), b));
                acc = V::Sub(acc, V::Eq(V::Load(p + i + 3 * kBytes), b));
            }
            count += V::SumBytes(acc);
        }
        return count + PlainCountByte(p + i, n - i, byte);
    }

    static size_t FindLoneCr(const char* p, size_t n, uint64_t& crs) {
        const Reg cr = V::Splat(kScanCr);
        const Reg lf = V::Splat(kScanLf);
        uint64_t count = 0;
        size_t i = 0;
        // Each vector is compared with the same bytes moved by one, so a CR meets its follower in
        // the same lane; one byte beyond the round must exist, hence the + 1.
        while (i + kRound + 1 <= n) {
            size_t rounds = (n - 1 - i) / kRound;
            if (rounds > kMaxRounds) rounds = kMaxRounds;
            Reg acc = V::Zero();
            bool hit = false;
            for (size_t r = 0; r < rounds; ++r, i += kRound) {
                const Reg crA = V::Eq(V::Load(p + i), cr);
                const Reg crB = V::Eq(V::Load(p + i + kBytes), cr);
                const Reg crC = V::Eq(V::Load(p + i + 2 * kBytes), cr);
                const Reg crD = V::Eq(V::Load(p + i + 3 * kBytes), cr);
                const Reg lfA = V::Eq(V::Load(p + i + 1), lf);
                const Reg lfB = V::Eq(V::Load(p + i + kBytes + 1), lf);
                const Reg lfC = V::Eq(V::Load(p + i + 2 * kBytes + 1), lf);
                const Reg lfD = V::Eq(V::Load(p + i + 3 * kBytes + 1), lf);
                const Reg lone = V::Or(V::Or(V::AndNot(lfA, crA), V::AndNot(lfB, crB)),
                                       V::Or(V::AndNot(lfC, crC), V::AndNot(lfD, crD)));
                if (V::Any(lone)) {
                    hit = true;
                    break;
                }
                acc = V::Sub(acc, crA);
                acc = V::Sub(acc, crB);
                acc = V::Sub(acc, crC);
                acc = V::Sub(acc, crD);
            }
            count += V::SumBytes(acc);
            if (hit) break;
        }
        return PlainFindLoneCrFrom(p, i, n, count, crs);
    }

    static constexpr ScanKernels kTable{CountCrUntilCtrlZ, CountByte, FindCtrlZ, FindNth,
                                        FindLoneCr};
};

} // namespace
