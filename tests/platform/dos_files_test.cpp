// Names, directory searches and DOS error numbers on real temporary directories.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/files/dos_files.h"
#include "platform/files/target_file.h"
#include "platform/system/cp437.h"
#include "platform/system/dos_errors.h"
#include "tests/support/test_files.h"

namespace {

// A fresh directory for one test, removed with everything in it at the end; the test's current
// directory is put back as well.
class FilesDir : public TempDir {
public:
    FilesDir() : TempDir({.tag = "pf-files"}) {}
};

struct Found {
    std::string name;
    uint8_t attr;
    int64_t size;
};

// Every entry a search returns, in order; rc is the first step's result.
std::vector<Found> Search(const std::string& pattern, uint8_t mask, int* rc = nullptr) {
    std::vector<Found> out;
    SearchRec rec;
    int r = FindFirst(pattern, mask, rec);
    if (rc) *rc = r;
    while (r == 0) {
        out.push_back({rec.name, rec.attr, rec.size});
        r = FindNext(rec);
    }
    EXPECT_TRUE(r == kNoMoreFiles || out.empty()) << pattern << " ended with " << r;
    return out;
}

std::vector<std::string> Names(const std::vector<Found>& found) {
    std::vector<std::string> out;
    for (const Found& f : found)
        out.push_back(f.name);
    return out;
}

std::string Join(const std::vector<std::string>& v) {
    std::string out;
    for (const std::string& s : v)
        out += (out.empty() ? "" : " ") + s;
    return out;
}

} // namespace

// ---- The directory of a search ------------------------------------------------------------------

// A pattern's directory is reached as the trim reaches its file: every component found whatever its
// case (but never guessed between two), ".." the real parent, and a missing one told apart.
TEST(FindFirst, ReachesAPatternsDirectoryAsTheTrimWould) {
    FilesDir d;
    d.File("dup.txt");
    d.File("DUP.txt");
    d.Dir("sub/deeper");
    d.File("sub/inner.log");
    d.Dir("Logs");
    d.Dir("LOGS");
    d.File("Logs/a.log");
    d.File("app.log");
    ASSERT_EQ(symlink("sub/deeper", d.Real("l").c_str()), 0);
    struct Case {
        std::string pattern; // relative to the directory
        int rc;
        std::string names;
    };
    const Case cases[] = {
        {"SUB/*.LOG", 0, "inner.log"},          // found regardless of case
        {"Logs/*.log", 0, "a.log"},             // the exact name
        {"logs/*.log", 3, ""},                  // two equal ignoring case, none exact
        {"sub/../*.txt", 0, "DUP.txt dup.txt"}, // ".." steps back
        {"./sub/./*.log", 0, "inner.log"},      // "." stays
        {"sub//*.log", 0, "inner.log"},         // a doubled separator
        {"l/../*.log", 0, "inner.log"},         // the real parent of where the link leads
        {"nodir/*.log", 3, ""},                 // a missing directory
        {"app.log/*.log", 3, ""},               // a file used as a directory
    };
    for (const Case& c : cases) {
        int rc = -1;
        EXPECT_EQ(Join(Names(Search(d.Cp(c.pattern), 0x21, &rc))), c.names) << c.pattern;
        EXPECT_EQ(rc, c.rc) << c.pattern;
    }
    // Relative patterns start from the current directory.
    d.Enter();
    ASSERT_EQ(chdir("sub"), 0);
    EXPECT_EQ(Join(Names(Search("../SUB/*.log", 0x21))), "inner.log");
    EXPECT_EQ(Join(Names(Search("*.log", 0x21))), "inner.log");
    SearchRec rec;
    ASSERT_EQ(FindFirst("../SUB/*.log", 0x21, rec), 0);
    EXPECT_EQ(rec.dirShown, "../sub"); // the real spelling, as the trim's boxes show it
}

TEST(CurrentDir, IsTheSystemsAbsolutePathWithEveryByteKept) {
    FilesDir d;
    for (const char* name : {"año", "日志", "\xFF\xFE"}) {
        SCOPED_TRACE(name);
        d.Dir(name);
        ASSERT_EQ(chdir(d.Real(name).c_str()), 0);
        EXPECT_EQ(SystemNameFromCp437(CurrentDir()), d.Real(name));
    }
    ASSERT_EQ(chdir(d.Real("año").c_str()), 0);
    EXPECT_EQ(CurrentDir(), d.Cp("año"));
}

// ---- Packed date-times --------------------------------------------------------------------------

