// The state of one PickFile call, shared by the listing, the layout and the key loop of the picker,
// and the view operations of the key loop that the listing calls back into.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/screen/screen_toolkit.h"

// One listed directory entry. The records form one chain in the order the directory search found
// them; each takes a 32-byte share of the memory budget while it is listed.
struct PickerEntry {
    std::string Name;     // the part of the real name before its first ".", ".." for the parent
    std::string Ext;      // the part after the first "."; empty without a "."
    std::string RealName; // the entry's full real name, as the search reported it
    int64_t Size = 0;
    uint32_t Time = 0; // packed date and time
    uint8_t Attributes = 0;
    int Position = 0; // 1-based place in the order found
    PickerEntry* Prev = nullptr;
    PickerEntry* Next = nullptr;
};

struct PickerState {
    // Paths are carried whole: only what the window shows is cut.
    std::string Pattern;
    std::string StartDir;  // the current directory when the call started
    std::string DirPrefix; // put in front of every search pattern and of the returned name
    std::string Mask;      // the file pass's mask
    std::string ChosenName;

    int Count = 0;
    PickerEntry* First = nullptr;
    PickerEntry* Last = nullptr;

    // Window geometry: frame columns and rows; the list rows are ListTop + 1 .. ListTop + Rows.
    int Left = 0, Right = 0, Top = 0, ListTop = 0, Bottom = 0, Rows = 0;
    bool Detailed = true;
    int Columns = 1;

    // Positions (1-based) of the entry under the bar and of the first and last entry shown. The
    // view keeps FirstShown at 1 plus a multiple of Columns so that wide rows stay aligned with the
    // listing.
    int Current = 0, FirstShown = 0, LastShown = 0;

    std::vector<Cell> ScreenCopy;
    int CursorCol = 1, CursorRow = 1, CursorTop = 0, CursorBottom = 0;

    bool Done = false;
    uint16_t Status = 0;
};

// The running call's state.
extern PickerState Picker;

// Bytes of the memory budget held per listed entry and checked before each search pass.
constexpr int64_t kEntryBytes = 32;
constexpr int64_t kPassBytes = 64;

// ---- View operations of the key loop
// ------------------------------------------------------------- Entries in one window page: Columns
// x Rows.
int PageSize();
bool OnFirstRow();
bool OnLastRow();
bool AtRowStart();
bool AtRowEnd();
void LastFromFirst();
void FirstFromLast();
void ScrollRowDown();
void ScrollRowUp();
void GoFirst();
void GoLast();
// Reads the listing (ReadListing) into a fresh window: frame, title, then the first page with the
// bar on entry 1, or "No files ... " when nothing was found. Returns what ReadListing returns.
bool ShowListing();
// Acts on one key code by the key table (moves, layout switch, choosing, leaving).
void HandleKey(KeyCode key);
// Switches between the detailed and the wide layout, keeping the entry under the bar in view.
void SwitchLayout();
// Runs the loop until an entry is chosen, the user leaves or the listing turns out empty.
void KeyLoop();
