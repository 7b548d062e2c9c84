// The switches that shape a trim, through the real program on each way of replacing the file: /T=
// keeps the newest lines that fit in a size and /S leaves the header out, whether the result comes
// through a new file, a collapse of the file's front or a move of its kept part, for both kinds of
// text file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/child_run.h"
#include "tests/support/test_files.h"

namespace fs = std::filesystem;

namespace {

// The ways a result takes the file's place, and how a test makes the program take each: a file no
// one holds goes through a new file; one that a writer holds open with O_APPEND is trimmed in
// place, collapsed on a disk whose kernel can (a Unix text), moved elsewhere (on /dev/shm, and
// every DOS text).
enum class Route { NewFile, Collapse, Move };

const char* RouteName(Route route) {
    switch (route) {
    case Route::NewFile:
        return "through a new file";
    case Route::Collapse:
        return "collapsed in place";
    case Route::Move:
        return "moved in place";
    }
    return "";
}

// One log line of each length from 10 to 60 bytes (its end included), so that a size falls
// anywhere inside a line.
std::vector<std::string> LogLines(int n, const char* end) {
    std::vector<std::string> lines;
    for (int i = 1; i <= n; ++i) {
        std::string line = "linea " + std::to_string(i) + " ";
        line += std::string(static_cast<size_t>(i * 13 % 50), 'x');
        lines.push_back(line + end);
    }
    return lines;
}

std::string Joined(const std::vector<std::string>& lines, size_t from = 0) {
    std::string text;
    for (size_t i = from; i < lines.size(); ++i)
        text += lines[i];
    return text;
}

// The newest lines whose bytes come to at most size, no more than most of them.
std::string NewestWithin(const std::vector<std::string>& lines, int64_t size, size_t most) {
    size_t from = lines.size();
    int64_t taken = 0;
    while (from > 0 && lines.size() - from < most &&
           taken + static_cast<int64_t>(lines[from - 1].size()) <= size)
        taken += static_cast<int64_t>(lines[--from].size());
    return Joined(lines, from);
}

// A place for one route: its directory, and whether the test holds the file open while it runs.
class RoutePlaces {
public:
    RoutePlaces() {
        if (!disk_.Path().empty()) collapses_ = KernelCollapsesIn(disk_.Path());
        if (!collapses_)
            std::printf("no collapse in %s: its rows are left out\n", disk_.Path().c_str());
    }
    // The routes a text of the kind can take here.
    std::vector<Route> For(bool dos) const {
        std::vector<Route> routes = {Route::NewFile, Route::Move};
        if (!dos && collapses_) routes.push_back(Route::Collapse);
        return routes;
    }
    fs::path Dir(Route route, bool dos) const {
        // A DOS text is moved wherever it is; a Unix one where the kernel cannot collapse.
        return route == Route::Move && !dos ? fs::path(shm_.Path()) : fs::path(disk_.Path());
    }

private:
    TempDir disk_{{.tag = "podafila-switches", .base = OnDiskBase()}};
    TempDir shm_{{.tag = "podafila-switches", .base = "/dev/shm"}};
    bool collapses_ = false;
};

// Runs the program on file with args, holding the file open with O_APPEND for the in-place
// routes, as a daemon holds its log.
struct Outcome {
    int code;
    std::string err;
    struct stat before, after;
};
Outcome RunOn(const fs::path& file, Route route, std::vector<std::string> args) {
    args.insert(args.begin(), "/A=" + file.string());
    Outcome o{};
    stat(file.c_str(), &o.before);
    const int held =
        route == Route::NewFile ? -1 : open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ChildRun run(file.parent_path(), args);
    o.code = run.Wait();
    o.err = run.Err();
    if (held >= 0) close(held);
    stat(file.c_str(), &o.after);
    return o;
}

// The bytes behind the three header lines of a result in its kind.
std::string Body(const std::string& text, bool dos) {
    const std::string end = dos ? "\r\n" : "\n";
    size_t at = 0;
    for (int line = 0; line < 3; ++line) {
        const size_t next = text.find(end, at);
        if (next == std::string::npos) return "<no header>";
        at = next + end.size();
    }
    return text.substr(at);
}

// The route the result shows it took: in place keeps the inode; a collapse removes whole blocks
// and pads the header's blank line with blanks up to the first kept line, where the other routes
// leave it empty.
void ExpectTakenRoute(const std::string& text, const Outcome& o, Route route, bool dos) {
    EXPECT_EQ(o.after.st_ino == o.before.st_ino, route != Route::NewFile);
    const std::string end = dos ? "\r\n" : "\n";
    const size_t third = text.find(end, text.find(end) + end.size()) + end.size();
    const std::string blankLine = text.substr(third, text.find(end, third) - third);
    if (route == Route::Collapse) {
        EXPECT_EQ((o.before.st_size - static_cast<off_t>(text.size())) % o.before.st_blksize, 0);
        EXPECT_EQ(blankLine.find_first_not_of(' '), std::string::npos);
    } else {
        EXPECT_EQ(blankLine, "");
    }
}

// /T= on every route and both kinds: sizes below, at and above the file's, with and without /L=
// (the fewer lines of the two), a last line longer than the size, the K, M and G units and "$", and
// a size the program does not take. The result is the header and exactly the newest lines that fit;
// a file that already fits is left byte for byte, and so is every file of a usage error.
TEST(SwitchRoutes, ASizeKeepsTheNewestLinesThatFitOnEveryRouteAndKind) {
    RoutePlaces places;
    struct Case {
        const char* what;
        // SIZE stands for the file's own size, TEN for the bytes of its last ten lines
        std::vector<std::string> args;
        int64_t size; // what the kept lines may take (-1: the last ten lines' bytes)
        size_t most = static_cast<size_t>(-1);
        bool longLast = false; // the file ends in a line longer than the size
        int code = 0;
        bool untouched = false;
        std::string err = "";
    };
    const Case cases[] = {
        {"below the file's size", {"/T=2000"}, 2000},
        {"exactly its last lines", {"/T=TEN"}, -1},
        {"a count fewer than the size lets", {"/T=2k", "/L=10"}, 2048, 10},
        {"a count more than the size lets", {"/T=$800", "/L=500"}, 2048, 500},
        {"at the file's size", {"/T=SIZE"}, 0, static_cast<size_t>(-1), false, 0, true},
        {"above it, in M", {"/T=1M"}, 0, static_cast<size_t>(-1), false, 0, true},
        {"above it, in G", {"/T=1g", "/L=999"}, 0, static_cast<size_t>(-1), false, 0, true},
        {"a last line longer than the size", {"/T=1K"}, 1024, static_cast<size_t>(-1), true},
        {"a size it does not take",
         {"/T=0"},
         0,
         static_cast<size_t>(-1),
         false,
         2,
         true,
         "podafila: tamaño no válido «0»\n"},
    };
    for (bool dos : {false, true})
        for (Route route : places.For(dos))
            for (const Case& c : cases) {
                SCOPED_TRACE(std::string(c.what) + ", " + (dos ? "DOS" : "Unix") + ", " +
                             RouteName(route));
                std::vector<std::string> lines = LogLines(400, dos ? "\r\n" : "\n");
                if (c.longLast) lines.push_back(std::string(3000, 'L') + (dos ? "\r\n" : "\n"));
                const std::string text = Joined(lines);
                const fs::path file = places.Dir(route, dos) / "app.log";
                WriteBytes(file, text);
                std::vector<std::string> args = c.args;
                const int64_t ten = static_cast<int64_t>(Joined(lines, lines.size() - 10).size());
                for (std::string& a : args) {
                    if (a == "/T=SIZE") a = "/T=" + std::to_string(text.size());
                    if (a == "/T=TEN") a = "/T=" + std::to_string(ten);
                }
                const int64_t size = c.size < 0 ? ten : c.size;
                const Outcome o = RunOn(file, route, args);
                EXPECT_EQ(o.code, c.code);
                EXPECT_EQ(o.err, c.err);
                const std::string now = ReadBytes(file);
                EXPECT_FALSE(TemporaryLeftIn(file.parent_path()));
                if (c.untouched) {
                    EXPECT_TRUE(now == text) << now.substr(0, 200);
                    EXPECT_EQ(o.after.st_ino, o.before.st_ino);
                    continue;
                }
                const std::string kept = NewestWithin(lines, size, c.most);
                EXPECT_EQ(Body(now, dos), kept);
                EXPECT_LE(static_cast<int64_t>(kept.size()), size);
                ExpectTakenRoute(now, o, route, dos);
            }
}

// Lines of a JSON-lines log: one object a line, of varied lengths.
std::vector<std::string> JsonLines(int n, const char* end) {
    std::vector<std::string> lines;
    for (int i = 1; i <= n; ++i)
        lines.push_back("{\"n\": " + std::to_string(i) +
                        ", \"msg\": \"peticion servida\", \"extra\": \"" +
                        std::string(static_cast<size_t>(i * 7 % 30), 'x') + "\"}" + end);
    return lines;
}

// How many lines of file python3's json module reads as JSON, each on its own (a blank first line
// passed over where blankFirst), or "" where python3 is missing or a line does not parse.
std::string JsonLinesParsed(const fs::path& file, bool blankFirst) {
    const std::string command =
        "python3 -c 'import json, sys\n"
        "lines = open(sys.argv[1], encoding=\"utf-8\", newline=\"\").read().splitlines()\n"
        "start = 1 if sys.argv[2] == \"1\" and lines and not lines[0].strip() else 0\n"
        "for line in lines[start:]: json.loads(line)\n"
        "print(len(lines) - start)' " +
        file.string() + (blankFirst ? " 1" : " 0") + " 2>/dev/null";
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[64];
        while (fgets(buf, sizeof buf, p))
            out += buf;
        if (pclose(p) != 0) out.clear();
    }
    return out;
}

