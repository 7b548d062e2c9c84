// Files, names and directories as the program expects them from DOS, on a POSIX file system:
// wildcard searches with DOS attribute bits through the one walk of platform/target_file (so that a
// search lists exactly what a trim would open), packed date-times, and the standard descriptors
// kept from being taken by the program's own files.
#include "platform/files/dos_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <tuple>
#include <vector>

#include "platform/files/replacement_file.h"
#include "platform/files/target_file.h"
#include "platform/system/cp437.h"
#include "platform/system/dos_errors.h"

namespace {

uint32_t PackedFromTime(std::time_t t) {
    std::tm tm{};
    if (!localtime_r(&t, &tm)) return PackDateTime({1980, 1, 1, 0, 0, 0});
    return PackDateTime(
        {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec});
}

// The DOS attribute byte of an entry from what it leads to.
uint8_t AttributesOf(const std::string& name, const ListedEntry& e) {
    uint8_t attr = 0;
    bool dotEntry = name == "." || name == "..";
    if (!dotEntry && !name.empty() && name[0] == '.') attr |= kAttrHidden;
    if (S_ISDIR(e.st.st_mode)) return attr | kAttrDirectory;
    if (!S_ISREG(e.st.st_mode)) return attr | kAttrSystem;
    attr |= kAttrArchive;
    if (!e.writable) attr |= kAttrReadOnly;
    return attr;
}

// The end of the character that starts at s[i] in a system name: a UTF-8 character, or one byte
// that is not UTF-8.
size_t UnitEnd(const std::string& s, size_t i) {
    const size_t n = Utf8CharLength(s, i);
    return i + (n == 0 ? 1 : n);
}

// Two characters of system names: a-z equal to A-Z, every other character equal only to itself.
bool SameUnit(const std::string& a, size_t ai, size_t aEnd, const std::string& b, size_t bi,
              size_t bEnd) {
    if (aEnd - ai != bEnd - bi) return false;
    if (aEnd - ai == 1) return UpCase(a[ai]) == UpCase(b[bi]);
    return a.compare(ai, aEnd - ai, b, bi, bEnd - bi) == 0;
}

// On system names: "*" any run of characters (dots included), "?" exactly one character (a byte
// that is not UTF-8 counts as one); letters compared with UpCase.
bool MatchWildcard(const std::string& mask, const std::string& name) {
    size_t m = 0, n = 0;
    size_t starMask = std::string::npos, starName = 0;
    while (n < name.size()) {
        const size_t nEnd = UnitEnd(name, n);
        if (m < mask.size() && mask[m] == '*') {
            starMask = m++;
            starName = n;
            continue;
        }
        if (m < mask.size()) {
            const size_t mEnd = UnitEnd(mask, m);
            if (mask[m] == '?' || SameUnit(mask, m, mEnd, name, n, nEnd)) {
                m = mEnd;
                n = nEnd;
                continue;
            }
        }
        if (starMask == std::string::npos) return false;
        m = starMask + 1;
        n = starName = UnitEnd(name, starName);
    }
    while (m < mask.size() && mask[m] == '*')
        ++m;
    return m == mask.size();
}

// A mask ending in ".*" also matches a name without a dot, as "*.*" matches README.
bool MaskMatches(const std::string& mask, const std::string& name) {
    if (MatchWildcard(mask, name)) return true;
    if (mask.size() >= 2 && mask.compare(mask.size() - 2, 2, ".*") == 0 &&
        name.find('.') == std::string::npos)
        return MatchWildcard(mask.substr(0, mask.size() - 2), name);
    return false;
}

// The hidden, system and directory bits of an entry must all be asked for; read-only and archive
// never keep an entry out.
bool AttributesAllowed(uint8_t attr, uint8_t mask) {
    constexpr uint8_t kSelecting = kAttrHidden | kAttrSystem | kAttrDirectory;
    return (attr & kSelecting & ~mask) == 0;
}

bool NameLess(const SearchRec& a, const SearchRec& b) {
    size_t n = std::min(a.name.size(), b.name.size());
    for (size_t i = 0; i < n; ++i) {
        auto x = static_cast<uint8_t>(UpCase(a.name[i]));
        auto y = static_cast<uint8_t>(UpCase(b.name[i]));
        if (x != y) return x < y;
    }
    if (a.name.size() != b.name.size()) return a.name.size() < b.name.size();
    return a.name < b.name;
}

void TakeEntry(SearchRec& rec) {
    const SearchRec& e = rec.pending[rec.next++];
    rec.attr = e.attr;
    rec.time = e.time;
    rec.size = e.size;
    rec.name = e.name;
    rec.reached = e.reached;
}

// The current directory as the system reports it, however long.
bool WorkingDir(std::string& out) {
    char* cwd = getcwd(nullptr, 0);
    if (!cwd) return false;
    out = cwd;
    free(cwd);
    return true;
}

} // namespace

void KeepStandardFilesTaken() {
    // In order, so that each open takes the lowest free descriptor: the one that was closed.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int got = open("/dev/null", O_RDWR);
        // Without /dev/null, a descriptor that nothing can be read from or written to.
        if (got < 0) got = open("/", O_PATH | O_DIRECTORY);
        if (got >= 0 && got != fd) {
            dup2(got, fd);
            close(got);
        }
    }
}

