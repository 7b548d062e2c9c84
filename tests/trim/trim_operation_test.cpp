// The trim run in-process on small files made in a fresh directory: the exact bytes of the result,
// the refusals and error boxes with the target untouched, and the boxes of every stage on the
// virtual screen.
#include "platform/system/clock_for_tests.h"
#include "trim/line_engine_for_tests.h"
#include "trim/program_variables.h"
#include "trim/trim_boxes.h"
#include "trim/trim_operation.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/screen/screen_toolkit.h"
#include "platform/system/clock.h"
#include "platform/system/cp437.h"
#include "tests/support/test_files.h"
#include "tests/support/test_platform.h"
#include "trim/line_engine.h"

namespace fs = std::filesystem;

namespace {

constexpr char kCtrlZ = 26;

// The header written for a trim on Saturday 1 January 1994 at 09:05: in CP437 bytes with CR LF
// for a DOS text file, in UTF-8 with LF for a Unix one.
const std::string& Header() {
    static const std::string header = Cp437("≡ PODAFILA 1994 Versión 1.0 [Morva-2]\r\n") +
                                      Cp437("≡ Sábado 1 de enero de 1994, 09:05 hs.\r\n") + "\r\n";
    return header;
}

const std::string& UnixHeader() {
    static const std::string header =
        "≡ PODAFILA 1994 Versión 1.0 [Morva-2]\n≡ Sábado 1 de enero de 1994, 09:05 hs.\n\n";
    return header;
}

std::string UnixNumbered(int from, int to) {
    std::string text;
    for (int i = from; i <= to; ++i)
        text += std::to_string(i) + "\n";
    return text;
}

std::string Numbered(int from, int to) {
    std::string text;
    for (int i = from; i <= to; ++i)
        text += std::to_string(i) + "\r\n";
    return text;
}

// A fresh directory per test, removed afterwards (the current directory put back); the test runs
// inside it.
class TrimTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(tmp_.Path().empty());
        dir_ = tmp_.Path();
        fs::current_path(dir_);
    }
    void TearDown() override {
        SetClockForTests(0);
        KeepBytes = 0;
        NoHeader = false;
        DryRun = false;
    }

    // Runs one trim of name (inside the directory) and returns the exit code, or -1 when the trim
    // returned normally.
    int Trim(const std::string& name, int32_t keep, bool interactive = true) {
        MemoryTerminal::Options options;
        options.interactive = interactive;
        terminal_ = &StartTestPlatform(options);
        terminal_->recordFrames = true;
        SetClockForTests(LocalMoment(1994, 1, 1, 9, 5));
        TargetName = Cp437((dir_ / name).string());
        KeepLines = keep;
        KeepBytes = keepBytes_;
        NoHeader = noHeader_;
        DryRun = dryRun_;
        errorBoxShown_ = false;
        try {
            errorBoxShown_ = !TrimFile();
        } catch (const ProgramExit& e) {
            return e.code;
        }
        return -1;
    }

    bool TempLeft() const {
        for (const auto& entry : fs::directory_iterator(dir_))
            if (entry.path().filename() == "PODAFILA.TMP") return true;
        return false;
    }

    // The first recorded frame for which pred holds, or null.
    template <class Pred> const VirtualScreen* FirstFrame(Pred pred) const {
        for (const VirtualScreen& f : terminal_->frames)
            if (pred(f)) return &f;
        return nullptr;
    }

    // TrimFile's answer: an error box was shown.
    bool errorBoxShown_ = false;
    // The other switches of the trims that follow: /T=, /S and /P.
    int64_t keepBytes_ = 0;
    bool noHeader_ = false;
    bool dryRun_ = false;
    TempDir tmp_{{.tag = "podafila-trim"}};
    fs::path dir_;
    MemoryTerminal* terminal_ = nullptr;
};

std::string FrameRow(const VirtualScreen& s, int row, int from = 1, int to = 80) {
    std::string out;
    for (int c = from; c <= to; ++c)
        AppendUtf8(out, Cp437Glyph(s.At(c, row).ch));
    return out;
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string Repeat(int n, const std::string& utf8) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += utf8;
    return out;
}

