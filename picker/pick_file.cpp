// The picker's call: the screen kept and put back, the first listing, and the key loop that moves
// the bar, switches the layout, changes directory and chooses an entry.
#include "picker/pick_file.h"

#include <algorithm>

#include "picker/directory_listing.h"
#include "picker/entry_layout.h"
#include "picker/picker_settings.h"
#include "picker/picker_state.h"
#include "platform/files/dos_files.h"
#include "platform/process/memory_budget.h"
#include "platform/screen/console.h"
#include "platform/screen/keyboard_mouse.h"
#include "platform/screen/screen_toolkit.h"
#include "platform/screen/window_kit.h"
#include "platform/system/cp437.h"
#include "platform/system/dos_errors.h"
#include "platform/terminal/terminal.h"
#include "platform/terminal/virtual_screen.h"

PickerState Picker;

namespace {

// How long the line about a directory that cannot be read stays, and the steps of its wait.
constexpr int kUnreadableMs = 1500;
constexpr int kUnreadableStepMs = 100;

int ScreenCells() {
    return ScreenRows * kScreenCols;
}
int64_t ScreenCopyBytes() {
    return static_cast<int64_t>(ScreenCells()) * 2;
}

int ColumnsFor(bool detailed) {
    return detailed ? 1 : std::max<int>(1, PickerSettings.WideColumns);
}

// False when the copy does not fit in the memory budget; nothing has been touched then.
bool SavePickerScreen() {
    if (MaxAvail() < ScreenCopyBytes()) {
        OutOfMemory = true;
        return false;
    }
    Reserve(ScreenCopyBytes());
    Picker.ScreenCopy.assign(static_cast<size_t>(ScreenCells()), Cell{});
    CopyFromScreen(Picker.ScreenCopy.data(), ScreenCells());
    GetCursorState(Picker.CursorCol, Picker.CursorRow, Picker.CursorTop, Picker.CursorBottom);
    HideCursor();
    return true;
}

void RestorePickerScreen() {
    if (PickerSettings.RestoreScreen != 0) CopyToScreen(Picker.ScreenCopy.data(), ScreenCells());
    SetCursorPos(Picker.CursorCol, Picker.CursorRow);
    SetCursorShape(Picker.CursorTop, Picker.CursorBottom);
    FreeListing();
    Picker.ScreenCopy.clear();
    Picker.ScreenCopy.shrink_to_fit();
    Release(ScreenCopyBytes());
}

void MoveBar(int m) {
    DrawEntry(Picker.Current);
    Picker.Current = m;
    DrawBar(Picker.Current);
}

// The listing on the screen, taken out of the state while another directory is read, so that it can
// come back whole when that directory cannot be read.
struct ShownListing {
    std::string dirPrefix;
    PickerEntry* first;
    PickerEntry* last;
    int count, current, firstShown, lastShown;
};

ShownListing TakeShownListing() {
    PickerState& p = Picker;
    const ShownListing shown{p.DirPrefix, p.First,      p.Last,     p.Count,
                             p.Current,   p.FirstShown, p.LastShown};
    p.First = nullptr;
    p.Last = nullptr;
    p.Count = 0;
    return shown;
}

void PutBackShownListing(const ShownListing& shown) {
    PickerState& p = Picker;
    FreeListing();
    p.DirPrefix = shown.dirPrefix;
    p.First = shown.first;
    p.Last = shown.last;
    p.Count = shown.count;
    p.Current = shown.current;
    p.FirstShown = shown.firstShown;
    p.LastShown = shown.lastShown;
    DrawWindow();
    DrawTitle();
    RedrawList();
}

// The row of the caller's instruction line: under the window, or over it when the window reaches
// the screen's last row.
int InstructionRow() {
    return Picker.Bottom < ScreenRows ? Picker.Bottom + 1 : Picker.Top - 1;
}

// Says on the instruction row, with two beeps, that the directory cannot be read, for 1.5 s or
// until a key comes (the key is left for the key loop); then the row is as it was.
void ShowUnreadable(const std::string& dirPrefix) {
    const int row = InstructionRow();
    const std::string before = Cp437("No se puede leer el directorio «");
    const std::string after = Cp437("»");
    const int room = kScreenCols - 2 - static_cast<int>(before.size() + after.size());
    std::string text = before + ShownName(DropBackslash(dirPrefix), room) + after;
    // As wide as the window at least, so that it covers the instruction line under it.
    const size_t width = static_cast<size_t>(Picker.Right - Picker.Left + 1);
    if (text.size() < width) {
        const size_t pad = width - text.size();
        text = std::string(pad / 2, ' ') + text + std::string(pad - pad / 2, ' ');
    }
    PutCentered(row, 15, 4, text);
    PresentScreen();
    TwoToneBeep();
    TwoToneBeep();
    for (int waited = 0; waited < kUnreadableMs && !KeyPressed(); waited += kUnreadableStepMs)
        WaitMs(kUnreadableStepMs);
    if (row >= 1 && row <= ScreenRows) {
        const size_t from = static_cast<size_t>((row - 1) * kScreenCols);
        for (int col = 1; col <= kScreenCols; ++col)
            TheScreen().At(col, row) = Picker.ScreenCopy[from + static_cast<size_t>(col - 1)];
    }
}

void ChooseCurrent() {
    const PickerEntry* e = EntryAt(Picker.Current);
    if (e == nullptr) return;
    const std::string name = EntryName(Picker.Current);
    if (!IsDirectory(e->Attributes)) {
        Picker.ChosenName = Picker.DirPrefix + name;
        Picker.Done = true;
        return;
    }
    const std::string next = name == ".." ? ParentDir(Picker.DirPrefix) : SubDir(name);
    if (PickerSettings.PickDirectories != 0) {
        Picker.DirPrefix = next;
        Picker.ChosenName = DropBackslash(Picker.DirPrefix);
        Picker.Done = true;
        return;
    }
    // A directory that cannot be read keeps the picker where it was, bar and page included.
    const ShownListing shown = TakeShownListing();
    Picker.DirPrefix = next;
    if (ShowListing()) {
        FreeChain(shown.first);
        return;
    }
    PutBackShownListing(shown);
    ShowUnreadable(next);
}

// The shown entry whose cells hold the screen cell (col, row), or 0: the frame, the title and the
// cells past the last entry hold none.
int EntryUnder(int col, int row) {
    const PickerState& p = Picker;
    if (row <= p.ListTop || row > p.ListTop + p.Rows || col <= p.Left || col >= p.Right) return 0;
    const int cell = p.Columns == 1 ? 0 : (col - p.Left - 1) / kWideCell;
    if (cell >= p.Columns) return 0;
    const int k = p.FirstShown + (row - p.ListTop - 1) * p.Columns + cell;
    return k <= p.LastShown ? k : 0;
}

// The terminal shows its own pointer, so the picker goes by it: the bar follows the entry under
// the pointer and a click chooses that entry, never the one the bar stood on. A click anywhere
// else does nothing; the wheel and the keys go by the key table.
void HandlePointer(const PointerInput& in) {
    if (!in.mouse || (!in.moved && in.code != kMouseLeftButton)) {
        HandleKey(in.code);
        return;
    }
    const int k = EntryUnder(in.col, in.row);
    if (k == 0) return;
    if (k != Picker.Current) MoveBar(k);
    if (!in.moved) ChooseCurrent();
}

void PageDown() {
    PickerState& p = Picker;
    const int page = PageSize();
    if (p.Current >= p.Count) return;
    if (p.LastShown >= p.Count) {
        DrawEntry(p.Current);
        p.Current = OnLastRow() ? p.LastShown : std::min(p.Current + page, p.LastShown);
        DrawBar(p.Current);
        return;
    }
    p.FirstShown += page;
    p.LastShown += page;
    p.Current += page;
    if (p.LastShown > p.Count) {
        p.LastShown = p.Count;
        FirstFromLast();
        if (p.Current < p.FirstShown) {
            while (p.Current < p.FirstShown)
                p.Current += p.Columns;
        } else {
            p.Current = std::min(p.Current, p.LastShown);
        }
    }
    RedrawList();
}

void PageUp() {
    PickerState& p = Picker;
    const int page = PageSize();
    if (p.Current <= 1) return;
    if (p.FirstShown > 1) p.FirstShown = std::max(1, p.FirstShown - page);
    LastFromFirst();
    p.Current = std::max(1, p.Current - page);
    RedrawList();
}

} // namespace

