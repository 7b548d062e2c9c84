// Drawing the picker's window and its entries.
#include "picker/entry_layout.h"

#include <algorithm>

#include "picker/directory_listing.h"
#include "picker/picker_settings.h"
#include "platform/files/dos_files.h"
#include "platform/screen/screen_toolkit.h"
#include "platform/system/cp437.h"
#include "platform/terminal/virtual_screen.h"

namespace {

// The trailing blank separates the month from the day that FormatEntry appends right after it.
constexpr const char* kMonthTexts[12] = {"Jan ", "Feb ", "Mar ", "Apr ", "May ", "Jun ",
                                         "Jul ", "Aug ", "Sep ", "Oct ", "Nov ", "Dec "};
constexpr int64_t kMaxPlainSize = 99999999; // eight digits
constexpr int64_t kMaxScaledSize = 9999999; // seven digits and the unit letter

// ComputeWindow moves ListTop away from Top only when it grants the header band, so comparing the
// two tells the drawing code which layout is in force. The answer holds only once ComputeWindow
// has run.
bool BandReserved() {
    return Picker.ListTop != Picker.Top;
}

// The name shown for an entry: its real name, or the parts of a record built without one.
std::string DisplayedName(const PickerEntry& e) {
    if (!e.RealName.empty()) return e.RealName;
    // AddEntry cuts at the first dot, so "a.tar.gz" is held as "a" and "tar.gz", and joining them
    // with one dot restores the whole name.
    return e.Ext.empty() ? e.Name : e.Name + "." + e.Ext;
}

// The shown entry at k, or none when k lies outside the window.
const PickerEntry* ShownEntry(int k) {
    // The window test comes first because EntryAt walks the chain link by link; an entry that
    // would not be drawn costs no walk.
    if (k < Picker.FirstShown || k > Picker.LastShown) return nullptr;
    return EntryAt(k);
}

// The blank on either side belongs to the written text, so the bar's colour reaches one cell past
// the name, and drawing the entry again in plain colours covers exactly the same cells.
void WriteEntry(int k, const PickerEntry& e, Attr attr) {
    PutText(ColumnOf(k), RowOf(k), attr, " " + FormatEntry(e) + " ");
}

} // namespace

// Sets the geometry that the drawing routines read from Picker, so it has to run before them and
// again after a change of view or window settings. Settings out of range fall back to a centred
// window, 8 rows or top row 5.
void ComputeWindow() {
    const PickerSettingsRecord& s = PickerSettings;
    const int width = Picker.Detailed ? 54 : kWideCell * s.WideColumns + 1;
    if (s.WindowLeft == 0 || s.WindowLeft > 80) {
        Picker.Left = (80 - width) / 2;
    } else {
        // Pulls the window left until its right edge fits on the 80 columns: in the detailed view
        // a WindowLeft of 40 becomes 26, which puts Right at 80.
        Picker.Left = std::min<int>(s.WindowLeft, 80 - width);
    }
    Picker.Right = Picker.Left + width;
    Picker.Rows = (s.ListRows >= 1 && s.ListRows <= 23) ? s.ListRows : 8;
    Picker.Top = (s.WindowTop >= 1 && s.WindowTop <= ScreenRows - 2) ? s.WindowTop : 5;
    const bool band = s.HeaderBand != 0 && Picker.Top + 4 < ScreenRows - 2;
    Picker.ListTop = band ? Picker.Top + 4 : Picker.Top;
    Picker.Bottom = Picker.ListTop + Picker.Rows + 1;
    // A window that is too low moves up and keeps its row count. On a 25-row screen, Top 10 with
    // the band and 12 rows gives ListTop 14 and Bottom 27; they become 12 and 25, and Top becomes
    // 8.
    if (Picker.Bottom > ScreenRows) {
        Picker.Bottom = ScreenRows;
        Picker.ListTop = Picker.Bottom - Picker.Rows - 1;
        Picker.Top = band ? Picker.ListTop - 4 : Picker.ListTop;
    }
}