TEST_F(TrimTest, KeepsTheLastLinesBehindTheHeader) {
    struct Case {
        const char* what;
        std::string content;
        int32_t keep;
        std::string kept;    // what follows the header
        int64_t lines, drop; // the counts of the summary
    };
    std::string longLine(70000, 'x');
    std::string highBytes = Cp437("año ▒ ≡ ü");
    const std::string z(1, kCtrlZ);
    const Case cases[] = {
        // DOS text files.
        {"exactly the lines to keep", Numbered(1, 3), 3, Numbered(1, 3), 3, 0},
        {"more lines than kept", Numbered(1, 10), 4, Numbered(7, 10), 10, 6},
        {"last line without CR LF gains it", Numbered(1, 9) + "10", 3, Numbered(8, 10), 10, 7},
        {"keep 0 leaves the header alone", Numbered(1, 5), 0, "", 5, 5},
        {"a LF after the first CR LF is part of the line", "a\r\nb\nc\n", 1, "b\nc\n\r\n", 2, 1},
        {"a lone CR ends a line", "a\rb\rc", 2, "b\r\nc\r\n", 3, 1},
        {"nothing behind Ctrl-Z counts", Numbered(1, 4) + std::string(1, kCtrlZ) + Numbered(5, 9),
         2, Numbered(3, 4), 4, 2},
        {"a long line is carried whole", "a\r\n" + longLine + "\r\nb\r\n", 2,
         longLine + "\r\nb\r\n", 3, 1},
        {"CP437 bytes pass unchanged", "x\r\n" + highBytes + "\r\n", 1, highBytes + "\r\n", 2, 1},
        {"empty lines count", "\r\n\r\n\r\n", 2, "\r\n\r\n", 3, 1},
        // Unix text files: the kept lines byte for byte, behind a UTF-8 header.
        {"LF lines", UnixNumbered(1, 10), 4, UnixNumbered(7, 10), 10, 6},
        {"a last LF line without end gains LF", UnixNumbered(1, 4) + "5", 2, "4\n5\n", 5, 3},
        {"a CR before the LF stays", "a\nb\r\nc\r\n", 2, "b\r\nc\r\n", 3, 1},
        {"character 26 is an ordinary byte", "a\n" + z + "b\nc\n", 2, z + "b\nc\n", 3, 1},
        {"UTF-8 passes unchanged", "x\naño ≡ ü\n", 1, "año ≡ ü\n", 2, 1},
        {"one line without any end", "only", 1, "only\n", 1, 0},
        {"a progress line's lone CRs before the first LF",
         "get 10%\rget 90%\rdone\n" + UnixNumbered(1, 4), 2, "3\n4\n", 5, 3},
    };
    for (const Case& c : cases) {
        WriteBytes(dir_ / "app.log", c.content);
        EXPECT_EQ(Trim("app.log", c.keep), -1) << c.what;
        // The first LF tells the kind: after a CR, or with CRs and no LF at all, a DOS file.
        const size_t lf = c.content.find('\n');
        const bool dos = lf == std::string::npos ? c.content.find('\r') != std::string::npos
                                                 : lf > 0 && c.content[lf - 1] == '\r';
        EXPECT_EQ(ReadBytes(dir_ / "app.log"), (dos ? Header() : UnixHeader()) + c.kept) << c.what;
        EXPECT_FALSE(TempLeft()) << c.what;
        EXPECT_TRUE(Contains(RowText(12), "═══► [" + std::to_string(c.lines) + "]"))
            << c.what << "\n"
            << ScreenDump();
        EXPECT_TRUE(
            Contains(RowText(14), "Se eliminarán ═══► [" + std::to_string(c.drop) + "] líneas"))
            << c.what << "\n"
            << ScreenDump();
    }
}

// The bytes this process has read so far (read and pread calls of every thread).
int64_t BytesReadSoFar() {
    const std::string io = ReadBytes("/proc/self/io");
    const size_t at = io.find("rchar: ");
    return at == std::string::npos ? -1 : std::atoll(io.c_str() + at + 7);
}

