// A wildcard without a terminal, as a cron line gives it: the real program on a directory of logs,
// every regular file it matches trimmed as a trim of its own, what is no log to trim left without a
// word, and every failure told on a line of its own without keeping the others from their trims.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/system/cp437.h"
#include "tests/support/child_run.h"
#include "tests/support/other_user.h"
#include "tests/support/test_files.h"

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

std::string Lines(int from, int to, const char* end = "\n") {
    std::string text;
    for (int i = from; i <= to; ++i)
        text += "linea " + std::to_string(i) + end;
    return text;
}

// A trimmed file: the program's header in the file's kind (UTF-8 with LF, or code page 437 with
// CR LF), its blank line, then exactly the kept lines.
void ExpectTrimmedTo(const fs::path& file, const std::string& kept, bool dos = false) {
    const std::string text = ReadBytes(file);
    const std::string start = dos ? Cp437("≡ PODAFILA") : "≡ PODAFILA";
    const std::string blank = dos ? "\r\n\r\n" : "\n\n";
    EXPECT_EQ(text.rfind(start, 0), 0u) << file << ":\n" << text;
    const size_t body = text.find(blank);
    ASSERT_NE(body, std::string::npos) << file << ":\n" << text;
    EXPECT_EQ(text.substr(body + blank.size()), kept) << file;
}

// Logs longer and shorter than the count, a compressed one, one that cannot be read between them,
// and what a log directory holds besides: a hidden name, the DOS program's temporary name, a
// subdirectory. The unreadable one is another user's file where the test is root (the program then
// runs as that user), else the test's own with no rights on it.
TEST(BatchWildcard, TrimsEveryLogItMatchesAndFailsOnlyForTheOneItCannotRead) {
    const bool root = geteuid() == 0;
    if (root) SKIP_WITHOUT_OTHER_USER();
    TempDir tmp({.tag = "podafila-glob"});
    const fs::path dir = tmp.Path();
    const std::string gzip = std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10) +
                             "compressed\nbytes\nwith\nline\nends\nin\nthem\n";
    struct File {
        const char* name;
        std::string bytes;
        bool trimmed; // to its last 5 lines; otherwise left byte for byte
    };
    const File files[] = {
        {"a.log", Lines(1, 20), true},
        {"app.log.1.gz", gzip, false},            // not text: left without a word
        {"b.log", Lines(1, 20, "\r\n"), true},    // a DOS text, by its own rules
        {"cannot-read.log", Lines(1, 20), false}, // its own line, exit 1
        {".hidden.log", Lines(1, 20), false},
        {"PODAFILA.TMP", Lines(1, 20), false},
        {"short.log", Lines(1, 3), false}, // nothing needed doing
        {"z.log", Lines(1, 20), true},     // after the failure, still trimmed
    };
    for (const File& f : files)
        WriteBytes(dir / f.name, f.bytes);
    fs::create_directory(dir / "sub.log");
    WriteBytes(dir / "sub.log" / "inner.log", Lines(1, 20));
    const fs::path unreadable = dir / "cannot-read.log";
    RunOptions options;
    if (root) {
        for (const auto& entry : fs::recursive_directory_iterator(dir))
            ASSERT_EQ(lchown(entry.path().c_str(), OtherUserId(), OtherGroupId()), 0);
        ASSERT_EQ(chown(dir.c_str(), OtherUserId(), OtherGroupId()), 0);
        ASSERT_EQ(chown(unreadable.c_str(), 0, 0), 0);
        ASSERT_EQ(chmod(unreadable.c_str(), 0600), 0);
        options.uid = OtherUserId();
    } else {
        ASSERT_EQ(chmod(unreadable.c_str(), 0), 0);
    }

    ChildRun run(dir, {"/A=" + dir.string() + "/*", "/L=5"}, options);
    EXPECT_EQ(run.Wait(), 1);
    EXPECT_EQ(run.Out(), "");
    EXPECT_EQ(run.Err(), "podafila: «" + unreadable.string() + "»: permiso denegado\n");
    // Readable again, so that the test can see it was left as it was.
    ASSERT_EQ(chmod(unreadable.c_str(), 0600), 0);
    for (const File& f : files) {
        SCOPED_TRACE(f.name);
        if (!f.trimmed) {
            EXPECT_EQ(ReadBytes(dir / f.name), f.bytes);
        } else if (f.bytes.find('\r') != std::string::npos) {
            ExpectTrimmedTo(dir / f.name, Lines(16, 20, "\r\n"), true);
        } else {
            ExpectTrimmedTo(dir / f.name, Lines(16, 20));
        }
    }
    EXPECT_EQ(ReadBytes(dir / "sub.log" / "inner.log"), Lines(1, 20)) << "no walk into it";
}

