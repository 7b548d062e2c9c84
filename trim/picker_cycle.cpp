// The wildcard branch of a trim: the picker over the banner with its instruction lines, then the
// line-count prompt for the file chosen.
#include "trim/picker_cycle.h"

#include "picker/pick_file.h"
#include "platform/screen/screen_toolkit.h"
#include "platform/screen/window_kit.h"
#include "platform/system/cp437.h"
#include "trim/display_format.h"
#include "trim/number_prompt.h"

namespace {

constexpr int kScreenSlot = 2;
// The line-count prompt: its box, and the place and size of its field.
constexpr int kPromptBoxLeft = 6, kPromptBoxTop = 13, kPromptBoxRight = 74, kPromptBoxBottom = 17;
constexpr int kPromptCol = 8, kPromptRow = 15, kPromptDigits = 9;
// The prompt, "[", the digits and "]" end one blank before the box's right frame, on their row.
constexpr int kPromptRoom = kPromptBoxRight - 1 - kPromptCol - (kPromptDigits + 2);

} // namespace

PickerChoice ChooseFromPattern(const std::string& pattern, int32_t keepLines) {
    PickerChoice choice;
    choice.keepLines = keepLines;
    SaveScreenSlot(kScreenSlot);
    PutCentered(11, 15, 4, Cp437("        Seleccione el archivo que desea procesar       "));
    PutCentered(24, 15, 4, Cp437(" [Espaciadora] Apaisado [Enter] Confirmar [Esc] Salir  "));
    // The pattern as typed: a directory of it that this user may search but not list is then found
    // by its own letters.
    choice.name = PickFile(pattern, choice.status);
    if (choice.status == 0) {
        RestoreScreenSlot(kScreenSlot);
        ShowCursor();
        ExplodeBox(kPromptBoxLeft, kPromptBoxTop, kPromptBoxRight, kPromptBoxBottom, 3, 0, 1);
        // A long path is shown shortened, so that the field stays in the box on the prompt's row.
        const std::string prompt =
            FitName(Cp437("Cantidad de líneas para «"), choice.name, Cp437("» "), kPromptRoom);
        choice.keepLines = AskNumber(prompt, kPromptCol, kPromptRow, keepLines, kPromptDigits);
        HideCursor();
    }
    RestoreScreenSlot(kScreenSlot);
    DisposeScreenSlot(kScreenSlot);
    return choice;
}

bool HasWildcard(const std::string& name) {
    return name.find_first_of("*?") != std::string::npos;
}