// A sparse file of 1 TB with lines at both ends, trimmed so that the hole stays in the kept part:
// counted and copied by reading its data alone, the result as sparse as the file was, on a disk
// with far less room than its size.
TEST_F(TrimTest, ASparseTerabyteFileIsTrimmedWholeReadingOnlyItsData) {
    const int64_t hole = 1000LL * 1000 * 1000 * 1000;
    WriteBytes(dir_ / "huge.log", UnixNumbered(1, 10));
    if (truncate((dir_ / "huge.log").c_str(), hole) != 0) GTEST_SKIP() << "no file of 1 TB here";
    AppendBytes(dir_ / "huge.log", UnixNumbered(11, 20));
    const int64_t before = BytesReadSoFar();
    ASSERT_GE(before, 0);
    // Line 11 is the hole and "11": the last ten lines keep it.
    EXPECT_EQ(Trim("huge.log", 10, false), -1);
    EXPECT_FALSE(errorBoxShown_);
    EXPECT_LT(BytesReadSoFar() - before, 8LL << 20) << "bytes read, of a file of " << hole;
    struct stat st;
    ASSERT_EQ(stat((dir_ / "huge.log").c_str(), &st), 0);
    const int64_t keptHole = hole - static_cast<int64_t>(UnixNumbered(1, 10).size());
    EXPECT_EQ(st.st_size,
              static_cast<off_t>(UnixHeader().size() + keptHole + UnixNumbered(11, 20).size()));
    EXPECT_LT(st.st_blocks * 512, 1 << 20) << "the hole stays a hole";
    const int fd = open((dir_ / "huge.log").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string head(UnixHeader().size() + 8, 'x'), tail(UnixNumbered(11, 20).size(), 'x');
    EXPECT_EQ(pread(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    EXPECT_EQ(pread(fd, tail.data(), tail.size(), st.st_size - static_cast<off_t>(tail.size())),
              static_cast<ssize_t>(tail.size()));
    close(fd);
    EXPECT_EQ(head, UnixHeader() + std::string(8, '\0'));
    EXPECT_EQ(tail, UnixNumbered(11, 20));
    fs::remove(dir_ / "huge.log");
}

TEST_F(TrimTest, ASecondTrimDropsTheOldHeaderWithTheOldestLines) {
    // Either kind stays itself: the header is written the file's way, and read back the same way.
    for (bool dos : {true, false}) {
        const std::string& header = dos ? Header() : UnixHeader();
        auto lines = dos ? Numbered : UnixNumbered;
        WriteBytes(dir_ / "app.log", lines(1, 20));
        ASSERT_EQ(Trim("app.log", 5), -1);
        ASSERT_EQ(ReadBytes(dir_ / "app.log"), header + lines(16, 20));
        ASSERT_EQ(Trim("app.log", 5), -1);
        EXPECT_EQ(ReadBytes(dir_ / "app.log"), header + lines(16, 20));
        EXPECT_TRUE(Contains(RowText(12), "═══► [8]")) << ScreenDump();
    }
}

TEST_F(TrimTest, RefusesAFileWithFewerLinesThanKept) {
    struct Case {
        const char* what;
        std::string content;
        int32_t keep;
        const char* counted;
    };
    const Case cases[] = {
        {"one line short", Numbered(1, 4), 5, "4"},
        {"an empty file", "", 5, "0"},
        {"thousands grouped", Numbered(1, 1200), 1500, "1.200"},
    };
    for (const Case& c : cases) {
        WriteBytes(dir_ / "short.log", c.content);
        const auto before = fs::last_write_time(dir_ / "short.log");
        EXPECT_EQ(Trim("short.log", c.keep), -1) << c.what;
        EXPECT_EQ(ReadBytes(dir_ / "short.log"), c.content) << c.what;
        EXPECT_EQ(fs::last_write_time(dir_ / "short.log"), before) << c.what;
        EXPECT_FALSE(TempLeft()) << c.what;
        // The name, shortened where the count needs the room (long names have a test of their
        // own), then the count.
        EXPECT_TRUE(Contains(RowText(12), "Cantidad de líneas en «" + dir_.string().substr(0, 10)))
            << c.what << "\n"
            << ScreenDump();
        EXPECT_TRUE(Contains(RowText(12), "log» ═══► [" + std::string(c.counted) + "]"))
            << c.what << "\n"
            << ScreenDump();
        EXPECT_TRUE(Contains(RowText(13), "Cantidad de líneas a conservar ═══► ["))
            << c.what << "\n"
            << ScreenDump();
        EXPECT_TRUE(Contains(RowText(14), "No se procesará el archivo")) << c.what;
        EXPECT_EQ(AttrAt(4, 11), MakeAttr(7, 4)) << c.what;
        EXPECT_EQ(terminal_->bells, 0) << c.what << ": a refusal does not beep";
    }
}

TEST_F(TrimTest, ShowsEveryStageInItsBox) {
    WriteBytes(dir_ / "big.log", Numbered(1, 1200));
    ASSERT_EQ(Trim("big.log", 5), -1);
    const std::string name = (dir_ / "big.log").string();

    // The reading box is shown with its texts before the count starts.
    const VirtualScreen* reading = FirstFrame([&](const VirtualScreen& f) {
        return Contains(FrameRow(f, 12), "Leyendo ═══► «" + name + "»");
    });
    ASSERT_NE(reading, nullptr) << ScreenDump();
    EXPECT_TRUE(Contains(FrameRow(*reading, 13), "Líneas a ignorar ═══► [5]"))
        << FrameRow(*reading, 13);
    EXPECT_EQ(reading->At(4, 11).attr, MakeAttr(0, 7));
    const std::string row12 = FrameRow(*reading, 12);
    const int leyendoCol =
        static_cast<int>(Cp437(row12.substr(0, row12.find("Leyendo"))).size()) + 1;
    EXPECT_EQ(reading->At(leyendoCol, 12).attr, MakeAttr(15, 7));
    // Its last count is still seen beside the centre where the red summary starts to open.
    const VirtualScreen* counted =
        FirstFrame([](const VirtualScreen& f) { return f.At(40, 13).attr == MakeAttr(7, 4); });
    ASSERT_NE(counted, nullptr);
    EXPECT_TRUE(Contains(FrameRow(*counted, 14), "Contando")) << FrameRow(*counted, 14);
    EXPECT_TRUE(Contains(FrameRow(*counted, 14), " [1.200]")) << FrameRow(*counted, 14);
    EXPECT_EQ(counted->At(30, 14).attr, MakeAttr(0, 7));

    // The dropping box: its title, then the bar at the first kept line and the count-down at 0.
    const VirtualScreen* dropping = FirstFrame([](const VirtualScreen& f) {
        return Contains(FrameRow(f, 17), "► Salteando 1.195 líneas ◄");
    });
    ASSERT_NE(dropping, nullptr) << ScreenDump();
    EXPECT_EQ(dropping->At(10, 17).attr, MakeAttr(13, 5));

    // The bar at line 1195 of 1200 once the dropped lines are passed over, seen whole beside the
    // centre where the copying box starts to open.
    const VirtualScreen* dropped =
        FirstFrame([](const VirtualScreen& f) { return FrameRow(f, 19, 63, 67) == "  99%"; });
    ASSERT_NE(dropped, nullptr) << ScreenDump();
    EXPECT_EQ(FrameRow(*dropped, 19, 13, 38), Repeat(26, "█"));
    EXPECT_EQ(FrameRow(*dropped, 19, 43, 67), Repeat(19, "█") + "▒" + "  99%");

    const VirtualScreen* copying = FirstFrame([](const VirtualScreen& f) {
        return Contains(FrameRow(f, 17), "► Grabando las 5 líneas restantes ◄");
    });
    ASSERT_NE(copying, nullptr) << ScreenDump();
    EXPECT_EQ(copying->At(10, 17).attr, MakeAttr(10, 2));
    // The bar of the last line copied, seen while the done box opens.
    const VirtualScreen* copied =
        FirstFrame([](const VirtualScreen& f) { return FrameRow(f, 19, 63, 67) == " 100%"; });
    ASSERT_NE(copied, nullptr) << ScreenDump();
    EXPECT_EQ(FrameRow(*copied, 19, 13, 38), Repeat(26, "█"));
    EXPECT_EQ(FrameRow(*copied, 19, 43, 67), Repeat(20, "█") + " 100%");
    EXPECT_EQ(copied->At(13, 19).attr, MakeAttr(15, 1));

    // The summary stays on screen, the done box replaces the copying box.
    EXPECT_TRUE(Contains(RowText(12), "Cantidad de líneas en «" + name.substr(0, 10)))
        << ScreenDump();
    EXPECT_TRUE(Contains(RowText(12), "big.log» ═══► [1.200]")) << ScreenDump();
    EXPECT_TRUE(Contains(RowText(13), "Cantidad de líneas a conservar ═══► [5]")) << ScreenDump();
    EXPECT_TRUE(Contains(RowText(14), "Se eliminarán ═══► [1.195] líneas")) << ScreenDump();
    EXPECT_EQ(AttrAt(40, 14), MakeAttr(15, 4));
    EXPECT_TRUE(Contains(RowText(19), "Proceso terminado satisfactoriamente")) << ScreenDump();
    const int doneCol = static_cast<int>(RowText(19).find("Proceso")) + 1;
    EXPECT_EQ(AttrAt(doneCol, 19), MakeAttr(0, 3));
    EXPECT_EQ(AttrAt(10, 17), MakeAttr(0, 3));
    EXPECT_EQ(terminal_->bells, 0);
}

// However long the name, every text of the boxes stays inside the frame on its row, with a blank
// on each side, and the count is whole; the name shows its start and its end. Standard error, which
// has no cells to fit, gets the whole name.
TEST_F(TrimTest, KeepsEveryTextInsideItsBoxForAnyNameLength) {
    constexpr uint8_t kDouble = 186, kSingle = 179; // the sides of the boxes
    for (int length : {7, 30, 60, 200}) {
        const std::string file = std::string(static_cast<size_t>(length - 4), 'n') + ".log";
        const std::string name = (dir_ / file).string();
        SCOPED_TRACE(name);
        WriteBytes(dir_ / file, Numbered(1, 1200));
        ASSERT_EQ(Trim(file, 5000), -1);

        // Row 12 of a box: its frame, the margins inside it, and the name's start and end.
        auto expectInside = [](const VirtualScreen& f, int row, uint8_t side,
                               const std::string& before, const std::string& name,
                               const std::string& after) {
            EXPECT_EQ(f.At(4, row).ch, side) << FrameRow(f, row);
            EXPECT_EQ(f.At(77, row).ch, side) << FrameRow(f, row);
            EXPECT_EQ(f.At(5, row).ch, ' ') << FrameRow(f, row);
            EXPECT_EQ(f.At(76, row).ch, ' ') << FrameRow(f, row);
            const std::string text = FrameRow(f, row, 5, 76);
            const size_t open = text.find(before);
            const size_t close = text.find(after);
            ASSERT_NE(open, std::string::npos) << text;
            ASSERT_NE(close, std::string::npos) << text;
            const std::string shown =
                text.substr(open + before.size(), close - open - before.size());
            // Whole, or shortened around a "~" with its start and its end.
            if (shown != name) {
                EXPECT_NE(shown.find('~'), std::string::npos) << shown;
            }
            EXPECT_EQ(shown.substr(0, 8), name.substr(0, 8)) << shown;
            EXPECT_EQ(shown.substr(shown.size() - 8), name.substr(name.size() - 8)) << shown;
        };
        const VirtualScreen* reading = FirstFrame(
            [](const VirtualScreen& f) { return Contains(FrameRow(f, 12), "Leyendo ═══► «"); });
        ASSERT_NE(reading, nullptr);
        expectInside(*reading, 12, kDouble, "Leyendo ═══► «", name, "»");
        EXPECT_EQ(FrameRow(*reading, 12, 66, 76), std::string(11, ' ')) << "within columns 15-65";
        EXPECT_TRUE(Contains(FrameRow(*reading, 13), "Líneas a ignorar ═══► [5.000]"));
        expectInside(TheScreen(), 12, kSingle, "Cantidad de líneas en «", name, "» ═══► [1.200]");
        EXPECT_TRUE(Contains(RowText(13), "Cantidad de líneas a conservar ═══► [5.000]"));

        const std::string missing = (dir_ / ("missing-" + file)).string();
        ASSERT_EQ(Trim("missing-" + file, 3), -1);
        expectInside(TheScreen(), 13, kDouble, "¡El archivo ═══► «", missing, "» no existe!");
        testing::internal::CaptureStderr();
        ASSERT_EQ(Trim("missing-" + file, 3, false), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "podafila: ¡El archivo ═══► «" + missing + "» no existe!\n");
    }
}

TEST_F(TrimTest, WithNoLineToKeepTheCopyingBoxShowsOnlyItsTitle) {
    WriteBytes(dir_ / "all.log", Numbered(1, 20));
    ASSERT_EQ(Trim("all.log", 0), -1);
    const VirtualScreen* copying = FirstFrame([](const VirtualScreen& f) {
        return Contains(FrameRow(f, 17), "► Grabando las 0 líneas restantes ◄");
    });
    ASSERT_NE(copying, nullptr) << ScreenDump();
    // From its title on, no frame shows a bar, a percentage or a count-down, also not while the
    // done box opens over it.
    for (const VirtualScreen* f = copying; f != terminal_->frames.data() + terminal_->frames.size();
         ++f) {
        const std::string bar = FrameRow(*f, 19);
        EXPECT_FALSE(Contains(bar, "█") || Contains(bar, "▒") || Contains(bar, "%")) << bar;
        EXPECT_FALSE(Contains(FrameRow(*f, 21), " 0 ")) << FrameRow(*f, 21);
    }
    EXPECT_EQ(ReadBytes(dir_ / "all.log"), Header());
}

TEST_F(TrimTest, WithNothingToDropTheDroppingBoxShowsOnlyItsTitle) {
    WriteBytes(dir_ / "three.log", Numbered(1, 3));
    ASSERT_EQ(Trim("three.log", 3), -1);
    const VirtualScreen* dropping = FirstFrame(
        [](const VirtualScreen& f) { return Contains(FrameRow(f, 17), "► Salteando 0 líneas ◄"); });
    ASSERT_NE(dropping, nullptr) << ScreenDump();
    // Beside the centre, where the copying box starts to open, the box is empty.
    EXPECT_EQ(FrameRow(*dropping, 19, 11, 38), std::string(28, ' '));
    EXPECT_EQ(FrameRow(*dropping, 19, 43, 69), std::string(27, ' '));
    EXPECT_EQ(FrameRow(*dropping, 21, 11, 38), Repeat(28, "═"));
    EXPECT_EQ(ReadBytes(dir_ / "three.log"), Header() + Numbered(1, 3));
}

TEST_F(TrimTest, KeepsThePermissionBitsAndTheOwner) {
    WriteBytes(dir_ / "perm.log", Numbered(1, 6));
    ASSERT_EQ(chmod((dir_ / "perm.log").c_str(), 0640), 0);
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown((dir_ / "perm.log").c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(Trim("perm.log", 2), -1);
    struct stat st {};
    ASSERT_EQ(stat((dir_ / "perm.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, 65534u);
    }
    EXPECT_EQ(ReadBytes(dir_ / "perm.log"), Header() + Numbered(5, 6));
}

TEST_F(TrimTest, FindsTheFileWhateverTheCaseOfItsNameAndKeepsItsRealName) {
    WriteBytes(dir_ / "app.log", Numbered(1, 3));
    ASSERT_EQ(Trim("APP.LOG", 1), -1);
    EXPECT_EQ(ReadBytes(dir_ / "app.log"), Header() + Numbered(3, 3));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_))
        names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"app.log"});
}

TEST_F(TrimTest, ReportsForeseenProblemsInTheErrorBox) {
    struct Case {
        const char* what;
        const char* target;
        std::string message; // UTF-8, NAME standing for the target's full name
    };
    const std::string createError = "Problemas queriendo crear «PODAFILA.TMP»";
    WriteBytes(dir_ / "PODAFILA.TMP", Numbered(1, 8));
    fs::create_directory(dir_ / "lower");
    WriteBytes(dir_ / "lower" / "podafila.tmp", Numbered(1, 8));
    const Case cases[] = {
        {"a missing file", "missing.log", "¡El archivo ═══► «NAME» no existe!"},
        {"a missing pattern", "*.LOG", "¡El archivo ═══► «NAME» no existe!"},
        {"the temporary file as target", "PODAFILA.TMP", createError},
        {"the temporary name in lower case", "lower/podafila.tmp", createError},
    };
    for (const Case& c : cases) {
        const fs::path target = dir_ / c.target;
        const bool existed = fs::exists(target);
        const std::string before = existed ? ReadBytes(target) : "";
        std::string message = c.message;
        if (size_t at = message.find("NAME"); at != std::string::npos)
            message.replace(at, 4, target.string());

        EXPECT_EQ(Trim(c.target, 3), -1) << c.what;

        EXPECT_EQ(RowText(11, 37, 43), " Error ") << c.what << "\n" << ScreenDump();
        EXPECT_EQ(AttrAt(37, 11), MakeAttr(15, 4)) << c.what;
        EXPECT_EQ(AttrAt(4, 12), MakeAttr(0, 7)) << c.what;
        const std::string row13 = RowText(13);
        ASSERT_TRUE(Contains(row13, message)) << c.what << "\n" << ScreenDump();
        const int messageCol =
            static_cast<int>(Cp437(row13.substr(0, row13.find(message))).size()) + 1;
        EXPECT_EQ(AttrAt(messageCol, 13), MakeAttr(15, 7)) << c.what;
        // Two two-tone beeps of 150 ms and 100 ms.
        std::string sleeps;
        for (int ms : terminal_->sleeps)
            sleeps += std::to_string(ms) + " ";
        EXPECT_TRUE(Contains(sleeps, "150 100 150 100 ")) << c.what << ": " << sleeps;
        if (existed) {
            EXPECT_EQ(ReadBytes(target), before) << c.what;
        }
    }
}

TEST_F(TrimTest, WithoutATerminalWritesEachMessageAsOneLineToStandardError) {
    struct Case {
        const char* what;
        std::string content; // "" for no file at all
        int32_t keep;
        std::string line; // UTF-8, NAME standing for the target's full name
    };
    const Case cases[] = {
        {"a missing file", "", 3, "podafila: ¡El archivo ═══► «NAME» no existe!\n"},
        {"a refusal says nothing: nothing needed doing", Numbered(1, 3), 5, ""},
        {"a success says nothing", Numbered(1, 3), 2, ""},
    };
    for (const Case& c : cases) {
        fs::remove(dir_ / "x.log");
        if (!c.content.empty()) WriteBytes(dir_ / "x.log", c.content);
        std::string line = c.line;
        if (size_t at = line.find("NAME"); at != std::string::npos)
            line.replace(at, 4, (dir_ / "x.log").string());
        testing::internal::CaptureStderr();
        EXPECT_EQ(Trim("x.log", c.keep, false), -1) << c.what;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), line) << c.what;
    }
}