int PageSize() {
    return Picker.Columns * Picker.Rows;
}

bool OnFirstRow() {
    return Picker.Current <= Picker.Columns;
}
bool OnLastRow() {
    return Picker.Current + Picker.Columns > Picker.Count;
}
bool AtRowStart() {
    return Picker.Columns == 1 || Picker.Current % Picker.Columns == 1;
}
bool AtRowEnd() {
    return Picker.Current % Picker.Columns == 0;
}

void LastFromFirst() {
    Picker.LastShown = std::min(Picker.FirstShown + PageSize() - 1, Picker.Count);
}

void FirstFromLast() {
    PickerState& p = Picker;
    if (p.Columns == 1) {
        p.FirstShown = p.LastShown - p.Rows + 1;
    } else {
        // The row holding LastShown goes on the bottom list row, the rows above it filled.
        p.FirstShown = p.LastShown - ((p.LastShown - 1) % p.Columns) - p.Columns * (p.Rows - 1);
    }
    p.FirstShown = std::max(1, p.FirstShown);
}

void ScrollRowDown() {
    Picker.FirstShown += Picker.Columns;
    LastFromFirst();
    RedrawList();
}

void ScrollRowUp() {
    Picker.FirstShown -= Picker.Columns;
    LastFromFirst();
    RedrawList();
}

