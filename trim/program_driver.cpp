// The program driver: brings up every module in order, keeps the user's screen in slot 1, runs the
// cycles of trims (or the help screen) and gives the screen back at the end.
#include "trim/program_driver.h"

#include <cstdio>

#include "picker/pick_file.h"
#include "platform/process/batch_reports.h"
#include "platform/process/program_exit.h"
#include "platform/process/system_services.h"
#include "platform/screen/console.h"
#include "platform/screen/keyboard_mouse.h"
#include "platform/screen/screen_toolkit.h"
#include "platform/screen/window_kit.h"
#include "platform/system/cp437.h"
#include "platform/system/dos_errors.h"
#include "platform/terminal/terminal.h"
#include "screens/information_screens.h"
#include "trim/display_format.h"
#include "trim/file_checks.h"
#include "trim/program_variables.h"
#include "trim/switches.h"
#include "trim/trim_operation.h"

namespace {

constexpr uint8_t kDefaultFillChar = 219;
constexpr uint8_t kDefaultFillColour = 15;
constexpr int kBannerLeft = 8, kBannerRight = 72;
constexpr int kUsageExitCode = 2;

void StartModules() {
    StartSystemServices();
    StartConsole();
    StartScreenWriter();
    StartKeyAndMouse();
    StartKeyboardMouse();
    StartWindowKit();
    StartFileChecks();
    StartPicker();
    StartSwitches();
    StartDisplayFormat();
}

// The cycles: a trim (with the picker, one after another) or the help screen. failed is set when a
// cycle showed an error box or lost the help text.
void RunCycles(bool& failed) {
    do {
        // A runtime error names the file of this cycle and a cause met in this cycle alone.
        SetRuntimeStopName("");
        ForgetFailureCauses();
        TargetName = "";
        KeepLines = 0;
        KeepBytes = 0;
        // A word that asks for the help screen wins over whatever else is given.
        BothSwitches = ReadSwitches() && !HelpAsked();
        if (BothSwitches) {
            PaintBackground();
            if (!TrimFile()) failed = true;
        } else {
            // The help screen never asks for another cycle.
            if (!ShowHelp()) failed = true;
        }
    } while (PickerLoop);
}

} // namespace

bool VersionAsked(const std::vector<std::string>& args) {
    for (const std::string& a : args)
        if (a == "--version" || a == "-V") return true;
    return false;
}

int PrintVersion() {
    // A version line that never arrived (a full disk, a closed pipe) must not read as success.
    return PrintLine(stdout,
                     Utf8FromCp437(Cp437("podafila 1.0 (PODAFILA 1994 Versión 1.0 [Morva-2])")))
               ? 0
               : 1;
}

bool ReadSwitches() {
    const std::string target = SwitchText("/A=");
    const int32_t lines = SwitchNumber("/L=");
    const int64_t bytes = SwitchSize("/T=");
    if (!target.empty()) TargetName = target;
    if (lines > 0) KeepLines = lines;
    if (bytes > 0) KeepBytes = bytes;
    NoHeader = SwitchPresent("/S");
    DryRun = SwitchPresent("/P");
    return !target.empty() && (lines > 0 || bytes > 0);
}

void PaintBackground() {
    uint8_t character = kDefaultFillChar;
    uint8_t colour = 0;
    const int32_t characterSwitch = SwitchNumber("/CARACTER=");
    if (characterSwitch > 0) character = static_cast<uint8_t>(characterSwitch & 0xFF);
    if (character == 0) character = kDefaultFillChar;
    const int32_t colourSwitch = SwitchNumber("/FONDO=");
    if (colourSwitch > 0) colour = static_cast<uint8_t>(colourSwitch & 0xFF);
    if (!SwitchPresent("/X")) {
        if (colour == 0) colour = kDefaultFillColour;
        // The colour is a whole attribute: MakeAttr(colour, 0) is the colour itself.
        FillArea(1, 1, 80, 25, colour, 0, character);
    }
    ExplodeBox(kBannerLeft, 5, kBannerRight, 9, 7, 1, 1);
    PutCenteredIn(kBannerLeft, kBannerRight, 6, 15, 1,
                  Cp437("PODAFILA 1994 Versión 1.0 [Morva-2] Compilación: 29/09/94"));
    PutCenteredIn(kBannerLeft, kBannerRight, 7, 15, 1,
                  Cp437("Edición para Linux: recorta registros a sus últimas N líneas"));
    PutCenteredIn(kBannerLeft, kBannerRight, 8, 7, 1,
                  Cp437("En terminal o sin ella, desde cron, con teclado y ratón"));
}

int RunProgram() {
    StartModules();
    SaveScreenSlot(1);
    HideCursor();
    ExplodeDelay = 5;
    PickerLoop = false;
    BothSwitches = false;
    bool failed = false;
    // A command line that cannot run does nothing: on a terminal the help screen shows what it
    // takes, and the reason follows on standard error, where a job's log keeps it.
    const std::string usage = UsageError();
    if (!usage.empty()) {
        if (TerminalInteractive()) ShowHelp();
        ReportAfterTerminal(usage);
    } else {
        RunCycles(failed);
    }
    ShowCursor();
    RestoreScreenSlot(1);
    DisposeScreenSlot(1);
    PresentScreen();
    if (!usage.empty()) return kUsageExitCode;
    // A failure must never read as success to the job that ran the program.
    return failed ? 1 : 0;
}
