// Test support: temporary directories and whole-file byte helpers.
#include "tests/support/test_files.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <utility>

#include "platform/system/cp437.h"

// The stream's state is not tested, so a path that cannot be opened is left unwritten without a
// word.
void WriteBytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

void AppendBytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << bytes;
}

std::string ReadBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // Inserting no characters only sets the failbit of text, so an empty file and one that cannot
    // be opened both come back as "".
    text << in.rdbuf();
    return text.str();
}

namespace {

// Up to three lines of text from at, with its control bytes shown as escapes.
std::string ExcerptAt(const std::string& text, size_t at) {
    std::string shown;
    int lines = 0;
    size_t i = at;
    // The 300 limit counts the escaped text and is tested before each byte, so the last escape may
    // pass it: at 299, a four-character escape ends at 303.
    for (; i < text.size() && lines < 3 && shown.size() < 300; ++i) {
        // Unsigned, because a signed char of 0x80 or more is negative and would count as below
        // 0x20; this way UTF-8 text is shown as it is.
        const unsigned char ch = static_cast<unsigned char>(text[i]);
        if (ch == '\n') {
            shown += "\\n";
            ++lines;
        } else if (ch < 0x20 || ch == 0x7f) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", ch);
            shown += escape;
        } else {
            shown += static_cast<char>(ch);
        }
    }
    return "\"" + shown + (i < text.size() ? "\"..." : "\"");
}

} // namespace

::testing::AssertionResult SameBytes(const std::string& actual, const std::string& expected) {
    if (actual == expected) return ::testing::AssertionSuccess();
    // at ends as the length of the common prefix. Where one text is the beginning of the other,
    // that is the size of the shorter one.
    size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at])
        ++at;
    // From the start of the line the first difference is in.
    const size_t line = at == 0 ? 0 : expected.rfind('\n', at - 1) + 1;
    // With no newline before the difference, rfind gives npos and adding 1 wraps line to 0. For
    // "a\nb\nc" against "a\nb\nd", at is 4, line is 4, two newlines come before it and the number
    // is 3. The offset serves both texts, as they are equal up to at.
    const auto lineNumber =
        std::count(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(line), '\n') +
        1;
    return ::testing::AssertionFailure()
           << actual.size() << " bytes where " << expected.size() << " were expected, the first "
           << "difference at byte " << at << " (line " << lineNumber
           << "):\n  actual:   " << ExcerptAt(actual, line)
           << "\n  expected: " << ExcerptAt(expected, line);
}

bool TemporaryLeftIn(const std::filesystem::path& dir) {
    // With an error code, a directory that cannot be opened gives an empty range instead of an
    // exception, and the answer is false.
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ignored)) {
        const std::string name = entry.path().filename();
        if (name == "PODAFILA.TMP" || name.rfind(".PODAFILA.", 0) == 0) return true;
    }
    return false;
}

std::string AclOf(int owner, int group, int other, unsigned user, int userBits) {
    // The members take 2 + 2 + 4 bytes with no padding, so the array can be appended as raw bytes
    // below.
    struct Entry {
        uint16_t tag, perm;
        uint32_t id;
    };
    // The kernel wants the entries in this order of tags. Those that name no user carry the id
    // ~0u. The mask is the union of the group's and the named user's bits, so it cuts neither:
    // group 4 and userBits 2 give 6.
    const Entry entries[] = {{0x01, static_cast<uint16_t>(owner), ~0u},
                             {0x02, static_cast<uint16_t>(userBits), user},
                             {0x04, static_cast<uint16_t>(group), ~0u},
                             {0x10, static_cast<uint16_t>(group | userBits), ~0u},
                             {0x20, static_cast<uint16_t>(other), ~0u}};
    // Four bytes of version come before the five entries of 8 bytes, 44 bytes in all.
    std::string value(4, '\0');
    const uint32_t version = 2;
    std::memcpy(value.data(), &version, 4);
    value.append(reinterpret_cast<const char*>(entries), sizeof entries);
    return value;
}