bool ShowListing() {
    DrawWindow();
    const bool read = ReadListing();
    DrawTitle();
    if (Picker.Count == 0) {
        const PickerSettingsRecord& s = PickerSettings;
        PutText(Picker.Left + 2, Picker.ListTop + 1, MakeAttr(s.FileFg, s.ListBg), "No files ... ");
    } else {
        GoFirst();
    }
    return read;
}

void GoFirst() {
    Picker.FirstShown = 1;
    LastFromFirst();
    Picker.Current = 1;
    RedrawList();
}

void GoLast() {
    Picker.FirstShown = std::max(1, Picker.Count - Picker.Rows + 1);
    Picker.LastShown = Picker.Count;
    Picker.Current = Picker.Count;
    RedrawList();
}

void SwitchLayout() {
    PickerState& p = Picker;
    p.Detailed = !p.Detailed;
    p.Columns = ColumnsFor(p.Detailed);
    // The screen as it was before the picker, without the old window.
    CopyToScreen(p.ScreenCopy.data(), ScreenCells());
    ComputeWindow();
    const int page = PageSize();
    p.FirstShown = 1;
    for (;;) {
        p.LastShown = p.FirstShown + page - 1;
        if (p.LastShown > p.Count) {
            p.LastShown = p.Count;
            if (p.Count >= page) FirstFromLast();
        }
        if ((p.FirstShown <= p.Current && p.Current <= p.LastShown) || p.LastShown >= p.Count) {
            break;
        }
        p.FirstShown += page;
    }
    DrawWindow();
    DrawTitle();
    RedrawList();
}

