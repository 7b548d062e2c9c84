// The command-line switches: flags such as /X and valued switches such as /A=, case-insensitive.
#pragma once

#include <cstdint>
#include <string>

void StartSwitches();
// "a".."z" become capitals; every other character stays.
std::string UpperCased(const std::string& text);
// True when an argument equals name (ignoring case).
bool SwitchPresent(const std::string& name);
// The upper-cased value of the last argument that starts with name: the characters after it. ""
// when no argument matches.
std::string SwitchText(const std::string& name);
// The same value with the letters as the user typed them.
std::string SwitchTextAsTyped(const std::string& name);
// The name to look up on disk for targetName: /A= with the letters as the user typed them when
// targetName is the name from the command line, else targetName as it stands (the picker's
// choice, a caller's own). A name is looked up as typed first, and shown so.
std::string TargetToLookUp(const std::string& targetName);
// The value read as a signed 32-bit number: 0 when absent or empty, -1 when not a valid number.
int32_t SwitchNumber(const std::string& name);
// The value read as a size in bytes: a number as SwitchNumber reads it, optionally followed by K, M
// or G (either case) for 1024, 1024^2 or 1024^3 times it, the product in 64 bits. 0 when absent or
// empty, -1 when not a valid size; a negative number gives a negative size.
int64_t SwitchSize(const std::string& name);

// True when a word of the command line asks for the help screen: --help, -h, -? or /?, wherever
// it stands and whatever else is given.
bool HelpAsked();

// Why the command line cannot run, as the line for standard error names it (CP437), or "" when it
// can: a word starting with "-" other than --help, -h, -?, --version and -V ("argumento desconocido
// «--dry-run»"), a word that is no switch, such as a second name, an empty or missing /A=, neither
// /L= nor /T= ("falta /L="), an /L= that is no count above 0 ("cantidad de líneas no válida «5k»")
// and a /T= that is no size above 0 ("tamaño no válido «1.5M»").
// Words starting with "/" that are no switch of the program are left alone, as are the values of
// /CARACTER= and /FONDO=, and a switch given twice counts by its last word. Nothing is wrong with
// no arguments at all, nor with a word that asks for the help screen (HelpAsked) among them.
std::string UsageError();
