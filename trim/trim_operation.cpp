// The trim of one file: existence, the picker for a pattern, room, counting, the refusal or the
// summary, then dropping and copying into the replacement file and the final atomic rename, every
// stage shown in its box.
#include "trim/trim_operation.h"

#include "platform/cp437.h"
#include "platform/line_engine.h"
#include "platform/screen_toolkit.h"
#include "platform/system_services.h"
#include "platform/terminal.h"
#include "trim/display_format.h"
#include "trim/file_checks.h"
#include "trim/picker_cycle.h"

namespace {

// Fixed code locations of the input/output steps that end the program through RuntimeStop, one per
// failing step, so that a "Runtime error NNN at SSSS:OOOO." tells which step failed.
constexpr uint32_t kSiteRoomSize = 0x0001'0124;       // size query of the target
constexpr uint32_t kSiteCountRead = 0x0001'0210;      // reading while counting
constexpr uint32_t kSiteHeader = 0x0001'0302;         // writing the three header lines
constexpr uint32_t kSiteSkip = 0x0001'0366;           // passing over the lines to drop
constexpr uint32_t kSiteCopy = 0x0001'03D4;           // reading and writing the kept lines
constexpr uint32_t kSiteFinish = 0x0001'0412;         // carrying appended lines, ending the last
constexpr uint32_t kSiteTargetClose = 0x0001'0480;    // closing the target
constexpr uint32_t kSiteCommitFlush = 0x0001'04A6;    // flushing the replacement
constexpr uint32_t kSiteCommitOwner = 0x0001'04B8;    // giving it the target's owner
constexpr uint32_t kSiteCommitMode = 0x0001'04CA;     // giving it the target's mode
constexpr uint32_t kSiteCommitRename = 0x0001'04DC;   // renaming it over the target
constexpr uint32_t kSiteCommitDirFlush = 0x0001'04EE; // flushing the directory

constexpr int kBarWidth = 50;
constexpr int16_t kErrorPause = 5000;
constexpr int16_t kRefusalPause = 5000;
constexpr int16_t kDonePause = 2000;

uint32_t CommitSite(CommitStep step) {
    switch (step) {
    case CommitStep::Flush:
        return kSiteCommitFlush;
    case CommitStep::Owner:
        return kSiteCommitOwner;
    case CommitStep::Mode:
        return kSiteCommitMode;
    case CommitStep::Rename:
        return kSiteCommitRename;
    case CommitStep::DirectoryFlush:
        return kSiteCommitDirFlush;
    case CommitStep::None:
        break;
    }
    return kSiteCommitRename;
}

std::string G(int64_t n) {
    return GroupedNumber(n);
}

// The directory part of a real path: "." for a bare name, "/" for a file at the root.
std::string DirectoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The temporary file's own name, compared as every name is: ignoring the case of a-z.
bool IsTemporaryName(const std::string& realPath) {
    size_t slash = realPath.rfind('/');
    std::string base = slash == std::string::npos ? realPath : realPath.substr(slash + 1);
    std::string upper;
    for (char c : base)
        upper += UpCase(c);
    return upper == ReplacementFile::kTempName;
}

// The red box of the refusal and of the summary: its rows 12 and 13.
void ShowCountsBox(int64_t lines) {
    ExplodeBox(4, 11, 77, 15, 7, 4, 1);
    PutCentered(12, 15, 4,
                Cp437("Cantidad de líneas en «") + TargetName + Cp437("» ═══► [") + G(lines) + "]");
    PutCentered(13, 15, 4, Cp437("Cantidad de líneas a conservar ═══► [") + G(KeepLines) + "]");
}

void ShowCountSoFar(int64_t lines) {
    PutCenteredIn(15, 65, 14, 0, 7, Cp437("Contando ═══► [") + G(lines) + "]");
}

// The bar and the count-down of the dropping and copying boxes, for line reached of total.
void ShowProgress(int64_t reached, int64_t total, int64_t toGo) {
    PutCentered(19, 15, 1,
                ProgressText(static_cast<double>(reached), static_cast<double>(total), kBarWidth));
    PutCentered(21, 15, 1, " " + G(toGo < 0 ? 0 : toGo) + " ");
}

} // namespace

bool HasRoom(const std::string& name) {
    int64_t size = 0;
    int err = ByteFileSize(name, size);
    if (err != kOk) RuntimeStop(err, kSiteRoomSize);
    // The temporary file goes beside the real target, so the room counted is on that filesystem.
    std::string realPath;
    if (ResolveTarget(name, realPath) != kOk && ResolvePath(name, realPath) != kOk) return false;
    int64_t freeBytes = FreeBytes(DirectoryOf(realPath));
    if (freeBytes < 0) return false;
    return freeBytes >= size;
}

void ShowError(const std::string& message) {
    ExplodeBox(4, 11, 77, 15, 0, 7, 2);
    PutCentered(11, 15, 4, " Error ");
    PutCentered(13, 15, 7, message);
    ReportWithoutTerminal(message);
    TwoToneBeep();
    TwoToneBeep();
    PauseOrKey(kErrorPause);
}