void HandleKey(KeyCode key) {
    PickerState& p = Picker;
    switch (key) {
    case kKeyDown:
    case kMouseDown:
        if (OnLastRow()) break;
        DrawEntry(p.Current);
        p.Current += p.Columns;
        if (p.Current <= p.LastShown) {
            DrawBar(p.Current);
        } else {
            ScrollRowDown();
        }
        break;
    case kKeyUp:
    case kMouseUp:
        if (OnFirstRow()) break;
        DrawEntry(p.Current);
        p.Current -= p.Columns;
        if (p.Current >= p.FirstShown) {
            DrawBar(p.Current);
        } else {
            ScrollRowUp();
        }
        break;
    case kKeyRight:
        if (p.Current >= p.Count) break;
        DrawEntry(p.Current);
        ++p.Current;
        if (p.Current > p.LastShown) {
            ScrollRowDown();
        } else {
            DrawBar(p.Current);
        }
        break;
    case kKeyLeft:
        if (p.Current <= 1) break;
        DrawEntry(p.Current);
        --p.Current;
        if (p.Current < p.FirstShown) {
            ScrollRowUp();
        } else {
            DrawBar(p.Current);
        }
        break;
    case kMouseRight:
        // The mouse moves the bar within its row only and never scrolls.
        if (AtRowEnd() || p.Current >= p.LastShown) break;
        MoveBar(p.Current + 1);
        break;
    case kMouseLeft:
        if (AtRowStart()) break;
        MoveBar(p.Current - 1);
        break;
    case kKeyHome:
        if (p.Columns == 1) {
            if (p.FirstShown == 1) {
                MoveBar(1);
            } else {
                GoFirst();
            }
        } else if (!AtRowStart()) {
            MoveBar(p.Current - (p.Current - 1) % p.Columns);
        }
        break;
    case kKeyEnd:
        if (p.Columns == 1) {
            if (p.Count <= p.LastShown) {
                MoveBar(p.Count);
            } else {
                GoLast();
            }
        } else if (!AtRowEnd()) {
            MoveBar(std::min(p.Current + p.Columns - p.Current % p.Columns, p.LastShown));
        }
        break;
    case kKeyCtrlHome:
        if (p.Current <= 1) break;
        if (p.FirstShown == 1) {
            MoveBar(1);
        } else {
            GoFirst();
        }
        break;
    case kKeyCtrlEnd:
        if (p.Current >= p.Count) break;
        if (p.LastShown == p.Count) {
            MoveBar(p.Count);
        } else {
            p.LastShown = p.Count;
            FirstFromLast();
            p.Current = p.Count;
            RedrawList();
        }
        break;
    case kKeyPgUp:
        PageUp();
        break;
    case kKeyPgDn:
        PageDown();
        break;
    case kKeySpace:
        if (PickerSettings.AllowLayoutToggle != 0) SwitchLayout();
        break;
    case kKeyEnter:
    case kMouseLeftButton:
        ChooseCurrent();
        break;
    case kKeyEsc:
    case kMouseRightButton:
        if (PickerSettings.AllowEsc != 0) {
            p.Status = 1;
            p.ChosenName.clear();
            p.Done = true;
        }
        break;
    default:
        break;
    }
}

void KeyLoop() {
    PickerState& p = Picker;
    if (p.Count == 0) {
        p.Status = 3;
        PutColored(p.Left + 1, p.ListTop + 1, PickerSettings.DirFg, PickerSettings.FrameBg,
                   "No files found.... press any key");
        ReadKeyCode();
        return;
    }
    for (;;) {
        HandlePointer(ReadKeyOrPointer());
        if (p.Count == 0) {
            // A directory just entered turned out empty.
            p.Status = 3;
            return;
        }
        if (p.Done) return;
    }
}

std::string PickFile(const std::string& pattern, uint16_t& status) {
    // Every listing of an earlier call was released when that call ended.
    Picker = PickerState{};
    Picker.Pattern = pattern;
    OutOfMemory = false;
    Picker.Detailed = PickerSettings.StartDetailed != 0;
    Picker.Columns = ColumnsFor(Picker.Detailed);

    if (!SavePickerScreen()) {
        status = 2;
        return std::string();
    }
    Picker.StartDir = CurrentDir();
    if (IoResult() != 0) {
        status = 99;
        RestorePickerScreen();
        return std::string();
    }
    Picker.Status = 0;
    SplitPattern(Picker.Pattern);
    ComputeWindow();
    ShowListing();
    if (OutOfMemory) {
        RestorePickerScreen();
        status = 2;
        return std::string();
    }
    KeyLoop();
    RestorePickerScreen();
    status = Picker.Status;
    return status == 0 ? Picker.ChosenName : std::string();
}

void StartPicker() {
    SetPickerDefaults();
    MouseThresholdX = 3;
}
