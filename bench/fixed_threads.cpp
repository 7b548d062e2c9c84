// The program itself, built from the same library, with the counting pass's thread count fixed
// through the engine's test seam instead of chosen from the file's size and the CPUs: the benchmark
// runs it to show what each thread count gives. Not installed, not part of the program.
//
//   fixed_threads THREADS podafila-arguments...
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/process/program_exit.h"
#include "platform/system/arguments.h"
#include "platform/system/cp437.h"
#include "platform/terminal/terminal.h"
#include "trim/line_engine.h"
#include "trim/line_engine_for_tests.h"
#include "trim/program_driver.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    SetParallelCountForTests(std::max(1, std::atoi(argv[1])), 0);
    StartTerminal();
    std::vector<std::string> args;
    for (int i = 2; i < argc; ++i) {
        std::string word;
        if (Cp437FromUtf8(argv[i], word)) args.push_back(word);
    }
    SetArguments(args);
    ExitProgram(RunProgram());
}
