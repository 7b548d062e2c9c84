// The file engine against a plain byte-by-byte model of the DOS text rules: counts, the start of
// line n and the bytes of the copy, on generated files, for every scanning path and small blocks.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/line_engine.h"
#include "platform/line_scan.h"
#include "tests/support/test_files.h"

namespace {

constexpr char kCr = 13;
constexpr char kLf = 10;
constexpr char kCtrlZ = 26;

// The text model, written the plain way: a CR ends a line, a LF right after it belongs to that
// end, a lone LF is an ordinary character, the first 26 ends the text, a last line without an end
// is a line.
std::vector<std::string> ModelLines(const std::string& bytes) {
    std::vector<std::string> lines;
    std::string current;
    bool open = false;
    for (size_t i = 0; i < bytes.size(); ++i) {
        char c = bytes[i];
        if (c == kCtrlZ) break;
        if (c == kCr) {
            lines.push_back(current);
            current.clear();
            open = false;
            if (i + 1 < bytes.size() && bytes[i + 1] == kLf) ++i;
            continue;
        }
        current += c;
        open = true;
    }
    if (open) lines.push_back(current);
    return lines;
}

// Lines from index `from` on, each with CR LF: what a trim keeps.
std::string ModelCopy(const std::vector<std::string>& lines, size_t from) {
    std::string out;
    for (size_t i = from; i < lines.size(); ++i)
        out += lines[i] + "\r\n";
    return out;
}

std::string Printable(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c == 13)
            out += "<CR>";
        else if (c == 10)
            out += "<LF>";
        else if (c == 26)
            out += "<Z>";
        else if (c == 0)
            out += "<0>";
        else
            out += static_cast<char>(c);
    }
    return out.size() > 400 ? out.substr(0, 400) + "..." : out;
}