TEST_F(TrimTest, AMissingFileEndsTheRoundsOfThePicker) {
    PickerLoop = true;
    EXPECT_EQ(Trim("gone.log", 3), -1);
    EXPECT_FALSE(PickerLoop);
}

TEST_F(TrimTest, ADirectoryAsTargetStopsTheProgramWithError5) {
    fs::create_directory(dir_ / "logs");
    testing::internal::CaptureStderr();
    const int code = Trim("logs", 3);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 5);
    EXPECT_EQ(err, "Runtime error 005 at 0001:0124.\r\npodafila: «" + (dir_ / "logs").string() +
                       "»: es un directorio\n");
    EXPECT_TRUE(fs::is_directory(dir_ / "logs"));
}

TEST_F(TrimTest, ALinkOfThisUserIsTrimmedInPlaceOfItsFile) {
    WriteBytes(dir_ / "real.log", Numbered(1, 9));
    fs::create_symlink("real.log", dir_ / "app.log");
    EXPECT_EQ(Trim("app.log", 2), -1);
    EXPECT_TRUE(fs::is_symlink(dir_ / "app.log"));
    EXPECT_EQ(ReadBytes(dir_ / "real.log"), Header() + Numbered(8, 9));
}

// Every block the line engine reads takes 40 ms of the virtual clock, as on a slow disk, and the
// seek keeps two checkpoints only, so that it reads many of the small blocks.
class SlowSmallBlocks {
public:
    explicit SlowSmallBlocks(MemoryTerminal*& terminal) {
        SetLineBlockSizeForTests(16);
        SetCheckpointLimitForTests(2);
        SetBlockReadHookForTests([&terminal] {
            if (terminal) terminal->now += 40;
        });
    }
    ~SlowSmallBlocks() {
        SetLineBlockSizeForTests(0);
        SetCheckpointLimitForTests(0);
        SetBlockReadHookForTests({});
    }
};

