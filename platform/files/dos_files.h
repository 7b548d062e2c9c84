// Files, names and directories as the program expects them from DOS, on a POSIX file system:
// wildcard searches with DOS attribute bits through the one walk of platform/target_file, packed
// date-times, and the standard descriptors kept from being taken by the program's own files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so that no file of the trim
// can take one of their numbers: a message meant for standard error must never land in a log.
// The first thing the program does.
void KeepStandardFilesTaken();

// The current directory as the system reports it (absolute; CP437, every byte kept as
// Cp437FromSystemName keeps it). An unreadable one gives "/".
std::string CurrentDir();

// Unpacked and packed DOS date-times.
struct DosDateTime {
    int year, month, day, hour, minute, second;
};
uint32_t PackDateTime(const DosDateTime& dt);
DosDateTime UnpackDateTime(uint32_t packed);

// Attribute bits.
constexpr uint8_t kAttrReadOnly = 1;
constexpr uint8_t kAttrHidden = 2;
constexpr uint8_t kAttrSystem = 4;
constexpr uint8_t kAttrVolume = 8;
constexpr uint8_t kAttrDirectory = 16;
constexpr uint8_t kAttrArchive = 32;

struct SearchRec {
    uint8_t attr = 0;
    uint32_t time = 0; // packed date-time of the modification time, local time
    int64_t size = 0;
    std::string name; // the entry's real, full name in CP437 (every byte kept)
    // The directory searched: its path as typed, each component in its real spelling.
    std::string dirShown;
    // False for a name the mask matches that the walk would not follow (a link of another user):
    // listed only when the search is asked to keep such names, with the hidden bit alone.
    bool reached = true;
    // The search's own state.
    std::vector<SearchRec> pending;
    size_t next = 0;
};
struct WalkedDirectory;
// Searches a directory: pattern is "dir/mask" or "mask" (CP437; "*" and "?" wildcards, "?" one
// character, case of a-z ignored). The directory is reached by the trim's own walk (links of this
// user or root only, ".." the real parent), and an entry is listed only when that walk would reach
// it: a link of another user, or one that leads nowhere, is not. A new file of a run of this
// program (IsRunTemporaryName) is never listed. Returns 0 with the first entry, 2 when nothing
// matches, 3 when the directory does not exist, 5 when it may not be reached or read.
[[nodiscard]] int FindFirst(const std::string& pattern, uint8_t attrMask, SearchRec& rec);
// Walks to the directory part of a pattern ("" for the current directory) as FindFirst does;
// returns FindFirst's DOS error number for a directory it cannot search.
[[nodiscard]] int OpenSearchedDirectory(const std::string& dirPart, WalkedDirectory& dir);
// The same for a whole pattern: walks to its directory part and gives the mask after it.
[[nodiscard]] int OpenPatternDirectory(const std::string& pattern, WalkedDirectory& dir,
                                       std::string& mask);
// The same search in a directory the walk holds open already (mask CP437). With keepUnreached, the
// names the walk would not follow are listed too, in their place in the order, with reached false,
// so that a caller that would trim them can say why it does not.
[[nodiscard]] int FindFirstIn(const WalkedDirectory& dir, const std::string& mask, uint8_t attrMask,
                              SearchRec& rec, bool keepUnreached = false);
// The next entry: 0, or 18 when there are no more.
[[nodiscard]] int FindNext(SearchRec& rec);
