// The existence test of names and patterns, and a pattern's files for a run without a terminal.
#include "trim/file_checks.h"

#include "platform/files/dos_files.h"
#include "platform/files/replacement_file.h"
#include "platform/files/target_file.h"
#include "platform/system/cp437.h"
#include "platform/system/dos_errors.h"

namespace {
// Read-only, hidden, system, volume label, directory and archive: every kind of entry.
constexpr uint8_t kEveryAttribute = 63;
// What keeps an entry from being a file to trim: a hidden name, anything but a regular file.
constexpr uint8_t kNoFileToTrim = kAttrHidden | kAttrSystem | kAttrDirectory;
} // namespace

void StartFileChecks() {}

bool FileExists(const std::string& name, int* error) {
    SearchRec rec;
    const int rc = FindFirst(name, kEveryAttribute, rec);
    if (error) *error = rc;
    return rc == 0;
}

int ListMatchesToTrim(const std::string& pattern, WalkedDirectory& dir,
                      std::vector<std::string>& entries) {
    entries.clear();
    std::string mask;
    if (int err = OpenPatternDirectory(pattern, dir, mask)) return err;
    SearchRec rec;
    int rc = FindFirstIn(dir, mask, kEveryAttribute, rec, true);
    if (rc != kOk) return rc;
    for (; rc == kOk; rc = FindNext(rec)) {
        if ((rec.attr & kNoFileToTrim) != 0) continue;
        std::string name = SystemNameFromCp437(rec.name);
        // The DOS program's fixed name too: refused if trimmed, and no log of anybody's.
        if (IsTemporaryName(name)) continue;
        entries.push_back(std::move(name));
    }
    return kOk;
}