TEST(PackedDateTime, PlacesEachFieldInItsBitsAndClampsToTheDosRange) {
    // 2024-03-15 13:45:30: year 44, month 3, day 15, hour 13, minute 45, 15 two-second units.
    EXPECT_EQ(PackDateTime({2024, 3, 15, 13, 45, 30}),
              (44u << 25) | (3u << 21) | (15u << 16) | (13u << 11) | (45u << 5) | 15u);

    struct Case {
        DosDateTime in;
        DosDateTime out;
    };
    const Case cases[] = {
        {{1980, 1, 1, 0, 0, 0}, {1980, 1, 1, 0, 0, 0}},           // first moment
        {{2107, 12, 31, 23, 59, 58}, {2107, 12, 31, 23, 59, 58}}, // last moment
        {{1999, 12, 31, 23, 59, 59}, {1999, 12, 31, 23, 59, 58}}, // odd second rounds down
        {{2026, 12, 22, 10, 5, 2}, {2026, 12, 22, 10, 5, 2}},     // ordinary
        {{1979, 12, 31, 23, 59, 59}, {1980, 1, 1, 0, 0, 0}},      // before 1980: clamped
        {{1970, 1, 1, 0, 0, 0}, {1980, 1, 1, 0, 0, 0}},           // the epoch too
        {{2108, 1, 1, 0, 0, 0}, {2107, 12, 31, 23, 59, 58}},      // after 2107: clamped
        {{2107, 12, 31, 23, 59, 59}, {2107, 12, 31, 23, 59, 58}}, // last odd second
    };
    for (const Case& c : cases) {
        DosDateTime got = UnpackDateTime(PackDateTime(c.in));
        EXPECT_TRUE(got.year == c.out.year && got.month == c.out.month && got.day == c.out.day &&
                    got.hour == c.out.hour && got.minute == c.out.minute &&
                    got.second == c.out.second)
            << c.in.year << "-" << c.in.month << "-" << c.in.day << " " << c.in.hour << ":"
            << c.in.minute << ":" << c.in.second << " came back as " << got.year << "-" << got.month
            << "-" << got.day << " " << got.hour << ":" << got.minute << ":" << got.second;
    }
}

// ---- Directory search ---------------------------------------------------------------------------

TEST(FindFirst, ListsDotEntriesFirstThenNamesInOrderIgnoringCase) {
    FilesDir d;
    for (const char* n : {"b.log", "a.log", "A.log", "C.LOG", "10.log", "_x.log"})
        d.File(n);
    d.Dir("zdir");
    // Ties in case are broken by the exact bytes, so the listing is stable.
    EXPECT_EQ(Join(Names(Search(d.Cp("*.*"), 0x37))),
              ". .. 10.log A.log a.log b.log C.LOG zdir _x.log");
    // Dot entries only when the mask matches them and directories are asked for.
    EXPECT_EQ(Join(Names(Search(d.Cp("*.log"), 0x37))), "10.log A.log a.log b.log C.LOG _x.log");
    EXPECT_EQ(Join(Names(Search(d.Cp("*"), 0x21))), "10.log A.log a.log b.log C.LOG _x.log");
}

TEST(FindFirst, NeverListsDotEntriesAtTheRoot) {
    std::vector<std::string> names = Names(Search("/*.*", 0x37));
    for (const std::string& n : names)
        EXPECT_TRUE(n != "." && n != "..") << Join(names);
}

TEST(FindFirst, MatchesWildcardsIgnoringCase) {
    FilesDir d;
    for (const char* n :
         {"app.log", "old.app.log", "app1.log", "app12.log", "README", "notes.txt", "App.Log.bak"})
        d.File(n);
    struct Case {
        std::string mask;
        std::string names; // expected, in order, files only
    };
    const Case cases[] = {
        {"*.*", "app.log App.Log.bak app1.log app12.log notes.txt old.app.log README"}, // all
        {"*", "app.log App.Log.bak app1.log app12.log notes.txt old.app.log README"},   // all
        {"*.LOG", "app.log app1.log app12.log old.app.log"}, // "*" runs over dots
        {"APP?.LOG", "app1.log"},                            // "?" is exactly one character
        {"APP??.LOG", "app12.log"},
        {"README.*", "README"},   // ".*" at the end also matches a name without a dot
        {"notes.*", "notes.txt"}, // and still one with a dot
        {"*.l?g", "app.log app1.log app12.log old.app.log"},
        {"app*", "app.log App.Log.bak app1.log app12.log"},
        {"*app*.bak", "App.Log.bak"},
        {"app.log", "app.log"}, // no wildcard: the name itself
        {"REA", ""},            // no partial match
    };
    for (const Case& c : cases) {
        int rc;
        std::string got = Join(Names(Search(d.Cp(c.mask), 0x21, &rc)));
        EXPECT_EQ(got, c.names) << c.mask;
        EXPECT_EQ(rc, c.names.empty() ? kFileNotFound : 0) << c.mask;
    }
}