// The number in a text such as "═══ 1.234 ═══", or -1.
int64_t NumberIn(const std::string& text) {
    std::string digits;
    for (char c : text) {
        if (c >= '0' && c <= '9')
            digits += c;
        else if (c != '.' && !digits.empty())
            break;
    }
    return digits.empty() ? -1 : std::stoll(digits);
}

TEST_F(TrimTest, TheDroppingBoxCountsDownAsTheLinesArePassedOver) {
    SlowSmallBlocks slow(terminal_);
    WriteBytes(dir_ / "app.log", Numbered(1, 200));
    ASSERT_EQ(Trim("app.log", 5), -1);
    std::vector<int64_t> shown;
    for (const VirtualScreen& f : terminal_->frames) {
        if (!Contains(FrameRow(f, 17), "► Salteando 195 líneas ◄")) continue;
        const int64_t toGo = NumberIn(FrameRow(f, 21, 11, 69));
        if (toGo >= 0 && (shown.empty() || shown.back() != toGo)) shown.push_back(toGo);
    }
    ASSERT_GE(shown.size(), 3u) << "the count-down was drawn only " << shown.size() << " times";
    for (size_t i = 1; i < shown.size(); ++i)
        EXPECT_LT(shown[i], shown[i - 1]) << "step " << i;
    EXPECT_EQ(shown.back(), 0);
    EXPECT_EQ(ReadBytes(dir_ / "app.log"), Header() + Numbered(196, 200));
}

