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
// The value read as a signed 32-bit number: 0 when absent or empty, -1 when not a valid number.
int32_t SwitchNumber(const std::string& name);