TEST(FindFirst, GivesDosAttributesAndKeepsOnlyEntriesTheMaskAsksFor) {
    FilesDir d;
    d.File("plain.log", "12345");
    d.File(".hidden");
    d.Dir("sub");
    d.Dir(".hdir");
    ASSERT_EQ(mkfifo(d.Real("pipe").c_str(), 0644), 0);
    ASSERT_EQ(symlink("sub", d.Real("linkdir").c_str()), 0);
    ASSERT_EQ(symlink("plain.log", d.Real("linkfile").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", d.Real("dangling").c_str()), 0);

    std::map<std::string, Found> all;
    for (const Found& f : Search(d.Cp("*"), 0x3F))
        all[f.name] = f;
    struct Want {
        const char* name;
        uint8_t attr;
    };
    const Want wants[] = {
        {".", 16},           {"..", 16},        // dot entries are never hidden
        {"plain.log", 32},                      // regular file: archive
        {".hidden", 2 | 32},                    // leading dot: hidden
        {"sub", 16},         {".hdir", 16 | 2}, // directories: 16 and hidden only
        {"pipe", 4},                            // neither file nor directory: system
        {"linkdir", 16},     {"linkfile", 32},  // links carry what they point to
    };
    for (const Want& w : wants) {
        ASSERT_TRUE(all.count(w.name)) << w.name;
        EXPECT_EQ(all[w.name].attr, w.attr) << w.name;
    }
    EXPECT_EQ(all.count("dangling"), 0u);
    EXPECT_EQ(all["linkfile"].size, 5);
    EXPECT_EQ(all["sub"].size, 0);

    struct Case {
        uint8_t mask;
        std::string names;
    };
    const Case cases[] = {
        {0x00, "linkfile plain.log"}, // plain files only
        {0x21, "linkfile plain.log"}, // read-only and archive exclude nothing
        {0x01, "linkfile plain.log"},
        {0x02, ".hidden linkfile plain.log"},          // hidden files, not hidden dirs
        {0x04, "linkfile pipe plain.log"},             // system entries
        {0x10, ". .. linkdir linkfile plain.log sub"}, // directories with the files
        {0x12, ". .. .hdir .hidden linkdir linkfile plain.log sub"},
        {0x08, "linkfile plain.log"}, // the volume bit adds nothing
    };
    for (const Case& c : cases)
        EXPECT_EQ(Join(Names(Search(d.Cp("*"), c.mask))), c.names) << "mask " << int(c.mask);
}

TEST(FindFirst, MarksFilesTheProcessMayNotWriteAsReadOnly) {
    if (geteuid() == 0) GTEST_SKIP() << "root may write every file";
    FilesDir d;
    d.File("ro.log");
    ASSERT_EQ(chmod(d.Real("ro.log").c_str(), 0444), 0);
    std::vector<Found> found = Search(d.Cp("ro.log"), 0);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].attr, 33);
}

TEST(FindFirst, ReportsSizesBeyondFourGigabytesAndTheModificationTime) {
    FilesDir d;
    d.File("big.log", "");
    const int64_t big = 5LL * 1024 * 1024 * 1024 + 7; // sparse: takes no room
    ASSERT_EQ(truncate(d.Real("big.log").c_str(), big), 0);
    d.File("old.log");

    std::tm tm{};
    tm.tm_year = 2021 - 1900;
    tm.tm_mon = 6 - 1;
    tm.tm_mday = 30;
    tm.tm_hour = 8;
    tm.tm_min = 7;
    tm.tm_sec = 6;
    tm.tm_isdst = -1;
    timeval tv[2] = {{mktime(&tm), 0}, {mktime(&tm), 0}};
    ASSERT_EQ(utimes(d.Real("big.log").c_str(), tv), 0);
    tv[0].tv_sec = tv[1].tv_sec = 86400 * 365; // 1971: before anything DOS can date
    ASSERT_EQ(utimes(d.Real("old.log").c_str(), tv), 0);

    SearchRec rec;
    ASSERT_EQ(FindFirst(d.Cp("big.log"), 0, rec), 0);
    EXPECT_EQ(rec.size, big);
    EXPECT_EQ(rec.time, PackDateTime({2021, 6, 30, 8, 7, 6}));
    ASSERT_EQ(FindFirst(d.Cp("old.log"), 0, rec), 0);
    EXPECT_EQ(rec.time, PackDateTime({1980, 1, 1, 0, 0, 0}));
}

