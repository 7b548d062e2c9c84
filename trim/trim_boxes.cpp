// The trim's boxes and header text.
#include "trim/trim_boxes.h"

#include <string>

#include "platform/process/batch_reports.h"
#include "platform/process/program_exit.h"
#include "platform/screen/console.h"
#include "platform/screen/screen_toolkit.h"
#include "platform/system/cp437.h"
#include "platform/system/dos_errors.h"
#include "platform/terminal/terminal.h"
#include "trim/display_format.h"

namespace {

constexpr int kBarWidth = 50;
// The dropping, copying and done boxes: columns 10-70, rows 17-21; the count-down is centred on
// their bottom row.
constexpr int kProgressLeft = 10, kProgressRight = 70;
constexpr int kCountDownRow = 21;
// The texts centred in the boxes of columns 4-77 keep a blank inside the frame on either side; the
// reading box centres its texts in columns 15-65. A name in them is shortened to fit (FitName).
constexpr int kBoxTextRoom = 69;
constexpr int kReadingTextRoom = 51;
constexpr int16_t kErrorPause = 5000;
constexpr int16_t kRefusalPause = 5000;
constexpr int16_t kDonePause = 2000;

// An error box was shown during the trim under way (TrimFile reports it), and its message with the
// whole name (a dry run tells it on its line).
bool gErrorBoxShown = false;
std::string gLastError;

} // namespace

std::string HeaderLines(const TrimRun& run, int64_t pad) {
    if (!run.withHeader) return "";
    const TextKind kind = run.reader.Kind();
    const std::string lines[] = {Cp437("≡ PODAFILA 1994 Versión 1.0 [Morva-2]"),
                                 Cp437("≡ ") + DateStamp(),
                                 std::string(static_cast<size_t>(pad), ' ')};
    std::string out;
    for (const std::string& line : lines)
        out += kind == TextKind::Dos ? line + "\r\n" : Utf8FromCp437(line) + "\n";
    return out;
}

void ShowCountsBox(const TrimRun& run) {
    ExplodeBox(4, 11, 77, 15, 7, 4, 1);
    PutCentered(12, 15, 4,
                FitName(Cp437("Cantidad de líneas en «"), run.target.shown,
                        Cp437("» ═══► [") + GroupedNumber(run.lines) + "]", kBoxTextRoom));
    PutCentered(13, 15, 4,
                Cp437("Cantidad de líneas a conservar ═══► [") + GroupedNumber(run.keep) + "]");
}

void ShowCountSoFar(int64_t lines) {
    PutCenteredIn(15, 65, 14, 0, 7, Cp437("Contando ═══► [") + GroupedNumber(lines) + "]");
}

// The error box of a name that was not found, with the reason the search met.
void ShowNotFound(TargetStatus why, const std::string& name) {
    switch (why) {
    case TargetStatus::TooManyFiles:
        ShowError(Cp437("Demasiados archivos abiertos para buscar «"), name, Cp437("»"));
        break;
    case TargetStatus::ReadError:
        ShowError(Cp437("Error de lectura buscando «"), name, Cp437("»"));
        break;
    case TargetStatus::TooLong:
        ShowError(Cp437("La ruta «"), name, Cp437("» es demasiado larga"));
        break;
    default:
        ShowError(Cp437("¡El archivo ═══► «"), name, Cp437("» no existe!"));
    }
}

void ShowPatternNotFound(int error, const std::string& pattern) {
    TargetStatus why = TargetStatus::Missing;
    if (error == kTooManyOpenFiles) why = TargetStatus::TooManyFiles;
    if (error == kReadFault) why = TargetStatus::ReadError;
    if (error == kPathTooLong) why = TargetStatus::TooLong;
    ShowNotFound(why, pattern);
}

void ShowChanged(const TrimRun& run) {
    ShowError(Cp437("El archivo «"), run.target.shown, Cp437("» cambió durante el proceso"));
}

