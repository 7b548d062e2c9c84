// The program entry: closed standard descriptors taken by /dev/null, the arguments in code page
// 437, the version line when it is asked for, else the signals caught, the terminal chosen and the
// driver run.
#include <string>
#include <vector>

#include "platform/files/dos_files.h"
#include "platform/process/program_exit.h"
#include "platform/system/arguments.h"
#include "platform/system/cp437.h"
#include "platform/system/signals.h"
#include "platform/terminal/terminal.h"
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
