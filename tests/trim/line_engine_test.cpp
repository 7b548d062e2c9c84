// The line engine against a plain byte-by-byte model of the two kinds of text file: counts, the
// start of line n and the bytes of the copy, on generated files, for every scanning path, small
// blocks, and counts on one thread or spread over several; and the count's worker threads.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/program_exit.h"
#include "platform/system/dos_errors.h"
#include "platform/system/signals.h"
#include "platform/system/worker_threads.h"
#include "tests/support/test_files.h"
#include "tests/support/test_platform.h"
#include "trim/byte_sink.h"
#include "trim/line_engine.h"
#include "trim/line_engine_for_tests.h"
#include "trim/line_scan.h"

using namespace std::string_literals;

namespace {

constexpr char kCr = 13;
constexpr char kLf = 10;
constexpr char kCtrlZ = 26;

// The text models, written the plain way. The kind: the first LF decides, a CR right before it
// making a DOS text file; with no LF at all, any CR makes one.
bool ModelIsDos(const std::string& bytes) {
    size_t lf = bytes.find(kLf);
    if (lf == std::string::npos) return bytes.find(kCr) != std::string::npos;
    return lf > 0 && bytes[lf - 1] == kCr;
}

// DOS: a CR ends a line, a LF right after it belongs to that end, a lone LF is an ordinary
// character, the first 26 ends the text, a last line without an end is a line.
std::vector<std::string> ModelDosLines(const std::string& bytes) {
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

// Unix: a LF ends a line and everything else is part of one; a last line without an end is a line.
std::vector<std::string> ModelUnixLines(const std::string& bytes) {
    std::vector<std::string> lines;
    std::string current;
    bool open = false;
    for (char c : bytes) {
        if (c == kLf) {
            lines.push_back(current);
            current.clear();
            open = false;
            continue;
        }
        current += c;
        open = true;
    }
    if (open) lines.push_back(current);
    return lines;
}

std::vector<std::string> ModelLines(const std::string& bytes) {
    return ModelIsDos(bytes) ? ModelDosLines(bytes) : ModelUnixLines(bytes);
}

// Lines from index `from` on, each with its kind's line end: what a trim keeps.
std::string ModelCopy(const std::vector<std::string>& lines, size_t from, bool dos) {
    std::string out;
    for (size_t i = from; i < lines.size(); ++i)
        out += lines[i] + (dos ? "\r\n" : "\n");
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

// Puts the default scanning path, block and count back after each test.
class EngineTest : public ::testing::Test {
protected:
    void TearDown() override {
        ForceScanPath(BestScanPath());
        SetLineBlockSizeForTests(0);
        SetParallelCountForTests(0, 0);
    }
};

// How the count runs: on the reader's own thread, or spread over worker threads whose ranges of a
// block or a few bytes put range boundaries everywhere in the small files of these tests (a CR at
// a range's end and its LF in the next, a character 26 ranges after the first line end, ranges
// without a line end, ranges wholly past the end of a DOS text, the kind decided ranges in).
struct CountSetup {
    int threads;
    size_t rangeBytes;
    const char* name;
};
constexpr CountSetup kCountSetups[] = {
    {1, 0, "one thread"},
    {2, 1, "2 threads, ranges of one block"},
    {3, 5, "3 threads, ranges of 5 bytes"},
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

            for (char end : {kCr, kLf}) {
                // The k-th line end for the first, a middle and the last k, and one past the last.
                std::vector<size_t> at;
                for (size_t i = 0; i < b.size(); ++i)
                    if (b[i] == end) at.push_back(i);
                EXPECT_EQ(CountByte(b.data(), b.size(), end), at.size());
                for (size_t k : {size_t{1}, at.size() / 2 + 1, at.size(), at.size() + 1}) {
                    if (k == 0) continue;
                    uint64_t found = 0;
                    size_t got = FindNth(b.data(), b.size(), end, k, found);
                    if (k <= at.size()) {
                        EXPECT_EQ(got, at[k - 1]) << "k=" << k;
                        EXPECT_EQ(found, k);
                    } else {
                        EXPECT_EQ(got, b.size()) << "k=" << k;
                        EXPECT_EQ(found, at.size());
                    }
                }
            }
        }
    }
}

// ---- Engine ------------------------------------------------------------------------------------

// The output of a copy, kept in memory; foreignTail plays bytes that others appended behind it.
struct StringSink : ByteSink {
    std::string data;
    std::string foreignTail;
    int Write(const char* p, size_t n) override {
        data.append(p, n);
        return 0;
    }
    int ForeignLastByte() override {
        if (foreignTail.empty()) return -1;
        data += foreignTail;
        foreignTail.clear();
        return static_cast<unsigned char>(data.back());
    }
};

// A file of the scratch directory, open for reading, that a reader works on.
class OpenFile {
public:
    OpenFile(const ScratchDir& dir, const std::string& name)
        : fd_(open(dir.Real(name).c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~OpenFile() {
        if (fd_ >= 0) close(fd_);
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

// Counts to the end, checking that the counter never goes back and never passes the total.
int64_t CountAll(LineReader& reader, int64_t expectedTotal) {
    int err = 0;
    int64_t last = 0;
    bool more = true;
    while (more) {
        err = reader.CountStep(more);
        EXPECT_EQ(err, 0);
        int64_t now = reader.LinesCounted();
        EXPECT_GE(now, last);
        EXPECT_LE(now, expectedTotal);
        last = now;
    }
    return reader.LinesCounted();
}

// Seeks to line n, copies from there, carries what was appended and ends the last line: what a
// trim writes behind its header, and the reader's count of copied lines.
std::string CopyFrom(LineReader& reader, int64_t n, int64_t& copied) {
    StringSink out;
    EXPECT_EQ(reader.SeekToLine(n), 0);
    int err = 0;
    for (bool more = true; more && err == 0;) {
        err = reader.CopyStep(out, more);
        EXPECT_EQ(err, 0);
    }
    EXPECT_EQ(err, 0);
    EXPECT_EQ(reader.CarryAppended(out), 0);
    EXPECT_EQ(reader.EndLastLine(out), 0);
    copied = reader.LinesCopied();
    return out.data;
}

// Random text built from the pieces that matter to the rules of both kinds.
std::string GenerateText(std::mt19937& rng, size_t block) {
    static const std::vector<std::string> kPieces = {
        "a",      "bc",       "xyz",  "\r", "\n", "\r\n", "\r\r", "\n\r", std::string(1, '\0'),
        "\r\n\n", "\xE9\xFF", "\n\n",
    };
    std::string out;
    int shape = static_cast<int>(rng() % 10);
    size_t pieces = rng() % 60;
    for (size_t i = 0; i < pieces; ++i) {
        if (shape == 0 && i % 5 == 0) out += std::string(block * 3 + rng() % 7, 'L'); // long lines
        out += kPieces[rng() % kPieces.size()];
        if (rng() % 60 == 0) out += static_cast<char>(kCtrlZ);
    }
    if (shape == 1) out.clear(); // empty file
    if (shape == 2 && !out.empty() && out.back() != '\n') out += "\r\n";
    if (shape == 3) out += "tail without end";
    // Long runs before the first line end: the kind is decided blocks into the file.
    if (shape == 4) out = std::string(block * 2 + 1, 'p') + out;
    if (shape == 5) out = std::string(block + 1, 'p') + std::string(1, kCtrlZ) + out;
    return out;
}

// How many of the newest lines of text take at most bytes in the file, each line with its end as
// it stands: the lines that start at or after the text's end less bytes.
int64_t ModelLinesWithin(const std::string& text, int64_t bytes) {
    const bool dos = ModelIsDos(text);
    const size_t end = dos ? std::min(text.find(kCtrlZ), text.size()) : text.size();
    std::vector<size_t> starts;
    size_t start = 0;
    for (size_t i = 0; i < end; ++i) {
        if (text[i] != (dos ? kCr : kLf)) continue;
        starts.push_back(start);
        start = i + 1;
        if (dos && start < end && text[start] == kLf) ++start;
    }
    if (start < end) starts.push_back(start);
    const int64_t from = static_cast<int64_t>(end) - bytes;
    return std::count_if(starts.begin(), starts.end(),
                         [&](size_t s) { return static_cast<int64_t>(s) >= from; });
}

// Which line the copy starts at: the whole file, nothing kept, one line, or any line between.
std::vector<int64_t> StartLines(std::mt19937& rng, int64_t total) {
    std::vector<int64_t> starts = {1, total + 1};
    if (total > 0) starts.push_back(total);
    if (total > 1) starts.push_back(1 + static_cast<int64_t>(rng() % static_cast<uint64_t>(total)));
    return starts;
}

TEST_F(EngineTest, CountSeekAndCopyMatchTheModelsOnGeneratedFiles) {
    ScratchDir dir;
    for (ScanPath path : SupportedPaths()) {
        ASSERT_TRUE(ForceScanPath(path));
        for (size_t block : {1, 3, 16, 64, 200})
            for (const CountSetup& setup : kCountSetups) {
                SetLineBlockSizeForTests(block);
                SetParallelCountForTests(setup.threads, setup.rangeBytes);
                std::mt19937 rng(static_cast<unsigned>(block * 31 + static_cast<int>(path)));
                for (int round = 0; round < 60; ++round) {
                    const std::string text = GenerateText(rng, block);
                    const bool dos = ModelIsDos(text);
                    const std::vector<std::string> lines = ModelLines(text);
                    const int64_t total = static_cast<int64_t>(lines.size());
                    SCOPED_TRACE(std::string(ScanPathName(path)) + " block " +
                                 std::to_string(block) + ", " + setup.name + " text " +
                                 Printable(text));
                    dir.File("t.log", text);
                    {
                        // The lines a size keeps, at every length around each line's start.
                        OpenFile file(dir, "t.log");
                        LineReader reader;
                        reader.Attach(file.fd());
                        ASSERT_EQ(CountAll(reader, total), total);
                        for (int64_t bytes = 1;
                             bytes <= static_cast<int64_t>(text.size()) + 1; ++bytes) {
                            int64_t kept = -1;
                            ASSERT_EQ(reader.LinesWithin(bytes, kept), 0);
                            EXPECT_EQ(kept, ModelLinesWithin(text, bytes)) << bytes << " bytes";
                        }
                    }
                    for (int64_t n : StartLines(rng, total)) {
                        SCOPED_TRACE("from line " + std::to_string(n));
                        OpenFile file(dir, "t.log");
                        LineReader reader;
                        reader.Attach(file.fd());
                        ASSERT_EQ(CountAll(reader, total), total);
                        EXPECT_EQ(reader.Kind(), dos ? TextKind::Dos : TextKind::Unix);
                        // What the copy adds to the bytes it copies, known before it starts.
                        ASSERT_EQ(reader.SeekToLine(n), 0);
                        int64_t extra = -1;
                        ASSERT_EQ(reader.GrowthOfCopy(extra), 0);
                        const int64_t textEnd = static_cast<int64_t>(
                            dos ? std::min(text.find(kCtrlZ), text.size()) : text.size());
                        const int64_t source = textEnd - reader.CopyStart();
                        int64_t copied = 0;
                        std::string got = CopyFrom(reader, n, copied);
                        size_t from = static_cast<size_t>(std::min(n - 1, total));
                        EXPECT_EQ(Printable(got), Printable(ModelCopy(lines, from, dos)));
                        EXPECT_EQ(copied, total - static_cast<int64_t>(from));
                        EXPECT_EQ(extra, static_cast<int64_t>(got.size()) - source);
                    }
                }
            }
    }
}

// The cases the two rule sets differ on, each through the whole engine.
TEST_F(EngineTest, KeepsEachKindsRulesOnTheCasesWhereTheyDiffer) {
    const std::string z(1, kCtrlZ);
    struct Case {
        const char* what;
        std::string text;
        int64_t lines;
        TextKind kind;
        std::string copy; // everything from line 1
    };
    const Case cases[] = {
        {"LF lines", "a\nb\nc\n", 3, TextKind::Unix, "a\nb\nc\n"},
        {"CR LF lines", "a\r\nb\r\n", 2, TextKind::Dos, "a\r\nb\r\n"},
        {"a first LF makes later CRs ordinary", "a\nb\r\nc\r\n", 3, TextKind::Unix,
         "a\nb\r\nc\r\n"},
        {"a first CR LF makes later LFs ordinary", "a\r\nb\nc\n", 2, TextKind::Dos,
         "a\r\nb\nc\n\r\n"},
        {"character 26 is ordinary in a Unix file", "a\n" + z + "b\nc\n", 3, TextKind::Unix,
         "a\n" + z + "b\nc\n"},
        {"character 26 before a DOS file's first line end ends it", "ab" + z + "cd\r\ne\r\n", 1,
         TextKind::Dos, "ab\r\n"},
        {"character 26 at the very start of a DOS file", z + "x\r\n", 0, TextKind::Dos, ""},
        {"no line end at all is one Unix line", "only" + z + "line", 1, TextKind::Unix,
         "only" + z + "line\n"},
        {"an empty file", "", 0, TextKind::Unix, ""},
        {"a Unix last line gets its LF", "a\nb", 2, TextKind::Unix, "a\nb\n"},
        {"a DOS last line gets CR LF", "a\rb", 2, TextKind::Dos, "a\r\nb\r\n"},
        // The first LF tells the kind, wherever it lies.
        {"a progress line's lone CRs before the first LF: Unix", "10%\r50%\r100%\ndone\n", 2,
         TextKind::Unix, "10%\r50%\r100%\ndone\n"},
        {"CR lines with one stray LF: Unix", "a\rb\rc\nd\r", 2, TextKind::Unix, "a\rb\rc\nd\r\n"},
        {"lone CRs, then a first LF after a CR: DOS", "a\rb\r\nc\n", 3, TextKind::Dos,
         "a\r\nb\r\nc\n\r\n"},
        {"the first LF blocks in", "p\r" + std::string(20, 'q') + "\nr\n", 2, TextKind::Unix,
         "p\r" + std::string(20, 'q') + "\nr\n"},
        {"CRs and no LF at all, a 26 among them: DOS", "a\rb" + z + "c\r", 2, TextKind::Dos,
         "a\r\nb\r\n"},
        {"a CR only behind the 26 and no LF: DOS", "ab" + z + "\r", 1, TextKind::Dos, "ab\r\n"},
        {"a 26 before a first LF that makes it Unix is ordinary", "a\r" + z + "b\nc\n", 2,
         TextKind::Unix, "a\r" + z + "b\nc\n"},
        {"NUL and high bytes pass", std::string("\0\xFF\n\xE9", 4), 2, TextKind::Unix,
         std::string("\0\xFF\n\xE9\n", 5)},
        // With small blocks and ranges, the boundaries of a count spread over threads.
        {"CR LF lines split at every boundary", "ab\r\ncd\r\nef\r\ngh", 4, TextKind::Dos,
         "ab\r\ncd\r\nef\r\ngh\r\n"},
        {"a CR that ends the text right before its 26", "a\r\nbb\r" + z + "\r\nlost\r\n", 2,
         TextKind::Dos, "a\r\nbb\r\n"},
        {"a 26 ranges after the first line end",
         "a\r\n" + std::string(12, 'b') + "\rc" + z + "d\r\ne\r\n", 3, TextKind::Dos,
         "a\r\n" + std::string(12, 'b') + "\r\nc\r\n"},
        {"a 26 right behind the first line end", "a\r" + z + "b\r\nc\r\nd\r\ne\r\n", 1,
         TextKind::Dos, "a\r\n"},
        {"the first line end ranges in", std::string(11, 'p') + "\nq\r\nr\n", 3, TextKind::Unix,
         std::string(11, 'p') + "\nq\r\nr\n"},
        {"ranges inside one long DOS line", "a\r" + std::string(17, 'l') + "\r\nb\n\nc", 3,
         TextKind::Dos, "a\r\n" + std::string(17, 'l') + "\r\nb\n\nc\r\n"},
        {"lone CRs and LFs at range ends", "a\r\r\n\n\r\r\rb\r", 6, TextKind::Dos,
         "a\r\n\r\n\n\r\n\r\n\r\nb\r\n"},
    };
    ScratchDir dir;
    for (ScanPath path : SupportedPaths())
        for (size_t block : {1, 2, 4096})
            for (const CountSetup& setup : kCountSetups) {
                ASSERT_TRUE(ForceScanPath(path));
                SetLineBlockSizeForTests(block);
                SetParallelCountForTests(setup.threads, setup.rangeBytes);
                for (const Case& c : cases) {
                    SCOPED_TRACE(std::string(c.what) + " " + ScanPathName(path) + " block " +
                                 std::to_string(block) + ", " + setup.name);
                    dir.File("t.log", c.text);
                    // From the first line, then from every other line: each start is found through
                    // the count's checkpoints.
                    const std::vector<std::string> lines = ModelLines(c.text);
                    for (int64_t n = 1; n <= c.lines + 1; ++n) {
                        OpenFile file(dir, "t.log");
                        LineReader reader;
                        reader.Attach(file.fd());
                        EXPECT_EQ(CountAll(reader, c.lines), c.lines);
                        EXPECT_EQ(reader.Kind(), c.kind);
                        int64_t copied = 0;
                        const std::string got = CopyFrom(reader, n, copied);
                        if (n == 1)
                            EXPECT_EQ(Printable(got), Printable(c.copy));
                        else
                            EXPECT_EQ(Printable(got),
                                      Printable(ModelCopy(lines, static_cast<size_t>(n - 1),
                                                          c.kind == TextKind::Dos)))
                                << "from line " << n;
                    }
                }
            }
}

TEST_F(EngineTest, LinesAppendedAfterTheCountAreCarriedIntoTheCopy) {
    ScratchDir dir;
    for (ScanPath path : SupportedPaths()) {
        ASSERT_TRUE(ForceScanPath(path));
        for (size_t block : {1, 5, 64})
            for (const CountSetup& setup : kCountSetups) {
                SetLineBlockSizeForTests(block);
                SetParallelCountForTests(setup.threads, setup.rangeBytes);
                std::mt19937 rng(static_cast<unsigned>(block + 1000 * static_cast<int>(path)));
                for (int round = 0; round < 60; ++round) {
                    const std::string text = GenerateText(rng, block);
                    const std::string appended = GenerateText(rng, block);
                    // The kind is the counted file's: what is appended follows its rules.
                    const bool dos = ModelIsDos(text);
                    const std::vector<std::string> before =
                        dos ? ModelDosLines(text) : ModelUnixLines(text);
                    const std::vector<std::string> after =
                        dos ? ModelDosLines(text + appended) : ModelUnixLines(text + appended);
                    const int64_t total = static_cast<int64_t>(before.size());
                    SCOPED_TRACE(std::string(ScanPathName(path)) + " block " +
                                 std::to_string(block) + ", " + setup.name + " text " +
                                 Printable(text) + " appended " + Printable(appended));
                    for (int64_t n : StartLines(rng, total)) {
                        SCOPED_TRACE("from line " + std::to_string(n));
                        dir.File("t.log", text);
                        OpenFile file(dir, "t.log");
                        LineReader reader;
                        reader.Attach(file.fd());
                        ASSERT_EQ(CountAll(reader, total), total);
                        dir.Append("t.log", appended);
                        // A line still open at the count goes on in the appended bytes: it is
                        // dropped or kept whole with the line it began. A DOS text ended by a
                        // character 26 takes nothing more.
                        int64_t copied = 0;
                        std::string got = CopyFrom(reader, n, copied);
                        const bool closedByZ = dos && text.find(kCtrlZ) != std::string::npos;
                        const auto& expected = closedByZ ? before : after;
                        EXPECT_EQ(Printable(got),
                                  Printable(ModelCopy(expected, static_cast<size_t>(n - 1), dos)));
                    }
                }
            }
    }
}

TEST_F(EngineTest, ALastLineEndsOnlyWhereNobodyElseEndedIt) {
    struct Case {
        const char* what;
        std::string text;
        std::string foreign; // bytes others appended behind the copy
        std::string copy;
    };
    const Case cases[] = {
        {"Unix, nothing behind", "a\nb", "", "a\nb\n"},
        {"Unix, a writer's ended line behind", "a\nb", "w\n", "a\nbw\n"},
        {"Unix, a writer's open line behind", "a\nb", "w", "a\nbw\n"},
        {"DOS, a writer's ended line behind", "a\r\nb", "w\r\n", "a\r\nbw\r\n"},
        {"DOS, a writer's line ended by a CR", "a\r\nb", "w\r", "a\r\nbw\r\n"},
        {"DOS, a writer's open line behind", "a\r\nb", "w", "a\r\nbw\r\n"},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dir.File("t.log", c.text);
        OpenFile file(dir, "t.log");
        LineReader reader;
        reader.Attach(file.fd());
        CountAll(reader, 2);
        StringSink out;
        ASSERT_EQ(reader.SeekToLine(1), 0);
        int err = 0;
        for (bool more = true; more && err == 0;)
            err = reader.CopyStep(out, more);
        out.foreignTail = c.foreign;
        ASSERT_EQ(reader.EndLastLine(out), 0);
        EXPECT_EQ(Printable(out.data), Printable(c.copy));
    }
}

TEST_F(EngineTest, TellsWhetherTheFileStillHoldsWhatWasRead) {
    ScratchDir dir;
    SetLineBlockSizeForTests(8);
    struct Case {
        const char* what;
        std::function<void()> change;
        bool holds;
    };
    const Case cases[] = {
        {"untouched", [] {}, true},
        {"grown", [&] { dir.Append("t.log", "more\n"); }, true},
        {"cut short", [&] { ASSERT_EQ(truncate(dir.Real("t.log").c_str(), 5), 0); }, false},
        {"cut and grown again past the end", [&] { dir.File("t.log", std::string(64, 'n')); },
         false},
    };
    // The last bytes are the count's own, whichever thread read them.
    for (const CountSetup& setup : kCountSetups)
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", " + setup.name);
            SetParallelCountForTests(setup.threads, setup.rangeBytes);
            dir.File("t.log", "one\ntwo\nthree\nfour\n");
            OpenFile file(dir, "t.log");
            LineReader reader;
            reader.Attach(file.fd());
            CountAll(reader, 4);
            c.change();
            bool holds = !c.holds;
            const int err = reader.StillHoldsWhatWasRead(holds);
            EXPECT_EQ(holds, c.holds);
            EXPECT_EQ(err, 0);
        }
}

// One line far longer than the block, with its end split across blocks, costs one block of memory
// and comes out whole.
TEST_F(EngineTest, ALineLongerThanManyBlocksIsCountedAndCopiedWhole) {
    ScratchDir dir;
    SetLineBlockSizeForTests(4096);
    std::string longLine(3 * 1024 * 1024 + 1, 'q');
    dir.File("big.log", "first\r" + longLine + "\r\nlast");
    OpenFile file(dir, "big.log");
    LineReader reader;
    reader.Attach(file.fd());
    EXPECT_EQ(CountAll(reader, 3), 3);
    int64_t copied = 0;
    std::string got = CopyFrom(reader, 2, copied);
    EXPECT_EQ(got.size(), longLine.size() + 2 + 6);
    EXPECT_TRUE(got == longLine + "\r\nlast\r\n");
    EXPECT_EQ(copied, 2);
}

// ---- What a file holds -------------------------------------------------------------------------

std::string Bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values)
        out += static_cast<char>(v);
    return out;
}

// Text in UTF-16 or UTF-32, either byte order, from ASCII.
std::string Wide(const std::string& ascii, int width, bool bigEndian) {
    std::string out;
    for (char c : ascii) {
        std::string unit(static_cast<size_t>(width), '\0');
        unit[bigEndian ? unit.size() - 1 : 0] = c;
        out += unit;
    }
    return out;
}

std::string LogLines(int n, const std::string& end = "\n") {
    std::string text;
    for (int i = 1; i <= n; ++i)
        text += "2026-01-07 22:40:" + std::to_string(i % 60) + " app[42]: request " +
                std::to_string(i) + " served" + end;
    return text;
}

// A login record as wtmp and btmp hold them: 384 bytes, text fields padded with NUL bytes.
std::string LoginRecord(int pid, const std::string& user, const std::string& host) {
    std::string r(384, '\0');
    r[0] = 7; // a user process
    std::memcpy(&r[4], &pid, sizeof pid);
    r.replace(8, 5, "pts/0");
    r.replace(40, 4, "ts/0");
    r.replace(44, user.size(), user);
    r.replace(76, host.size(), host);
    const int32_t seconds = 1767822000 + pid;
    std::memcpy(&r[340], &seconds, sizeof seconds);
    return r;
}

// lastlog: one record of 292 bytes per user id, at the offset of the id; the ids that never logged
// in are a hole.
std::string Lastlog() {
    std::string file(1001 * 292, '\0');
    const int32_t seconds = 1767822000;
    std::memcpy(&file[1000 * 292], &seconds, sizeof seconds);
    file.replace(1000 * 292 + 4, 5, "pts/0");
    file.replace(1000 * 292 + 36, 10, "10.0.0.17");
    return file;
}

TEST_F(EngineTest, RefusesWhatIsNotTextAndTrimsTextWithStrayBytes) {
    const std::string nul(1, '\0');
    const std::string lines = LogLines(20);
    std::string coloured;
    for (int i = 0; coloured.size() < 200000; ++i)
        coloured += "\x1B[32m" + std::to_string(i) + "\x1B[0m 10%\r50%\r\x1B[Kdone\t" +
                    LogLines(1) + "\x1B[1;31mERROR\x1B[0m request " + std::to_string(i) + "\n";
    std::string fix;
    for (int i = 0; i < 30; ++i)
        fix += "8=FIX.4.2\x01"
               "9=65\x01"
               "35=A\x01"
               "49=SERVER\x01"
               "56=CLIENT\x01"
               "10=062\x01\n";
    const std::string wtmp = LoginRecord(101, "root", "10.0.0.17") +
                             LoginRecord(102, "ana", "192.168.1.40") +
                             LoginRecord(103, "root", "10.0.0.17");
    struct Case {
        const char* what;
        std::string bytes;
        TextVerdict verdict;
    };
    const Case cases[] = {
        // A magic number at the start, or after a NUL run.
        {"gzip",
         Bytes({0x1F, 0x8B, 0x08, 0x00}) + "\n\r\x91\x02"
                                           "ab\n",
         TextVerdict::KnownFormat},
        {"bzip2", "BZh91AY&SY\x8F\n\r\n", TextVerdict::KnownFormat},
        {"xz", Bytes({0xFD, '7', 'z', 'X', 'Z', 0}) + "\x04\xE6\n\n", TextVerdict::KnownFormat},
        {"zstd", Bytes({0x28, 0xB5, 0x2F, 0xFD}) + "\x04\x58\n", TextVerdict::KnownFormat},
        {"lz4", Bytes({0x04, 0x22, 0x4D, 0x18}) + "\x64\x40\n", TextVerdict::KnownFormat},
        {"zip", "PK\x03\x04\x14" + nul + "\n" + lines, TextVerdict::KnownFormat},
        {"7z", Bytes({'7', 'z', 0xBC, 0xAF, 0x27, 0x1C}) + "\n\n", TextVerdict::KnownFormat},
        {"tar", "notes.txt" + std::string(248, '\0') + "ustar  " + nul + lines,
         TextVerdict::KnownFormat},
        {"ELF",
         "\x7F"
         "ELF\x02\x01\x01" +
             std::string(9, '\0') + "\n\n",
         TextVerdict::KnownFormat},
        {"systemd journal", "LPKSHHRH" + std::string(200, '\0') + "\n\n", TextVerdict::KnownFormat},
        {"gzip behind a NUL run", std::string(300, '\0') + Bytes({0x1F, 0x8B, 0x08}) + "\n\n",
         TextVerdict::KnownFormat},
        // What lives beside logs, by its magic number even where the rest could pass for text.
        {"SQLite", "SQLite format 3"s + nul + Bytes({0x10, 0, 1, 1, 0, 0x40, 0x20, 0x20}) + lines,
         TextVerdict::KnownFormat},
        {"JPEG", Bytes({0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10}) + "JFIF\n" + lines,
         TextVerdict::KnownFormat},
        {"GIF", "GIF89a\x01\n" + lines, TextVerdict::KnownFormat},
        {"PDF", "%PDF-1.4\n1 0 obj\n<< /Type /Catalog >>\n" + lines, TextVerdict::KnownFormat},
        {"ar, as a .deb is",
         "!<arch>\ndebian-binary   1767822000  0     0     100644  4         `\n2.0\n" + lines,
         TextVerdict::KnownFormat},
        {"cpio",
         "070701"
         "00000002"
         "000081A4"
         "00000000\n" +
             lines,
         TextVerdict::KnownFormat},
        {"cpio, the portable form", "070707000001000002100644" + lines, TextVerdict::KnownFormat},
        {"an OpenPGP public key", Bytes({0x99, 0x01, 0x0D, 0x04}) + lines,
         TextVerdict::KnownFormat},
        {"an OpenPGP message to a key", Bytes({0x85, 0x01, 0x0C, 0x03}) + lines,
         TextVerdict::KnownFormat},
        {"an OpenPGP message by passphrase", Bytes({0x8C, 0x0D, 0x04, 0x09}) + lines,
         TextVerdict::KnownFormat},
        {"an OpenPGP signature, the newer form", Bytes({0xC2, 0x75, 0x04, 0x00}) + lines,
         TextVerdict::KnownFormat},
        {"OpenPGP compressed data", Bytes({0xA3, 0x01}) + lines, TextVerdict::KnownFormat},
        {"openssl enc", "Salted__" + RandomBytes(8, 1) + lines, TextVerdict::KnownFormat},
        {"a Java class", Bytes({0xCA, 0xFE, 0xBA, 0xBE, 0, 0, 0, 0x41}) + lines,
         TextVerdict::KnownFormat},
        {"WebAssembly", nul + "asm" + Bytes({1, 0, 0, 0}) + lines, TextVerdict::KnownFormat},
        {"MP4, behind its size", Bytes({0, 0, 0, 0x20}) + "ftypisom\n" + lines,
         TextVerdict::KnownFormat},
        {"a MySQL binary log", Bytes({0xFE, 'b', 'i', 'n'}) + lines, TextVerdict::KnownFormat},
        // What no magic names: the control bytes text never holds.
        {"random bytes behind a log line", LogLines(1) + RandomBytes(100000, 2),
         TextVerdict::Binary},
        {"a log whose kept part is random", LogLines(2000) + RandomBytes(70000, 3),
         TextVerdict::Binary},
        // Wide text: by its byte order mark, or the NUL bytes beside its LFs.
        {"UTF-16 LE with its mark", "\xFF\xFE" + Wide("a\nb\n", 2, false), TextVerdict::WideText},
        {"UTF-16 BE with its mark", "\xFE\xFF" + Wide("a\nb\n", 2, true), TextVerdict::WideText},
        {"UTF-32 LE with its mark", Bytes({0xFF, 0xFE, 0, 0}) + Wide("a\nb\n", 4, false),
         TextVerdict::WideText},
        {"UTF-32 BE with its mark", Bytes({0, 0, 0xFE, 0xFF}) + Wide("a\nb\n", 4, true),
         TextVerdict::WideText},
        {"UTF-16 LE without a mark", Wide(lines, 2, false), TextVerdict::WideText},
        {"UTF-16 BE, CR LF, without a mark", Wide(LogLines(20, "\r\n"), 2, true),
         TextVerdict::WideText},
        {"UTF-16 LE in Chinese: NUL bytes only beside its LFs",
         Bytes({0x2D, 0x4E, 0x87, 0x65, 0x0A, 0, 0xE5, 0x65, 0xD7, 0x5F, 0x0A, 0}),
         TextVerdict::WideText},
        {"UTF-32 LE without a mark", Wide(lines, 4, false), TextVerdict::WideText},
        // Binary records.
        {"wtmp", wtmp, TextVerdict::Binary},
        {"lastlog, a sparse file", Lastlog(), TextVerdict::Binary},
        {"nothing but NUL bytes", std::string(5000, '\0'), TextVerdict::Binary},
        // Text, whatever else it holds.
        {"a Unix log", lines, TextVerdict::Text},
        {"a DOS text with NUL bytes inside its lines",
         "Cliente\0\0 01\0ok\r\nCliente\0\0 02\0ok\r\nCliente\0\0 03\0ok\r\n"s +
             LogLines(3, "\r\n"),
         TextVerdict::Text},
        {"a DOS text padded with NUL bytes behind its 26",
         "a\r\nb\r\n\x1A" + std::string(120, '\0'), TextVerdict::Text},
        {"a NUL run in front, as copytruncate leaves it", std::string(600, '\0') + LogLines(3),
         TextVerdict::Text},
        {"a NUL run in front longer than the first window", std::string(200000, '\0') + lines,
         TextVerdict::Text},
        {"NUL blocks a crash left inside", lines + std::string(4096, '\0') + lines,
         TextVerdict::Text},
        {"NUL blocks a crash left at the end", lines + std::string(8192, '\0'), TextVerdict::Text},
        {"a few corrupt bytes", lines + "req\0\xFF\x01\x9B\0 served\n"s + lines, TextVerdict::Text},
        {"Latin-1", "caf\xE9 servido\na\xF1o nuevo\n" + lines, TextVerdict::Text},
        {"code page 437, from its first byte", "\x99sterreich\na\xA4o nuevo\n" + lines,
         TextVerdict::Text},
        {"a log line that starts as cpio would", "070701 12:00:01 app: started\n" + lines,
         TextVerdict::Text},
        {"a log in ANSI colours",
         "\x1B[1;31mERROR\x1B[0m disk full\n\x1B[32mINFO\x1B[0m retry\n" + lines,
         TextVerdict::Text},
        {"a terminal capture",
         "\x1B[?1049h\x1B[H\x1B[2J50%\r\x1B[K75%\b\b\a\x0Eqqq\x0F\v\f done\r\n" + lines,
         TextVerdict::Text},
        {"FIX messages, their fields parted by SOH", fix, TextVerdict::Text},
        {"a large log of coloured and progress lines, both windows full", coloured,
         TextVerdict::Text},
        {"a Unix text padded with character 26", lines + std::string(100, '\x1A'),
         TextVerdict::Text},
        {"a DOS text with random bytes behind its 26",
         LogLines(20, "\r\n") + "\x1A" + RandomBytes(5000, 4), TextVerdict::Text},
        {"UTF-8 with its mark",
         "\xEF\xBB\xBF"
         "a\xC3\xB1o\n" +
             lines,
         TextVerdict::Text},
        {"an empty file", "", TextVerdict::Text},
    };
    ScratchDir dir;
    const CountSetup setups[] = {{1, 0, "one thread"}, {3, 64, "3 threads, ranges of 64 bytes"}};
    for (const CountSetup& setup : setups)
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", " + setup.name);
            SetLineBlockSizeForTests(setup.rangeBytes ? 64 : 0);
            SetParallelCountForTests(setup.threads, setup.rangeBytes);
            dir.File("t.log", c.bytes);
            OpenFile file(dir, "t.log");
            LineReader reader;
            reader.Attach(file.fd());
            int err = 0;
            for (bool more = true; more && err == 0;)
                err = reader.CountStep(more);
            ASSERT_EQ(err, 0);
            EXPECT_EQ(static_cast<int>(reader.Verdict()), static_cast<int>(c.verdict));
            EXPECT_EQ(reader.IsText(), c.verdict == TextVerdict::Text);
        }
}

