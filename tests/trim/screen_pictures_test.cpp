// The pictures of the documents are the program's own screens: each is drawn here by a run of the
// program on a small fixture and must match its file in docs/, and every README block marked
// "<!-- picture: docs/NAME.txt rows A-B -->" must hold those rows of it. With
// PODAFILA_WRITE_PICTURES=1 in the environment the files and the README blocks are written anew
// instead (tools/pictures does that).
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/screen/screen_toolkit.h"
#include "platform/system/arguments.h"
#include "platform/system/clock.h"
#include "platform/system/clock_for_tests.h"
#include "platform/system/cp437.h"
#include "platform/terminal/terminal_encoder.h"
#include "tests/support/test_files.h"
#include "tests/support/test_platform.h"
#include "trim/line_engine.h"
#include "trim/line_engine_for_tests.h"
#include "trim/program_driver.h"

namespace {

const std::string kDocs = std::string(PODAFILA_SOURCE_DIR) + "/docs/";
const std::string kReadme = std::string(PODAFILA_SOURCE_DIR) + "/README.md";

bool Writing() {
    const char* v = std::getenv("PODAFILA_WRITE_PICTURES");
    return v && std::string(v) == "1";
}

// The screen as text: 25 rows of UTF-8, trailing blanks dropped, as the help screen is printed.
std::string Text(const VirtualScreen& s) {
    std::string out;
    for (int row = 1; row <= ScreenRows; ++row) {
        std::string line;
        size_t kept = 0;
        for (int col = 1; col <= kScreenCols; ++col) {
            AppendUtf8(line, Cp437Glyph(s.At(col, row).ch));
            if (s.At(col, row).ch != ' ') kept = line.size();
        }
        line.resize(kept);
        out += line + "\n";
    }
    return out;
}

bool Shows(const VirtualScreen& s, const std::string& utf8) {
    return Text(s).find(utf8) != std::string::npos;
}

// The first frame the program showed that holds every text, and none of the texts of `without`.
const VirtualScreen* FirstFrame(const std::vector<VirtualScreen>& frames,
                                const std::vector<std::string>& with,
                                const std::vector<std::string>& without = {}) {
    for (const VirtualScreen& f : frames) {
        bool fits = true;
        for (const std::string& t : with)
            fits = fits && Shows(f, t);
        for (const std::string& t : without)
            fits = fits && !Shows(f, t);
        if (fits) return &f;
    }
    return nullptr;
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteAll(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The picture file must be what the program drew (or is written so).
void CheckPicture(const std::string& name, const VirtualScreen* frame) {
    ASSERT_NE(frame, nullptr) << name << ": the program never showed that screen";
    const std::string drawn = Text(*frame);
    if (Writing()) {
        WriteAll(kDocs + name, drawn);
        return;
    }
    EXPECT_EQ(ReadAll(kDocs + name), drawn)
        << "docs/" << name
        << " is out of date (tools/pictures draws it again); the program shows:\n"
        << drawn;
}

void SetTime(const std::string& path, std::time_t t) {
    const struct timespec times[2] = {{t, 0}, {t, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Runs the program on the arguments with the keys (extended keys as 1000 + scan code), 100 s
// apart so that every pause has ended, and returns every frame it showed.
std::vector<VirtualScreen> FramesOf(const std::vector<std::string>& args,
                                    const std::vector<int>& keys) {
    MemoryTerminal& term = StartTestPlatform();
    SetClockForTests(LocalMoment(2026, 12, 23, 23, 55));
    SetArguments(args);
    int64_t at = 0;
    for (int key : keys) {
        at += 100000;
        if (key >= 1000)
            term.PushExtended(static_cast<uint8_t>(key - 1000), at);
        else
            term.PushKey(static_cast<uint8_t>(key), at);
    }
    term.recordFrames = true;
    // Long work shows its counters at the toolkit's pace, as on a terminal.
    term.clockStep = 1;
    try {
        RunProgram();
    } catch (const ProgramExit&) {
    }
    return term.frames;
}

TEST(ScreenPictures, AreTheProgramsOwnScreens) {
    TempDir dir({.tag = "podafila-pictures"});
    dir.Enter();

    // A trim of a log of 1.193.181 lines to its last 600.000, caught during the copy.
    {
        std::string log;
        for (int i = 1; i <= 1193181; ++i)
            log += "linea " + std::to_string(i) + "\n";
        dir.File("app.log", log);
        SetLineBlockSizeForTests(16 * 1024);
        const std::vector<VirtualScreen> frames = FramesOf({"/A=app.log", "/L=600000"}, {});
        SetLineBlockSizeForTests(0);
        // The frame of the copy nearest two thirds done.
        const VirtualScreen* pick = nullptr;
        int64_t best = -1;
        for (const VirtualScreen& f : frames) {
            std::string countdown;
            for (int col = 1; col <= 80; ++col) {
                const uint8_t ch = f.At(col, 21).ch;
                if (ch >= '0' && ch <= '9') countdown += static_cast<char>(ch);
            }
            if (!Shows(f, "Grabando las 600.000") || countdown.empty()) continue;
            const int64_t distance = std::abs(std::stoll(countdown) - 200000);
            if (best < 0 || distance < best) {
                best = distance;
                pick = &f;
            }
        }
        CheckPicture("screen_trim.txt", pick);
    }

    // The picker in both layouts over a directory of logs, and the line-count prompt.
    {
        dir.Dir("log/archivo");
        std::string app;
        for (int i = 1; i <= 20000; ++i)
            app += "2026-12-22 11:46:00 app[1003]: request " + std::to_string(i) + " served\n";
        dir.File("log/app.log", app);
        const char* small[] = {"acceso.log",  "correo.log",  "cron.log",
                               "errores.log", "sistema.log", "nginx-access-2026-12.log"};
        for (const char* name : small)
            dir.File(std::string("log/") + name, "uno\ndos\n");
        dir.File("log/notas.txt", "no es un registro\n");
        for (const char* name : small)
            SetTime(dir.Real(std::string("log/") + name), LocalMoment(2026, 12, 22, 11, 47));
        SetTime(dir.Real("log/app.log"), LocalMoment(2026, 12, 22, 11, 46));
        SetTime(dir.Real("log/archivo"), LocalMoment(2026, 12, 21, 23, 5));
        SetTime(dir.Real("log"), LocalMoment(2026, 12, 22, 11, 47));
        SetTime(dir.Path(), LocalMoment(2026, 12, 1, 9, 30));
        const int kSpace = ' ', kDown = 1000 + 80, kEnter = 13, kEsc = 27;
        const std::vector<VirtualScreen> frames =
            FramesOf({"/A=log/*.log", "/L=500"},
                     {kSpace, kSpace, kDown, kDown, kDown, kEnter, kEnter, kEsc});
        CheckPicture("screen_picker_detailed.txt",
                     FirstFrame(frames, {"sistema.log", "<DIR>", "[Espaciadora] Apaisado"}));
        CheckPicture("screen_picker_wide.txt",
                     FirstFrame(frames, {"sistema.log", "[Espaciadora] Apaisado"}, {"<DIR>"}));
        CheckPicture("screen_prompt.txt", FirstFrame(frames, {"Cantidad de líneas para «"}));
    }
}

// Every marked block of the README holds the rows of its picture; the size notices it quotes are
// the ones the program draws.
TEST(ScreenPictures, StandInTheReadmeAsTheyAreInDocs) {
    std::string readme = ReadAll(kReadme);
    ASSERT_FALSE(readme.empty());
    const std::regex marker(
        R"(<!-- picture: docs/([a-z_]+\.txt) rows ([0-9]+)-([0-9]+) -->\n```text\n)");
    std::string rewritten;
    size_t from = 0;
    int blocks = 0;
    for (std::sregex_iterator it(readme.begin(), readme.end(), marker), end; it != end; ++it) {
        const std::smatch& m = *it;
        const size_t blockStart = static_cast<size_t>(m.position(0) + m.length(0));
        const size_t blockEnd = readme.find("```\n", blockStart);
        ASSERT_NE(blockEnd, std::string::npos) << m[1];
        std::istringstream lines(ReadAll(kDocs + m[1].str()));
        std::string expected, line;
        for (int row = 1; std::getline(lines, line); ++row)
            if (row >= std::stoi(m[2]) && row <= std::stoi(m[3])) expected += line + "\n";
        if (!Writing()) {
            EXPECT_EQ(readme.substr(blockStart, blockEnd - blockStart), expected)
                << "README.md's block of docs/" << m[1] << " rows " << m[2] << "-" << m[3]
                << " is out of date (tools/pictures writes it again)";
        }
        rewritten += readme.substr(from, blockStart - from) + expected;
        from = blockEnd;
        ++blocks;
    }
    rewritten += readme.substr(from);
    EXPECT_GT(blocks, 0) << "no marked pictures in README.md";
    if (Writing()) WriteAll(kReadme, rewritten);

    for (const auto& [cols, rows] : {std::pair{79, 24}, std::pair{60, 20}}) {
        const std::string notice = Utf8FromCp437(SizeNoticeText(cols, rows, cols));
        EXPECT_NE(readme.find(notice), std::string::npos)
            << "README.md quotes no size notice as the program draws it at " << cols << "x" << rows
            << ": " << notice;
    }
}

} // namespace