// A count-down narrower than the one before leaves none of its digits: row 21 holds the new text
// and blanks where the wider one stood, and the frame elsewhere; a box drawn in between keeps its
// frame whole.
TEST(ShowProgress, BlanksWhatAWiderCountDownBeforeItCovered) {
    struct Case {
        int64_t before, now;
        bool newBox;      // a box drawn between the two
        int from;         // where the expected cells start
        const char* text; // what row 21 holds there (UTF-8); the frame on either side
    };
    const Case cases[] = {
        {10176, 814, false, 36, "   814  "}, {1814, 0, false, 37, "   0   "},
        {593181, 0, false, 36, "    0    "}, {593181, 5, true, 36, "═══ 5 ═══"},
        {814, 10176, false, 36, " 10.176 "}, // wider: nothing to blank
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.before) + " then " + std::to_string(c.now));
        StartTestPlatform();
        ExplodeBox(10, 17, 70, 21, 13, 5, 2);
        ShowProgress(1, 1000000, c.before);
        if (c.newBox) ExplodeBox(10, 17, 70, 21, 10, 2, 2);
        ShowProgress(2, 1000000, c.now);
        const int width = static_cast<int>(Cp437(c.text).size());
        const std::string row =
            Repeat(c.from - 11, "═") + c.text + Repeat(69 - c.from - width + 1, "═");
        EXPECT_EQ(FrameRow(TheScreen(), 21, 11, 69), row);
        EXPECT_EQ(FrameRow(TheScreen(), 21, 10, 10) + FrameRow(TheScreen(), 21, 70, 70), "╚╝");
        // The blanks are the count-down's, white on blue, as its digits are.
        for (int col = c.from; col < c.from + width; ++col) {
            const bool frame = CharAt(col, 21) == 0xCD;
            EXPECT_EQ(AttrAt(col, 21),
                      frame ? MakeAttr(c.newBox ? 10 : 13, c.newBox ? 2 : 5) : MakeAttr(15, 1))
                << col;
        }
    }
}

