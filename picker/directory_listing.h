// The picker's listing: a pattern split into a directory prefix and a mask, one directory read into
// a chain of entries (subdirectories first, then the matching files), and the texts of directory
// prefixes. "/" is the separator; the Backslash names are kept from the program's DOS design.
#pragma once

#include <cstdint>
#include <string>

#include "picker/picker_state.h"
#include "platform/files/dos_files.h"

// Sets Picker.DirPrefix and Picker.Mask from pattern: a bare mask searches StartDir, a pattern
// ending in "/" lists everything there, else the part after the last "/" is the mask.
void SplitPattern(const std::string& pattern);

// Rebuilds the listing from the disk, the blinking "Reading files" shown in the window meanwhile
// (ShowListing draws the rest). The directory is walked once, as a trim walks to its file, and
// both passes list it through that walk; Picker.DirPrefix then takes the real spelling of each of
// its parts. False when the directory could not be read (gone, or not to be listed by this user),
// as opposed to one that holds nothing to list.
bool ReadListing();
// One directory search for Picker.DirPrefix + pattern; appends what it finds, with the blinking
// "Reading files" shown meanwhile. Stops with OutOfMemory set when the budget runs short. Returns
// the first search step's error: 0, 2 (nothing matches) or what kept the directory from being read.
int SearchPass(const std::string& pattern, uint8_t attributes);
// Appends the entry a search step reported (stepError 0) unless the pass's rules drop it.
void AddEntry(const SearchRec& entry, int stepError, uint8_t attributes);
// Releases every record; the chain becomes empty.
void FreeListing();
// Releases the records of a chain taken out of the listing, from first on.
void FreeChain(PickerEntry* first);

// The record at position k (1..Count), walking the chain from its first or (ListOrder other than 1)
// its last record.
PickerEntry* EntryAt(int k);
// The entry's real name.
std::string EntryName(int k);
bool IsDirectory(uint8_t attributes);

std::string AddBackslash(const std::string& s);
// Drops a trailing "/", except from the root "/" itself.
std::string DropBackslash(const std::string& s);
// The parent of a directory prefix; a relative prefix that cannot be shortened climbs with "../".
std::string ParentDir(const std::string& d);
// Picker.DirPrefix extended by the subdirectory name.
std::string SubDir(const std::string& name);
// 1-based position of the last ch in s, 0 when there is none.
int LastIndexOf(char ch, const std::string& s);