// The threads of this process: the test's own and the count's workers.
int ThreadsNow() {
    int n = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

// The threads of this process once the joined ones are gone: a thread's join returns just before
// the system forgets it.
int ThreadsSettled(int expected) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int n = ThreadsNow();
    while (n != expected && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
        n = ThreadsNow();
    }
    return n;
}

std::string LfLines(int64_t bytes) {
    std::string text;
    text.reserve(static_cast<size_t>(bytes));
    while (static_cast<int64_t>(text.size()) + 100 <= bytes)
        text += std::string(99, 'x') + "\n";
    return text;
}

// Restricts the calling thread (whose affinity the count looks at) to its first CPU while alive.
class OnOneCpu {
public:
    OnOneCpu() {
        sched_getaffinity(0, sizeof old_, &old_);
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &old_)) {
                CPU_SET(cpu, &one);
                break;
            }
        sched_setaffinity(0, sizeof one, &one);
    }
    ~OnOneCpu() { sched_setaffinity(0, sizeof old_, &old_); }

private:
    cpu_set_t old_;
};

TEST_F(EngineTest, SpreadsTheCountOverThreadsOnlyForALargeFileAndSeveralCpus) {
    struct Case {
        const char* what;
        int64_t size;
        bool oneCpu;
        bool workers;
    };
    const Case cases[] = {
        {"a file of 1 MiB", 1 << 20, false, false},
        // Larger than what the workers may read ahead of the reader (16 ranges of 1 MiB for each),
        // so that they are still there to be seen after the reader's first steps.
        {"a file of 96 MiB", 96 << 20, false, true},
        {"a file of 96 MiB with one CPU to run on", 96 << 20, true, false},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.workers && UsableCpus() < 2) continue; // nothing to spread over here
        const std::string text = LfLines(c.size);
        dir.File("big.log", text);
        std::optional<OnOneCpu> pinned;
        if (c.oneCpu) pinned.emplace();
        const int alone = ThreadsNow();
        OpenFile file(dir, "big.log");
        LineReader reader;
        reader.Attach(file.fd());
        // The first block decides the kind; the workers start with the next step.
        bool more = false;
        ASSERT_EQ(reader.CountStep(more), 0);
        ASSERT_TRUE(more);
        ASSERT_EQ(reader.CountStep(more), 0);
        ASSERT_TRUE(more);
        EXPECT_EQ(ThreadsNow() > alone, c.workers);
        const int64_t lines = static_cast<int64_t>(text.size() / 100);
        EXPECT_EQ(CountAll(reader, lines), lines);
        // Joined once the count is over.
        EXPECT_EQ(ThreadsSettled(alone), alone);
        int64_t copied = 0;
        EXPECT_EQ(CopyFrom(reader, lines, copied), std::string(99, 'x') + "\n");
    }
}