// Runs a shell command that makes path; true when it did.
bool Made(const std::string& command, const fs::path& path) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0 && fs::exists(path) &&
           fs::file_size(path) > 0;
}

// What sits beside logs and is no text: each made by its own tool where the machine has it (a
// Debian package, an SQLite database, an openssl enc file), else as its magic number and bytes;
// and logs of every kind, which are trimmed. The run, as cron starts it with a wildcard, leaves the
// first byte for byte and says nothing of them.
TEST(BatchWildcard, LeavesEveryFileThatIsNotTextByteForByteAndTrimsTheLogsBesideThem) {
    TempDir tmp({.tag = "podafila-kinds"});
    const fs::path dir = tmp.Path();
    const fs::path made = dir / "made";
    fs::create_directories(made / "stage" / "DEBIAN");
    fs::create_directories(made / "stage" / "usr" / "share" / "doc" / "tiny");
    WriteBytes(made / "stage" / "DEBIAN" / "control",
               "Package: tiny\nVersion: 1.0\nArchitecture: all\nMaintainer: A <a@b.c>\n"
               "Description: a tiny package\n");
    WriteBytes(made / "stage" / "usr" / "share" / "doc" / "tiny" / "notes", Lines(1, 2000));
    const fs::path logs = dir / "logs";
    fs::create_directory(logs);
    const std::string nul(1, '\0');
    const std::string random = RandomBytes(300 * 1024, 29);

    const fs::path deb = logs / "tiny_1.0_all.deb";
    if (!Made("dpkg-deb --root-owner-group -b " + (made / "stage").string() + " " + deb.string(),
              deb))
        WriteBytes(deb, "!<arch>\ndebian-binary   1767822000  0     0     100644  4         `\n"
                        "2.0\n" +
                            random.substr(0, 4000));
    const fs::path sqlite = logs / "app.sqlite";
    if (!Made("python3 -c 'import sqlite3, sys; c = sqlite3.connect(sys.argv[1]); "
              "c.execute(\"create table log(line text)\"); "
              "c.executemany(\"insert into log values (?)\", "
              "[(\"linea %d\\n\" % i,) for i in range(3000)]); c.commit()' " +
                  sqlite.string(),
              sqlite))
        WriteBytes(sqlite, "SQLite format 3" + nul + "\x10" + nul + "\x01\x01" + nul +
                               "\x40\x20\x20" + std::string(4080, '\0') + "\x0D" + nul +
                               Lines(1, 300));
    const fs::path secret = logs / "backup.log.enc";
    WriteBytes(made / "plain", Lines(1, 500));
    if (!Made("openssl enc -aes-256-cbc -pbkdf2 -pass pass:x -in " + (made / "plain").string() +
                  " -out " + secret.string(),
              secret))
        WriteBytes(secret, "Salted__" + random.substr(0, 5000));

    struct File {
        const char* name;
        std::string bytes;
        // The last line, kept behind the header; null for what is no text, left as it is.
        const char* kept = nullptr;
        bool dos = false;
    };
    const File files[] = {
        {"photo.jpg", "\xFF\xD8\xFF\xE0" + nul + "\x10JFIF" + nul + random.substr(0, 9000)},
        {"anim.gif", "GIF89a\x02" + nul + random.substr(9000, 3000)},
        {"report.pdf", "%PDF-1.4\n1 0 obj\n<< /Type /Catalog >>\nendobj\n" + Lines(1, 20)},
        {"initrd.cpio", "070701"
                        "00000002"
                        "000081A4"
                        "00000000\n" +
                            Lines(1, 20)},
        {"archive.7z", "7z\xBC\xAF\x27\x1C" + nul + "\x04" + random.substr(12000, 3000)},
        {"key.gpg", "\x99\x01\x0D\x04" + random.substr(15000, 300)},
        {"message.gpg", "\x85\x01\x0C\x03" + random.substr(16000, 600)},
        {"Main.class", "\xCA\xFE\xBA\xBE" + nul + nul + nul + "\x41\n" + Lines(1, 20)},
        {"module.wasm", nul + "asm\x01" + nul + nul + nul + "\n" + Lines(1, 20)},
        {"random.bin", random},
        // Logs of every kind: trimmed to their last line.
        {"app.log", Lines(1, 20), "linea 20\n"},
        {"dos.log", Lines(1, 20, "\r\n"), "linea 20\r\n", true},
        {"colour.log", "\x1B[1;31mERROR\x1B[0m disco lleno\n" + Lines(1, 20), "linea 20\n"},
        {"latin1.log", "a\xF1o nuevo, caf\xE9\n" + Lines(1, 20), "linea 20\n"},
        {"capture.log", "50%\r75%\r\x1B[Kdone\b\a\x0E\x0F\n" + Lines(1, 20), "linea 20\n"},
        {"rotated.log", std::string(600, '\0') + Lines(1, 20), "linea 20\n"},
        {"nul.log", "Cliente\0\0 01\0ok\r\n"s + Lines(1, 20, "\r\n"), "linea 20\r\n", true},
    };
    for (const File& f : files)
        WriteBytes(logs / f.name, f.bytes);
    const std::string debBytes = ReadBytes(deb), sqliteBytes = ReadBytes(sqlite),
                      secretBytes = ReadBytes(secret);

    ChildRun run(dir, {"/A=" + logs.string() + "/*", "/L=1"});
    EXPECT_EQ(run.Wait(), 0) << run.Err();
    EXPECT_EQ(run.Out(), "");
    EXPECT_EQ(run.Err(), "");
    EXPECT_TRUE(ReadBytes(deb) == debBytes) << "the package";
    EXPECT_TRUE(ReadBytes(sqlite) == sqliteBytes) << "the database";
    EXPECT_TRUE(ReadBytes(secret) == secretBytes) << "the encrypted file";
    for (const File& f : files) {
        SCOPED_TRACE(f.name);
        if (f.kept)
            ExpectTrimmedTo(logs / f.name, f.kept, f.dos);
        else
            EXPECT_TRUE(ReadBytes(logs / f.name) == f.bytes);
    }
}

