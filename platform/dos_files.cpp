// Files, names and directories as the program expects them from DOS, on a POSIX file system: names
// found regardless of letter case, wildcard searches with DOS attribute bits, packed date-times,
// and DOS error numbers.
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

#include "platform/cp437.h"
#include "platform/system_services.h"

namespace {

bool SameLetterIgnoringCase(char a, char b) {
    return UpCase(a) == UpCase(b);
}

} // namespace

// Since only ASCII bytes fold, comparing UTF-8 names equals comparing their code page 437 forms.
bool SameNameIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!SameLetterIgnoringCase(a[i], b[i])) return false;
    return true;
}

namespace {

std::string JoinPath(const std::string& dir, const std::string& name) {
    if (dir == "/") return "/" + name;
    return dir + "/" + name;
}

std::string ParentPath(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

// The error for a missing component: the last one names a file, any other a directory.
int NotFound(bool isLast) {
    return isLast ? kFileNotFound : kPathNotFound;
}

// Finds one component of a path in dir: the exact name, else the single entry equal to it ignoring
// case. 0 and the real name, or a DOS error (several entries differing only in case and none exact
// count as not found, so that nothing is touched).
int FindComponent(const std::string& dir, const std::string& name, bool isLast, bool mayBeMissing,
                  std::string& realName) {
    struct stat st;
    if (lstat(JoinPath(dir, name).c_str(), &st) == 0) {
        realName = name;
        return kOk;
    }
    int err = errno;
    if (err == ENOTDIR) return NotFound(isLast);
    if (err != ENOENT) return DosErrorFromErrno(err);

    int matches = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string entry = e->d_name;
            if (entry == "." || entry == "..") continue;
            if (SameNameIgnoringCase(entry, name)) {
                if (++matches == 1) realName = entry;
            }
        }
        closedir(d);
    }
    if (matches == 1) return kOk;
    if (matches == 0 && mayBeMissing) {
        realName = name;
        return kOk;
    }
    return NotFound(isLast);
}

uint32_t PackedFromTime(std::time_t t) {
    std::tm tm{};
    if (!localtime_r(&t, &tm)) return PackDateTime({1980, 1, 1, 0, 0, 0});
    return PackDateTime(
        {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec});
}

// The DOS attribute byte of an entry from what stat reports (links followed).
uint8_t AttributesOf(const std::string& path, const std::string& name, const struct stat& st) {
    uint8_t attr = 0;
    bool dotEntry = name == "." || name == "..";
    if (!dotEntry && !name.empty() && name[0] == '.') attr |= kAttrHidden;
    if (S_ISDIR(st.st_mode)) return attr | kAttrDirectory;
    if (!S_ISREG(st.st_mode)) return attr | kAttrSystem;
    attr |= kAttrArchive;
    if (faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) attr |= kAttrReadOnly;
    return attr;
}