// A worker's read error comes back to the reader as the count's error, and the workers are gone.
TEST_F(EngineTest, AReadFailureOnAWorkerEndsTheCountWithItsError) {
    ScratchDir dir;
    SetLineBlockSizeForTests(16);
    SetParallelCountForTests(2, 16);
    dir.File("t.log", std::string(16000, '\n'));
    OpenFile file(dir, "t.log");
    const int alone = ThreadsNow();
    LineReader reader;
    reader.Attach(file.fd());
    int err = 0;
    bool more = false;
    ASSERT_EQ(reader.CountStep(more), 0);
    ASSERT_TRUE(more);
    ASSERT_EQ(reader.CountStep(more), 0);
    ASSERT_TRUE(more);
    // From here on the descriptor reads a directory. The workers run only a few ranges ahead of
    // what the reader has taken, so most of the file is still to be read.
    const int dirFd = open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dirFd, 0);
    ASSERT_EQ(dup2(dirFd, file.fd()), file.fd());
    close(dirFd);
    for (bool more = true; more && err == 0;)
        err = reader.CountStep(more);
    EXPECT_EQ(err, kReadFault);
    EXPECT_LT(reader.LinesCounted(), 16000);
    EXPECT_EQ(ThreadsSettled(alone), alone);
}

// The program ends (a break, a runtime error) while workers count: its exit steps stop and join
// them before the process goes, wherever the reader is.
TEST_F(EngineTest, AnExitDuringTheCountStopsAndJoinsItsWorkers) {
    StartTestPlatform();
    ScratchDir dir;
    SetLineBlockSizeForTests(16);
    SetParallelCountForTests(3, 32);
    dir.File("t.log", std::string(16000, '\r'));
    OpenFile file(dir, "t.log");
    const int alone = ThreadsNow();
    LineReader reader;
    reader.Attach(file.fd());
    bool more = false;
    ASSERT_EQ(reader.CountStep(more), 0);
    ASSERT_TRUE(more);
    ASSERT_EQ(reader.CountStep(more), 0);
    ASSERT_TRUE(more);
    ASSERT_GT(ThreadsNow(), alone);
    RequestBreak();
    EXPECT_THROW(CheckBreak(), ProgramExit);
    EXPECT_EQ(ThreadsSettled(alone), alone);
}

