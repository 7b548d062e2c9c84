// The program driver: start-up of every module, the cycles of trims or the help screen, shut-down.
#pragma once

// Runs the program on the arguments already set (SetArguments) and the terminal already chosen
// (StartTerminal); returns the exit code of a normal end.
int RunProgram();
// Reads /A= and /L= into TargetName and KeepLines; true when both are usable.
bool ReadSwitches();
// The background fill (/X, /CARACTER=, /FONDO=) and the banner box.
void PaintBackground();