TEST_F(TrimTest, RefusesAFileThatIsNotTextInTheErrorBoxAndLeavesIt) {
    struct Case {
        const char* what;
        std::string content;
    };
    // A few bytes of a gzip stream, and login records of 384 bytes padded with NUL bytes: both
    // have LF bytes enough for a trim to cut them.
    std::string records;
    for (const char* user : {"root", "ana", "root"}) {
        std::string r(384, '\0');
        r[0] = 7;
        r[4] = '\n';
        r.replace(8, 5, "pts/0");
        r.replace(44, std::string(user).size(), user);
        r[340] = '\n';
        records += r;
    }
    const Case cases[] = {
        {"gzip", std::string("\x1F\x8B\x08\x00\x12\n\x9B\n\n\x01\n", 11)},
        {"login records", records},
    };
    for (bool interactive : {true, false})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (interactive ? ", on a terminal" : ", in batch"));
            WriteBytes(dir_ / "data.log", c.content);
            const auto before = fs::last_write_time(dir_ / "data.log");
            testing::internal::CaptureStderr();
            EXPECT_EQ(Trim("data.log", 1, interactive), -1);
            const std::string err = testing::internal::GetCapturedStderr();
            const std::string message =
                "«" + (dir_ / "data.log").string() + "» no es un archivo de texto: no se recorta";
            EXPECT_TRUE(errorBoxShown_);
            EXPECT_EQ(ReadBytes(dir_ / "data.log"), c.content);
            EXPECT_EQ(fs::last_write_time(dir_ / "data.log"), before);
            EXPECT_FALSE(TempLeft());
            if (interactive) {
                EXPECT_EQ(RowText(11, 37, 43), " Error ") << ScreenDump();
                // The name shortened to fit the box, its end kept.
                EXPECT_TRUE(
                    Contains(RowText(13), "data.log» no es un archivo de texto: no se recorta"))
                    << ScreenDump();
            } else {
                EXPECT_EQ(err, "podafila: " + message + "\n");
            }
        }
}

// Lines of five bytes each, so that sizes are easy to tell: "0001\n" and on.
std::string FiveByteLines(int n, const char* end = "\n") {
    std::string text;
    for (int i = 1; i <= n; ++i) {
        std::string number = std::to_string(i);
        text += std::string(4 - number.size(), '0') + number + end;
    }
    return text;
}

// A size with no line count shows in the reading box in place of the lines; a file that already
// fits in it is refused as a short file is, with the two sizes on the rows of the counts, and
// without a word when there is no terminal.
TEST_F(TrimTest, ASizeTheFileAlreadyFitsInLeavesItAsAShortFileIs) {
    struct Case {
        const char* what;
        std::string content;
        int32_t keep;
        int64_t bytes;
        const char* size; // of the file, then of the limit, as shown
        const char* limit;
    };
    const Case cases[] = {
        {"a size above the file's", FiveByteLines(300), 0, 4096, "1.500", "4.096"},
        {"exactly the file's size", FiveByteLines(300), 0, 1500, "1.500", "1.500"},
        {"a DOS text up to its character 26", Numbered(1, 3) + "\x1A" + Numbered(4, 999), 0, 9, "9",
         "9"},
        {"an empty file", "", 0, 10, "0", "10"},
        {"as many lines as asked, within the size", FiveByteLines(300), 300, 1048576, "1.500",
         "1.048.576"},
    };
    keepBytes_ = 0;
    for (bool interactive : {true, false})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (interactive ? ", on a terminal" : ", in batch"));
            WriteBytes(dir_ / "fits.log", c.content);
            const auto before = fs::last_write_time(dir_ / "fits.log");
            keepBytes_ = c.bytes;
            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            EXPECT_EQ(Trim("fits.log", c.keep, interactive), -1);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
            EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
            EXPECT_FALSE(errorBoxShown_);
            EXPECT_EQ(ReadBytes(dir_ / "fits.log"), c.content);
            EXPECT_EQ(fs::last_write_time(dir_ / "fits.log"), before);
            EXPECT_FALSE(TempLeft());
            if (!interactive) continue;
            EXPECT_TRUE(
                Contains(RowText(12), "fits.log» ocupa [" + std::string(c.size) + "] bytes,"))
                << ScreenDump();
            EXPECT_TRUE(Contains(RowText(12), "El archivo «" + dir_.string().substr(0, 8)))
                << ScreenDump();
            EXPECT_TRUE(
                Contains(RowText(13), "no más de los [" + std::string(c.limit) + "] a conservar"))
                << ScreenDump();
            EXPECT_TRUE(Contains(RowText(14), "No se procesará el archivo")) << ScreenDump();
            EXPECT_EQ(AttrAt(4, 11), MakeAttr(7, 4));
            EXPECT_EQ(terminal_->bells, 0);
            const VirtualScreen* reading = FirstFrame(
                [](const VirtualScreen& f) { return Contains(FrameRow(f, 12), "Leyendo ═══► «"); });
            ASSERT_NE(reading, nullptr);
            const std::string row13 = FrameRow(*reading, 13);
            if (c.keep == 0) {
                EXPECT_TRUE(
                    Contains(row13, "Bytes a conservar ═══► [" + std::string(c.limit) + "]"))
                    << row13;
            } else {
                EXPECT_TRUE(Contains(row13, "Líneas a ignorar ═══► [300]")) << row13;
            }
        }
}