TEST_F(EngineTest, CountsAndCopiesPastTwoToTheThirtyFirstLines) {
    // 2^31 + 2 LF lines: 2 GiB of text, one empty line per byte, on the RAM-backed directory.
    const int64_t lines = (1LL << 31) + 2;
    ScratchDir dir;
    struct statvfs fsInfo;
    if (statvfs(dir.Path().c_str(), &fsInfo) != 0 ||
        static_cast<int64_t>(fsInfo.f_bavail) * static_cast<int64_t>(fsInfo.f_frsize) <
            lines + (512LL << 20))
        GTEST_SKIP() << "needs 2.5 GiB free in " << dir.Path();
    {
        const std::string block(1 << 20, '\n');
        std::ofstream out(dir.Path() + "/many.log", std::ios::binary);
        for (int64_t left = lines; left > 0; left -= static_cast<int64_t>(block.size()))
            out.write(block.data(), std::min<int64_t>(left, static_cast<int64_t>(block.size())));
        out << "end";
        ASSERT_TRUE(out.good());
    }
    {
        OpenFile file(dir, "many.log");
        LineReader reader;
        reader.Attach(file.fd());
        EXPECT_EQ(CountAll(reader, lines + 1), lines + 1);
        // The last three lines, found past the 32-bit range.
        int64_t copied = 0;
        EXPECT_EQ(CopyFrom(reader, lines - 1, copied), "\n\nend\n");
        EXPECT_EQ(copied, 3);
    }
    std::filesystem::remove(dir.Path() + "/many.log");
}

