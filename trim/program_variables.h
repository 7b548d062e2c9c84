// The program-wide variables of the trimming run: written by the driver at the start of each cycle
// (ReadSwitches) and by TrimFile alone (the picker's choice, the prompt's answer, PickerLoop).
#pragma once

#include <cstdint>
#include <string>

// The file name or wildcard pattern from /A= (CP437, upper case); after a choice in the picker, the
// chosen file's name.
extern std::string TargetName;
// The number of lines to keep.
extern int32_t KeepLines;
// The most bytes the kept lines may take (/T=), the header not counted; 0 for no such limit.
extern int64_t KeepBytes;
// The result holds the kept lines alone, without the header (/S).
extern bool NoHeader;
// A dry run (/P): every stage up to the decision, then nothing written.
extern bool DryRun;
// Result of ReadSwitches in the current cycle.
extern bool BothSwitches;
// Another cycle is due after the current one.
extern bool PickerLoop;