// A dry run on a terminal shows the reading box and the summary as a trim does, then a box that
// says the file was not changed and the size the trim would leave; it neither drops nor copies.
TEST_F(TrimTest, ADryRunOnATerminalShowsTheCountsThenThatNothingChanged) {
    const std::string content = Numbered(1, 1200);
    WriteBytes(dir_ / "big.log", content);
    const auto before = fs::last_write_time(dir_ / "big.log");
    dryRun_ = true;
    ASSERT_EQ(Trim("big.log", 5), -1);
    EXPECT_FALSE(errorBoxShown_);
    EXPECT_EQ(ReadBytes(dir_ / "big.log"), content);
    EXPECT_EQ(fs::last_write_time(dir_ / "big.log"), before);
    EXPECT_FALSE(TempLeft());
    EXPECT_TRUE(Contains(RowText(12), "big.log» ═══► [1.200]")) << ScreenDump();
    EXPECT_TRUE(Contains(RowText(13), "Cantidad de líneas a conservar ═══► [5]")) << ScreenDump();
    EXPECT_TRUE(Contains(RowText(14), "Se eliminarán ═══► [1.195] líneas")) << ScreenDump();
    const size_t size = Header().size() + Numbered(1196, 1200).size();
    EXPECT_TRUE(Contains(RowText(18), "Prueba terminada: no se modificó el archivo"))
        << ScreenDump();
    EXPECT_TRUE(Contains(RowText(20), "Quedarían ═══► [" + std::to_string(size) + "] bytes"))
        << ScreenDump();
    EXPECT_EQ(AttrAt(10, 17), MakeAttr(0, 3));
    EXPECT_NE(
        FirstFrame([](const VirtualScreen& f) { return Contains(FrameRow(f, 12), "Leyendo"); }),
        nullptr);
    EXPECT_EQ(FirstFrame([](const VirtualScreen& f) {
                  return Contains(FrameRow(f, 17), "Salteando") ||
                         Contains(FrameRow(f, 17), "Grabando");
              }),
              nullptr);
}

// Without a terminal a dry run writes one line on standard output, the name first, and nothing
// else; the counts and the size in it are those the trim then makes.
TEST_F(TrimTest, ADryRunTellsTheCountsAndTheSizeTheTrimThenGivesTheFile) {
    struct Case {
        const char* what;
        std::string content;
        int32_t keep;
        int64_t bytes;
        bool noHeader;
        const char* counts; // the line's text after the name
    };
    const Case cases[] = {
        {"a Unix log", UnixNumbered(1, 10), 4, 0, false,
         "10 líneas; se eliminarían 6; quedarían 4 líneas, "},
        // The lone CR gains a LF, the last line its CR LF.
        {"a DOS text that gains line ends", "a\r\nb\rc\r\nd", 3, 0, false,
         "4 líneas; se eliminarían 1; quedarían 3 líneas, "},
        // 96..100 take 16 bytes, 95 three more; 94 would pass the 20.
        {"a size alone", UnixNumbered(1, 100), 0, 20, false,
         "100 líneas; se eliminarían 94; quedarían 6 líneas, "},
        {"the fewer lines of a size and a count", UnixNumbered(1, 100), 2, 20, false,
         "100 líneas; se eliminarían 98; quedarían 2 líneas, "},
        {"without the header", FiveByteLines(40, "\r\n"), 2, 0, true,
         "40 líneas; se eliminarían 38; quedarían 2 líneas, "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteBytes(dir_ / "app.log", c.content);
        keepBytes_ = c.bytes;
        noHeader_ = c.noHeader;
        dryRun_ = true;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(Trim("app.log", c.keep, false), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(ReadBytes(dir_ / "app.log"), c.content);
        EXPECT_FALSE(TempLeft());
        const std::string start = "«" + (dir_ / "app.log").string() + "»: " + c.counts;
        ASSERT_EQ(out.rfind(start, 0), 0u) << out;
        ASSERT_EQ(out.substr(out.size() - 7), " bytes\n") << out;
        const std::string size = out.substr(start.size(), out.size() - 7 - start.size());

        dryRun_ = false;
        EXPECT_EQ(Trim("app.log", c.keep, false), -1);
        const std::string result = ReadBytes(dir_ / "app.log");
        std::string grouped = std::to_string(result.size());
        for (int at = static_cast<int>(grouped.size()) - 3; at > 0; at -= 3)
            grouped.insert(static_cast<size_t>(at), ".");
        EXPECT_EQ(size, grouped) << result;
        EXPECT_EQ(result.rfind(Cp437("≡ PODAFILA"), 0) == 0 || result.rfind("≡ PODAFILA", 0) == 0,
                  !c.noHeader)
            << result;
    }
}

} // namespace