// A file of text pieces with holes between them: each piece written where the last one ended or,
// for a hole, a page or more further on, so that whole pages in between are never written.
std::string WriteWithHoles(std::mt19937& rng, const std::string& path, size_t block) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    constexpr int64_t kPage = 4096;
    int64_t at = 0;
    for (int piece = 0; piece < 4; ++piece) {
        if (rng() % 3 != 0) at = (at / kPage + 1 + static_cast<int64_t>(rng() % 3)) * kPage;
        const std::string text = GenerateText(rng, block);
        EXPECT_EQ(pwrite(fd, text.data(), text.size(), at), static_cast<ssize_t>(text.size()));
        at += static_cast<int64_t>(text.size());
    }
    // At times a hole at the end as well.
    if (rng() % 4 == 0) {
        EXPECT_EQ(ftruncate(fd, (at / kPage + 2) * kPage), 0);
    }
    close(fd);
    return ReadBytes(path);
}

// A sink that keeps the holes it is given apart (as the new file keeps them) and writes them as
// the zeros they read as into its bytes.
struct HoleSink : StringSink {
    int64_t holeBytes = 0;
    bool keepZeros = true;
    int CarryHole(int64_t n, int64_t) override {
        holeBytes += n;
        if (keepZeros) data.append(static_cast<size_t>(n), '\0');
        return 0;
    }
};

