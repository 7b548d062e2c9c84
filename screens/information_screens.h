// The help screen shown when the required switches are missing, and the sub-screens behind its
// keys.
#pragma once

// Paints the help screen and reads keys until one that opens no sub-screen; without a terminal the
// help screen is written to standard output as text. False when that text could not be written
// (the reason is then on standard error).
bool ShowHelp();
void ShowExtraSwitches();
void ShowTesterCredits();
void ShowBoardScreenC();
void ShowBoardScreenN();
