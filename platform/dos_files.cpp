// Files, names and directories as the program expects them from DOS, on a POSIX file system: names
// found regardless of letter case, wildcard searches with DOS attribute bits, packed date-times,
// DOS error numbers, and text files under the DOS text rules.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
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

constexpr size_t kTextBlock = 64 * 1024;
// DOS's "file not open for input" and "file not open for output".
constexpr int kNotOpenForInput = 104;
constexpr int kNotOpenForOutput = 105;

bool SameLetterIgnoringCase(char a, char b) {
    return UpCase(a) == UpCase(b);
}

// Compares UTF-8 names ignoring the case of a-z only. Since only ASCII bytes fold, this equals the
// comparison of the two names' code page 437 forms with UpCase.
bool EqualIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!SameLetterIgnoringCase(a[i], b[i])) return false;
    return true;
}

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
    if (err == ENOTDIR || err == ENAMETOOLONG) return NotFound(isLast);
    if (err != ENOENT) return DosErrorFromErrno(err);

    int matches = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string entry = e->d_name;
            if (entry == "." || entry == "..") continue;
            if (EqualIgnoringCase(entry, name)) {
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

// Opens a regular file without ever blocking on a device or a pipe: O_NONBLOCK for the open itself,
// then the type checked on the open descriptor and the flag dropped.
int OpenRegular(const std::string& path, int flags, int& fd) {
    fd = open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
        int err = errno;
        // A FIFO without a reader refuses a non-blocking open for writing.
        return err == ENXIO ? kAccessDenied : DosErrorFromErrno(err);
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        fd = -1;
        return kAccessDenied;
    }
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return kOk;
}

// An error number from errno, with the caller's choice where errno names nothing more specific.
int ErrorOr(int err, int fallback) {
    switch (err) {
    case EIO:
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
    case EBADF:
        return DosErrorFromErrno(err);
    default:
        return fallback;
    }
}

// The current directory as the system reports it, however long.
bool WorkingDir(std::string& out) {
    char* cwd = getcwd(nullptr, 0);
    if (!cwd) return false;
    out = cwd;
    free(cwd);
    return true;
}

// Writes the whole buffer (a short write is continued) and empties it; a failure is kept in err.
bool WriteOut(int fd, std::string& buffer, int& err) {
    size_t done = 0;
    while (done < buffer.size()) {
        ssize_t n = write(fd, buffer.data() + done, buffer.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = n < 0 ? ErrorOr(errno, kWriteFault) : kWriteFault;
            buffer.clear();
            return false;
        }
        done += static_cast<size_t>(n);
    }
    buffer.clear();
    return true;
}

} // namespace