void DrawWindow() {
    const PickerSettingsRecord& s = PickerSettings;
    const PickerState& p = Picker;
    if (!BandReserved()) {
        ClearArea(p.Left, p.Top, p.Right, p.Bottom, s.FileFg, s.ListBg);
    } else {
        ClearArea(p.Left, p.Top, p.Right, p.ListTop - 1, s.FrameFg, s.FrameBg);
        ClearArea(p.Left, p.ListTop, p.Right, p.Bottom, s.FileFg, s.ListBg);
    }
    // Styles 5 to 9 are frames 0 to 4 with a shadow. The shadow needs a free column to the right
    // and a free row below, and is left out when either is missing.
    if (s.FrameStyle >= 5 && s.FrameStyle <= 9) {
        FrameBox(p.Left, p.Top, p.Right, p.Bottom, s.FrameFg, s.FrameBg, s.FrameStyle - 5);
        if (p.Right < 80 && p.Bottom < ScreenRows) {
            const std::string block = Cp437("█");
            for (int row = p.Top + 1; row <= p.Bottom + 1; ++row) {
                PutText(p.Right + 1, row, ShadowAttr, block);
            }
            PutText(p.Left + 1, p.Bottom + 1, ShadowAttr, RepeatChar(p.Right - p.Left, block[0]));
        }
    } else {
        FrameBox(p.Left, p.Top, p.Right, p.Bottom, s.FrameFg, s.FrameBg, s.FrameStyle);
    }
    if (BandReserved()) {
        HorizontalRule(p.Left + 1, p.Right - 1, p.ListTop, s.FrameFg, s.FrameBg, s.FrameStyle);
        std::string leftEnd = " ";
        std::string rightEnd = " ";
        // The rule's ends must join the frame's sides, so each style shares its junction pieces
        // with its shadowed twin five higher. Other styles get blanks.
        switch (s.FrameStyle) {
        case 1:
        case 6:
            leftEnd = Cp437("├");
            rightEnd = Cp437("┤");
            break;
        case 2:
        case 7:
            leftEnd = Cp437("╠");
            rightEnd = Cp437("╣");
            break;
        case 3:
        case 8:
            leftEnd = Cp437("╟");
            rightEnd = Cp437("╢");
            break;
        case 4:
        case 9:
            leftEnd = Cp437("╞");
            rightEnd = Cp437("╡");
            break;
        default:
            break;
        }
        const Attr frame = MakeAttr(s.FrameFg, s.FrameBg);
        PutText(p.Left, p.ListTop, frame, leftEnd);
        PutText(p.Right, p.ListTop, frame, rightEnd);
    }
}

void DrawTitle() {
    if (BandReserved()) return;
    const PickerSettingsRecord& s = PickerSettings;
    const std::string dir = NameAsShown(Picker.DirPrefix);
    const std::string mask = NameAsShown(Picker.Mask);
    // The title starts at Left + 2 and must stop before the right side. The floor of 2 leaves a
    // cell for the arrow and at least one for the mask.
    const size_t room = static_cast<size_t>(std::max(Picker.Right - Picker.Left - 2, 2));
    std::string t = dir + mask;
    if (t.size() > room) {
        // The mask always shows, then as much of the directory's end as fits behind the arrow.
        const size_t left = room - 1;
        // With room for 52 cells and a mask of 5, the arrow takes one and the last 46 of the
        // directory fill the rest. The substr start cannot go below zero, since this branch runs
        // only when both texts together exceed the room.
        t = Cp437("◄") + (mask.size() >= left
                              ? ShownName(mask, static_cast<int>(left))
                              : dir.substr(dir.size() - (left - mask.size())) + mask);
    }
    PutText(Picker.Left + 2, Picker.Top, MakeAttr(s.FrameFg, s.FrameBg), t);
}

std::string FormatEntry(const PickerEntry& e) {
    const std::string name = RightPadded(ShownName(DisplayedName(e)), kNameCells, ' ');
    if (!Picker.Detailed) return name;

    const DosDateTime dt = UnpackDateTime(e.Time);
    std::string text = name;
    text += IsDirectory(e.Attributes) ? LeftPadded("<DIR>", kSizeCells, ' ')
                                      : LeftPadded(SizeText(e.Size), kSizeCells, ' ');
    text += "    ";
    // The range test guards the table index: an entry with an all-zero DOS date has month 0.
    if (dt.month >= 1 && dt.month <= 12) text += kMonthTexts[dt.month - 1];
    text += LeftPadded(LongToText(dt.day), 2, '0') + "," + LongToText(dt.year) + "    ";
    // Hours 0 to 12 stand unchanged with "a": midnight reads " 0:00a" and noon "12:00a".
    const bool afternoon = dt.hour > 12;
    text += LeftPadded(LongToText(afternoon ? dt.hour - 12 : dt.hour), 2, ' ') + ":" +
            LeftPadded(LongToText(dt.minute), 2, '0') + (afternoon ? "p" : "a");
    text += "  " + AttrLetters(e.Attributes);
    return text;
}