// Holes are NUL bytes that hold no line end: passed over by the count, the seek and the copy
// (which gives them on as holes), they leave every figure as the bytes they read as would, for
// every block size and a count spread over threads.
TEST_F(EngineTest, HolesCountSeekAndCopyAsTheirZerosWould) {
    ScratchDir dir;
    const std::string path = dir.Real("sparse.log");
    for (size_t block : {size_t{5}, size_t{4096}, size_t{0}})
        for (const CountSetup& setup : kCountSetups) {
            SetLineBlockSizeForTests(block);
            SetParallelCountForTests(setup.threads, setup.rangeBytes);
            std::mt19937 rng(static_cast<unsigned>(block * 7 + static_cast<size_t>(setup.threads)));
            for (int round = 0; round < 20; ++round) {
                const std::string bytes = WriteWithHoles(rng, path, block ? block : 64);
                const bool dos = ModelIsDos(bytes);
                const std::vector<std::string> lines = ModelLines(bytes);
                const int64_t total = static_cast<int64_t>(lines.size());
                SCOPED_TRACE("block " + std::to_string(block) + ", " + setup.name + ", " +
                             std::to_string(bytes.size()) + " bytes");
                for (int64_t n : StartLines(rng, total)) {
                    SCOPED_TRACE("from line " + std::to_string(n));
                    OpenFile file(dir, "sparse.log");
                    LineReader reader;
                    reader.Attach(file.fd());
                    ASSERT_EQ(CountAll(reader, total), total);
                    ASSERT_EQ(reader.SeekToLine(n), 0);
                    int64_t extra = -1;
                    ASSERT_EQ(reader.GrowthOfCopy(extra), 0);
                    const int64_t source = reader.CountedEnd() - reader.CopyStart();
                    HoleSink out;
                    int err = 0;
                    for (bool more = true; more && err == 0;)
                        err = reader.CopyStep(out, more);
                    ASSERT_EQ(err, 0);
                    ASSERT_EQ(reader.EndLastLine(out), 0);
                    const size_t from = static_cast<size_t>(std::min(n - 1, total));
                    EXPECT_EQ(Printable(out.data), Printable(ModelCopy(lines, from, dos)));
                    EXPECT_EQ(extra, static_cast<int64_t>(out.data.size()) - source);
                }
            }
        }
}