// What the root-safety rules refuse is refused aloud, each on its line in name order, and the run
// fails; the logs around it are trimmed all the same.
TEST(BatchWildcard, RefusesAloudALinkOfAnotherUserAndASecondNameAndTrimsTheRest) {
    if (geteuid() != 0) GTEST_SKIP() << "another user's link needs root";
    TempDir tmp({.tag = "podafila-glob"});
    const fs::path dir = tmp.Path();
    fs::create_directory(dir / "logs");
    const fs::path victim = dir / "victim";
    WriteBytes(victim, Lines(1, 20));
    ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
    WriteBytes(dir / "logs" / "a.log", Lines(1, 20));
    WriteBytes(dir / "logs" / "z.log", Lines(1, 20));
    ASSERT_EQ(symlink(victim.c_str(), (dir / "logs" / "theirs.log").c_str()), 0);
    ASSERT_EQ(lchown((dir / "logs" / "theirs.log").c_str(), 65534, 65534), 0);
    ASSERT_EQ(link(victim.c_str(), (dir / "logs" / "second.log").c_str()), 0);

    const std::string logs = (dir / "logs").string();
    ChildRun run(dir, {"/A=" + logs + "/*.log", "/L=5"});
    EXPECT_EQ(run.Wait(), 1);
    EXPECT_EQ(run.Err(), "podafila: «" + logs +
                             "/second.log» tiene más de un nombre (enlaces duros): no se recorta\n"
                             "podafila: Problemas queriendo abrir el archivo «" +
                             logs + "/theirs.log» para lectura\n");
    EXPECT_EQ(ReadBytes(victim), Lines(1, 20));
    ExpectTrimmedTo(dir / "logs" / "a.log", Lines(16, 20));
    ExpectTrimmedTo(dir / "logs" / "z.log", Lines(16, 20));
}

// A pattern that matches nothing fails as a missing name does; one whose matches all needed
// nothing succeeds in silence.
TEST(BatchWildcard, FailsWhenNothingMatchesAndIsSilentWhenNothingNeededDoing) {
    TempDir tmp({.tag = "podafila-glob"});
    const fs::path dir = tmp.Path();
    WriteBytes(dir / "short.log", Lines(1, 3));
    struct Case {
        const char* pattern;
        int exitCode;
        const char* err; // the whole of standard error
    };
    const Case cases[] = {
        {"*.txt", 1, "podafila: ¡El archivo ═══► «*.txt» no existe!\n"},
        {"nodir/*.log", 1, "podafila: ¡El archivo ═══► «nodir/*.log» no existe!\n"},
        {"*.LOG", 0, ""}, // short.log matches, and is left as it is
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        ChildRun run(dir, {std::string("/A=") + c.pattern, "/L=5"});
        EXPECT_EQ(run.Wait(), c.exitCode);
        EXPECT_EQ(run.Out(), "");
        EXPECT_EQ(run.Err(), c.err);
        EXPECT_EQ(ReadBytes(dir / "short.log"), Lines(1, 3));
    }
}

