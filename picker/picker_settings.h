// The file picker's configuration: one record of bytes filled with its defaults at start-up (colour
// or monochrome, after the toolkit has found the display kind), and the out-of-memory flag.
#pragma once

#include <cstdint>

struct PickerSettingsRecord {
    uint8_t WindowLeft;        // 0 or above 80 centres the window
    uint8_t WindowTop;         // 0 or above ScreenRows - 2 gives 5
    uint8_t ListRows;          // outside 1-23 gives 8
    uint8_t SearchAttr;        // ANDed with 0x37: 16 asks for the directory pass
    uint8_t FrameStyle;        // 5-9: style minus 5 plus a drop shadow
    uint8_t FrameFg, FrameBg;  // frame and title
    uint8_t ListBg;            // list area and entries
    uint8_t FileFg;            // file entries and the list messages
    uint8_t DirFg;             // directory entries
    uint8_t BarFg, BarBg;      // the selection bar
    uint8_t AllowEsc;          // Esc and the right button leave the picker
    uint8_t StartDetailed;     // open in the detailed layout
    uint8_t WideColumns;       // entries a row in the wide layout
    uint8_t HeaderBand;        // a band of three rows between the top line and the list
    uint8_t RestoreScreen;     // put the screen back when the picker ends
    uint8_t AllowLayoutToggle; // Space switches the layout
    uint8_t ListOrder;         // 1: order found; else counted from the last entry backwards
    uint8_t ListDirectories;   // include the directory pass
    uint8_t PickDirectories;   // Enter on a directory returns it instead of opening it
};

extern PickerSettingsRecord PickerSettings;

// Set by any memory check of the picker that fails; cleared when PickFile starts and before each
// listing is read.
extern bool OutOfMemory;

// Fills PickerSettings with the defaults for the display kind (ColorScreen).
void SetPickerDefaults();
