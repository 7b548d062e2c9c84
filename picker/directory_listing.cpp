// Reading one directory into the picker's chain of entries, and the directory prefix texts.
#include "picker/directory_listing.h"

#include "picker/picker_settings.h"
#include "platform/files/dos_files.h"
#include "platform/files/target_file.h"
#include "platform/process/memory_budget.h"
#include "platform/screen/screen_toolkit.h"
#include "platform/system/dos_errors.h"
#include "platform/terminal/terminal.h"

namespace {

constexpr uint8_t kDirectoryPass = kAttrDirectory;

// The directory of the listing being read, walked once for both passes: what they list is what a
// trim of a listed name opens, under the same link rule and the same real "..".
struct ListedDirectory {
    WalkedDirectory dir;
    int error = kOk; // why it could not be reached
};
const ListedDirectory* gListed = nullptr;

} // namespace

void SplitPattern(const std::string& pattern) {
    const int slash = LastIndexOf('/', pattern);
    if (slash == 0) {
        Picker.Mask = pattern;
        Picker.DirPrefix = AddBackslash(Picker.StartDir);
    } else if (slash == static_cast<int>(pattern.size())) {
        Picker.Mask = "*.*";
        Picker.DirPrefix = pattern;
    } else {
        // The mask keeps its whole length: names here are not 8.3.
        Picker.Mask = pattern.substr(slash);
        Picker.DirPrefix = pattern.substr(0, slash);
    }
}

bool ReadListing() {
    Picker.Count = 0;
    // A listing read after a change of directory starts afresh, so that a shortage met in one
    // directory does not leave every later directory listed by its first entry alone.
    OutOfMemory = false;
    ListedDirectory listed;
    listed.error = OpenSearchedDirectory(Picker.DirPrefix, listed.dir);
    // The prefix takes each part's real spelling, as the trim's boxes show it: the title, the
    // names chosen and the prompt all spell the directory one way.
    if (listed.error == kOk && !listed.dir.shown.empty())
        Picker.DirPrefix = AddBackslash(listed.dir.shown);
    gListed = &listed;
    struct Unlist {
        ~Unlist() { gListed = nullptr; }
    } unlist;
    const PickerSettingsRecord& s = PickerSettings;
    const uint8_t a = s.SearchAttr & 0x37;
    int err = kOk;
    const bool directoryPass =
        (s.ListDirectories != 0 || s.PickDirectories != 0) && (a & kAttrDirectory) != 0;
    if (directoryPass) {
        err = SearchPass("*.*", kDirectoryPass);
        if (a != kDirectoryPass) SearchPass(Picker.Mask, a & 0x2F);
    } else {
        err = SearchPass(Picker.Mask, a & 0x2F);
    }
    // An empty directory is not an unreadable one: the search opened it and found nothing. But a
    // directory pass that finds not even ".." (which every directory but the root has) could open
    // the directory and not look at its entries.
    if (err != kOk && err != kFileNotFound) return false;
    return !(directoryPass && !OutOfMemory && Picker.Count == 0 &&
             DropBackslash(Picker.DirPrefix) != "/");
}

int SearchPass(const std::string& pattern, uint8_t attributes) {
    if (MaxAvail() < kPassBytes) {
        OutOfMemory = true;
        return kOk;
    }
    const PickerSettingsRecord& s = PickerSettings;
    PutText(Picker.Left + 2, Picker.ListTop + 1, MakeAttr(s.FileFg, s.ListBg) | 0x80,
            "Reading files");
    // The notice reaches the terminal before a large directory is read, and the screen keeps its
    // pace while the entries are taken in.
    PresentScreen();
    SearchRec rec;
    int first = kOk;
    if (gListed == nullptr)
        first = FindFirst(Picker.DirPrefix + pattern, attributes, rec);
    else if (gListed->error != kOk)
        first = gListed->error;
    else
        first = FindFirstIn(gListed->dir, pattern, attributes, rec);
    if (first != kOk) return first;
    int err = first;
    AddEntry(rec, err, attributes);
    while (err == kOk && !OutOfMemory) {
        if (MaxAvail() < kEntryBytes) {
            OutOfMemory = true;
            break;
        }
        err = FindNext(rec);
        AddEntry(rec, err, attributes);
        PresentScreenIfDue();
    }
    return first;
}

void AddEntry(const SearchRec& entry, int stepError, uint8_t attributes) {
    // The search returns plain files together with directories; the directory pass keeps only
    // directories that carry no other bit.
    if (attributes == kDirectoryPass && entry.attr != kAttrDirectory) return;
    if (entry.name == ".") return;
    if (stepError != 0) return;

    Reserve(kEntryBytes);
    auto* e = new PickerEntry;
    e->Attributes = entry.attr;
    e->Time = entry.time;
    e->Size = entry.size;
    e->RealName = entry.name;
    if (entry.name == "..") {
        e->Name = "..";
    } else {
        const size_t dot = entry.name.find('.');
        if (dot == std::string::npos) {
            e->Name = entry.name;
        } else {
            e->Name = entry.name.substr(0, dot);
            e->Ext = entry.name.substr(dot + 1);
        }
    }
    e->Position = Picker.Count + 1;
    e->Prev = Picker.Last;
    if (Picker.Last != nullptr) {
        Picker.Last->Next = e;
    } else {
        Picker.First = e;
    }
    Picker.Last = e;
    ++Picker.Count;
}

void FreeChain(PickerEntry* first) {
    PickerEntry* e = first;
    while (e != nullptr) {
        PickerEntry* next = e->Next;
        delete e;
        Release(kEntryBytes);
        e = next;
    }
}

void FreeListing() {
    FreeChain(Picker.First);
    Picker.First = nullptr;
    Picker.Last = nullptr;
    Picker.Count = 0;
}

PickerEntry* EntryAt(int k) {
    const bool forward = PickerSettings.ListOrder == 1;
    PickerEntry* e = forward ? Picker.First : Picker.Last;
    for (int i = 1; i < k && e != nullptr; ++i)
        e = forward ? e->Next : e->Prev;
    return e;
}

std::string EntryName(int k) {
    const PickerEntry* e = EntryAt(k);
    return e == nullptr ? std::string() : e->RealName;
}

bool IsDirectory(uint8_t attributes) {
    return (attributes & kAttrDirectory) != 0;
}

std::string AddBackslash(const std::string& s) {
    if (!s.empty() && s.back() == '/') return s;
    return s + "/";
}

std::string DropBackslash(const std::string& s) {
    if (s.size() > 1 && s.back() == '/') return s.substr(0, s.size() - 1);
    return s;
}

std::string ParentDir(const std::string& d) {
    const std::string t = DropBackslash(d);
    if (t == "/") return t;
    // The current directory ("") and prefixes that already climb (".." at their end) have no part
    // to drop: their parent is one more "../".
    if (t.empty()) return "../";
    const int slash = LastIndexOf('/', t);
    const std::string last = t.substr(slash);
    const std::string head = t.substr(0, slash);
    if (last == "..") return t + "/../";
    if (last == ".") return head + "../";
    return head;
}

std::string SubDir(const std::string& name) {
    return AddBackslash(Picker.DirPrefix + name);
}

int LastIndexOf(char ch, const std::string& s) {
    for (size_t i = s.size(); i > 0; --i) {
        if (s[i - 1] == ch) return static_cast<int>(i);
    }
    return 0;
}
