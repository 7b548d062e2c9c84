// The command-line arguments, kept as the driver set them.
#include "platform/system/arguments.h"

namespace {

std::vector<std::string> gArguments;

} // namespace

int ParamCount() {
    return static_cast<int>(gArguments.size());
}

std::string ParamStr(int n) {
    if (n < 1 || n > ParamCount()) return "";
    return gArguments[static_cast<size_t>(n - 1)];
}

void SetArguments(const std::vector<std::string>& args) {
    gArguments = args;
}
