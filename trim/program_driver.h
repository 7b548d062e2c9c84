// The program driver: start-up of every module, the cycles of trims or the help screen, shut-down.
#pragma once

#include <string>
#include <vector>

// Runs the program on the arguments already set (SetArguments) and the terminal already chosen
// (StartTerminal); returns the exit code of a normal end.
int RunProgram();
// Reads /A=, /L= and /T= into TargetName, KeepLines and KeepBytes, and /S and /P into NoHeader and
// DryRun; true when /A= is usable and so is /L= or /T= (a limit to trim by).
bool ReadSwitches();
// The background fill (/X, /CARACTER=, /FONDO=) and the banner box.
void PaintBackground();

// True when one of the arguments (CP437) is --version or -V: the program then prints its version
// line and ends, before any terminal is touched.
bool VersionAsked(const std::vector<std::string>& args);
// Writes "podafila 1.0 (PODAFILA 1994 Versión 1.0 [Morva-2])" and a line end on standard output
// (UTF-8); returns the exit code: 0, or 1 when the line could not be written.
int PrintVersion();