int DosErrorFromErrno(int err) {
    switch (err) {
    case 0:
        return kOk;
    case ENOENT:
        return kFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
        return kPathNotFound;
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

int ResolvePath(const std::string& cp437Path, std::string& realUtf8, bool mustExist) {
    if (cp437Path.empty()) return kFileNotFound;
    std::string utf8 = Utf8FromCp437(cp437Path);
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
    while (dirent* e = readdir(d)) {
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

int EraseFile(const std::string& cp437Name) {
    std::string path;
    int rc = ResolvePath(cp437Name, path, true);
    if (rc != kOk) return rc;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return kAccessDenied;
    if (unlink(path.c_str()) != 0) return DosErrorFromErrno(errno);
    return kOk;
}

int RenameFile(const std::string& cp437From, const std::string& cp437To) {
    std::string from, to;
    int rc = ResolvePath(cp437From, from, true);
    if (rc != kOk) return rc;
    rc = ResolvePath(cp437To, to, false);
    if (rc != kOk) return rc;
    struct stat a, b;
    if (lstat(to.c_str(), &b) == 0) {
        if (lstat(from.c_str(), &a) != 0) return DosErrorFromErrno(errno);
        if (a.st_dev != b.st_dev || a.st_ino != b.st_ino) {
            // Like DOS, a rename never replaces another file.
            return kAccessDenied;
        }
        // The same entry under another case of its name: the new name is taken as written.
        std::string asWritten;
        std::string toUtf8 = Utf8FromCp437(cp437To);
        size_t slash = toUtf8.find_last_of('/');
        asWritten = JoinPath(ParentPath(to),
                             slash == std::string::npos ? toUtf8 : toUtf8.substr(slash + 1));
        if (asWritten == from) return kOk;
        to = asWritten;
    }
    // Refused by the kernel too when another file took the name meanwhile; file systems without
    // that option get the plain rename after the check above.
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return kOk;
    if (errno != EINVAL && errno != ENOSYS) return DosErrorFromErrno(errno);
    if (rename(from.c_str(), to.c_str()) != 0) return DosErrorFromErrno(errno);
    return kOk;
}

int64_t FreeBytes(const std::string& dirUtf8) {
    struct statvfs vfs;
    if (statvfs(dirUtf8.c_str(), &vfs) != 0) return -1;
    return static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
}

int ByteFileSize(const std::string& cp437Name, int64_t& size) {
    size = 0;
    std::string path;
    int rc = ResolvePath(cp437Name, path, true);
    if (rc != kOk) return rc;
    int fd;
    rc = OpenRegular(path, O_RDWR, fd);
    if (rc != kOk) return rc;
    struct stat st;
    if (fstat(fd, &st) != 0)
        rc = DosErrorFromErrno(errno);
    else
        size = static_cast<int64_t>(st.st_size);
    close(fd);
    return rc;
}

// ---- TextFile -----------------------------------------------------------------------------------

TextFile::~TextFile() {
    if (fd_ >= 0) Close();
}

int TextFile::OpenRead(const std::string& cp437Name) {
    if (fd_ >= 0) Close();
    std::string path;
    int rc = ResolvePath(cp437Name, path, true);
    if (rc == kOk) rc = OpenRegular(path, O_RDONLY, fd_);
    return Opened(rc, false);
}

int TextFile::Create(const std::string& cp437Name) {
    if (fd_ >= 0) Close();
    std::string path;
    int rc = ResolvePath(cp437Name, path, false);
    // Emptied only once it is known to be a regular file: truncating a device is never attempted.
    if (rc == kOk) rc = OpenRegular(path, O_WRONLY | O_CREAT, fd_);
    if (rc == kOk && ftruncate(fd_, 0) != 0) {
        rc = DosErrorFromErrno(errno);
        close(fd_);
        fd_ = -1;
    }
    return Opened(rc, true);
}

int TextFile::Opened(int rc, bool writing) {
    writing_ = writing;
    textEnded_ = false;
    lastError_ = 0;
    buffer_.clear();
    pos_ = 0;
    SetIoError(rc);
    return rc;
}

bool TextFile::Fill() {
    if (textEnded_ || fd_ < 0 || writing_) return false;
    buffer_.resize(kTextBlock);
    pos_ = 0;
    for (;;) {
        ssize_t n = read(fd_, buffer_.data(), buffer_.size());
        if (n > 0) {
            buffer_.resize(static_cast<size_t>(n));
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) lastError_ = ErrorOr(errno, kReadFault);
        buffer_.clear();
        textEnded_ = true;
        return false;
    }
}

bool TextFile::Eof() {
    if (fd_ < 0 || writing_) return true;
    if (textEnded_) return true;
    if (pos_ >= buffer_.size() && !Fill()) return true;
    if (buffer_[pos_] == 26) {
        textEnded_ = true;
        return true;
    }
    return false;
}

bool TextFile::ReadLine(std::string& line) {
    line.clear();
    if (fd_ < 0 || writing_) {
        lastError_ = fd_ < 0 ? kFileNotOpen : kNotOpenForInput;
        return false;
    }
    if (Eof()) return false;
    // A read failure ends the text with false, its error kept for LastError.
    for (;;) {
        if (pos_ >= buffer_.size() && !Fill()) return lastError_ == 0; // a last line without an end
        size_t stop = pos_;
        while (stop < buffer_.size() && buffer_[stop] != '\r' && buffer_[stop] != 26)
            ++stop;
        line.append(buffer_, pos_, stop - pos_);
        pos_ = stop;
        if (pos_ >= buffer_.size()) continue;
        if (buffer_[pos_] == 26) {
            textEnded_ = true;
            return true;
        }
        ++pos_; // the CR
        if (pos_ >= buffer_.size() && !Fill()) return lastError_ == 0;
        if (buffer_[pos_] == '\n') ++pos_;
        return true;
    }
}

bool TextFile::SkipLine() {
    std::string ignored;
    return ReadLine(ignored);
}

bool TextFile::WriteLine(const std::string& text) {
    if (fd_ < 0 || !writing_) {
        lastError_ = fd_ < 0 ? kFileNotOpen : kNotOpenForOutput;
        return false;
    }
    if (lastError_ != 0) return false;
    buffer_ += text;
    buffer_ += "\r\n";
    if (buffer_.size() < kTextBlock) return true;
    return WriteOut(fd_, buffer_, lastError_);
}

int TextFile::Close() {
    if (fd_ < 0) return kFileNotOpen;
    int rc = kOk;
    if (writing_ && lastError_ == 0 && !WriteOut(fd_, buffer_, lastError_)) rc = lastError_;
    if (writing_ && rc == kOk && lastError_ != 0) rc = lastError_;
    if (close(fd_) != 0 && rc == kOk) rc = writing_ ? ErrorOr(errno, kWriteFault) : kOk;
    fd_ = -1;
    buffer_.clear();
    buffer_.shrink_to_fit();
    pos_ = 0;
    textEnded_ = false;
    return rc;
}
