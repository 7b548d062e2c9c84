// The trim of one file, as a sequence of stages that hand one record along: the target resolved
// and opened once, the room beside it, the count, the refusal or the summary, the lines dropped
// and copied into the new file, and the new file put in the target's place. Each stage shows its
// box and returns whether the trim goes on.
#include "trim/trim_operation.h"

#include <optional>
#include <string>
#include <vector>

#include "platform/batch_reports.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/cp437.h"
#include "platform/dos_errors.h"
#include "platform/file_identity.h"
#include "platform/file_space.h"
#include "platform/file_writers.h"
#include "platform/memory_budget.h"
#include "platform/paths.h"
#include "platform/program_exit.h"
#include "platform/replacement_file.h"
#include "platform/run_lock.h"
#include "platform/screen_toolkit.h"
#include "platform/signals.h"
#include "platform/target_file.h"
#include "platform/terminal.h"
#include "trim/display_format.h"
#include "trim/file_checks.h"
#include "trim/in_place.h"
#include "trim/line_engine.h"
#include "trim/picker_cycle.h"
#include "trim/switches.h"
#include "trim/whole_lines.h"

#include <algorithm>
#include <cstring>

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

// An error box was shown during the trim under way (TrimFile reports it).
bool gErrorBoxShown = false;
// The texts centred in the boxes of columns 4-77 keep a blank inside the frame on either side; the
// reading box centres its texts in columns 15-65. A name in them is shortened to fit (FitName).
constexpr int kBoxTextRoom = 69;
constexpr int kReadingTextRoom = 51;
constexpr int16_t kErrorPause = 5000;
constexpr int16_t kRefusalPause = 5000;
constexpr int16_t kDonePause = 2000;
// After the swap, how long the old file is followed for writers that still hold it.
constexpr int kDrainLimitMs = 500;
// Without a way to see them, writers are waited for until the old file has been still this long.
constexpr int kDrainQuietMs = 50;
// The most the collapse removes in one call: writers wait for each call, not for the whole trim.
constexpr int64_t kCollapseSlice = 64LL * 1024 * 1024;
// The start of the kept part read again before and after the collapse.
constexpr int64_t kKeptStartCheck = 4096;
// The move's rounds of carrying in a row that may gain nothing on the writers before it cuts.
constexpr int kIdleRounds = 3;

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
    InPlace, // the target itself: its front collapsed away, or its kept part moved to the start
};

// Everything one trim learns, handed from stage to stage.
struct TrimRun {
    // What the trim is asked to do, copied once when it starts: the name to look up (as typed) and
    // the lines to keep.
    std::string name;
    int64_t keep = 0;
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
    // Where the first kept line starts, once the dropped lines are passed over.
    int64_t firstKept = 0;
    // No room beside the target for a new file as large as the whole file: decided after the count,
    // by what the kept part takes (through a new file all the same, or in place if the file's
    // front can be collapsed).
    bool wantsRoom = false;
    // After the swap: a process that still writes into the old file (-1: one this run cannot
    // name), and growth of the old file that the disk had no room for.
    pid_t stillWriting = 0;
    bool growthLeftOut = false;
    // The trim was done, but the name did not stay with the file read all through it: trimmed in
    // place while the name came to lead elsewhere (a rotation), or put under the name by a plain
    // rename (no exchange on this file system) in spite of a check that failed.
    enum class Stood { WithTheName, InPlaceRenamed, UnderTheName } stood = Stood::WithTheName;
    // After the swap, the file under the name was cut short (a copy-and-truncate rotation) while
    // the old file was followed: nothing more of the old file went into it.
    bool cutUnderName = false;
    // In place, a process that writes without O_APPEND came to hold the file (a copy-and-truncate
    // rotation opens it so, copies it by offsets and then cuts it): found before the rewrite, the
    // trim is given up; found after it, the run says so, since that process may have copied or
    // written over bytes while they moved.
    bool notAppending = false;
    // A census before a write in place could not look at every process in time: the trim is given
    // up with the file untouched.
    bool writersUnknown = false;
};