// The bytes this process has read so far (read and pread calls of every thread).
int64_t BytesReadSoFar() {
    const std::string io = ReadBytes("/proc/self/io");
    const size_t at = io.find("rchar: ");
    return at == std::string::npos ? -1 : std::atoll(io.c_str() + at + 7);
}

// A sparse file of 1 TiB with a few lines at either end: counted, sought and copied by reading its
// data alone, its hole given on whole as a hole.
TEST_F(EngineTest, ATebibyteSparseFileIsReadOnlyWhereItHoldsData) {
    ScratchDir dir;
    const std::string path = dir.Real("huge.log");
    const int64_t hole = 1LL << 40;
    WriteBytes(path, LogLines(10));
    if (truncate(path.c_str(), hole) != 0) GTEST_SKIP() << "no file of 1 TiB here";
    AppendBytes(path, LogLines(10));
    const int64_t before = BytesReadSoFar();
    ASSERT_GE(before, 0);
    OpenFile file(dir, "huge.log");
    LineReader reader;
    reader.Attach(file.fd());
    // The hole joins the first of the last ten lines: 10 + 10 lines.
    ASSERT_EQ(CountAll(reader, 20), 20);
    EXPECT_TRUE(reader.IsText());
    ASSERT_EQ(reader.SeekToLine(10), 0);
    HoleSink out;
    out.keepZeros = false;
    int err = 0;
    for (bool more = true; more && err == 0;)
        err = reader.CopyStep(out, more);
    ASSERT_EQ(err, 0);
    EXPECT_EQ(reader.LinesCopied(), 11);
    EXPECT_GE(out.holeBytes, hole - 2 * 4096);
    EXPECT_EQ(out.data.substr(out.data.size() - LogLines(10).size()), LogLines(10));
    const int64_t read = BytesReadSoFar() - before;
    EXPECT_LT(read, 4LL << 20) << "bytes read, of a file of " << hole;
    std::filesystem::remove(path);
}

} // namespace
