// The byte-scanning kernels of the trim's file engine: counting line ends, finding the character 26
// that ends a DOS text, finding the k-th line end and the first CR that no LF follows, each over a
// whole block. The CPU path (AVX2, SSE2 or plain scalar code) is chosen once at run time; tests
// force each one.
#pragma once

#include <cstddef>
#include <cstdint>

enum class ScanPath { Scalar, Sse2, Avx2 };

// The fastest path this CPU supports.
ScanPath BestScanPath();
// The path in use.
ScanPath ActiveScanPath();
// Makes every kernel use path from now on. Returns false (and changes nothing) when the CPU lacks
// it.
bool ForceScanPath(ScanPath path);
// A readable name of a path, for test names and reports.
const char* ScanPathName(ScanPath path);

// Counting pass: counts the CRs of p[0, n) that come before the first character 26 and returns that
// character's index, or n when there is none.
size_t CountCrUntilCtrlZ(const char* p, size_t n, uint64_t& crs);

// The index of the first character 26 in p[0, n), or n.
size_t FindCtrlZ(const char* p, size_t n);

// How many bytes of p[0, n) equal byte.
uint64_t CountByte(const char* p, size_t n, char byte);

// The index of the k-th byte equal to byte (k >= 1) in p[0, n), or n when there are fewer; found
// then holds how many there were.
size_t FindNth(const char* p, size_t n, char byte, uint64_t k, uint64_t& found);

// Copying pass: the index of the first lone CR in p[0, n), that is a CR at an index below n - 1
// whose next byte is not a LF (the last byte's follower is unknown and is never judged here), or n
// when there is none. crs receives the number of CRs before the returned index.
size_t FindLoneCr(const char* p, size_t n, uint64_t& crs);