// A directory on a RAM-backed file system where there is one: the property test commits hundreds
// of files.
class ScratchDir : public TempDir {
public:
    ScratchDir()
        : TempDir(
              {.tag = "pf-engine", .base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp"}) {}
};

// Puts the default scanning path and block back after each test.
class EngineTest : public ::testing::Test {
protected:
    void TearDown() override {
        ForceScanPath(BestScanPath());
        SetLineBlockSizeForTests(0);
    }
};

std::vector<ScanPath> SupportedPaths() {
    std::vector<ScanPath> paths;
    for (ScanPath p : {ScanPath::Scalar, ScanPath::Sse2, ScanPath::Avx2})
        if (ForceScanPath(p)) paths.push_back(p);
    ForceScanPath(BestScanPath());
    return paths;
}

// ---- Kernels -----------------------------------------------------------------------------------

struct KernelRef {
    uint64_t crsBeforeZ = 0;
    size_t z = 0;
};

KernelRef PlainCount(const std::string& b) {
    KernelRef r;
    r.z = b.size();
    for (size_t i = 0; i < b.size(); ++i) {
        if (b[i] == kCtrlZ) {
            r.z = i;
            break;
        }
        r.crsBeforeZ += b[i] == kCr;
    }
    return r;
}

size_t PlainLoneCr(const std::string& b, uint64_t& crs) {
    crs = 0;
    for (size_t i = 0; i < b.size(); ++i) {
        if (b[i] != kCr) continue;
        if (i + 1 < b.size() && b[i + 1] != kLf) return i;
        ++crs;
    }
    return b.size();
}

// Buffers that put the interesting byte on each side of every vector and counter boundary.
std::vector<std::string> KernelBuffers() {
    std::vector<std::string> out;
    std::mt19937 rng(7);
    for (size_t len : {0, 1, 2, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 130, 257, 1000})
        for (int k = 0; k < 6; ++k) {
            std::string b(len, 'x');
            for (char& c : b) {
                int r = static_cast<int>(rng() % 10);
                c = r < 3 ? kCr : r < 5 ? kLf : r == 5 && k % 2 ? kCtrlZ : 'a';
            }
            out.push_back(b);
        }
    // Long runs of CR fill every byte counter of the vector paths to the brim.
    out.push_back(std::string(300000, kCr));
    std::string crlf;
    for (int i = 0; i < 70000; ++i)
        crlf += "\r\n";
    out.push_back(crlf);
    std::string late = std::string(100000, kCr) + std::string(1, kCtrlZ) + "\r\r";
    out.push_back(late);
    std::string lone = crlf + "\r" + "x" + crlf;
    out.push_back(lone);
    return out;
}

TEST_F(EngineTest, KernelsAgreeWithPlainLoopsOnEveryPath) {
    for (ScanPath path : SupportedPaths()) {
        ASSERT_TRUE(ForceScanPath(path));
        for (const std::string& b : KernelBuffers()) {
            SCOPED_TRACE(std::string(ScanPathName(path)) + " on " + Printable(b));
            KernelRef ref = PlainCount(b);
            uint64_t crs = 99;
            EXPECT_EQ(CountCrUntilCtrlZ(b.data(), b.size(), crs), ref.z);
            EXPECT_EQ(crs, ref.crsBeforeZ);
            EXPECT_EQ(FindCtrlZ(b.data(), b.size()), ref.z);

            uint64_t wantCrs = 0;
            size_t want = PlainLoneCr(b, wantCrs);
            EXPECT_EQ(FindLoneCr(b.data(), b.size(), crs), want);
            EXPECT_EQ(crs, wantCrs);

            // The k-th CR for the first, a middle and the last k, and one past the last.
            std::vector<size_t> crAt;
            for (size_t i = 0; i < b.size(); ++i)
                if (b[i] == kCr) crAt.push_back(i);
            for (size_t k : {size_t{1}, crAt.size() / 2 + 1, crAt.size(), crAt.size() + 1}) {
                if (k == 0) continue;
                size_t at = FindNthCr(b.data(), b.size(), k, crs);
                if (k <= crAt.size()) {
                    EXPECT_EQ(at, crAt[k - 1]) << "k=" << k;
                    EXPECT_EQ(crs, k);
                } else {
                    EXPECT_EQ(at, b.size()) << "k=" << k;
                    EXPECT_EQ(crs, crAt.size());
                }
            }
        }
    }
}

// ---- Engine ------------------------------------------------------------------------------------

// Counts path to its end, checking that the counter never goes back and never passes the total.
int64_t CountAll(LineReader& reader, int64_t expectedTotal) {
    int err = 0;
    int64_t last = 0;
    bool more = true;
    while (more) {
        more = reader.CountStep(err);
        EXPECT_EQ(err, 0);
        int64_t now = reader.LinesCounted();
        EXPECT_GE(now, last);
        EXPECT_LE(now, expectedTotal);
        last = now;
    }
    return reader.LinesCounted();
}

// Seeks to line n and copies from there into a replacement of target, committed; returns the bytes
// that replaced the target, and the reader's count of copied lines.
std::string CopyFrom(LineReader& reader, const ScratchDir& dir, const std::string& target,
                     int64_t n, int64_t& copied) {
    ReplacementFile out;
    EXPECT_EQ(out.Create(dir.Real(target)), 0);
    EXPECT_EQ(reader.SeekToLine(n), 0);
    int err = 0;
    while (reader.CopyStep(out, err)) {
        EXPECT_EQ(err, 0);
    }
    EXPECT_EQ(err, 0);
    EXPECT_EQ(reader.FinishCopy(out), 0);
    copied = reader.LinesCopied();
    CommitStep step = CommitStep::None;
    EXPECT_EQ(out.Commit(step), 0);
    return dir.Read(target);
}

// Random text built from the pieces that matter to the rules.
std::string GenerateText(std::mt19937& rng, size_t block) {
    static const std::vector<std::string> kPieces = {
        "a", "bc", "xyz", "\r", "\n", "\r\n", "\r\r", "\n\r", std::string(1, '\0'), "\r\n\n",
    };
    std::string out;
    int shape = static_cast<int>(rng() % 8);
    size_t pieces = rng() % 60;
    for (size_t i = 0; i < pieces; ++i) {
        if (shape == 0 && i % 5 == 0) out += std::string(block * 3 + rng() % 7, 'L'); // long lines
        out += kPieces[rng() % kPieces.size()];
        if (rng() % 120 == 0) out += static_cast<char>(kCtrlZ);
    }
    if (shape == 1) out.clear(); // empty file
    if (shape == 2 && !out.empty() && out.back() != '\n') out += "\r\n";
    if (shape == 3) out += "tail without end";
    return out;
}

// Which line the copy starts at: the whole file, nothing kept, one line, or any line between.
std::vector<int64_t> StartLines(std::mt19937& rng, int64_t total) {
    std::vector<int64_t> starts = {1, total + 1};
    if (total > 0) starts.push_back(total);
    if (total > 1) starts.push_back(1 + static_cast<int64_t>(rng() % static_cast<uint64_t>(total)));
    return starts;
}

TEST_F(EngineTest, CountSeekAndCopyMatchTheModelOnGeneratedFiles) {
    ScratchDir dir;
    for (ScanPath path : SupportedPaths()) {
        ASSERT_TRUE(ForceScanPath(path));
        for (size_t block : {1, 3, 16, 64, 200}) {
            SetLineBlockSizeForTests(block);
            std::mt19937 rng(static_cast<unsigned>(block * 31 + static_cast<int>(path)));
            for (int round = 0; round < 40; ++round) {
                const std::string text = GenerateText(rng, block);
                const std::vector<std::string> lines = ModelLines(text);
                const int64_t total = static_cast<int64_t>(lines.size());
                SCOPED_TRACE(std::string(ScanPathName(path)) + " block " + std::to_string(block) +
                             " text " + Printable(text));
                for (int64_t n : StartLines(rng, total)) {
                    SCOPED_TRACE("from line " + std::to_string(n));
                    // The reader that counted copies, as a second reader on the same file does,
                    // and as one does that never counted this file.
                    for (int mode = 0; mode < 3; ++mode) {
                        dir.File("t.log", text);
                        LineReader counter;
                        ASSERT_EQ(counter.Open(dir.Real("t.log")), 0);
                        ASSERT_EQ(CountAll(counter, total), total);
                        LineReader other;
                        LineReader* copier = &counter;
                        if (mode == 1) {
                            ASSERT_EQ(other.Open(dir.Real("t.log")), 0);
                            copier = &other;
                        } else if (mode == 2) {
                            dir.File("fresh.log", text);
                            ASSERT_EQ(other.Open(dir.Real("fresh.log")), 0);
                            copier = &other;
                        }
                        const std::string target = mode == 2 ? "fresh.log" : "t.log";
                        int64_t copied = 0;
                        std::string got = CopyFrom(*copier, dir, target, n, copied);
                        size_t from = static_cast<size_t>(std::min(n - 1, total));
                        EXPECT_EQ(Printable(got), Printable(ModelCopy(lines, from)))
                            << "mode " << mode;
                        EXPECT_EQ(copied, total - static_cast<int64_t>(from)) << "mode " << mode;
                    }
                }
            }
        }
    }
}

TEST_F(EngineTest, LinesAppendedAfterTheCountAreCarriedIntoTheCopy) {
    ScratchDir dir;
    for (ScanPath path : SupportedPaths()) {
        ASSERT_TRUE(ForceScanPath(path));
        for (size_t block : {1, 5, 64}) {
            SetLineBlockSizeForTests(block);
            std::mt19937 rng(static_cast<unsigned>(block + 1000 * static_cast<int>(path)));
            for (int round = 0; round < 60; ++round) {
                const std::string text = GenerateText(rng, block);
                const std::string appended = GenerateText(rng, block);
                const std::vector<std::string> before = ModelLines(text);
                const std::vector<std::string> after = ModelLines(text + appended);
                const int64_t total = static_cast<int64_t>(before.size());
                SCOPED_TRACE(std::string(ScanPathName(path)) + " block " + std::to_string(block) +
                             " text " + Printable(text) + " appended " + Printable(appended));
                for (int64_t n : StartLines(rng, total)) {
                    SCOPED_TRACE("from line " + std::to_string(n));
                    dir.File("t.log", text);
                    LineReader counter;
                    ASSERT_EQ(counter.Open(dir.Real("t.log")), 0);
                    ASSERT_EQ(CountAll(counter, total), total);
                    dir.Append("t.log", appended);
                    // A line still open at the count goes on in the appended bytes: it is dropped
                    // or kept whole with the line it began.
                    LineReader copier;
                    ASSERT_EQ(copier.Open(dir.Real("t.log")), 0);
                    int64_t copied = 0;
                    std::string got = CopyFrom(copier, dir, "t.log", n, copied);
                    EXPECT_EQ(Printable(got),
                              Printable(ModelCopy(after, static_cast<size_t>(n - 1))));
                }
            }
        }
    }
}

TEST_F(EngineTest, ReadersRefuseWhatIsNotARegularFile) {
    ScratchDir dir;
    LineReader reader;
    std::string fifo = dir.Real("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        int expected;
    };
    const Case cases[] = {
        {fifo, 5},                    // a pipe would block the reader
        {dir.Real(""), 5},            // a directory
        {"/dev/null", 5},             // a device
        {dir.Real("missing.log"), 2}, // nothing there
    };
    for (const Case& c : cases)
        EXPECT_EQ(reader.Open(c.path), c.expected) << c.path;
    int err = 0;
    EXPECT_FALSE(reader.CountStep(err));
    EXPECT_EQ(err, 103);
}

// One line far longer than the block, with its end split across blocks, costs one block of memory
// and comes out whole.
TEST_F(EngineTest, ALineLongerThanManyBlocksIsCountedAndCopiedWhole) {
    ScratchDir dir;
    SetLineBlockSizeForTests(4096);
    std::string longLine(3 * 1024 * 1024 + 1, 'q');
    dir.File("big.log", "first\r" + longLine + "\r\nlast");
    LineReader reader;
    ASSERT_EQ(reader.Open(dir.Real("big.log")), 0);
    EXPECT_EQ(CountAll(reader, 3), 3);
    int64_t copied = 0;
    std::string got = CopyFrom(reader, dir, "big.log", 2, copied);
    EXPECT_EQ(got.size(), longLine.size() + 2 + 6);
    EXPECT_TRUE(got == longLine + "\r\nlast\r\n");
    EXPECT_EQ(copied, 2);
}

TEST_F(EngineTest, CountsAndCopiesPastTwoToTheThirtyFirstLines) {
    // 2^31 + 2 lone CRs: 2 GiB of text, one empty line per byte, on the RAM-backed directory.
    const int64_t lines = (1LL << 31) + 2;
    ScratchDir dir;
    struct statvfs fsInfo;
    if (statvfs(dir.Path().c_str(), &fsInfo) != 0 ||
        static_cast<int64_t>(fsInfo.f_bavail) * static_cast<int64_t>(fsInfo.f_frsize) <
            lines + (512LL << 20))
        GTEST_SKIP() << "needs 2.5 GiB free in " << dir.Path();
    {
        const std::string block(1 << 20, '\r');
        std::ofstream out(dir.Path() + "/many.log", std::ios::binary);
        for (int64_t left = lines; left > 0; left -= static_cast<int64_t>(block.size()))
            out.write(block.data(), std::min<int64_t>(left, static_cast<int64_t>(block.size())));
        ASSERT_TRUE(out.good());
    }
    LineReader reader;
    ASSERT_EQ(reader.Open(dir.Real("many.log")), 0);
    EXPECT_EQ(CountAll(reader, lines), lines);
    // The last three lines, found past the 32-bit range: each lone CR becomes CR LF.
    int64_t copied = 0;
    dir.File("last.log", "");
    EXPECT_EQ(CopyFrom(reader, dir, "last.log", lines - 2, copied), "\r\n\r\n\r\n");
    EXPECT_EQ(copied, 3);
    std::filesystem::remove(dir.Path() + "/many.log");
}

} // namespace
