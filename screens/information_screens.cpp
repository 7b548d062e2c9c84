// The help screen and the sub-screens opened from it. The help screen and the extra switches are
// written with the toolkit's centred writers; the two board screens go mostly through the console
// output, so that its text colour (which ShowHelp's next clearing uses) is what they leave behind.
#include "screens/information_screens.h"

#include <string_view>

#include "platform/process/batch_reports.h"
#include "platform/screen/console.h"
#include "platform/screen/screen_toolkit.h"
#include "platform/system/cp437.h"
#include "screens/help_texts.h"

namespace {

constexpr uint8_t kLightGreyOnBlack = 7;
constexpr uint8_t kWhiteOnBlack = 15;
constexpr uint8_t kLightRedOnBlack = 12;
constexpr uint8_t kBlinkingWhiteOnBlack = 143;
constexpr uint8_t kYellowOnBlack = 14;

void Centered(int row, int fg, int bg, std::string_view utf8) {
    PutCentered(row, fg, bg, Cp437(utf8));
}

void Write(std::string_view utf8) {
    ConsoleWrite(Cp437(utf8));
}
void WriteLine(std::string_view utf8 = "") {
    ConsoleWriteLine(Cp437(utf8));
}

void PaintHelpScreen() {
    PanelBox(1, 1, 80, 3, 7, 1, 1);
    for (const help_texts::CenteredLine& line : help_texts::kHelpLines)
        Centered(line.row, line.fg, line.bg, line.text);
    Centered(24, 0, 7, help_texts::kMenuLine1);
    Centered(25, 0, 7, help_texts::kMenuLine2);
}

// Sub-screens take any key, mouse codes included, and discard it.
void WaitForAnyKey() {
    (void)ReadKeyCode();
}

} // namespace

bool ShowHelp() {
    bool leave = false;
    while (!leave) {
        // The first clearing uses the colour the console had at start; later ones the grey set
        // below.
        ConsoleClear();
        PaintHelpScreen();
        // Nobody sees the screen in a batch run: the help goes to standard output instead, and a
        // help that could not get there is a failure the caller must see.
        if (!WriteScreenWithoutTerminal()) return false;
        ConsoleTextAttr = kLightGreyOnBlack;
        const KeyCode key = static_cast<KeyCode>(UpCase(static_cast<char>(ReadKeyCode())));
        switch (key) {
        case 'C':
            ShowBoardScreenC();
            break;
        case 'N':
            ShowBoardScreenN();
            break;
        case 'B':
            ShowTesterCredits();
            break;
        case '?':
            ShowExtraSwitches();
            break;
        default:
            leave = true;
            break;
        }
    }
    return true;
}

void ShowExtraSwitches() {
    int row = help_texts::kExtraSwitchesFirstRow;
    for (std::string_view line : help_texts::kExtraSwitches)
        Centered(row++, 15, 4, line);
    WaitForAnyKey();
}

void ShowTesterCredits() {
    ConsoleClear();
    PanelBox(10, 7, 70, 17, 11, 1, 1);
    Centered(8, 13, 1, help_texts::kTesterTitle);
    PutCentered(9, 13, 1, RepeatChar(52, Cp437("─")[0]));
    Centered(12, 15, 1, help_texts::kTesterName);
    Centered(14, 7, 1, help_texts::kTesterLine1);
    Centered(15, 7, 1, help_texts::kTesterLine2);
    WaitForAnyKey();
}

void ShowBoardScreenC() {
    ConsoleClear();
    ConsoleTextAttr = kWhiteOnBlack;
    for (std::string_view line : help_texts::kBoardCDrawing)
        WriteLine(line);
    ConsoleTextAttr = kLightRedOnBlack;
    WriteLine(help_texts::kBoardCLetters[0]);
    WriteLine(help_texts::kBoardCLetters[1]);
    // The last block line is left open so that "BBS" follows it on the same row.
    Write(help_texts::kBoardCLetters[2]);
    ConsoleTextAttr = kBlinkingWhiteOnBlack;
    WriteLine("BBS");
    ConsoleTextAttr = kLightGreyOnBlack;
    constexpr std::string_view kIndent = "          ";
    WriteLine();
    Write(kIndent);
    Write("Telefono: ");
    WriteLine(help_texts::kBoardCPhone);
    WriteLine(help_texts::kBoardCHours);
    Write(kIndent);
    Write("Modem: ");
    WriteLine(help_texts::kBoardCModem);
    WriteLine(help_texts::kBoardCFocus);
    WriteLine();
    Write(kIndent);
    Write("Operador: ");
    WriteLine(help_texts::kBoardCOperator);
    WaitForAnyKey();
}

void ShowBoardScreenN() {
    ConsoleClear();
    int row = 1;
    for (std::string_view line : help_texts::kBoardNBlock)
        Centered(row++, 0, 7, line);
    ConsoleGotoXY(1, 14);
    ConsoleTextAttr = kYellowOnBlack;
    for (std::string_view line : help_texts::kBoardNDescription)
        WriteLine(line);
    ConsoleTextAttr = kLightGreyOnBlack;
    WriteLine();
    Write("Operador: ");
    Write(help_texts::kBoardNOperator);
    WriteLine(".");
    WaitForAnyKey();
}
