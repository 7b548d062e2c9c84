// The in-place writer driven by the line engine on real files: the result equals what a trim
// through a new file writes, for both kinds of text file and any amount dropped, and at every
// moment the file holds every kept byte in order.
#include "platform/files/file_io_for_tests.h"
#include "trim/in_place.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "platform/files/file_io.h"
#include "platform/system/signals.h"
#include "tests/support/test_files.h"
#include "trim/line_engine.h"
#include "trim/line_engine_for_tests.h"

namespace {

const std::string kHeader = "HEADER\n";

std::string Printable(const std::string& bytes) {
    std::string out;
    for (char c : bytes)
        out += c == '\r' ? "<CR>" : c == '\n' ? "<LF>" : std::string(1, c);
    return out;
}

// The file, open once for the reader and once for the writer, and counted.
struct CountedFile {
    CountedFile(const TempDir& dir, const std::string& text) {
        dir.File("t.log", text);
        rd = open(dir.Real("t.log").c_str(), O_RDONLY | O_CLOEXEC);
        wr = open(dir.Real("t.log").c_str(), O_RDWR | O_CLOEXEC);
        reader.Attach(rd);
        int err = 0;
        for (bool more = true; more && err == 0;)
            err = reader.CountStep(more);
    }
    ~CountedFile() {
        close(rd);
        close(wr);
    }
    int rd = -1, wr = -1;
    LineReader reader;
};

// Counts the file, drops its first lines and rewrites it in place behind kHeader; returns the file,
// or "" when the header and the new line ends need more room than the dropped part gives (the trim
// refuses those).
std::string TrimInPlaceOf(const TempDir& dir, const std::string& text, int64_t keep,
                          std::string& viaCopy) {
    CountedFile file(dir, text);
    LineReader& reader = file.reader;
    int err = 0;
    const int64_t lines = reader.LinesCounted();
    const int64_t from = lines >= keep ? lines - keep + 1 : 1;

    // What the copy into a new file gives, for comparison.
    struct StringSink : ByteSink {
        std::string data;
        int Write(const char* p, size_t n) override {
            data.append(p, n);
            return 0;
        }
    } copy;
    EXPECT_EQ(reader.SeekToLine(from), 0);
    for (bool more = true; more && err == 0;)
        err = reader.CopyStep(copy, more);
    EXPECT_EQ(reader.EndLastLine(copy), 0);
    viaCopy = kHeader + copy.data;

    EXPECT_EQ(reader.SeekToLine(from), 0);
    int64_t growth = 0;
    EXPECT_EQ(reader.GrowthOfCopy(growth), 0);
    const int64_t room = reader.CopyStart() - static_cast<int64_t>(kHeader.size());
    if (room <= 0 || growth > room) return "";
    InPlaceWriter out(file.wr, reader.CopyStart());
    EXPECT_EQ(out.Write(kHeader.data(), kHeader.size()), 0);
    for (bool more = true; more && err == 0;)
        err = reader.CopyStep(out, more);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(reader.EndLastLine(out), 0);
    EXPECT_EQ(out.Flush(), 0);
    EXPECT_EQ(ftruncate(file.wr, out.End()), 0);
    return dir.Read("t.log");
}

TEST(InPlaceWriter, WritesWhatACopyIntoANewFileWrites) {
    TempDir dir({.tag = "pf-inplace"});
    std::mt19937 rng(11);
    int refused = 0;
    const std::string pieces[] = {"a", "long line of some length", "\n", "\r\n", "\r", "\r\r", "x"};
    for (size_t block : {2, 7, 64, 4096}) {
        SetLineBlockSizeForTests(block);
        for (int round = 0; round < 200; ++round) {
            std::string text = round % 2 ? "first\n" : "first\r\n";
            for (int i = static_cast<int>(rng() % 80); i > 0; --i)
                text += pieces[rng() % std::size(pieces)];
            const int64_t keep = static_cast<int64_t>(rng() % 12);
            std::string viaCopy;
            const std::string got = TrimInPlaceOf(dir, text, keep, viaCopy);
            if (got.empty()) {
                ++refused;
                continue;
            }
            EXPECT_EQ(Printable(got), Printable(viaCopy))
                << "block " << block << " text " << Printable(text) << " keep " << keep;
        }
    }
    EXPECT_GT(refused, 0) << "some texts drop too little";
    SetLineBlockSizeForTests(0);
}

// Every kept byte in order: the moved part is a prefix of the kept text, and what follows it
// ends with the rest of the kept text.
bool HoldsEveryKeptByte(const std::string& file, const std::string& header,
                        const std::string& kept) {
    if (file.compare(0, header.size(), header) != 0) return false;
    const std::string rest = file.substr(header.size());
    size_t a = 0;
    while (a < rest.size() && a < kept.size() && rest[a] == kept[a])
        ++a;
    const size_t tail = kept.size() - a;
    return rest.size() >= a + tail && rest.compare(rest.size() - tail, tail, kept, a, tail) == 0;
}

struct Watched {
    std::string path, original, header, kept;
    int writes = 0;
    bool broken = false;
} gWatched;

void LookAtTheFile() {
    ++gWatched.writes;
    const std::string now = ReadBytes(gWatched.path);
    if (now != gWatched.original && !HoldsEveryKeptByte(now, gWatched.header, gWatched.kept))
        gWatched.broken = true;
}

// A kill can come between any two writes: after each one the file must still hold every kept
// byte, in order, and lines shorter than the room stay whole at least once by that shape.
TEST(InPlaceWriter, LeavesEveryKeptByteInOrderAfterEveryWrite) {
    TempDir dir({.tag = "pf-inplace"});
    std::mt19937 rng(5);
    for (int round = 0; round < 60; ++round) {
        std::string text;
        for (int i = 1 + static_cast<int>(rng() % 200); i > 0; --i)
            text += std::string(rng() % 40, static_cast<char>('a' + rng() % 26)) + "\n";
        const int64_t lines = static_cast<int64_t>(std::count(text.begin(), text.end(), '\n'));
        const int64_t keep = static_cast<int64_t>(rng() % static_cast<uint64_t>(lines + 1));
        SetLineBlockSizeForTests(1 + rng() % 64);
        CountedFile file(dir, text);
        LineReader& reader = file.reader;
        int err = 0;
        ASSERT_EQ(reader.SeekToLine(lines - keep + 1), 0);
        const int64_t start = reader.CopyStart();
        if (start > static_cast<int64_t>(kHeader.size())) {
            gWatched = {dir.Real("t.log"), text, kHeader, text.substr(static_cast<size_t>(start))};
            SetWriteWatchForTests(LookAtTheFile);
            InPlaceWriter out(file.wr, start);
            ASSERT_EQ(out.Write(kHeader.data(), kHeader.size()), 0);
            for (bool more = true; more && err == 0;)
                err = reader.CopyStep(out, more);
            ASSERT_EQ(out.Flush(), 0);
            SetWriteWatchForTests(nullptr);
            EXPECT_FALSE(gWatched.broken) << "round " << round << " keep " << keep;
            EXPECT_GT(gWatched.writes, 0);
            EXPECT_EQ(dir.Read("t.log").substr(0, static_cast<size_t>(out.End())),
                      kHeader + gWatched.kept);
        }
    }
    SetLineBlockSizeForTests(0);
}

// Another program cuts the file short while it is rewritten (as copytruncate does), and may write
// it again: the looks around each write find it, and nothing more is written, so the file stays as
// the other program left it, never made longer. A cut in the instant between the look and the
// write is the kernel's to refuse: the write lands nowhere past the end.
struct CutPlan {
    std::string path, grownAgain;
    int afterWrites = 0; // cut after this write (0: never)
    int inLook = 0;      // cut during this look, which then lets the write go (0: never)
    int writes = 0, looks = 0;
} gCut;

void CutAfterSomeWrites() {
    if (++gCut.writes != gCut.afterWrites) return;
    WriteBytes(gCut.path, gCut.grownAgain);
}

TEST(InPlaceWriter, WritesNothingMoreOnceTheFileWasCutShortOrWrittenAgain) {
    StartSignals();
    TempDir dir({.tag = "pf-inplace"});
    std::string text;
    for (int i = 0; i < 2000; ++i)
        text += "line " + std::to_string(i) + "\n";
    const std::string again(text.size() + 100, 'n'); // longer than the file was
    struct Case {
        const char* what;
        std::string grownAgain;
        int afterWrites, inLook;
        int writes; // the writes that went in
    };
    const Case cases[] = {
        {"cut short after a write", "", 3, 0, 3},
        {"cut and written again after a write", again, 3, 0, 3},
        {"cut short between the look and the write", "", 0, 5, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetLineBlockSizeForTests(512);
        CountedFile file(dir, text);
        LineReader& reader = file.reader;
        ASSERT_EQ(reader.SeekToLine(101), 0);
        InPlaceWriter out(file.wr, reader.CopyStart());
        out.SetCheck([&](int64_t) {
            if (++gCut.looks == gCut.inLook) {
                EXPECT_EQ(truncate(gCut.path.c_str(), 0), 0);
                return 0;
            }
            bool same = false;
            int err = reader.StillHoldsWhatWasReadFrom(out.Written(), same);
            if (err == 0 && same) err = out.StillHoldsItsOwnBytes(same);
            return err != 0 ? err : same ? 0 : kFileChanged;
        });
        gCut = {dir.Real("t.log"), c.grownAgain, c.afterWrites, c.inLook};
        SetWriteWatchForTests(CutAfterSomeWrites);
        int err = 0;
        ASSERT_EQ(out.Write(kHeader.data(), kHeader.size()), 0);
        for (bool more = true; more && err == 0;)
            err = reader.CopyStep(out, more);
        if (err == 0) err = out.Flush();
        SetWriteWatchForTests(nullptr);
        EXPECT_EQ(err, kFileChanged);
        EXPECT_EQ(gCut.writes, c.writes) << "no write after the cut";
        EXPECT_TRUE(dir.Read("t.log") == c.grownAgain);
    }
    SetLineBlockSizeForTests(0);
}

} // namespace