// The header of the result in the file's own kind: code page 437 with CR LF for a DOS text file,
// UTF-8 with LF for a Unix one, so that a UTF-8 log stays UTF-8. The empty third line gets pad
// blanks where the header must fill a given room.
std::string HeaderLines(TextKind kind, int64_t pad = 0) {
    const std::string lines[] = {Cp437("≡ PODAFILA 1994 Versión 1.0 [Morva-2]"),
                                 Cp437("≡ ") + DateStamp(),
                                 std::string(static_cast<size_t>(pad), ' ')};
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
    PutCentered(13, 15, 4, Cp437("Cantidad de líneas a conservar ═══► [") + G(run.keep) + "]");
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

// A trim that was done although the name changed under it: said, so that whoever rotated the
// file knows which file holds the result.
void ShowChangedButTrimmed(const TrimRun& run) {
    const std::string what =
        run.stood == TrimRun::Stood::InPlaceRenamed
            ? Cp437("» cambió durante el proceso; lo leído quedó recortado")
            : Cp437("» cambió durante el proceso; el recorte quedó en su lugar");
    ShowError(Cp437("«"), run.target.shown, what);
}

// The new file's run name as a path beside the target, as shown.
std::string RunNameShown(const TrimRun& run, const ReplacementFile& out) {
    const std::string& shown = run.target.shown;
    const std::string name = Cp437FromSystemName(out.RunName());
    return shown.find('/') == std::string::npos ? name : JoinPath(ParentPath(shown), name);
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

// The writers are unknown: the census could not look at every process within its time, and one of
// them may write without O_APPEND.
void ShowWritersUnknown(const TrimRun& run) {
    ShowError(Cp437("no se pudo averiguar a tiempo qué procesos escriben en «"), run.target.shown,
              Cp437("»: no se recorta"));
}

// A stop signal that came while the census looked at the processes acts now, as at any stage (the
// census answers nothing then).
void StopIfCensusStopped(CensusEnd end) {
    if (end == CensusEnd::Stopped) CheckBreak();
}

// The two looks at the target's writers. Both work on the descriptor open for reading, and come
// before the run opens one for writing (which would make every lease fail).
// The census reads other users' /proc entries and takes leases: as root, whatever identity the
// operations by name have.
WriterCensus CensusOf(const TrimRun& run, bool withDetails) {
    WriterCensus census;
    {
        FullIdentityScope root;
        census = CountWriters(run.target.fd, withDetails);
    }
    StopIfCensusStopped(census.end);
    if (census.end == CensusEnd::Stopped) census.any = WritersKnown::Unknown;
    return census;
}

// Writers that hold the file for good, as a daemon holds its log (one that opens, appends and
// closes does not); OutOfTime when the census could not tell in time.
enum class Held { No, Yes, OutOfTime };

Held HeldForGood(const TrimRun& run, const WriterCensus& census, pid_t* holder = nullptr) {
    if (census.any != WritersKnown::Some) return Held::No;
    CensusEnd end = CensusEnd::Done;
    WritersKnown held = WritersKnown::Unknown;
    {
        FullIdentityScope root;
        held = HeldWriters(run.target.fd, holder, &end);
    }
    StopIfCensusStopped(end);
    if (end == CensusEnd::OutOfTime) return Held::OutOfTime;
    return held == WritersKnown::Some ? Held::Yes : Held::No;
}

// The run's census watches the directory of the file it trims, so that one look at the processes
// serves every census of the run: started for the cycle's own file once it is open, or for a
// wildcard's directory before its first match. Its calls need root, as the census does.
void StartCensusFor(int dirFd, const std::vector<std::string>& names = {}) {
    FullIdentityScope root;
    StartWritersCensus(dirFd, names);
}

void WatchOpened(int fd, uint64_t ownOpens) {
    FullIdentityScope root;
    WatchOpenedFile(fd, static_cast<int>(ownOpens));
}

void ShowNoRoom() {
    ShowError(Cp437("No hay espacio suficiente en el disco para realizar el proceso"));
}

// ---- Stages ------------------------------------------------------------------------------------

// The file is found and opened once; every later stage uses what was opened, never the name.
bool Resolve(TrimRun& run, const TrimSource& source) {
    run.found = source.listed ? OpenTargetIn(*source.listed, source.entry, run.target)
                              : OpenTarget(run.name, run.target);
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
    const WriterCensus census = CensusOf(run, true);
    if (census.end == CensusEnd::OutOfTime) {
        ShowWritersUnknown(run);
        return false;
    }
    if (AWriterDoesNotAppend(census)) {
        ShowNotAppending(run);
        return false;
    }
    // Only writers that hold the file for good need it: the lines of one that opens, appends and
    // closes are carried from the old file after the swap.
    const Held held = HeldForGood(run, census);
    if (held == Held::OutOfTime) {
        ShowWritersUnknown(run);
        return false;
    }
    bool keeps = false;
    {
        // What a new file can keep is what root may give it.
        FullIdentityScope root;
        keeps = NewFileCanKeep(run.target);
    }
    const bool inPlace = held == Held::Yes || !DirectoryWritable(run.target) || !keeps;
    run.route = inPlace ? Route::InPlace : Route::Rename;
    return true;
}

bool HasRoomFor(TrimRun& run) {
    // In place the trim needs no room at all. Where the whole file would not fit, the count tells
    // what the kept part takes.
    if (run.found != TargetStatus::Found || run.route == Route::InPlace) return true;
    if (!HasRoom(run.target)) run.wantsRoom = true;
    return true;
}

void ShowReadingBox(const TrimRun& run) {
    ExplodeBox(4, 11, 77, 15, 0, 7, 2);
    PutCenteredIn(15, 65, 12, 15, 7,
                  FitName(Cp437("Leyendo ═══► «"), run.target.shown, Cp437("»"), kReadingTextRoom));
    PutCenteredIn(15, 65, 13, 0, 7, Cp437("Líneas a ignorar ═══► [") + G(run.keep) + "]");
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
    if (int err = run.reader.SeekToLine(run.lines - run.keep + 1)) RuntimeStop(err, kSiteSkip);
    const int64_t header = static_cast<int64_t>(HeaderLines(run.reader.Kind()).size());
    return run.reader.CopyStart() <= header;
}

// A file with fewer lines than kept is left alone: nothing needed doing. So is one that cannot be
// trimmed in place because almost nothing would be dropped.
bool RefuseOrSummarise(TrimRun& run) {
    ShowCountsBox(run);
    if (run.lines < run.keep || NothingToMoveInPlace(run)) {
        // Nothing needed doing: a job learns nothing from a line (cron would mail it every night).
        PutCentered(14, 15, 4, Cp437("No se procesará el archivo"));
        PauseOrKey(kRefusalPause);
        return false;
    }
    run.drop = run.lines - run.keep;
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
    run.firstKept = run.reader.CopyStart();
}

void ShowCopyingBox(const TrimRun& run) {
    ExplodeBox(10, 17, 70, 21, 10, 2, 2);
    PutCentered(17, 15, 2, Cp437("► Grabando las ") + G(run.keep) + Cp437(" líneas restantes ◄"));
    PresentScreen();
}

// Copies the kept lines into out. Returns kOk, or kFileChanged when out found the file changed
// under it (in place); every other failure ends the program.
int CopyLines(TrimRun& run, ByteSink& out) {
    ShowCopyingBox(run);
    int err = kOk;
    int64_t shown = 0;
    bool more = true;
    while (more) {
        more = run.reader.CopyStep(out, err);
        if (err == kFileChanged) return err;
        if (err != kOk) RuntimeStop(err, kSiteCopy);
        int64_t copied = run.reader.LinesCopied();
        if (copied != shown) {
            ShowProgress(run.drop + copied, run.lines, run.lines - run.drop - copied);
            shown = copied;
        }
        CheckBreak();
        PresentScreenIfDue();
    }
    return kOk;
}

// Growth since the count larger than the kept part takes room the test before the count never
// counted: carried, it could fill the disk (a file grown sparse by another user, carried as real
// blocks). Before every carry once the file has grown so, the free space must hold what is still
// to carry as it takes the disk (its blocks, or its whole size where the new file cannot keep
// holes). On return, upTo is how far the carry may go.
bool GrowthFits(TrimRun& run, bool keepsHoles, int64_t& upTo) {
    if (int err = FileSizeOf(run.target.fd, upTo)) RuntimeStop(err, kSiteFinish);
    const int64_t from = std::max(run.reader.CarriedTo(), run.reader.CountedEnd());
    const int64_t kept = run.reader.CountedEnd() - run.firstKept;
    if (upTo - run.reader.CountedEnd() <= kept || upTo <= from) return true;
    int64_t takes = upTo - from;
    if (keepsHoles) {
        if (int err = DataBytesIn(run.target.fd, from, upTo, takes)) RuntimeStop(err, kSiteFinish);
    }
    const FreeSpace space = FreeSpaceOn(run.target.dirFd);
    return !space.known || space.bytes >= takes;
}

// A copy-and-truncate rotation met during the follow ends it. One that copied the file under the
// name and cut it: what is carried into it now would land in the new period's log, behind lines
// the rotation's copy no longer has (run.cutUnderName). One that opened the log before the swap
// and so copied and cut the old file: its copy holds everything carried since, and what the old
// file holds now is no continuation of what was read (run.stood). Returns a DOS error number.
int RotatedDuringFollow(TrimRun& run, ReplacementFile& out, bool& rotated) {
    rotated = true;
    if (out.CutUnderName()) {
        run.cutUnderName = true;
        return kOk;
    }
    int err = kOk;
    if (!run.reader.StillHoldsWhatWasReadFrom(0, err)) {
        if (err != kOk) return err;
        run.stood = TrimRun::Stood::UnderTheName;
        return kOk;
    }
    rotated = false;
    return kOk;
}

// After the swap, writers that open the name append to the new file; the ones that opened the old
// file before it are followed there, their lines carried over, until none holds it any more. One
// that still holds it at the end is named in run.stillWriting. The new file is under the name
// already: a failure here is returned, never a reason to end the program.
int FollowOldFile(TrimRun& run, ReplacementFile& out, ByteSink& lines) {
    const int64_t start = Terminal().NowMs();
    int64_t quietSince = start;
    int64_t lastSize = -1;
    bool rotated = false;
    for (;;) {
        if (int err = RotatedDuringFollow(run, out, rotated); err != kOk || rotated) return err;
        int64_t upTo = 0;
        if (!GrowthFits(run, false, upTo)) {
            run.growthLeftOut = true;
            return kOk;
        }
        if (int err = run.reader.CarryAppendedUpTo(lines, upTo)) return err;
        // Carried lines go out at once, so that they keep their place among the writers' new ones.
        if (int err = out.Flush()) return err;
        WritersKnown writers = CensusOf(run, false).any;
        if (writers == WritersKnown::None) break;
        const int64_t now = Terminal().NowMs();
        int64_t size = 0;
        if (int err = FileSizeOf(run.target.fd, size)) return err;
        if (size != lastSize) {
            lastSize = size;
            quietSince = now;
        }
        if (writers == WritersKnown::Unknown && now - quietSince >= kDrainQuietMs) break;
        if (now - start >= kDrainLimitMs) {
            // Still held: whatever it writes from now on would be lost without a word.
            const pid_t pid = CensusOf(run, true).pid;
            run.stillWriting = pid > 0 ? pid : -1;
            break;
        }
        SleepMicroseconds(1000);
    }
    // What the last writers put in before they let go.
    if (int err = RotatedDuringFollow(run, out, rotated); err != kOk || rotated) return err;
    int64_t upTo = 0;
    if (!GrowthFits(run, false, upTo)) {
        run.growthLeftOut = true;
        return kOk;
    }
    return run.reader.CarryAppendedUpTo(lines, upTo);
}

// A failure once the new file is under the target's name: the trim happened, so it is told on
// standard error and the run still ends well.
void WarnAfterSwap(const TrimRun& run, int err) {
    ReportAfterTerminal(Cp437("«") + run.target.shown + Cp437("» quedó recortado, pero falló ") +
                        Cp437("un paso posterior (error ") + ZeroPadded(err, 3) + ")");
}

bool TrimInPlace(TrimRun& run);
bool InPlaceCanTakeOver(TrimRun& run);

// The new file takes the target's place: nothing appended meanwhile may be lost, and a name that no
// longer leads to the file that was read (rotated, replaced) or a file that no longer holds what
// was read (cut short) abandons the trim with the target as it is. A writer that has come to hold
// the file for good meanwhile sends the trim in place instead.
bool SwapIn(TrimRun& run, ReplacementFile& out, WholeLines& lines) {
    int64_t upTo = 0;
    if (!GrowthFits(run, true, upTo)) {
        out.Discard();
        ShowChanged(run);
        return false;
    }
    if (int err = run.reader.CarryAppendedUpTo(lines, upTo)) RuntimeStop(err, kSiteFinish);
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
    // A daemon that opened the log since the route was chosen would go on writing into the old
    // file: looked for once more, right before the exchange.
    const WriterCensus census = CensusOf(run, true);
    const Held held =
        census.end == CensusEnd::OutOfTime ? Held::OutOfTime : HeldForGood(run, census);
    if (held == Held::OutOfTime) {
        out.Discard();
        ShowWritersUnknown(run);
        return false;
    }
    if (AWriterDoesNotAppend(census)) {
        out.Discard();
        ShowNotAppending(run);
        return false;
    }
    if (held == Held::Yes && InPlaceCanTakeOver(run)) {
        out.Discard();
        run.route = Route::InPlace;
        return TrimInPlace(run);
    }

    // A stop that came before this point ends the run with the target untouched.
    if (!EnterCriticalSection()) {
        out.Discard();
        CheckBreak();
    }
    // What writers appended while the new file was flushed and the writers looked at goes in
    // too, so that as few of their lines as can be are left to the follow, which puts them behind
    // the lines that writers append to the new file. (They were no safer in the old file.)
    if (!GrowthFits(run, true, upTo)) {
        out.Discard();
        LeaveCriticalSection();
        ShowChanged(run);
        return false;
    }
    if (int err2 = run.reader.CarryAppendedUpTo(lines, upTo)) RuntimeStop(err2, kSiteFinish);
    bool sameFile = false;
    err = out.Exchange(run.target, sameFile, step);
    if (err != kOk) {
        out.Discard();
        LeaveCriticalSection();
        if (step == CommitStep::Link && err == kAccessDenied) {
            ShowError(Cp437("Problemas queriendo crear «PODAFILA.TMP»"));
            return false;
        }
        RuntimeStop(err, CommitSite(step));
    }
    int checkErr = kOk;
    const bool holds = sameFile && run.reader.StillHoldsWhatWasRead(checkErr);
    if (!holds && !out.Replaced()) {
        const int undoErr = out.UndoExchange();
        LeaveCriticalSection();
        // What left the name could not be put back: it stays under the run's name, and whoever
        // owns it must learn where.
        auto sayUndoFailed = [&] {
            if (undoErr == kOk) return;
            ReportAfterTerminal(Cp437("No se pudo devolver a «") + run.target.shown +
                                Cp437("» lo que tenía, que quedó en «") + RunNameShown(run, out) +
                                Cp437("»: ") + CauseOfFailure(undoErr));
        };
        if (checkErr != kOk) {
            sayUndoFailed();
            RuntimeStop(checkErr, kSiteCheck);
        }
        ShowChanged(run);
        sayUndoFailed();
        return false;
    }
    // From here the trim has happened: a failure is told, and the steps that remain still run.
    int failed = kOk;
    if (!holds) {
        // A plain rename (no exchange on this file system) cannot be taken back: the result stays
        // under the name, and the run says that the file changed. The old file is not followed:
        // what it holds now is no continuation of what was read (cut short or rewritten), or it
        // is still in the directory under another name (rotated in the instant before the rename).
        run.stood = TrimRun::Stood::UnderTheName;
        failed = checkErr;
    }
    if (int keepErr = out.KeepExchange()) {
        // The old file stays under the run's name: never in silence, since it takes the room of
        // the whole log (a later run in the directory may remove it, as what a killed run left).
        ReportAfterTerminal(Cp437("No se pudo borrar «") + RunNameShown(run, out) +
                            Cp437("», el archivo anterior de «") + run.target.shown + Cp437("»: ") +
                            CauseOfFailure(keepErr));
    }
    lines.UnderTheName();
    if (!failed && holds) failed = FollowOldFile(run, out, lines);
    if (!failed && !run.cutUnderName && out.CutUnderName()) run.cutUnderName = true;
    // A file cut under the name gets nothing more of this run's, not even the end of a line.
    if (!failed && !run.cutUnderName) failed = run.reader.EndLastLine(lines);
    if (!failed) failed = out.Flush();
    if (int err2 = out.Sync(); !failed) failed = err2;
    if (int err2 = SyncDirectoryOf(run.target); !failed) failed = err2;
    LeaveCriticalSection();
    if (failed) WarnAfterSwap(run, failed);
    return true;
}

// Line ends a DOS text gains take room that only the dropped part can give.
bool InPlaceHasRoom(TrimRun& run) {
    if (int err = run.reader.SeekToLine(run.drop + 1)) RuntimeStop(err, kSiteSkip);
    const int64_t room =
        run.reader.CopyStart() - static_cast<int64_t>(HeaderLines(run.reader.Kind()).size());
    int64_t growth = 0;
    if (int err = run.reader.GrowthOfCopy(growth)) RuntimeStop(err, kSiteSkip);
    if (growth <= room) return true;
    ShowError(Cp437("No hay lugar para recortar «"), run.target.shown, Cp437("» en su sitio"));
    return false;
}

// Whether the trim through a new file, well under way, can still go in place: the dropped part
// leaves room for the header and the line ends a DOS text gains. The copy is left where it was.
bool InPlaceCanTakeOver(TrimRun& run) {
    const LineReader::CopyMark mark = run.reader.MarkCopy();
    bool can = false;
    if (run.reader.SeekToLine(run.drop + 1) == kOk) {
        const int64_t room =
            run.reader.CopyStart() - static_cast<int64_t>(HeaderLines(run.reader.Kind()).size());
        int64_t growth = 0;
        can = room > 0 && run.reader.GrowthOfCopy(growth) == kOk && growth <= room;
    }
    run.reader.ReturnToCopy(mark);
    return can;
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
    const WriterCensus census = CensusOf(run, true);
    if (census.end == CensusEnd::OutOfTime) {
        ShowWritersUnknown(run);
        return false;
    }
    if (AWriterDoesNotAppend(census)) {
        ShowNotAppending(run);
        return false;
    }
    return true;
}

// The collapse of a Unix text file: the header is written over the last dropped bytes so that it
// ends exactly where the first kept line starts, then the whole blocks in front of it are removed.
struct CollapsePlan {
    int64_t cut = 0; // the bytes removed from the front: whole blocks
    std::string header;
    std::string keptStart; // the first bytes of the kept part, as counted
    // The dropped bytes at [cut, first kept line) that the header is written over, read right
    // before, so that a trim given up puts them back.
    std::string overwritten;
};

// The plan for the file, or false when it cannot be trimmed so: a DOS text (its header, CR LF ends
// and character 26 stay byte for byte as the move writes them), a file the kernel will not
// collapse, less than a block in front of the header's room, or a copy that would not start at a
// line start (a dropped last line that writers may still be ending).
bool PlanCollapse(TrimRun& run, CollapsePlan& plan) {
    if (run.reader.Kind() != TextKind::Unix || !MayCollapse(run.target.fd)) return false;
    const int64_t block = FileBlockOf(run.target.fd);
    const int64_t first = run.firstKept;
    const int64_t header = static_cast<int64_t>(HeaderLines(TextKind::Unix).size());
    if (block <= 0 || first <= 0) return false;
    int64_t cut = first / block * block;
    if (first - cut < header) cut -= block;
    if (cut <= 0) return false;
    char before = 0;
    size_t got = 0;
    if (int err = ReadFileAt(run.target.fd, first - 1, &before, 1, got))
        RuntimeStop(err, kSiteSkip);
    if (got != 1 || before != '\n') return false;
    plan.cut = cut;
    plan.header = HeaderLines(TextKind::Unix, first - cut - header);
    const int64_t end = std::min(run.reader.CountedEnd(), first + kKeptStartCheck);
    plan.keptStart.assign(static_cast<size_t>(end - first), '\0');
    if (int err =
            ReadFileAt(run.target.fd, first, plan.keptStart.data(), plan.keptStart.size(), got))
        RuntimeStop(err, kSiteSkip);
    plan.keptStart.resize(got);
    return true;
}

// True when the file holds expected at off.
bool HoldsAt(int fd, int64_t off, const std::string& expected) {
    std::string now(expected.size(), '\0');
    size_t got = 0;
    if (int err = ReadFileAt(fd, off, now.data(), now.size(), got)) RuntimeStop(err, kSiteCheck);
    return got == now.size() && now == expected;
}

// The last bytes of the counted text and the start of the kept part where they were counted, and
// the file at least as long as the counted text.
bool KeptStillThere(TrimRun& run, const CollapsePlan& plan) {
    int err = kOk;
    if (!run.reader.StillHoldsWhatWasReadFrom(run.firstKept, err)) {
        if (err != kOk) RuntimeStop(err, kSiteCheck);
        return false;
    }
    return HoldsAt(run.target.fd, run.firstKept, plan.keptStart);
}

enum class Outcome { Trimmed, Changed, Refused };

// No process holds the file for writing without O_APPEND (looked for again as the rewrite goes on).
// A census that could not tell in time counts as one that found such a writer.
bool NoWriterWithoutAppend(TrimRun& run) {
    const WriterCensus census = CensusOf(run, true);
    if (census.end == CensusEnd::OutOfTime) {
        run.writersUnknown = true;
        return false;
    }
    if (!AWriterDoesNotAppend(census)) return true;
    run.notAppending = true;
    return false;
}

// The dropped bytes the header was written over go back, where the header still stands and
// inside the file's size now: a trim given up leaves the file as it found it, never longer (one
// cut short meanwhile keeps what the cut left, one written over keeps what was written).
void PutBackOverwritten(int fd, const CollapsePlan& plan) {
    int64_t size = 0;
    if (int err = FileSizeOf(fd, size)) RuntimeStop(err, kSiteCheck);
    const int64_t end =
        std::min<int64_t>(size, plan.cut + static_cast<int64_t>(plan.overwritten.size()));
    if (end <= plan.cut) return;
    const size_t n = static_cast<size_t>(end - plan.cut);
    if (!HoldsAt(fd, plan.cut, plan.header.substr(0, n))) return;
    if (int err = WriteFileAt(fd, plan.cut, plan.overwritten.data(), n))
        RuntimeStop(err, kSiteHeader);
}

// Inside the critical section. The header goes over dropped bytes and nothing kept moves, so that
// at every moment every kept line is whole behind a header; writers' appends wait for each
// collapse and land at the new end, and nothing they write is lost. A last line without an end is
// left as it stands: a writer may be in the middle of it. Refused (nothing collapsed, the file as
// it was) when the kernel will not collapse this file.
// Right before the header and right before the collapse the name must still lead to the file (a
// log rotated away meanwhile is the rotation's copy, to be left whole): Changed, the bytes under
// the header put back. Before the header no writer without O_APPEND may hold it either (a copy
// by offsets, as a copy-and-truncate rotation makes, would miss what the collapse moves).
Outcome TrimByCollapse(TrimRun& run, int fd, CollapsePlan& plan) {
    if (!StillNamed(run.target) || !KeptStillThere(run, plan) || !NoWriterWithoutAppend(run))
        return Outcome::Changed;
    plan.overwritten.assign(plan.header.size(), '\0');
    size_t got = 0;
    if (int err = ReadFileAt(fd, plan.cut, plan.overwritten.data(), plan.overwritten.size(), got))
        RuntimeStop(err, kSiteCheck);
    if (got != plan.overwritten.size()) return Outcome::Changed;
    if (int err = WriteFileAt(fd, plan.cut, plan.header.data(), plan.header.size()))
        RuntimeStop(err, kSiteHeader);
    if (!StillNamed(run.target) || !KeptStillThere(run, plan) ||
        !HoldsAt(fd, plan.cut, plan.header)) {
        PutBackOverwritten(fd, plan);
        return Outcome::Changed;
    }
    for (int64_t removed = 0; removed < plan.cut;) {
        const int64_t slice = std::min(kCollapseSlice, plan.cut - removed);
        const int err = CollapseFront(fd, slice);
        if (err == kCollapseRefused && removed == 0) {
            // The move starts from the file as it was read. A truncation meanwhile is refused the
            // same way: only a file that still holds what was read may go on to the move.
            PutBackOverwritten(fd, plan);
            return KeptStillThere(run, plan) ? Outcome::Refused : Outcome::Changed;
        }
        if (err == kCollapseRefused) return Outcome::Changed;
        if (err != kOk) RuntimeStop(err, kSiteInPlaceMove);
        removed += slice;
    }
    // The header and the kept part now start the file.
    if (!HoldsAt(fd, 0, plan.header + plan.keptStart)) return Outcome::Changed;
    if (int err = SyncFileData(fd)) RuntimeStop(err, kSiteInPlaceFlush);
    return Outcome::Trimmed;
}

// Before every write of the move: the file still holds what was read where this run has not
// written, and what this run wrote where it wrote it. Before the first, the name must still lead
// to the file (a log rotated away is the rotation's copy, to be left whole) and no writer without
// O_APPEND may hold it; once the move has begun it cannot stop half-way over a name, and the file
// is finished whole.
int StillFitToMove(TrimRun& run, const InPlaceWriter& out) {
    if (out.Written() == 0 && (!StillNamed(run.target) || !NoWriterWithoutAppend(run)))
        return kFileChanged;
    int err = kOk;
    if (!run.reader.StillHoldsWhatWasReadFrom(out.Written(), err) ||
        !out.StillHoldsItsOwnBytes(err))
        return err != kOk ? err : kFileChanged;
    return kOk;
}

// Inside the critical section. The header over the start of the dropped part, the kept lines
// moved toward the start, what writers appended meanwhile carried after them for as long as the
// carry gains on them, then the file cut at its new end. Before every write and before the cut
// the file is looked at: one cut short or rewritten by another program is left as it left it
// (Changed), never written into again nor made longer.
Outcome TrimByMove(TrimRun& run, int fd) {
    InPlaceWriter out(fd, run.firstKept);
    out.SetCheck([&](int64_t) { return StillFitToMove(run, out); });
    auto failed = [](int err, uint32_t site) {
        if (err == kFileChanged) return true;
        if (err != kOk) RuntimeStop(err, site);
        return false;
    };
    const std::string header = HeaderLines(run.reader.Kind());
    if (failed(out.Write(header.data(), header.size()), kSiteHeader)) return Outcome::Changed;
    if (CopyLines(run, out) == kFileChanged) return Outcome::Changed;
    // What writers append is carried for as long as the carry gains on them: until a round finds
    // the file still, or a few rounds in a row leave no less behind than the best one. What they
    // append between the last look at the size and the cut is lost (and a line of theirs being
    // written then is cut in two); the cut follows that look as closely as it can.
    int64_t best = -1;
    for (int idle = 0;;) {
        if (failed(run.reader.CarryAppended(out), kSiteInPlaceMove)) return Outcome::Changed;
        if (failed(out.Flush(), kSiteInPlaceMove)) return Outcome::Changed;
        if (failed(StillFitToMove(run, out), kSiteCheck)) return Outcome::Changed;
        int64_t size = 0;
        if (int err = FileSizeOf(run.target.fd, size)) RuntimeStop(err, kSiteFinish);
        if (size < run.reader.CarriedTo()) return Outcome::Changed;
        const int64_t gap = size - run.reader.CarriedTo();
        // Still, and at a line end: the cut loses nothing. Still inside a line, a writer may be
        // in the middle of it (a write shows part by part): another round gives its end time to
        // come.
        if (gap == 0 && !run.reader.InsideALine()) break;
        if (gap == 0) {
            if (++idle == kIdleRounds) break;
            continue;
        }
        if (best < 0 || gap < best) {
            best = gap;
            idle = 0;
        } else if (++idle == kIdleRounds) {
            // Not gaining: what is there now goes in, the end of a line being written with it.
            for (int round = 0; round < kIdleRounds; ++round) {
                if (failed(run.reader.CarryAppended(out), kSiteInPlaceMove))
                    return Outcome::Changed;
                if (!run.reader.InsideALine()) break;
            }
            if (failed(out.Flush(), kSiteInPlaceMove)) return Outcome::Changed;
            if (failed(StillFitToMove(run, out), kSiteCheck)) return Outcome::Changed;
            break;
        }
    }
    // The end of a last line without one is the only write left (checked as every write is).
    if (failed(run.reader.EndLastLine(out), kSiteInPlaceMove)) return Outcome::Changed;
    if (failed(out.Flush(), kSiteInPlaceMove)) return Outcome::Changed;
    if (int err = CutFileAt(fd, out.End())) RuntimeStop(err, kSiteInPlaceCut);
    if (int err = SyncFileData(fd)) RuntimeStop(err, kSiteInPlaceFlush);
    return Outcome::Trimmed;
}

// The target itself rewritten: collapsed at its front where the kernel can (nothing a writer
// appends is lost), else its kept part moved to the start. No signal can end the program half-way:
// they wait until the file is whole again.
bool TrimInPlace(TrimRun& run) {
    if (!InPlaceHasRoom(run)) return false;
    DropLines(run);
    if (!StillFitForInPlace(run)) return false;
    int fd = -1;
    {
        FullIdentityScope root;
        WatchBeforeOwnOpen();
    }
    const uint64_t opensBefore = TargetOpensSoFar();
    if (int err = OpenTargetForWriting(run.target, fd)) RuntimeStop(err, kSiteInPlaceOpen);
    // The run's own open: no sign of a writer that came.
    WatchOpened(fd, TargetOpensSoFar() - opensBefore);
    struct Closer {
        int fd;
        ~Closer() { CloseFile(fd); }
    } closer{fd};

    CollapsePlan plan;
    const bool collapse = PlanCollapse(run, plan);
    // Before it collapses, the kernel writes the file's dirty pages back and drops every cached
    // one while writers wait: most of that is done now, before anyone waits (the pages would be
    // gone from memory after the collapse all the same).
    if (collapse) {
        if (int err = SyncFileData(fd)) RuntimeStop(err, kSiteInPlaceFlush);
        DropCachedPages(fd);
    }
    // A stop that came before this point ends the run with the file untouched.
    if (!EnterCriticalSection()) CheckBreak();
    Outcome outcome = Outcome::Refused;
    if (collapse) {
        ShowCopyingBox(run);
        outcome = TrimByCollapse(run, fd, plan);
    }
    if (outcome == Outcome::Refused) outcome = TrimByMove(run, fd);
    // A name that came to lead elsewhere once the file was being rewritten: the file read is
    // trimmed whole all the same, and the run says so.
    if (outcome == Outcome::Trimmed && !StillNamed(run.target))
        run.stood = TrimRun::Stood::InPlaceRenamed;
    // A writer without O_APPEND that came while the file was rewritten: told once it is whole.
    if (outcome == Outcome::Trimmed) NoWriterWithoutAppend(run);
    if (outcome == Outcome::Trimmed) {
        // Only the file's owner, or root, may change its mode.
        FullIdentityScope root;
        if (int err = DropRightsAfterRewrite(fd)) RuntimeStop(err, kSiteCommitMode);
    }
    LeaveCriticalSection();
    if (outcome == Outcome::Changed) {
        if (run.writersUnknown)
            ShowWritersUnknown(run);
        else if (run.notAppending)
            ShowNotAppending(run);
        else
            ShowChanged(run);
        return false;
    }
    return true;
}

// Whether the free space beside the target holds the header and the kept part from offset from,
// by the blocks it takes (its holes stay holes in the new file).
bool KeptPartFits(TrimRun& run, int64_t from) {
    int64_t takes = 0;
    if (int err = DataBytesIn(run.target.fd, from, run.reader.CountedEnd(), takes))
        RuntimeStop(err, kSiteRoomSize);
    takes += static_cast<int64_t>(HeaderLines(run.reader.Kind()).size());
    const FreeSpace space = FreeSpaceOn(run.target.dirFd);
    return !space.known || (space.bytes >= 0 && space.bytes >= takes);
}

// The rename route without room beside the target for the whole file: through a new file all the
// same when the kept part fits, else in place where the file's front can be collapsed (a nearly
// full disk is when a log most needs trimming), else the box.
bool InPlaceForWantOfRoom(TrimRun& run) {
    if (!run.wantsRoom) return true;
    const LineReader::CopyMark mark = run.reader.MarkCopy();
    if (int err = run.reader.SeekToLine(run.drop + 1)) RuntimeStop(err, kSiteSkip);
    const int64_t keptFrom = run.reader.CopyStart();
    CollapsePlan plan;
    bool fits = KeptPartFits(run, keptFrom);
    bool can = false;
    if (!fits && run.reader.Kind() == TextKind::Unix) {
        run.firstKept = keptFrom;
        can = PlanCollapse(run, plan);
    }
    run.reader.ReturnToCopy(mark);
    if (fits) return true;
    if (!can) {
        ShowNoRoom();
        return false;
    }
    run.route = Route::InPlace;
    return true;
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
}

// The rename route: the result written into a new file beside the target, swapped in.
bool TrimThroughNewFile(TrimRun& run) {
    ReplacementFile out;
    if (!CreateReplacement(run, out)) return false;
    WholeLines lines(out);
    DropLines(run);
    CopyLines(run, lines);
    return SwapIn(run, out, lines);
}

// One trim of the file the cycle is for, once it is chosen: name (as typed) and keep are what it is
// asked to do. Everything it holds (the identity its walk chose, the lock, every descriptor) is
// released when it ends.
void TrimChosenFile(const std::string& name, int64_t keep, const TrimSource& source = {}) {
    TrimRun run;
    run.name = name;
    run.keep = keep;
    // A wildcard's census watches the match before the run opens it, so that this open is told
    // from another's; the cycle's own file starts a census of its own once it is open.
    struct CensusEnder {
        bool own = false;
        ~CensusEnder() {
            if (own) EndWritersCensus();
        }
    } census;
    if (source.listed) {
        FullIdentityScope root;
        WatchFileAbout(source.entry);
    }
    const uint64_t opensBefore = TargetOpensSoFar();
    const bool resolved = Resolve(run, source);
    if (run.found == TargetStatus::Found && !source.listed) {
        StartCensusFor(run.target.dirFd);
        census.own = true;
    }
    if (run.found == TargetStatus::Found)
        WatchOpened(run.target.fd, source.listed ? TargetOpensSoFar() - opensBefore : 0);
    if (!resolved || !ChooseRoute(run) || !HasRoomFor(run)) return;
    ShowReadingBox(run);
    if (!Count(run) || !RefuseIfNotText(run, source.listed != nullptr) || !RefuseOrSummarise(run))
        return;
    if (!InPlaceForWantOfRoom(run)) return;
    const bool trimmed = run.route == Route::InPlace ? TrimInPlace(run) : TrimThroughNewFile(run);
    if (!trimmed) return;
    if (run.stood == TrimRun::Stood::WithTheName)
        ShowDone(run);
    else
        ShowChangedButTrimmed(run);
    ShowLeftInOldFile(run);
}

// Without a terminal nobody can choose: every file the pattern matches is trimmed, in name order,
// each as a trim of its own, so that one that fails keeps no other from its trim. The run fails
// when any of them showed an error box; a file too short or not text is left as it is.
void TrimEveryMatch(const std::string& pattern, int64_t keep) {
    WalkedDirectory listed;
    std::vector<std::string> entries;
    if (int err = ListMatchesToTrim(pattern, listed, entries)) {
        ShowPatternNotFound(err, pattern);
        return;
    }
    // One census for every match: its look at the processes takes them all in.
    StartCensusFor(listed.fd, entries);
    struct CensusEnder {
        ~CensusEnder() { EndWritersCensus(); }
    } ender;
    for (const std::string& entry : entries) {
        // A stop asked for during one trim ends the run before the next starts.
        CheckBreak();
        // A runtime error names the file of this trim and a cause met in it alone.
        SetRuntimeStopName("");
        ForgetFailureCauses();
        TrimChosenFile(pattern, keep, {&listed, entry});
    }
}

} // namespace

bool HasRoom(const TargetFile& target) {
    // The new file goes beside the real target, so the room counted is on that file system; the
    // size is the open file's own, by the blocks its data takes: the holes of a sparse file stay
    // holes in the new file.
    int64_t size = 0;
    if (int err = FileSizeOf(target.fd, size)) RuntimeStop(err, kSiteRoomSize);
    int64_t takes = 0;
    if (int err = DataBytesIn(target.fd, 0, size, takes)) RuntimeStop(err, kSiteRoomSize);
    const FreeSpace space = FreeSpaceOn(target.dirFd);
    // A file system that reports no size at all (ramfs) has no free space to fall short of.
    if (!space.known) return true;
    return space.bytes >= 0 && space.bytes >= takes;
}

void ShowError(const std::string& message) {
    ShowError(message, "", "");
}

void ShowError(const std::string& before, const std::string& name, const std::string& after) {
    gErrorBoxShown = true;
    ExplodeBox(4, 11, 77, 15, 0, 7, 2);
    PutCentered(11, 15, 4, " Error ");
    PutCentered(13, 15, 7, FitName(before, name, after, kBoxTextRoom));
    // Standard error has no cells to fit: the line there keeps the whole name.
    ReportWithoutTerminal(before + name + after);
    TwoToneBeep();
    TwoToneBeep();
    PauseOrKey(kErrorPause);
}

bool TrimFile() {
    gErrorBoxShown = false;
    const bool pattern = HasWildcard(TargetName);
    const std::string asTyped = TargetToLookUp(TargetName);
    if (pattern && !TerminalInteractive()) {
        PickerLoop = false;
        TrimEveryMatch(asTyped, KeepLines);
        return !gErrorBoxShown;
    }
    uint16_t status = 0;
    std::string name = asTyped;
    if (pattern) {
        int error = kOk;
        if (!FileExists(asTyped, &error)) {
            ShowPatternNotFound(error, asTyped);
            status = 1;
        } else {
            const PickerChoice choice = ChooseFromPattern(asTyped, KeepLines);
            status = choice.status;
            TargetName = choice.name;
            KeepLines = choice.keepLines;
            // The picker's choice is looked up as it stands.
            name = choice.name;
        }
    }
    // Only a file chosen in the picker asks for another round; a plain name, leaving the picker, a
    // failed search, a shortage of memory or an empty listing all end the rounds.
    PickerLoop = pattern && status == 0;
    if (status == 0) TrimChosenFile(name, KeepLines);
    return !gErrorBoxShown;
}