// A dry run of a cron line's wildcard, as it is tried before it runs: one line on standard output
// for each match, in name order, with what its trim would drop and leave or why it would leave the
// file as it is; the failures' lines on standard error and the exit code as the real run gives
// them; every file byte for byte, and nothing left beside them. The size it names is the one the
// trim then gives the file.
TEST(BatchWildcard, ADryRunTellsEveryMatchOnItsLineAndChangesNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "another user's link needs root";
    TempDir tmp({.tag = "podafila-dry"});
    const fs::path dir = tmp.Path();
    fs::create_directory(dir / "logs");
    const fs::path logs = dir / "logs";
    const fs::path victim = dir / "victim";
    WriteBytes(victim, Lines(1, 20));
    ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
    const std::string gzip = std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10) +
                             "compressed\nbytes\nwith\nline\nends\nin\nthem\n";
    struct File {
        const char* name;
        std::string bytes;
    };
    const File files[] = {
        {"a.log", Lines(1, 20)},
        {"b.log.1.gz", gzip},
        {"c.log", Lines(1, 3, "\r\n")},
        {"d.log", Lines(1, 20)},
    };
    for (const File& f : files)
        WriteBytes(logs / f.name, f.bytes);
    ASSERT_EQ(symlink(victim.c_str(), (logs / "theirs.log").c_str()), 0);
    ASSERT_EQ(lchown((logs / "theirs.log").c_str(), 65534, 65534), 0);
    // A writer that does not append holds d.log, as a copy by offsets would.
    const int plain = open((logs / "d.log").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(plain, 0);

    const std::string l = logs.string();
    ChildRun run(dir, {"/A=" + l + "/*", "/L=5", "/P"});
    EXPECT_EQ(run.Wait(), 1);
    close(plain);
    const std::string out = run.Out();
    const std::string first =
        "«" + l + "/a.log»: 20 líneas; se eliminarían 15; quedarían 5 líneas, ";
    ASSERT_EQ(out.rfind(first, 0), 0u) << out;
    const size_t bytesEnd = out.find(" bytes\n");
    ASSERT_NE(bytesEnd, std::string::npos) << out;
    const std::string size = out.substr(first.size(), bytesEnd - first.size());
    EXPECT_EQ(out.substr(bytesEnd),
              " bytes\n"
              "«" +
                  l +
                  "/b.log.1.gz»: no es un archivo de texto; quedaría como está\n"
                  "«" +
                  l +
                  "/c.log»: 3 líneas, menos de las 5 a conservar; quedaría como está\n"
                  "«" +
                  l + "/d.log»: no se recortaría: «" + l +
                  "/d.log» está abierto por un proceso sin O_APPEND\n"
                  "«" +
                  l + "/theirs.log»: no se recortaría: Problemas queriendo abrir el archivo «" + l +
                  "/theirs.log» para lectura\n");
    EXPECT_EQ(run.Err(), "podafila: «" + l +
                             "/d.log» está abierto por un proceso sin O_APPEND\n"
                             "podafila: Problemas queriendo abrir el archivo «" +
                             l + "/theirs.log» para lectura\n");
    for (const File& f : files)
        EXPECT_TRUE(ReadBytes(logs / f.name) == f.bytes) << f.name;
    EXPECT_EQ(ReadBytes(victim), Lines(1, 20));
    EXPECT_FALSE(TemporaryLeftIn(logs));

    ChildRun real(dir, {"/A=" + l + "/a.log", "/L=5"});
    ASSERT_EQ(real.Wait(), 0) << real.Err();
    ExpectTrimmedTo(logs / "a.log", Lines(16, 20));
    std::string grouped = std::to_string(ReadBytes(logs / "a.log").size());
    for (int at = static_cast<int>(grouped.size()) - 3; at > 0; at -= 3)
        grouped.insert(static_cast<size_t>(at), ".");
    EXPECT_EQ(size, grouped);
}

} // namespace
