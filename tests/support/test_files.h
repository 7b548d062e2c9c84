// Test support: fresh temporary directories and whole-file byte helpers for tests that work on real
// files, and small values several tests build (a local moment, an argument list as one text).
#pragma once

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

// Writes bytes to path exactly, replacing what was there.
void WriteBytes(const std::filesystem::path& path, const std::string& bytes);
// Adds bytes at the end of path (created when missing).
void AppendBytes(const std::filesystem::path& path, const std::string& bytes);
// Every byte of path; empty when it cannot be read.
std::string ReadBytes(const std::filesystem::path& path);
// Whether actual holds exactly the bytes of expected. A failure gives both sizes, the offset and
// line of the first byte that differs and a few lines of each from there: never the two whole
// texts, whose line diff would take memory by the product of their line counts (gigabytes for two
// logs of 100,000 lines).
::testing::AssertionResult SameBytes(const std::string& actual, const std::string& expected);
// Whether a new file of the program's is left in dir: under a run's name (".PODAFILA.*"), or
// under the DOS program's "PODAFILA.TMP" (which no run makes).
bool TemporaryLeftIn(const std::filesystem::path& dir);

// A POSIX ACL in the kernel's extended attribute form (system.posix_acl_access or _default): the
// owner, group and other entries with the given bits, one named user with its own, and the mask
// that lets that user have them.
std::string AclOf(int owner, int group, int other, unsigned user, int userBits);
// The value of an extended attribute of path (not followed), or "" where there is none.
std::string AttributeOf(const std::filesystem::path& path, const char* name);
// Lines "line <from>" to "line <to>", each ended by end.
std::string NumberedText(int from, int to, const char* end = "\n");
// Where tests make files that the kernel may collapse: the build tree, which is on disk (/tmp is
// tmpfs on many systems). Empty where the tests know no build tree.
std::string OnDiskBase();
// Whether the kernel removes a file's front in dir (FALLOC_FL_COLLAPSE_RANGE: ext4, XFS).
bool KernelCollapsesIn(const std::filesystem::path& dir);

// Seconds since the epoch for a local date and time, whatever the machine's time zone.
std::time_t LocalMoment(int year, int month, int day, int hour, int minute);

// The arguments as one text for failure messages: "[a b c]".
std::string Joined(const std::vector<std::string>& args);

// n bytes that look random (as compressed or encrypted data does), the same for the same seed.
std::string RandomBytes(size_t n, unsigned seed);

struct TempDirOptions {
    std::string tag = "podafila"; // the directory is named <base>/<tag>-XXXXXX
    std::string fileText = "x";   // what File(rel) writes
    std::string base = "/tmp";    // where the directory is made
};

// A fresh directory made with mkdtemp, removed with everything in it at the end. The current
// directory found at the start is put back as well.
class TempDir {
public:
    explicit TempDir(TempDirOptions options = {});
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // The directory; empty when it could not be made.
    const std::string& Path() const { return path_; }
    // rel inside the directory.
    std::string Real(const std::string& rel) const { return path_ + "/" + rel; }
    // The path as the program writes it (CP437); the directory itself when rel is empty.
    std::string Cp(const std::string& rel = "") const;
    // A file with the directory's usual text, or with bytes, replacing what was there.
    void File(const std::string& rel) const;
    void File(const std::string& rel, const std::string& bytes) const;
    void Append(const std::string& rel, const std::string& bytes) const;
    // A directory, with any missing parents.
    void Dir(const std::string& rel) const;
    std::string Read(const std::string& rel) const;
    // Whether something (a link counts, dangling or not) is at rel.
    bool Exists(const std::string& rel) const;
    // Makes the directory the current one; the destructor goes back.
    void Enter() const;

private:
    std::string path_;
    std::string fileText_;
    std::string oldCwd_;
};
