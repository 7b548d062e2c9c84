// The program entry: closed standard descriptors taken by /dev/null, the arguments in code page
// 437, the version line when it is asked for, else the signals caught, the terminal chosen and the
// driver run.
#include <string>
#include <vector>

#include "platform/arguments.h"
#include "platform/cp437.h"
#include "platform/dos_files.h"
#include "platform/program_exit.h"
#include "platform/signals.h"
#include "platform/terminal.h"
#include "trim/program_driver.h"

int main(int argc, char** argv) {
    KeepStandardFilesTaken();
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        // Every word is kept whole: a name reaches its file by the system's bytes, whatever
        // code page 437 can show of it.
        args.push_back(Cp437FromSystemName(argv[i]));
    }
    if (VersionAsked(args)) return PrintVersion();
    StartSignals();
    StartTerminal();
    SetArguments(args);
    ExitProgram(RunProgram());
}
