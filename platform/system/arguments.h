// The command-line arguments as the program sees them, in code page 437.
#pragma once

#include <string>
#include <vector>

int ParamCount();
// The n-th argument (1-based) in code page 437; "" when there is none.
std::string ParamStr(int n);
// Sets the arguments (CP437) as the program sees them: the driver passes argv converted with
// Cp437FromSystemName, so that no word is lost or changed; tests set their own.
void SetArguments(const std::vector<std::string>& args);