// A trim that was done although the name changed under it: said, so that whoever rotated the
// file knows which file holds the result.
void ShowChangedButTrimmed(const TrimRun& run) {
    const std::string what =
        run.stood == TrimRun::Stood::InPlaceRenamed
            ? Cp437("» cambió durante el proceso; lo leído quedó recortado")
            : Cp437("» cambió durante el proceso; el recorte quedó en su lugar");
    ShowError(Cp437("«"), run.target.shown, what);
}

void ShowNotAppending(const TrimRun& run) {
    ShowError(Cp437("«"), run.target.shown, Cp437("» está abierto por un proceso sin O_APPEND"));
}

void ShowWritersUnknown(const TrimRun& run) {
    ShowError(Cp437("no se pudo averiguar a tiempo qué procesos escriben en «"), run.target.shown,
              Cp437("»: no se recorta"));
}

void ShowWritersStop(const TrimRun& run, Writers seen) {
    if (seen == Writers::Unknown)
        ShowWritersUnknown(run);
    else
        ShowNotAppending(run);
}

void ShowNoRoom() {
    ShowError(Cp437("No hay espacio suficiente en el disco para realizar el proceso"));
}

// The box of a route the table refused, by why (NothingToMove is refused quietly, by the stage
// that found it).
void ShowRefusal(const TrimRun& run) {
    switch (run.plan.why) {
    case Why::WritersUnknown:
        ShowWritersUnknown(run);
        break;
    case Why::NotAppending:
        ShowNotAppending(run);
        break;
    case Why::NoRoom:
        ShowNoRoom();
        break;
    default:
        ShowError(Cp437("No hay lugar para recortar «"), run.target.shown, Cp437("» en su sitio"));
        break;
    }
}

void ShowReadingBox(const TrimRun& run) {
    ExplodeBox(4, 11, 77, 15, 0, 7, 2);
    PutCenteredIn(15, 65, 12, 15, 7,
                  FitName(Cp437("Leyendo ═══► «"), run.target.shown, Cp437("»"), kReadingTextRoom));
    // Only a size limits the lines: it is what the count is measured against.
    if (run.keep == kAnyLines)
        PutCenteredIn(15, 65, 13, 0, 7,
                      Cp437("Bytes a conservar ═══► [") + GroupedNumber(run.keepBytes) + "]");
    else
        PutCenteredIn(15, 65, 13, 0, 7,
                      Cp437("Líneas a ignorar ═══► [") + GroupedNumber(run.keep) + "]");
    // Each stage's texts are shown before its long reading starts; while it runs, the counters
    // reach the terminal at the toolkit's pace.
    PresentScreen();
}

void ShowFitsBox(const TrimRun& run) {
    ExplodeBox(4, 11, 77, 15, 7, 4, 1);
    PutCentered(12, 15, 4,
                FitName(Cp437("El archivo «"), run.target.shown,
                        Cp437("» ocupa [") + GroupedNumber(run.reader.CountedEnd()) + "] bytes,",
                        kBoxTextRoom));
    PutCentered(13, 15, 4,
                Cp437("no más de los [") + GroupedNumber(run.keepBytes) + "] a conservar");
}

void ShowNotProcessed() {
    // Nothing needed doing: a job learns nothing from a line (cron would mail it every night).
    PutCentered(14, 15, 4, Cp437("No se procesará el archivo"));
    PauseOrKey(kRefusalPause);
}

void ShowDroppingBox(const TrimRun& run) {
    ExplodeBox(10, 17, 70, 21, 13, 5, 2);
    PutCentered(17, 15, 5, Cp437("► Salteando ") + GroupedNumber(run.drop) + Cp437(" líneas ◄"));
    PresentScreen();
}

void ShowCopyingBox(const TrimRun& run) {
    ExplodeBox(10, 17, 70, 21, 10, 2, 2);
    PutCentered(17, 15, 2,
                Cp437("► Grabando las ") + GroupedNumber(run.keep) + Cp437(" líneas restantes ◄"));
    PresentScreen();
}

