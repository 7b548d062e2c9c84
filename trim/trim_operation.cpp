// The trim of one file, as a sequence of stages that hand one record along: the target resolved
// and opened once, the room beside it, the count, the refusal or the summary, the lines dropped
// and copied into the new file, and the new file put in the target's place. Each stage shows its
// box and returns whether the trim goes on.
#include "trim/trim_operation.h"

#include <optional>
#include <string>
#include <vector>

#include "platform/cp437.h"
#include "platform/file_identity.h"
#include "platform/file_writers.h"
#include "platform/replacement_file.h"
#include "platform/run_lock.h"
#include "platform/screen_toolkit.h"
#include "platform/signals.h"
#include "platform/system_services.h"
#include "platform/target_file.h"
#include "platform/terminal.h"
#include "trim/display_format.h"
#include "trim/file_checks.h"
#include "trim/in_place.h"
#include "trim/line_engine.h"
#include "trim/picker_cycle.h"
#include "trim/switches.h"

namespace {

// Fixed code locations of the input/output steps that end the program through RuntimeStop, one per
// failing step, so that a "Runtime error NNN at SSSS:OOOO." tells which step failed.
constexpr uint32_t kSiteRoomSize = 0x0001'0124;       // opening the target for reading and writing
constexpr uint32_t kSiteCountRead = 0x0001'0210;      // reading while counting
constexpr uint32_t kSiteHeader = 0x0001'0302;         // writing the three header lines
constexpr uint32_t kSiteSkip = 0x0001'0366;           // passing over the lines to drop
constexpr uint32_t kSiteCopy = 0x0001'03D4;           // reading and writing the kept lines
constexpr uint32_t kSiteFinish = 0x0001'0412;         // carrying appended lines, ending the last
constexpr uint32_t kSiteCheck = 0x0001'0480;          // reading the target again before the swap
constexpr uint32_t kSiteCommitFlush = 0x0001'04A6;    // flushing the new file
constexpr uint32_t kSiteCommitOwner = 0x0001'04B8;    // giving it the target's owner
constexpr uint32_t kSiteCommitMode = 0x0001'04CA;     // giving it the target's mode
constexpr uint32_t kSiteCommitRename = 0x0001'04DC;   // putting it in the target's place
constexpr uint32_t kSiteCommitDirFlush = 0x0001'04EE; // flushing the directory
constexpr uint32_t kSiteCommitAttributes = 0x0001'0500; // giving it the target's attributes
constexpr uint32_t kSiteInPlaceOpen = 0x0001'0520;      // opening the target for writing in place
constexpr uint32_t kSiteInPlaceMove = 0x0001'0540;      // moving the kept lines toward its start
constexpr uint32_t kSiteInPlaceCut = 0x0001'0560;       // cutting it at its new end
constexpr uint32_t kSiteInPlaceFlush = 0x0001'0580;     // flushing it to disk

constexpr int kBarWidth = 50;
// The texts centred in the boxes of columns 4-77 keep a blank inside the frame on either side; the
// reading box centres its texts in columns 15-65. A name in them is shortened to fit (FitName).
constexpr int kBoxTextRoom = 69;
constexpr int kReadingTextRoom = 51;
constexpr int16_t kErrorPause = 5000;
constexpr int16_t kRefusalPause = 5000;
constexpr int16_t kDonePause = 2000;
// In place, how many times at most what writers appended meanwhile is carried before the cut.
constexpr int kInPlaceRounds = 8;
// After the swap, how long the old file is followed for writers that still hold it.
constexpr int kDrainLimitMs = 500;
// Without a way to see them, writers are waited for until the old file has been still this long.
constexpr int kDrainQuietMs = 50;

uint32_t CommitSite(CommitStep step) {
    switch (step) {
    case CommitStep::Flush:
    case CommitStep::Sync:
        return kSiteCommitFlush;
    case CommitStep::Owner:
        return kSiteCommitOwner;
    case CommitStep::Mode:
        return kSiteCommitMode;
    case CommitStep::Attributes:
        return kSiteCommitAttributes;
    case CommitStep::Link:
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

// How the result takes the target's place.
enum class Route {
    Rename,  // a new file beside the target, swapped in under its name
    InPlace, // the target itself rewritten toward its start
};

// Everything one trim learns, handed from stage to stage.
struct TrimRun {
    // The run's lock lives in a directory of the process's own user: released last, once the
    // process's own identity is back.
    RunLock lock;
    // Once the target is found, the identity its walk chose for the operations by name; the
    // process's own comes back when the trim ends.
    std::optional<IdentityScope> byName;
    TargetFile target;
    TargetStatus found = TargetStatus::Missing;
    Route route = Route::Rename;
    LineReader reader;
    int64_t lines = 0;
    int64_t drop = 0;
};

// The header of the result in the file's own kind: code page 437 with CR LF for a DOS text file,
// UTF-8 with LF for a Unix one, so that a UTF-8 log stays UTF-8.
std::string HeaderLines(TextKind kind) {
    const std::string lines[] = {Cp437("≡ PODAFILA 1994 Versión 1.0 [Morva-2]"),
                                 Cp437("≡ ") + DateStamp(), ""};
    std::string out;
    for (const std::string& line : lines)
        out += kind == TextKind::Dos ? line + "\r\n" : Utf8FromCp437(line) + "\n";
    return out;
}

// The red box of the refusal and of the summary: its rows 12 and 13.
void ShowCountsBox(const TrimRun& run) {
    ExplodeBox(4, 11, 77, 15, 7, 4, 1);
    PutCentered(12, 15, 4,
                FitName(Cp437("Cantidad de líneas en «"), run.target.shown,
                        Cp437("» ═══► [") + G(run.lines) + "]", kBoxTextRoom));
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

// The same for a pattern's search, from its DOS error number.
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

void ShowNotAppending(const TrimRun& run) {
    ShowError(Cp437("«"), run.target.shown, Cp437("» está abierto por un proceso sin O_APPEND"));
}

// Writers that hold the file open, as this run can see them: true when one writes without
// O_APPEND (its lines would be lost or leave NUL bytes whichever way the file is trimmed).
bool AWriterDoesNotAppend(const WriterCensus& census) {
    return census.any == WritersKnown::Some && census.seenNotAppending > 0;
}

// The file a trim is for: the cycle's own name, or one match of a wildcard trimmed without a
// terminal, an entry of the directory listed that is opened in that directory, so that the file
// trimmed is the one listed.
struct TrimSource {
    const WalkedDirectory* listed = nullptr; // null: the cycle's name
    std::string entry;                       // the entry's name (system bytes)
};

// ---- Stages ------------------------------------------------------------------------------------

// The file is found and opened once; every later stage uses what was opened, never the name.
bool Resolve(TrimRun& run, const TrimSource& source) {
    run.found = source.listed ? OpenTargetIn(*source.listed, source.entry, run.target)
                              : OpenTarget(TargetToLookUp(), run.target);
    SetRuntimeStopName(run.target.shown);
    const std::string& name = run.target.shown;
    switch (run.found) {
    case TargetStatus::Found:
    case TargetStatus::Refused: // reported as unreadable once the reading box is up
        break;
    case TargetStatus::NotOpenable:
        // One match of many that this run may not read or write must not keep the others from
        // their trims: its line names it and the cause, as the line after a runtime error would.
        if (source.listed) {
            ShowError(Cp437("«"), name, Cp437("»: ") + CauseOfFailure(run.target.error));
            return false;
        }
        // A read-only file, a directory or anything but a regular file: as the room test found
        // them when it opened the file for reading and writing.
        RuntimeStop(run.target.error, kSiteRoomSize);
    case TargetStatus::HardLinked:
        ShowError(Cp437("«"), name,
                  Cp437("» tiene más de un nombre (enlaces duros): no se recorta"));
        return false;
    case TargetStatus::NotPermitted:
        ShowError(Cp437("No se puede recortar «"), name, Cp437("» con los permisos de su dueño"));
        return false;
    case TargetStatus::Missing:
        // A match gone since the listing (rotated away meanwhile) is no match any more.
        if (source.listed) return false;
        ShowNotFound(run.found, name);
        return false;
    default:
        ShowNotFound(run.found, name);
        return false;
    }
    if (run.found != TargetStatus::Found) return true;
    run.byName.emplace(run.target.identity);
    if (!run.byName->Taken()) {
        ShowError(Cp437("No se puede recortar «"), name, Cp437("» con los permisos de su dueño"));
        return false;
    }
    LockStatus locked = LockStatus::NoPlace;
    {
        // The lock files live in directories of the process's own user.
        FullIdentityScope root;
        locked = LockRun(run.target, run.lock);
    }
    switch (locked) {
    case LockStatus::Taken:
        break;
    case LockStatus::Busy:
        ShowError(Cp437("El archivo «"), name,
                  Cp437("» ya está siendo recortado por otro proceso"));
        return false;
    case LockStatus::NoPlace:
        ShowError(Cp437("No se puede tomar el cerrojo para recortar «"), name, Cp437("»"));
        return false;
    }
    // Another run may have put its result under the name while this one waited to open the file.
    if (!StillNamed(run.target)) {
        ShowChanged(run);
        return false;
    }
    return true;
}

// The target is rewritten in place where a new file would lose something: lines of writers that
// hold it open for good (they would go on writing into the old file), a directory this run may not
// create files in, or an owner, group, second name or attribute the new file could not keep. Every
// writer that can be seen must append; writers the lease reveals but the processes hide are taken
// to, since a new file would surely lose their lines.
bool ChooseRoute(TrimRun& run) {
    if (run.found != TargetStatus::Found) return true;
    // The census reads other users' /proc entries, and what a new file can keep is what root may
    // give it: both as root. Whether the directory takes a new file is the lesser identity's.
    WriterCensus census;
    bool held = false;
    bool keeps = false;
    {
        FullIdentityScope root;
        census = CountWriters(run.target.fd, true);
        // Only writers that hold the file for good need it: the lines of one that opens, appends
        // and closes are carried from the old file after the swap.
        held = !AWriterDoesNotAppend(census) && census.any == WritersKnown::Some &&
               HeldWriters(run.target.fd) == WritersKnown::Some;
        keeps = NewFileCanKeep(run.target);
    }
    if (AWriterDoesNotAppend(census)) {
        ShowNotAppending(run);
        return false;
    }
    const bool inPlace = held || !DirectoryWritable(run.target) || !keeps;
    run.route = inPlace ? Route::InPlace : Route::Rename;
    return true;
}

bool HasRoomFor(const TrimRun& run) {
    // In place the trim needs no room at all.
    if (run.found != TargetStatus::Found || run.route == Route::InPlace) return true;
    if (HasRoom(run.target)) return true;
    ShowError(Cp437("No hay espacio suficiente en el disco para realizar el proceso"));
    return false;
}

void ShowReadingBox(const TrimRun& run) {
    ExplodeBox(4, 11, 77, 15, 0, 7, 2);
    PutCenteredIn(15, 65, 12, 15, 7,
                  FitName(Cp437("Leyendo ═══► «"), run.target.shown, Cp437("»"), kReadingTextRoom));
    PutCenteredIn(15, 65, 13, 0, 7, Cp437("Líneas a ignorar ═══► [") + G(KeepLines) + "]");
    // Each stage's texts are shown before its long reading starts; while it runs, the counters
    // reach the terminal at the toolkit's pace.
    PresentScreen();
}

bool Count(TrimRun& run) {
    if (run.found != TargetStatus::Found) {
        ShowError(Cp437("Problemas queriendo abrir el archivo «"), run.target.shown,
                  Cp437("» para lectura"));
        return false;
    }
    run.reader.Attach(run.target.fd);
    int err = kOk;
    int64_t shown = 0;
    bool more = true;
    while (more) {
        more = run.reader.CountStep(err);
        if (err != kOk) RuntimeStop(err, kSiteCountRead);
        run.lines = run.reader.LinesCounted();
        if (run.lines != shown) {
            ShowCountSoFar(run.lines);
            shown = run.lines;
        }
        CheckBreak();
        PresentScreenIfDue();
    }
    return true;
}

// A file that is not text is left as it is: its line-end bytes are no line ends, and a trim would
// destroy it. A wildcard over a log directory meets compressed and binary files every night: as
// one match of many it is left without a word.
bool RefuseIfNotText(const TrimRun& run, bool quietly) {
    if (run.reader.IsText()) return true;
    if (quietly) return false;
    ShowError(Cp437("«"), run.target.shown, Cp437("» no es un archivo de texto: no se recorta"));
    return false;
}

// In place nothing can move toward the start when the dropped bytes do not exceed the header's.
bool NothingToMoveInPlace(TrimRun& run) {
    if (run.route != Route::InPlace) return false;
    if (int err = run.reader.SeekToLine(run.lines - KeepLines + 1)) RuntimeStop(err, kSiteSkip);
    const int64_t header = static_cast<int64_t>(HeaderLines(run.reader.Kind()).size());
    return run.reader.CopyStart() <= header;
}

// A file with fewer lines than kept is left alone: nothing needed doing. So is one that cannot be
// trimmed in place because almost nothing would be dropped.
bool RefuseOrSummarise(TrimRun& run) {
    ShowCountsBox(run);
    if (run.lines < KeepLines || NothingToMoveInPlace(run)) {
        // Nothing needed doing: a job learns nothing from a line (cron would mail it every night).
        PutCentered(14, 15, 4, Cp437("No se procesará el archivo"));
        PauseOrKey(kRefusalPause);
        return false;
    }
    run.drop = run.lines - KeepLines;
    PutCentered(14, 15, 4, Cp437("Se eliminarán ═══► [") + G(run.drop) + Cp437("] líneas"));
    return true;
}

bool CreateReplacement(const TrimRun& run, ReplacementFile& out) {
    const std::string createError = Cp437("Problemas queriendo crear «PODAFILA.TMP»");
    // A temporary name is never a file to trim: the DOS program's would have been emptied, and a
    // run's is another run's result.
    if (IsTemporaryName(run.target.name) || out.Create(run.target) != kOk) {
        ShowError(createError);
        return false;
    }
    const std::string header = HeaderLines(run.reader.Kind());
    if (int err = out.Write(header.data(), header.size())) RuntimeStop(err, kSiteHeader);
    return true;
}

void DropLines(TrimRun& run) {
    ExplodeBox(10, 17, 70, 21, 13, 5, 2);
    PutCentered(17, 15, 5, Cp437("► Salteando ") + G(run.drop) + Cp437(" líneas ◄"));
    PresentScreen();
    if (int err = run.reader.StartSeek(run.drop + 1)) RuntimeStop(err, kSiteSkip);
    // The lines before the nearest checkpoint are passed at once, the rest a block at a time.
    int err = kOk;
    int64_t shown = 0;
    bool more = true;
    while (more) {
        more = run.reader.SeekStep(err);
        if (err != kOk) RuntimeStop(err, kSiteSkip);
        const int64_t passed = run.reader.LinesPassed();
        if (passed != shown) {
            ShowProgress(passed, run.lines, run.drop - passed);
            shown = passed;
        }
        CheckBreak();
        PresentScreenIfDue();
    }
}

void CopyLines(TrimRun& run, ByteSink& out) {
    ExplodeBox(10, 17, 70, 21, 10, 2, 2);
    PutCentered(17, 15, 2, Cp437("► Grabando las ") + G(KeepLines) + Cp437(" líneas restantes ◄"));
    PresentScreen();
    int err = kOk;
    int64_t shown = 0;
    bool more = true;
    while (more) {
        more = run.reader.CopyStep(out, err);
        if (err != kOk) RuntimeStop(err, kSiteCopy);
        int64_t copied = run.reader.LinesCopied();
        if (copied != shown) {
            ShowProgress(run.drop + copied, run.lines, run.lines - run.drop - copied);
            shown = copied;
        }
        CheckBreak();
        PresentScreenIfDue();
    }
}

// After the swap, writers that open the name append to the new file; the ones that opened the old
// file before it are followed there, their lines carried over, until none holds it any more.
void FollowOldFile(TrimRun& run, ReplacementFile& out) {
    const int64_t start = Terminal().NowMs();
    int64_t quietSince = start;
    int64_t lastSize = -1;
    for (;;) {
        if (int err = run.reader.CarryAppended(out)) RuntimeStop(err, kSiteFinish);
        // Carried lines go out at once, so that they keep their place among the writers' new ones.
        if (int err = out.Flush()) RuntimeStop(err, kSiteFinish);
        WritersKnown writers = WritersKnown::Unknown;
        {
            FullIdentityScope root;
            writers = CountWriters(run.target.fd, false).any;
        }
        if (writers == WritersKnown::None) break;
        const int64_t now = Terminal().NowMs();
        int64_t size = 0;
        if (int err = FileSizeOf(run.target.fd, size)) RuntimeStop(err, kSiteFinish);
        if (size != lastSize) {
            lastSize = size;
            quietSince = now;
        }
        if (writers == WritersKnown::Unknown && now - quietSince >= kDrainQuietMs) break;
        if (now - start >= kDrainLimitMs) break;
        WaitBriefly(1);
    }
    // What the last writers put in before they let go.
    if (int err = run.reader.CarryAppended(out)) RuntimeStop(err, kSiteFinish);
}

// The new file takes the target's place: nothing appended meanwhile may be lost, and a name that no
// longer leads to the file that was read (rotated, replaced) or a file that no longer holds what
// was read (cut short) abandons the trim with the target as it is.
bool SwapIn(TrimRun& run, ReplacementFile& out) {
    if (int err = run.reader.CarryAppended(out)) RuntimeStop(err, kSiteFinish);
    CommitStep step = CommitStep::None;
    // The run's name is given by the file's maker, before its owner changes: the kernel lets a
    // user link only files of its own.
    if (int err = out.TakeRunName(step)) RuntimeStop(err, CommitSite(step));
    {
        // fchown to the target's owner and the attributes of other name spaces need root.
        FullIdentityScope root;
        if (int err = out.TakeMetadataOf(run.target, step)) RuntimeStop(err, CommitSite(step));
    }
    if (int err = out.Sync()) RuntimeStop(err, kSiteCommitFlush);

    int err = kOk;
    if (!run.reader.StillHoldsWhatWasRead(err)) {
        if (err != kOk) RuntimeStop(err, kSiteCheck);
        out.Discard();
        ShowChanged(run);
        return false;
    }
    HoldEndingSignals();
    bool sameFile = false;
    err = out.Exchange(run.target, sameFile, step);
    if (err != kOk) {
        out.Discard();
        ReleaseEndingSignals();
        if (step == CommitStep::Link && err == kAccessDenied) {
            ShowError(Cp437("Problemas queriendo crear «PODAFILA.TMP»"));
            return false;
        }
        RuntimeStop(err, CommitSite(step));
    }
    int checkErr = kOk;
    if (!sameFile || !run.reader.StillHoldsWhatWasRead(checkErr)) {
        out.UndoExchange();
        ReleaseEndingSignals();
        if (checkErr != kOk) RuntimeStop(checkErr, kSiteCheck);
        ShowChanged(run);
        return false;
    }
    out.KeepExchange();
    FollowOldFile(run, out);
    if ((err = run.reader.EndLastLine(out))) RuntimeStop(err, kSiteFinish);
    if ((err = out.Sync())) RuntimeStop(err, kSiteCommitFlush);
    if ((err = SyncDirectoryOf(run.target))) RuntimeStop(err, kSiteCommitDirFlush);
    ReleaseEndingSignals();
    return true;
}

// Line ends a DOS text gains take room that only the dropped part can give.
bool InPlaceHasRoom(TrimRun& run) {
    const int64_t room =
        run.reader.CopyStart() - static_cast<int64_t>(HeaderLines(run.reader.Kind()).size());
    int64_t growth = 0;
    if (int err = run.reader.GrowthOfCopy(growth)) RuntimeStop(err, kSiteSkip);
    if (growth <= room) return true;
    ShowError(Cp437("No hay lugar para recortar «"), run.target.shown, Cp437("» en su sitio"));
    return false;
}

// Right before the first write: the name must still lead to the file that was read, the file must
// still hold what was read, and no writer without O_APPEND may have come meanwhile.
bool StillFitForInPlace(TrimRun& run) {
    int err = kOk;
    if (!StillNamed(run.target) || !run.reader.StillHoldsWhatWasRead(err)) {
        if (err != kOk) RuntimeStop(err, kSiteCheck);
        ShowChanged(run);
        return false;
    }
    WriterCensus census;
    {
        FullIdentityScope root;
        census = CountWriters(run.target.fd, true);
    }
    if (AWriterDoesNotAppend(census)) {
        ShowNotAppending(run);
        return false;
    }
    return true;
}

// The header over the start of the dropped part, the kept lines moved toward the start, what
// writers appended meanwhile carried after them, then the file cut at its new end. No signal can
// end the program half-way: they wait until the file is whole again.
bool TrimInPlace(TrimRun& run) {
    if (!InPlaceHasRoom(run)) return false;
    DropLines(run);
    if (!StillFitForInPlace(run)) return false;
    int fd = -1;
    if (int err = OpenTargetForWriting(run.target, fd)) RuntimeStop(err, kSiteInPlaceOpen);
    struct Closer {
        int fd;
        ~Closer() { CloseFile(fd); }
    } closer{fd};

    HoldEndingSignals();
    InPlaceWriter out(fd, run.reader.CopyStart());
    const std::string header = HeaderLines(run.reader.Kind());
    if (int err = out.Write(header.data(), header.size())) RuntimeStop(err, kSiteHeader);
    CopyLines(run, out);
    // What writers append is carried until the file holds still; everything is written before the
    // last look at its size, so that the cut follows that look as closely as it can.
    for (int round = 0;; ++round) {
        if (int err = run.reader.CarryAppended(out)) RuntimeStop(err, kSiteInPlaceMove);
        if (round + 1 == kInPlaceRounds) {
            if (int err = run.reader.EndLastLine(out)) RuntimeStop(err, kSiteInPlaceMove);
        }
        if (int err = out.Flush()) RuntimeStop(err, kSiteInPlaceMove);
        int64_t size = 0;
        if (int err = FileSizeOf(run.target.fd, size)) RuntimeStop(err, kSiteFinish);
        if (round + 1 == kInPlaceRounds) break;
        if (size == run.reader.CarriedTo()) {
            // Still: the last line's end, then the cut right behind one more look.
            if (int err = run.reader.EndLastLine(out)) RuntimeStop(err, kSiteInPlaceMove);
            if (int err = out.Flush()) RuntimeStop(err, kSiteInPlaceMove);
            if (int err = FileSizeOf(run.target.fd, size)) RuntimeStop(err, kSiteFinish);
            if (size == run.reader.CarriedTo()) break;
        }
    }
    if (int err = CutFileAt(fd, out.End())) RuntimeStop(err, kSiteInPlaceCut);
    {
        // Only the file's owner, or root, may change its mode.
        FullIdentityScope root;
        if (int err = DropRightsAfterRewrite(fd)) RuntimeStop(err, kSiteCommitMode);
    }
    if (int err = SyncFileData(fd)) RuntimeStop(err, kSiteInPlaceFlush);
    ReleaseEndingSignals();
    return true;
}

void ShowDone(const TrimRun& run) {
    // A last line without its end counts as copied only once it has been ended: the pass ends with
    // its final values on the screen. With no line to keep the box keeps its title alone.
    if (KeepLines > 0) ShowProgress(run.lines, run.lines, 0);
    CheckBreak();
    ExplodeBox(10, 17, 70, 21, 0, 3, 1);
    PutCentered(19, 0, 3, "Proceso terminado satisfactoriamente");
    PauseOrKey(kDonePause);
}

// The rename route: the result written into a new file beside the target, swapped in.
bool TrimThroughNewFile(TrimRun& run) {
    ReplacementFile out;
    if (!CreateReplacement(run, out)) return false;
    DropLines(run);
    CopyLines(run, out);
    return SwapIn(run, out);
}

// One trim of the file the cycle is for, once it is chosen. Everything it holds (the identity its
// walk chose, the lock, every descriptor) is released when it ends.
void TrimChosenFile(const TrimSource& source = {}) {
    TrimRun run;
    if (!Resolve(run, source) || !ChooseRoute(run) || !HasRoomFor(run)) return;
    ShowReadingBox(run);
    if (!Count(run) || !RefuseIfNotText(run, source.listed != nullptr) || !RefuseOrSummarise(run))
        return;
    const bool trimmed = run.route == Route::InPlace ? TrimInPlace(run) : TrimThroughNewFile(run);
    if (trimmed) ShowDone(run);
}

// Without a terminal nobody can choose: every file the pattern matches is trimmed, in name order,
// each as a trim of its own, so that one that fails keeps no other from its trim. The run fails
// when any of them showed an error box; a file too short or not text is left as it is.
void TrimEveryMatch() {
    WalkedDirectory listed;
    std::vector<std::string> entries;
    if (int err = ListMatchesToTrim(TargetToLookUp(), listed, entries)) {
        ShowPatternNotFound(err, TargetToLookUp());
        return;
    }
    for (const std::string& entry : entries) {
        // A stop asked for during one trim ends the run before the next starts.
        CheckBreak();
        // A runtime error names the file of this trim and a cause met in it alone.
        SetRuntimeStopName("");
        ForgetFailureCauses();
        TrimChosenFile({&listed, entry});
    }
}

} // namespace

bool HasRoom(const TargetFile& target) {
    // The new file goes beside the real target, so the room counted is on that file system; the
    // size is the open file's own.
    int64_t size = 0;
    if (int err = FileSizeOf(target.fd, size)) RuntimeStop(err, kSiteRoomSize);
    int64_t freeBytes = FreeBytesBeside(target);
    return freeBytes >= 0 && freeBytes >= size;
}

std::string TargetToLookUp() {
    return UpperCased(TargetAsTyped) == TargetName ? TargetAsTyped : TargetName;
}

void ShowError(const std::string& message) {
    ShowError(message, "", "");
}

void ShowError(const std::string& before, const std::string& name, const std::string& after) {
    ErrorBoxShown = true;
    ExplodeBox(4, 11, 77, 15, 0, 7, 2);
    PutCentered(11, 15, 4, " Error ");
    PutCentered(13, 15, 7, FitName(before, name, after, kBoxTextRoom));
    // Standard error has no cells to fit: the line there keeps the whole name.
    ReportWithoutTerminal(before + name + after);
    TwoToneBeep();
    TwoToneBeep();
    PauseOrKey(kErrorPause);
}

void TrimFile() {
    const bool pattern = HasWildcard(TargetName);
    if (pattern && !TerminalInteractive()) {
        PickerLoop = false;
        TrimEveryMatch();
        return;
    }
    uint16_t status = 0;
    if (pattern) {
        int error = kOk;
        if (!FileExists(TargetToLookUp(), &error)) {
            ShowPatternNotFound(error, TargetToLookUp());
            status = 1;
        } else {
            ChooseFromPattern(status);
        }
    }
    // Only a file chosen in the picker asks for another round; a plain name, leaving the picker, a
    // failed search, a shortage of memory or an empty listing all end the rounds.
    PickerLoop = pattern && status == 0;
    if (status != 0) return;
    TrimChosenFile();
}