std::string CurrentDir() {
    std::string system;
    if (!WorkingDir(system)) return "/";
    return Cp437FromSystemName(system);
}

uint32_t PackDateTime(const DosDateTime& dt) {
    auto key = [](const DosDateTime& d) {
        return std::tuple(d.year, d.month, d.day, d.hour, d.minute, d.second);
    };
    constexpr DosDateTime kFirst{1980, 1, 1, 0, 0, 0};
    constexpr DosDateTime kLast{2107, 12, 31, 23, 59, 58};
    DosDateTime d = dt;
    if (key(d) < key(kFirst)) d = kFirst;
    if (key(d) > key(kLast)) d = kLast;
    return (static_cast<uint32_t>(d.year - 1980) << 25) | (static_cast<uint32_t>(d.month) << 21) |
           (static_cast<uint32_t>(d.day) << 16) | (static_cast<uint32_t>(d.hour) << 11) |
           (static_cast<uint32_t>(d.minute) << 5) | static_cast<uint32_t>(d.second / 2);
}

DosDateTime UnpackDateTime(uint32_t packed) {
    DosDateTime d;
    d.year = 1980 + static_cast<int>(packed >> 25);
    d.month = static_cast<int>((packed >> 21) & 0x0F);
    d.day = static_cast<int>((packed >> 16) & 0x1F);
    d.hour = static_cast<int>((packed >> 11) & 0x1F);
    d.minute = static_cast<int>((packed >> 5) & 0x3F);
    d.second = static_cast<int>(packed & 0x1F) * 2;
    return d;
}

int FindFirstIn(const WalkedDirectory& dir, const std::string& mask, uint8_t attrMask,
                SearchRec& rec, bool keepUnreached) {
    rec.pending.clear();
    rec.next = 0;
    rec.dirShown = dir.shown;
    std::vector<std::string> names;
    if (int err = ListNames(dir, names)) return err;
    const std::string systemMask = SystemNameFromCp437(mask);
    std::vector<SearchRec> found;
    for (const std::string& name : names) {
        if (systemMask.empty() || !MaskMatches(systemMask, name)) continue;
        // A run's new file, live or left by a killed run, is another run's result: never offered.
        if (IsRunTemporaryName(name)) continue;
        ListedEntry e;
        const TargetStatus look = LookAt(dir, name, e);
        // Gone meanwhile or leading nowhere: not listed. A link the walk would not follow only
        // where asked for.
        if (look == TargetStatus::Missing) continue;
        if (look != TargetStatus::Found && !keepUnreached) continue;
        SearchRec r;
        r.name = Cp437FromSystemName(name);
        r.reached = look == TargetStatus::Found;
        r.attr = r.reached ? AttributesOf(name, e) : name[0] == '.' ? kAttrHidden : 0;
        if (!AttributesAllowed(r.attr, attrMask)) continue;
        if (r.reached) {
            r.size = S_ISDIR(e.st.st_mode) ? 0 : static_cast<int64_t>(e.st.st_size);
            r.time = PackedFromTime(e.st.st_mtime);
        }
        found.push_back(std::move(r));
    }
    std::sort(found.begin(), found.end(), NameLess);

    // A DOS root has no "." and ".."; every other directory lists them first.
    if (dir.realPath != "/") {
        for (const char* dot : {".", ".."}) {
            SearchRec r;
            r.name = dot;
            struct stat st;
            if (!MaskMatches(systemMask, r.name) || !AttributesAllowed(kAttrDirectory, attrMask) ||
                fstatat(dir.fd, dot, &st, 0) != 0)
                continue;
            r.attr = kAttrDirectory;
            r.time = PackedFromTime(st.st_mtime);
            rec.pending.push_back(std::move(r));
        }
    }
    for (SearchRec& r : found)
        rec.pending.push_back(std::move(r));

    if (rec.pending.empty()) return kFileNotFound;
    TakeEntry(rec);
    return kOk;
}

int OpenSearchedDirectory(const std::string& dirPart, WalkedDirectory& dir) {
    switch (OpenDirectory(dirPart, dir)) {
    case TargetStatus::Found:
        return kOk;
    case TargetStatus::TooManyFiles:
        return kTooManyOpenFiles;
    case TargetStatus::ReadError:
        return kReadFault;
    case TargetStatus::TooLong:
        return kPathTooLong;
    case TargetStatus::Refused:
    case TargetStatus::NotPermitted:
        return kAccessDenied;
    default:
        return kPathNotFound;
    }
}

int OpenPatternDirectory(const std::string& pattern, WalkedDirectory& dir, std::string& mask) {
    const size_t slash = pattern.find_last_of('/');
    mask = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
    return OpenSearchedDirectory(
        slash == std::string::npos ? std::string() : pattern.substr(0, slash + 1), dir);
}

int FindFirst(const std::string& pattern, uint8_t attrMask, SearchRec& rec) {
    rec.pending.clear();
    rec.next = 0;
    WalkedDirectory dir;
    std::string mask;
    if (int err = OpenPatternDirectory(pattern, dir, mask)) return err;
    return FindFirstIn(dir, mask, attrMask, rec);
}

int FindNext(SearchRec& rec) {
    if (rec.next >= rec.pending.size()) return kNoMoreFiles;
    TakeEntry(rec);
    return kOk;
}
