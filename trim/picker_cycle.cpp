// The wildcard branch of a trim: the picker over the banner with its instruction lines, then the
// line-count prompt for the file chosen.
#include "trim/picker_cycle.h"

#include "picker/pick_file.h"
#include "platform/cp437.h"
#include "platform/screen_toolkit.h"
#include "platform/system_services.h"
#include "platform/terminal.h"
#include "trim/number_prompt.h"
#include "trim/trim_operation.h"

namespace {

constexpr int kScreenSlot = 2;

} // namespace

void ChooseFromPattern(uint16_t& status) {
    status = 0;
    if (!TerminalInteractive()) {
        // Nobody can choose: leave as Esc would, say why where a batch run is read, and end with a
        // failure, since nothing was trimmed.
        ReportWithoutTerminal(
            Cp437("Se necesita una terminal para elegir archivos con el patrón «") + TargetName +
            Cp437("»"));
        ErrorBoxShown = true;
        status = 1;
        return;
    }
    SaveScreenSlot(kScreenSlot);
    PutCentered(11, 15, 4, Cp437("        Seleccione el archivo que desea procesar       "));
    PutCentered(24, 15, 4, Cp437(" [Espaciadora] Apaisado [Enter] Confirmar [Esc] Salir  "));
    TargetName = PickFile(TargetName, status);
    TargetAsTyped = TargetName;
    if (status == 0) {
        RestoreScreenSlot(kScreenSlot);
        ShowCursor();
        ExplodeBox(6, 13, 74, 17, 3, 0, 1);
        KeepLines = AskNumber(Cp437("Cantidad de líneas para «") + TargetName + Cp437("» "), 8, 15,
                              KeepLines, 9);
        HideCursor();
    }
    RestoreScreenSlot(kScreenSlot);
    DisposeScreenSlot(kScreenSlot);
}

bool HasWildcard(const std::string& name) {
    return name.find_first_of("*?") != std::string::npos;
}
