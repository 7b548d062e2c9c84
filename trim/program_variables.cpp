// The program-wide variables of the trimming run.
#include "trim/program_variables.h"

std::string TargetName;
int32_t KeepLines = 0;
int64_t KeepBytes = 0;
bool NoHeader = false;
bool DryRun = false;
bool BothSwitches = false;
bool PickerLoop = false;