std::string AttributeOf(const std::filesystem::path& path, const char* name) {
    char value[256];
    // A value longer than the buffer makes the call fail, and so reads as "" just like a missing
    // one.
    const ssize_t n = lgetxattr(path.c_str(), name, value, sizeof value);
    return n < 0 ? "" : std::string(value, static_cast<size_t>(n));
}

std::string NumberedText(int from, int to, const char* end) {
    std::string text;
    for (int i = from; i <= to; ++i)
        text += "line " + std::to_string(i) + end;
    return text;
}

std::string OnDiskBase() {
#ifdef PODAFILA_BIN
    // Drops the program's name and the directory it is in: "/b/src/prog" gives "/b".
    return std::filesystem::path(PODAFILA_BIN).parent_path().parent_path().string();
#else
    return "";
#endif
}

bool KernelCollapsesIn(const std::filesystem::path& dir) {
    const std::filesystem::path probe = dir / "collapse.probe";
    const int fd = open(probe.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    struct stat st;
    // A collapse must cover whole blocks and stop short of the file's end, so the probe is made
    // much longer than the one block it removes.
    const std::string bytes(3 * 65536, 'p');
    const bool works =
        fstat(fd, &st) == 0 &&
        write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
        fallocate(fd, FALLOC_FL_COLLAPSE_RANGE, 0, st.st_blksize) == 0;
    // Reached whichever step above failed, so the probe file does not stay in dir.
    close(fd);
    unlink(probe.c_str());
    return works;
}

std::time_t LocalMoment(int year, int month, int day, int hour, int minute) {
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0: March 2024 is 124 and 2.
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    // Leaves it to mktime to find whether summer time holds on that date; a fixed 0 would put
    // summer moments off by the clock change.
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

std::string Joined(const std::vector<std::string>& args) {
    std::string s;
    for (const std::string& a : args)
        s += (s.empty() ? "" : " ") + a;
    return "[" + s + "]";
}

std::string RandomBytes(size_t n, unsigned seed) {
    // The standard fixes this generator's sequence, so a seed gives the same bytes with any
    // library, and a shorter result is the beginning of a longer one.
    std::mt19937 rng(seed);
    std::string out(n, '\0');
    for (char& c : out)
        c = static_cast<char>(rng() & 0xFF);
    return out;
}

TempDir::TempDir(TempDirOptions options) : fileText_(std::move(options.fileText)) {
    std::string tmpl = options.base + "/" + options.tag + "-XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable copy ended by a NUL. When
    // it fails, path_ stays empty, which the destructor checks.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data())) path_ = buf.data();
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd)) oldCwd_ = cwd;
}

TempDir::~TempDir() {
    // Going back comes before the removal, or the process would be left in a deleted directory
    // where relative paths fail for the tests that follow.
    if (!oldCwd_.empty() && chdir(oldCwd_.c_str()) != 0) std::abort();
    if (path_.empty()) return;
    std::error_code ec;
    // A test may have taken away the owner's rights on the directory, without which its entries
    // could not be removed. Errors go to ec, so these calls do not report them by throwing.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Cp(const std::string& rel) const {
    std::string out;
    // Real("") would leave a slash at the end, hence path_ itself for an empty rel.
    Cp437FromUtf8(rel.empty() ? path_ : Real(rel), out);
    return out;
}

void TempDir::File(const std::string& rel) const {
    WriteBytes(Real(rel), fileText_);
}

void TempDir::File(const std::string& rel, const std::string& bytes) const {
    WriteBytes(Real(rel), bytes);
}

void TempDir::Append(const std::string& rel, const std::string& bytes) const {
    AppendBytes(Real(rel), bytes);
}

void TempDir::Dir(const std::string& rel) const {
    std::filesystem::create_directories(Real(rel));
}

std::string TempDir::Read(const std::string& rel) const {
    return ReadBytes(Real(rel));
}

bool TempDir::Exists(const std::string& rel) const {
    struct stat st;
    return lstat(Real(rel).c_str(), &st) == 0;
}

void TempDir::Enter() const {
    // A failure here returns from Enter only; the calling test goes on unless it checks for it.
    ASSERT_EQ(chdir(path_.c_str()), 0);
}