// "*" any run of characters (dots included), "?" exactly one; letters compared with UpCase.
bool MatchWildcard(const std::string& mask, const std::string& name) {
    size_t m = 0, n = 0;
    size_t starMask = std::string::npos, starName = 0;
    while (n < name.size()) {
        if (m < mask.size() && mask[m] == '*') {
            starMask = m++;
            starName = n;
        } else if (m < mask.size() &&
                   (mask[m] == '?' || SameLetterIgnoringCase(mask[m], name[n]))) {
            ++m;
            ++n;
        } else if (starMask != std::string::npos) {
            m = starMask + 1;
            n = ++starName;
        } else {
            return false;
        }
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

namespace {

int NearestDosError(int err) {
    switch (err) {
    case 0:
        return kOk;
    case ENOENT:
        return kFileNotFound;
    case ENOTDIR:
        return kPathNotFound;
    case ENAMETOOLONG:
        return kPathTooLong;
    case EMFILE:
    case ENFILE:
        return kTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ELOOP:
    case ETXTBSY:
    case EEXIST:
    case ENOTEMPTY:
    case EBUSY:
        return kAccessDenied;
    case EBADF:
        return kInvalidHandle;
    case EXDEV:
        return kNotSameDevice;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return kWriteFault;
    case ENXIO:
    case ENODEV:
    case ENOMEDIUM:
    case ESTALE:
        return kDriveNotReady;
    case EIO:
        return kDataError;
    default:
        // Anything else is a refusal of the operation: reported as access denied, so that the
        // caller treats it as a failure that leaves its files alone.
        return kAccessDenied;
    }
}

} // namespace

int DosErrorFromErrno(int err) {
    const int dos = NearestDosError(err);
    // The cause is kept for the line that names it, should the failure end the program.
    if (err != 0) NoteFailureCause(err, dos);
    return dos;
}

int ResolvePath(const std::string& cp437Path, std::string& realUtf8, bool mustExist) {
    if (cp437Path.empty()) return kFileNotFound;
    std::string utf8 = SystemNameFromCp437(cp437Path);
    // Code page 437's byte 0 stands for a character no name can hold.
    if (utf8.find('\0') != std::string::npos) return kFileNotFound;

    std::string real;
    if (utf8[0] == '/') {
        real = "/";
    } else {
        if (!WorkingDir(real)) return kPathNotFound;
    }

    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= utf8.size()) {
        size_t slash = utf8.find('/', start);
        if (slash == std::string::npos) slash = utf8.size();
        if (slash > start) parts.push_back(utf8.substr(start, slash - start));
        start = slash + 1;
    }
    // A trailing separator makes the last component a directory.
    bool lastIsDir = utf8.back() == '/';

    for (size_t i = 0; i < parts.size(); ++i) {
        const std::string& part = parts[i];
        bool isLast = i + 1 == parts.size();
        bool namesFile = isLast && !lastIsDir;
        // "." and ".." act on the path as written, as a DOS user moving through directories
        // expects.
        if (part == ".") continue;
        if (part == "..") {
            real = ParentPath(real);
            continue;
        }
        std::string realName;
        int rc = FindComponent(real, part, namesFile, namesFile && !mustExist, realName);
        if (rc != kOk) return rc;
        real = JoinPath(real, realName);
        struct stat st;
        bool exists = stat(real.c_str(), &st) == 0;
        if (!namesFile) {
            if (!exists || !S_ISDIR(st.st_mode)) return kPathNotFound;
        } else if (mustExist && !exists) {
            return kFileNotFound; // a link that leads nowhere
        }
    }
    realUtf8 = real;
    return kOk;
}

std::string CurrentDir() {
    std::string utf8, out;
    if (!WorkingDir(utf8) || !Cp437FromUtf8(utf8, out)) return "/";
    return out;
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

int FindFirst(const std::string& pattern, uint8_t attrMask, SearchRec& rec) {
    rec.pending.clear();
    rec.next = 0;

    size_t slash = pattern.find_last_of('/');
    std::string mask = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
    std::string dir;
    if (slash == std::string::npos) {
        if (!WorkingDir(dir)) return kPathNotFound;
    } else {
        int rc = ResolvePath(pattern.substr(0, slash + 1), dir, true);
        if (rc == kFileNotFound || rc == kPathNotFound) return kPathNotFound;
        if (rc != kOk) return rc;
    }

    DIR* d = opendir(dir.c_str());
    if (!d) {
        int err = errno;
        return err == ENOENT || err == ENOTDIR ? kPathNotFound : DosErrorFromErrno(err);
    }
    std::vector<SearchRec> found;
    for (;;) {
        errno = 0;
        dirent* e = readdir(d);
        if (!e) {
            if (errno == 0) break;
            closedir(d);
            return kReadFault;
        }
        std::string utf8 = e->d_name;
        if (utf8 == "." || utf8 == "..") continue;
        SearchRec r;
        if (!Cp437FromUtf8(utf8, r.name)) continue; // unreachable from the program's names
        if (mask.empty() || !MaskMatches(mask, r.name)) continue;
        std::string path = JoinPath(dir, utf8);
        struct stat st;
        if (stat(path.c_str(), &st) != 0) continue; // a link that leads nowhere
        r.attr = AttributesOf(path, utf8, st);
        if (!AttributesAllowed(r.attr, attrMask)) continue;
        r.size = S_ISDIR(st.st_mode) ? 0 : static_cast<int64_t>(st.st_size);
        r.time = PackedFromTime(st.st_mtime);
        found.push_back(std::move(r));
    }
    closedir(d);
    std::sort(found.begin(), found.end(), NameLess);

    // A DOS root has no "." and ".."; every other directory lists them first.
    if (dir != "/") {
        for (const char* dot : {".", ".."}) {
            SearchRec r;
            r.name = dot;
            struct stat st;
            if (!MaskMatches(mask, r.name) || !AttributesAllowed(kAttrDirectory, attrMask) ||
                stat(JoinPath(dir, dot).c_str(), &st) != 0)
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

int FindNext(SearchRec& rec) {
    if (rec.next >= rec.pending.size()) return kNoMoreFiles;
    TakeEntry(rec);
    return kOk;
}