void TrimFile() {
    if (!FileExists(TargetName)) {
        // In a later picker cycle the flag is still set from the cycle before; left set, the driver
        // would repeat this failing cycle without end.
        PickerLoop = false;
        ShowError(Cp437("¡El archivo ═══► «") + TargetName + Cp437("» no existe!"));
        return;
    }

    uint16_t status = 0;
    if (HasWildcard(TargetName)) {
        ChooseFromPattern(status);
    } else {
        PickerLoop = false;
    }
    if (status != 0) return;

    // A name that does not lead to a file this run may replace (a link planted by another user) is
    // never opened, not even for its size: it gets the reading error after the reading box.
    std::string realPath;
    const int resolveErr = ResolveTarget(TargetName, realPath);

    if (resolveErr == kOk && !HasRoom(TargetName)) {
        ShowError(Cp437("No hay espacio suficiente en el disco para realizar el proceso"));
        return;
    }

    ExplodeBox(4, 11, 77, 15, 0, 7, 2);
    PutCenteredIn(15, 65, 12, 15, 7, Cp437("Leyendo ═══► «") + TargetName + Cp437("»"));
    PutCenteredIn(15, 65, 13, 0, 7, Cp437("Líneas a ignorar ═══► [") + G(KeepLines) + "]");
    // Each stage's texts are shown before its long reading starts; while it runs, the counters
    // reach the terminal at the toolkit's pace.
    PresentScreen();

    const std::string readError =
        Cp437("Problemas queriendo abrir el archivo «") + TargetName + Cp437("» para lectura");
    // One reader serves both passes: the copy starts from what the count learnt of the file
    // instead of opening and scanning it again.
    LineReader reader;
    if (resolveErr != kOk || reader.Open(realPath) != kOk) {
        ShowError(readError);
        return;
    }
    int64_t lines = 0;
    {
        int err = kOk;
        int64_t shown = 0;
        bool more = true;
        while (more) {
            more = reader.CountStep(err);
            if (err != kOk) RuntimeStop(err, kSiteCountRead);
            lines = reader.LinesCounted();
            if (lines != shown) {
                ShowCountSoFar(lines);
                shown = lines;
            }
            CheckBreak();
            PresentScreenIfDue();
        }
    }

    if (lines < KeepLines) {
        ShowCountsBox(lines);
        PutCentered(14, 15, 4, Cp437("No se procesará el archivo"));
        ReportWithoutTerminal(Cp437("Cantidad de líneas en «") + TargetName + Cp437("» ═══► [") +
                              G(lines) + Cp437("] - Cantidad de líneas a conservar ═══► [") +
                              G(KeepLines) + Cp437("] - No se procesará el archivo"));
        PauseOrKey(kRefusalPause);
        return;
    }

    const int64_t drop = lines - KeepLines;
    ShowCountsBox(lines);
    PutCentered(14, 15, 4, Cp437("Se eliminarán ═══► [") + G(drop) + Cp437("] líneas"));

    const std::string createError = Cp437("Problemas queriendo crear «PODAFILA.TMP»");
    // Creating the temporary file empties it: when it is the target itself, that would lose it.
    if (IsTemporaryName(realPath)) {
        ShowError(createError);
        return;
    }
    ReplacementFile replacement;
    int err = replacement.Create(realPath);
    if (err != kOk) {
        ShowError(createError);
        return;
    }

    err = replacement.WriteLine(Cp437("≡ PODAFILA 1994 Versión 1.0 [Morva-2]"));
    if (err == kOk) err = replacement.WriteLine(Cp437("≡ ") + DateStamp());
    if (err == kOk) err = replacement.WriteLine("");
    if (err != kOk) RuntimeStop(err, kSiteHeader);

    ExplodeBox(10, 17, 70, 21, 13, 5, 2);
    PutCentered(17, 15, 5, Cp437("► Salteando ") + G(drop) + Cp437(" líneas ◄"));
    if (drop > 0) {
        PresentScreen();
        err = reader.SeekToLine(drop + 1);
        if (err != kOk) RuntimeStop(err, kSiteSkip);
        ShowProgress(drop, lines, 0);
        CheckBreak();
        PresentScreenIfDue();
    }

    ExplodeBox(10, 17, 70, 21, 10, 2, 2);
    PutCentered(17, 15, 2, Cp437("► Grabando las ") + G(KeepLines) + Cp437(" líneas restantes ◄"));
    PresentScreen();
    {
        int64_t shown = 0;
        bool more = true;
        while (more) {
            more = reader.CopyStep(replacement, err);
            if (err != kOk) RuntimeStop(err, kSiteCopy);
            int64_t copied = reader.LinesCopied();
            if (copied != shown) {
                ShowProgress(drop + copied, lines, lines - drop - copied);
                shown = copied;
            }
            CheckBreak();
            PresentScreenIfDue();
        }
    }
    // Lines that other programs appended since the count belong to the result too.
    err = reader.FinishCopy(replacement);
    if (err != kOk) RuntimeStop(err, kSiteFinish);
    // A last line without its end counts as copied only once FinishCopy has ended it: the pass
    // ends with its final values on the screen.
    ShowProgress(lines, lines, 0);
    CheckBreak();

    err = reader.Close();
    if (err != kOk) RuntimeStop(err, kSiteTargetClose);
    CommitStep failedStep = CommitStep::None;
    err = replacement.Commit(failedStep);
    if (err != kOk) RuntimeStop(err, CommitSite(failedStep));

    ExplodeBox(10, 17, 70, 21, 0, 3, 1);
    PutCentered(19, 0, 3, "Proceso terminado satisfactoriamente");
    PauseOrKey(kDonePause);
}
