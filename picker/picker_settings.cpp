// The picker's settings record and its defaults.
#include "picker/picker_settings.h"

#include "platform/screen/screen_toolkit.h"

// All zeros until SetPickerDefaults replaces the whole record, which also discards any setting
// changed since.
PickerSettingsRecord PickerSettings{};
bool OutOfMemory = false;

void SetPickerDefaults() {
    PickerSettingsRecord s{};
    s.WindowLeft = 0;
    s.WindowTop = 12;
    s.ListRows = 10;
    // ANDed with 0x37 this stays 0x31: the directory bit 0x10 is set, the DOS hidden (0x02) and
    // system (0x04) bits are not.
    s.SearchAttr = 0x31;
    s.FrameStyle = 1;
    s.FrameFg = ColorScreen ? 7 : 15;
    s.FrameBg = ColorScreen ? 1 : 0;
    s.ListBg = 0;
    s.FileFg = 15;
    s.DirFg = ColorScreen ? 14 : 7;
    s.BarFg = 0;
    s.BarBg = ColorScreen ? 3 : 7;
    s.AllowEsc = 1;
    s.StartDetailed = 1;
    s.WideColumns = 5;
    s.HeaderBand = 0;
    s.RestoreScreen = 1;
    s.AllowLayoutToggle = 1;
    s.ListOrder = 1;
    s.ListDirectories = 1;
    s.PickDirectories = 0;
    PickerSettings = s;
}