// /S on every route and both kinds: the result is the kept lines alone, byte for byte (a DOS text
// keeps its CR LF), also where a size picks them; on the collapse route the bytes between the last
// whole block removed and the first kept line become one line of blanks in front of them (none
// where that line starts a block). A JSON-lines log so trimmed still parses line by line.
TEST(SwitchRoutes, WithoutTheHeaderTheResultIsTheKeptLinesAloneOnEveryRoute) {
    RoutePlaces places;
    struct Case {
        std::vector<std::string> args;
        int64_t size; // what the kept lines may take (0: no size)
        size_t most;
    };
    const Case cases[] = {
        {{"/L=100", "/S"}, 0, 100},
        {{"/s", "/T=2k"}, 2048, static_cast<size_t>(-1)},
    };
    for (bool dos : {false, true})
        for (Route route : places.For(dos))
            for (const Case& c : cases) {
                SCOPED_TRACE(std::string(dos ? "DOS" : "Unix") + ", " + RouteName(route) + ", " +
                             c.args[0] + " " + c.args[1]);
                const std::vector<std::string> lines = JsonLines(400, dos ? "\r\n" : "\n");
                const fs::path file = places.Dir(route, dos) / "app.jsonl";
                WriteBytes(file, Joined(lines));
                const Outcome o = RunOn(file, route, c.args);
                EXPECT_EQ(o.code, 0);
                EXPECT_EQ(o.err, "");
                EXPECT_EQ(o.after.st_ino == o.before.st_ino, route != Route::NewFile);
                EXPECT_FALSE(TemporaryLeftIn(file.parent_path()));
                const std::string kept = c.size > 0 ? NewestWithin(lines, c.size, c.most)
                                                    : Joined(lines, lines.size() - c.most);
                const std::string now = ReadBytes(file);
                ASSERT_GE(now.size(), kept.size());
                EXPECT_EQ(now.substr(now.size() - kept.size()), kept);
                const std::string front = now.substr(0, now.size() - kept.size());
                if (route == Route::Collapse) {
                    EXPECT_EQ((o.before.st_size - static_cast<off_t>(now.size())) %
                                  o.before.st_blksize,
                              0);
                    EXPECT_LT(static_cast<off_t>(front.size()), o.before.st_blksize);
                    if (!front.empty()) {
                        EXPECT_EQ(front.back(), '\n');
                        EXPECT_EQ(front.find_first_not_of(' '), front.size() - 1) << front;
                    }
                } else {
                    EXPECT_EQ(front, "");
                }
                if (!dos) {
                    const std::string parsed = JsonLinesParsed(file, route == Route::Collapse);
                    if (parsed.empty() && std::system("python3 -c 1 >/dev/null 2>&1") != 0)
                        std::printf("no python3: the JSON lines are not parsed\n");
                    else
                        EXPECT_EQ(parsed,
                                  std::to_string(std::count(kept.begin(), kept.end(), '\n')) +
                                      "\n");
                }
            }
}

} // namespace
