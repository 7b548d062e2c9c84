// The line scan's dispatch: the path chosen once, from what the CPU supports, and every kernel
// called through its table. The kernels themselves are in line_scan_kernels.h.
#include "trim/line_scan.h"

#include "trim/line_scan_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#define PF_X86 1
#endif

namespace {

// Asks the CPU itself, so a path passes only if its kernels can run here; without PF_X86 only
// Scalar does.
bool Supported(ScanPath path) {
    switch (path) {
    case ScanPath::Scalar:
        return true;
#ifdef PF_X86
    case ScanPath::Sse2:
        return __builtin_cpu_supports("sse2");
    case ScanPath::Avx2:
        // popcnt is tested too because the AVX2 kernels are compiled with it and FindNth counts
        // mask bits.
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
#else
    default:
        return false;
#endif
    }
    return false;
}

const ScanKernels* KernelsOf(ScanPath path) {
#ifdef PF_X86
    if (path == ScanPath::Avx2) return &Avx2ScanKernels();
    if (path == ScanPath::Sse2) return &Sse2ScanKernels();
#endif
    return &kPlainKernels;
}

struct Choice {
    ScanPath path;
    const ScanKernels* kernels;
};

// The one selection all kernels share, made on the first call; C++ lets only one thread initialise
// the static while others wait.
Choice& Current() {
    static Choice choice{BestScanPath(), KernelsOf(BestScanPath())};
    return choice;
}

} // namespace

ScanPath BestScanPath() {
    // Fills the feature data that __builtin_cpu_supports reads, in case a static constructor gets
    // here first.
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
    // Path and table change together, so ActiveScanPath names the table in use. No lock is taken:
    // call this while no other thread scans.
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
    // The vector FindNth needs k >= 1: with k = 0 its first vector already satisfies seen + here
    // >= k, and k - seen - 1 wraps to 2^64 - 1 skips.
    if (k == 0) {
        found = 0;
        return n;
    }
    return Current().kernels->findNth(p, n, byte, k, found);
}

size_t FindLoneCr(const char* p, size_t n, uint64_t& crs) {
    return Current().kernels->findLoneCr(p, n, crs);
}
