// The line-count prompt: a number of at most maxDigits digits typed behind a prompt, through the
// console output.
#pragma once

#include <cstdint>
#include <string>

// Shows prompt at (column, row) followed by a field of maxDigits cells that starts with the digits
// of defaultValue (when above 0), and returns the number typed when Enter is pressed (0 for an
// empty field). Cannot be left with Esc.
int32_t AskNumber(const std::string& prompt, int column, int row, int32_t defaultValue,
                  int maxDigits);