TEST(FindFirst, TellsAMissingDirectoryFromNoMatchAndEndsWithNoMoreFiles) {
    FilesDir d;
    d.Dir("sub");
    d.File("sub/one.log");
    SearchRec rec;
    EXPECT_EQ(FindFirst(d.Cp("nodir/*.log"), 0x37, rec), kPathNotFound);
    EXPECT_EQ(FindFirst(d.Cp("sub/one.log/*.log"), 0x37, rec), kPathNotFound);
    EXPECT_EQ(FindFirst(d.Cp("sub/*.txt"), 0x37, rec), kFileNotFound);
    EXPECT_EQ(FindNext(rec), kNoMoreFiles);
    ASSERT_EQ(FindFirst(d.Cp("SUB/*.LOG"), 0x21, rec), 0);
    EXPECT_EQ(rec.name, "one.log");
    EXPECT_EQ(FindNext(rec), kNoMoreFiles);
    EXPECT_EQ(FindNext(rec), kNoMoreFiles);
    // A bare mask searches the current directory.
    d.Enter();
    ASSERT_EQ(FindFirst("SUB", 0x10, rec), 0);
    EXPECT_EQ(rec.name, "sub");
}

// A name is the system's bytes: listed and matched whatever code page 437 can show of it, "?"
// standing for one character (or one byte that is not UTF-8).
TEST(FindFirst, ListsAndMatchesNamesWhateverTheirBytes) {
    FilesDir d;
    const std::string invalid = "\xFF\xFE.log";
    d.File("año.log");
    d.File("日志.log");
    d.File(invalid);
    struct Case {
        std::string mask; // system bytes
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"*.log", {"año.log", "日志.log", invalid}},
        {"??.log", {"日志.log", invalid}},
        {"a?o.LOG", {"año.log"}},
        {"日*", {"日志.log"}},
        {"?.log", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask);
        std::vector<std::string> got;
        for (const std::string& n : Names(Search(d.Cp() + "/" + Cp437FromSystemName(c.mask), 0)))
            got.push_back(SystemNameFromCp437(n));
        std::sort(got.begin(), got.end());
        std::vector<std::string> want = c.names;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
    }
}

// What the trim would not follow is not listed either.
TEST(FindFirst, ListsNoLinkOfAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "making another user's link needs root";
    FilesDir d;
    d.File("secret.log", "s");
    ASSERT_EQ(symlink("secret.log", d.Real("theirs.log").c_str()), 0);
    ASSERT_EQ(lchown(d.Real("theirs.log").c_str(), 65534, 65534), 0);
    ASSERT_EQ(symlink("secret.log", d.Real("mine.log").c_str()), 0);
    EXPECT_EQ(Join(Names(Search(d.Cp("*.log"), 0))), "mine.log secret.log");

    // Kept where asked for, in its place in the order, so that a trim can refuse it aloud.
    WalkedDirectory dir;
    ASSERT_EQ(OpenSearchedDirectory(d.Cp() + "/", dir), 0);
    SearchRec rec;
    std::string got;
    for (int r = FindFirstIn(dir, "*.log", 0, rec, true); r == 0; r = FindNext(rec))
        got += rec.name + (rec.reached ? " " : " (not reached) ");
    EXPECT_EQ(got, "mine.log secret.log theirs.log (not reached) ");
}

// A run's new file is another run's result, never offered whatever the search asks for; the DOS
// program's fixed name is an entry like any other.
TEST(FindFirst, NeverListsTheNewFileOfARun) {
    FilesDir d;
    d.File(".PODAFILA.4242.0badcafe.TMP");
    d.File("PODAFILA.TMP");
    d.File(".hidden");
    EXPECT_EQ(Join(Names(Search(d.Cp("*"), 0x3F))), ". .. .hidden PODAFILA.TMP");
}

// ---- Error numbers ------------------------------------------------------------------------------

TEST(DosErrorFromErrno, MapsEachErrnoToTheNearestDosError) {
    struct Case {
        int err;
        int dos;
    };
    const Case cases[] = {
        {0, 0},
        {ENOENT, 2},
        {ENOTDIR, 3},
        {EMFILE, 4},
        {ENFILE, 4},
        {EACCES, 5},
        {EPERM, 5},
        {EROFS, 5},
        {EISDIR, 5},
        {ELOOP, 5},
        {ETXTBSY, 5},
        {EBADF, 6},
        {EXDEV, 17},
        {ENOSPC, 101},
        {EDQUOT, 101},
        {EFBIG, 101},
        {EIO, 154},
        {ENOMEDIUM, 152},
        {ENAMETOOLONG, 206},
        {EINVAL, 5}, // anything else is a refusal
    };
    for (const Case& c : cases)
        EXPECT_EQ(DosErrorFromErrno(c.err), c.dos) << "errno " << c.err;
}