void ShowDone(const TrimRun& run) {
    // A last line without its end counts as copied only once it has been ended: the pass ends with
    // its final values on the screen. With no line to keep the box keeps its title alone.
    if (run.keep > 0) ShowProgress(run.lines, run.lines, 0);
    CheckBreak();
    ExplodeBox(10, 17, 70, 21, 0, 3, 1);
    PutCentered(19, 0, 3, "Proceso terminado satisfactoriamente");
    PauseOrKey(kDonePause);
}

// After the swap, what the old file still gets is lost: said, so that no loss passes in silence.
void ShowLeftInOldFile(const TrimRun& run) {
    if (run.stillWriting != 0) {
        const std::string who =
            run.stillWriting > 0 ? " (" + std::to_string(run.stillWriting) + ")" : "";
        ShowError(Cp437("Un proceso") + who +
                      Cp437(" sigue escribiendo en el archivo anterior de «"),
                  run.target.shown, Cp437("»"));
    } else if (run.growthLeftOut) {
        ShowError(Cp437("Lo agregado al archivo anterior de «"), run.target.shown,
                  Cp437("» no cabe en el disco"));
    }
    if (run.cutUnderName)
        ShowError(Cp437("«"), run.target.shown,
                  Cp437("» se acortó durante el proceso; no se le pasaron más líneas"));
    if (run.notAppending)
        ShowError(Cp437("«"), run.target.shown,
                  Cp437("» fue abierto sin O_APPEND mientras se recortaba"));
    if (run.mayHaveLost)
        ShowError(Cp437("«"), run.target.shown,
                  Cp437("» recibió líneas mientras se recortaba que pueden haberse perdido"));
}

void ShowProgress(int64_t reached, int64_t total, int64_t toGo) {
    PutCentered(19, 15, 1,
                ProgressText(static_cast<double>(reached), static_cast<double>(total), kBarWidth));
    // The count-down narrows as it goes (10.176, then 814): the cells a wider one covered are
    // blanked, so that none of its digits stays beside the new one. They are told by the
    // count-down's colour, which no frame of these boxes has: a box drawn since keeps its frame.
    const std::string countDown = " " + GroupedNumber(toGo < 0 ? 0 : toGo) + " ";
    const int from = 40 - static_cast<int>(countDown.size()) / 2;
    const int to = from + static_cast<int>(countDown.size()) - 1;
    const Attr colour = MakeAttr(15, 1);
    for (int col = kProgressLeft + 1; col < kProgressRight; ++col)
        if ((col < from || col > to) && TheScreen().At(col, kCountDownRow).attr == colour)
            PutText(col, kCountDownRow, colour, " ");
    PutCentered(kCountDownRow, 15, 1, countDown);
}

void ShowError(const std::string& message) {
    ShowError(message, "", "");
}

void ShowError(const std::string& before, const std::string& name, const std::string& after) {
    gErrorBoxShown = true;
    gLastError = before + name + after;
    ExplodeBox(4, 11, 77, 15, 0, 7, 2);
    PutCentered(11, 15, 4, " Error ");
    PutCentered(13, 15, 7, FitName(before, name, after, kBoxTextRoom));
    // Standard error has no cells to fit: the line there keeps the whole name.
    ReportWithoutTerminal(before + name + after);
    TwoToneBeep();
    TwoToneBeep();
    PauseOrKey(kErrorPause);
}

bool ErrorBoxShown() {
    return gErrorBoxShown;
}

void SetErrorBoxShown(bool shown) {
    gErrorBoxShown = shown;
}

const std::string& LastError() {
    return gLastError;
}

void ShowDryRunBox(int64_t bytes) {
    ExplodeBox(10, 17, 70, 21, 0, 3, 1);
    PutCentered(18, 0, 3, Cp437("Prueba terminada: no se modificó el archivo"));
    PutCentered(20, 0, 3, Cp437("Quedarían ═══► [") + GroupedNumber(bytes) + "] bytes");
    PauseOrKey(kRefusalPause);
}