// Each letter has its own fixed cell, so the letters line up from row to row whichever bits are
// set.
std::string AttrLetters(uint8_t attributes) {
    std::string letters = "    ";
    if (attributes & kAttrReadOnly) letters[0] = 'R';
    if (attributes & kAttrHidden) letters[1] = 'H';
    if (attributes & kAttrSystem) letters[2] = 'S';
    if (attributes & kAttrArchive) letters[3] = 'A';
    return letters;
}

std::string ShownName(const std::string& realName, int width) {
    // A stand-in takes one cell, and no cut falls inside the bytes of a character it stands for.
    const std::string name = NameAsShown(realName);
    // The width counts the "~" too: at 12, five characters of the start and six of the end remain.
    // A width below 1 is not allowed for.
    if (static_cast<int>(name.size()) <= width) return name;
    // The end usually tells rotated logs apart, so it gets the larger half.
    const size_t head = static_cast<size_t>((width - 1) / 2);
    const size_t tail = static_cast<size_t>(width - 1) - head;
    return name.substr(0, head) + "~" + name.substr(name.size() - tail);
}

std::string SizeText(int64_t size) {
    if (size <= kMaxPlainSize) return LongToText(size);
    static constexpr char kUnits[] = {'K', 'M', 'G'};
    int64_t value = size;
    char unit = 'K';
    for (char u : kUnits) {
        // Rounds up at each step, so a size is never understated: 100000000 bytes show as 97657K.
        // The loop stops at the first unit that fits seven digits, and G stands as the last
        // resort.
        value = (value + 1023) / 1024;
        unit = u;
        if (value <= kMaxScaledSize) break;
    }
    return LongToText(value) + unit;
}

// Entries run across each row before the next one starts. With 3 columns and FirstShown 7, entry
// 11 is at offset 4: second list row, second column. Columns must not be zero.
int RowOf(int k) {
    return Picker.ListTop + 1 + (k - Picker.FirstShown) / Picker.Columns;
}

int ColumnOf(int k) {
    return Picker.Left + 1 + ((k - Picker.FirstShown) % Picker.Columns) * kWideCell;
}

void DrawEntry(int k) {
    const PickerEntry* e = ShownEntry(k);
    if (e == nullptr) return;
    const PickerSettingsRecord& s = PickerSettings;
    WriteEntry(k, *e, MakeAttr(IsDirectory(e->Attributes) ? s.DirFg : s.FileFg, s.ListBg));
}

// Moving the bar takes DrawEntry on the old position and DrawBar on the new one; neither restores
// the other's cells.
void DrawBar(int k) {
    const PickerEntry* e = ShownEntry(k);
    if (e != nullptr) WriteEntry(k, *e, MakeAttr(PickerSettings.BarFg, PickerSettings.BarBg));
}

void RedrawList() {
    const PickerSettingsRecord& s = PickerSettings;
    const PickerState& p = Picker;
    // A view ending at the last entry may leave part of the bottom row over from the page before.
    if (p.Columns > 1 && p.LastShown == p.Count) {
        ClearArea(p.Left + 1, p.Bottom - 1, p.Right - 1, p.Bottom - 1, s.FileFg, s.ListBg);
    }
    for (int k = p.FirstShown; k <= p.LastShown; ++k) {
        // The current entry is left to DrawBar below, so it is not painted first in plain colours.
        // In an empty listing DrawBar finds no entry and draws nothing.
        if (k != p.Current && k <= p.Count) DrawEntry(k);
    }
    DrawBar(p.Current);
}

// The result has exactly w characters: longer text loses its end, and a negative w gives an empty
// string.
std::string RightPadded(const std::string& s, int w, char c) {
    std::string out(static_cast<size_t>(std::max(w, 0)), c);
    out.replace(0, std::min(s.size(), out.size()), s.substr(0, out.size()));
    return out;
}

std::string LeftPadded(const std::string& s, int w, char c) {
    const size_t width = static_cast<size_t>(std::max(w, 0));
    // Text that is too long keeps its start, so a number wider than its field loses its low
    // digits: "1234" in 2 cells becomes "12". Choose widths that hold the largest value.
    if (s.size() > width) return s.substr(0, width);
    return std::string(width - s.size(), c) + s;
}

std::string LongToText(int64_t v) {
    return std::to_string(v);
}
