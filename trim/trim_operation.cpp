// The trim of one file, as a sequence of stages that hand one record along: the target resolved
// and opened once, the room beside it, the count, the refusal or the summary, the lines dropped
// and copied into the new file, and the new file put in the target's place. Each stage shows its
// box and returns whether the trim goes on.
#include "trim/trim_operation.h"

#include <optional>
#include <string>
#include <vector>

#include "platform/files/file_identity.h"
#include "platform/files/file_io.h"
#include "platform/files/file_rights.h"
#include "platform/files/file_space.h"
#include "platform/files/file_writers.h"
#include "platform/files/paths.h"
#include "platform/files/replacement_file.h"
#include "platform/files/run_lock.h"
#include "platform/files/target_file.h"
#include "platform/files/write_watch.h"
#include "platform/process/batch_reports.h"
#include "platform/process/memory_budget.h"
#include "platform/process/program_exit.h"
#include "platform/screen/console.h"
#include "platform/screen/screen_toolkit.h"
#include "platform/system/clock.h"
#include "platform/system/cp437.h"
#include "platform/system/dos_errors.h"
#include "platform/system/signals.h"
#include "platform/terminal/terminal.h"
#include "trim/display_format.h"
#include "trim/file_checks.h"
#include "trim/in_place.h"
#include "trim/line_engine.h"
#include "trim/picker_cycle.h"
#include "trim/program_variables.h"
#include "trim/route.h"
#include "trim/switches.h"
#include "trim/whole_lines.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>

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
// The dropping, copying and done boxes: columns 10-70, rows 17-21; the count-down is centred on
// their bottom row.
constexpr int kProgressLeft = 10, kProgressRight = 70;
constexpr int kCountDownRow = 21;

// An error box was shown during the trim under way (TrimFile reports it), and its message with the
// whole name (a dry run tells it on its line).
bool gErrorBoxShown = false;
std::string gLastError;
// A line of a dry run's could not be written to standard output (TrimFile reports it).
bool gReportLost = false;
// The texts centred in the boxes of columns 4-77 keep a blank inside the frame on either side; the
// reading box centres its texts in columns 15-65. A name in them is shortened to fit (FitName).
constexpr int kBoxTextRoom = 69;
constexpr int kReadingTextRoom = 51;
constexpr int16_t kErrorPause = 5000;
constexpr int16_t kRefusalPause = 5000;
constexpr int16_t kDonePause = 2000;
// The end of a dry run's line for a file a trim would leave as it is.
const std::string kLeftAsIs = Cp437("quedaría como está");
// After the swap, how long the old file is followed for writers that still hold it.
constexpr int kDrainLimitMs = 500;
// Without a way to see them, writers are waited for until the old file has been still this long.
constexpr int kDrainQuietMs = 50;
// The most the collapse removes in one call: writers wait for each call, not for the whole trim.
constexpr int64_t kCollapseSlice = 64LL * 1024 * 1024;
// The start of the kept part read again before and after the collapse.
constexpr int64_t kKeptStartCheck = 4096;
// The most rounds of carrying before the move's cut, and before the exchange: each round takes in
// what writers appended during the one before, until a look finds the file still. A writer that
// outpaces the carry for that long has its last lines left (to the follow after an exchange; cut
// away by the move, which says so).
constexpr int kCarryRounds = 64;
// How many times the move tries a cut that fails, each time once every byte is in its place.
constexpr int kCutTries = 3;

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

// The lines to keep when only a size limits them.
constexpr int64_t kAnyLines = std::numeric_limits<int64_t>::max();

// What a trim is asked to do besides the name: the limits of what it keeps, and how.
struct TrimRequest {
    int64_t lines = 0;   // the lines to keep (kAnyLines: as many as the size lets)
    int64_t bytes = 0;   // the most bytes the kept lines may take, as they stand; 0: no such limit
    bool header = true;  // the result starts with the header
    bool dryRun = false; // every stage up to the decision, then nothing written
};

// Everything one trim learns, handed from stage to stage.
struct TrimRun {
    // What the trim is asked to do, copied once when it starts: the name to look up (as typed), the
    // lines to keep (from the decision on, the lines it keeps) and the bytes they may take.
    std::string name;
    int64_t keep = 0;
    int64_t keepBytes = 0;
    bool withHeader = true;
    // Why the file is left as it is, where no error box says it (a dry run tells it).
    std::string leftAsIs;
    // The run's lock lives in a directory of the process's own user: released last, once the
    // process's own identity is back.
    RunLock lock;
    // Once the target is found, the identity its walk chose for the operations by name; the
    // process's own comes back when the trim ends.
    std::optional<IdentityScope> byName;
    TargetFile target;
    TargetStatus found = TargetStatus::Missing;
    // What the run knows about how the result can take the target's place, and the route the
    // table chose from it (PlanRoute), as the stages learn more.
    RouteFacts facts;
    RoutePlan plan;
    LineReader reader;
    int64_t lines = 0;
    int64_t drop = 0;
    // Where the first kept line starts, once the dropped lines are passed over.
    int64_t firstKept = 0;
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
    // The move's cut may have thrown away lines that writers appended in the instant before it.
    bool mayHaveLost = false;
    // In place, a process that writes without O_APPEND came to hold the file (a copy-and-truncate
    // rotation opens it so, copies it by offsets and then cuts it): found before the rewrite, the
    // trim is given up; found after it, the run says so, since that process may have copied or
    // written over bytes while they moved.
    bool notAppending = false;
    // A census before a write in place could not look at every process in time: the trim is given
    // up with the file untouched.
    bool writersUnknown = false;
    // After an exchange undone, where the undo failed: where what left the name is now, told after
    // the box that says the trim was given up.
    std::string undoLeft;
};

// The header of the result in the file's own kind: code page 437 with CR LF for a DOS text file,
// UTF-8 with LF for a Unix one, so that a UTF-8 log stays UTF-8. The empty third line gets pad
// blanks where the header must fill a given room. Nothing when the result holds the kept lines
// alone.
std::string HeaderLines(const TrimRun& run, int64_t pad = 0) {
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

// A name in the target's directory (system bytes) as a path beside the target, as shown.
std::string BesideShown(const TrimRun& run, const std::string& systemName) {
    const std::string& shown = run.target.shown;
    const std::string name = Cp437FromSystemName(systemName);
    return shown.find('/') == std::string::npos ? name : JoinPath(ParentPath(shown), name);
}

// The new file's run name as a path beside the target, as shown.
std::string RunNameShown(const TrimRun& run, const ReplacementFile& out) {
    return BesideShown(run, out.RunName());
}

void ShowNotAppending(const TrimRun& run) {
    ShowError(Cp437("«"), run.target.shown, Cp437("» está abierto por un proceso sin O_APPEND"));
}

// Writers that hold the file open, as this run can see them: true when one writes without
// O_APPEND.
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

// The one writer check, which tells what the file's writers, as this run can see them, mean for
// the trim: the census with its details and, where holdersToo asks and the census
// found writers, whether any holds the file for good (one that opens, appends and closes does
// not). A writer without O_APPEND refuses the trim however the others write, so it is looked for
// first; the look at the holders is the costlier one.
Writers LookAtWriters(const TrimRun& run, bool holdersToo) {
    const WriterCensus census = CensusOf(run, true);
    if (census.end == CensusEnd::OutOfTime) return Writers::Unknown;
    if (AWriterDoesNotAppend(census)) return Writers::NotAppending;
    if (!holdersToo || census.any != WritersKnown::Some) return Writers::Appending;
    CensusEnd end = CensusEnd::Done;
    WritersKnown held = WritersKnown::Unknown;
    {
        FullIdentityScope root;
        held = HeldWriters(run.target.fd, nullptr, &end);
    }
    StopIfCensusStopped(end);
    if (end == CensusEnd::OutOfTime) return Writers::Unknown;
    return held == WritersKnown::Some ? Writers::HeldForGood : Writers::Appending;
}

// The box of a writer check that refuses the trim (Unknown, NotAppending).
void ShowWritersStop(const TrimRun& run, Writers seen) {
    if (seen == Writers::Unknown)
        ShowWritersUnknown(run);
    else
        ShowNotAppending(run);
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

// The box of a route the table refused, by why (NothingToMove is refused quietly, by the stage
// that found it).
void ShowRefusal(const TrimRun& run, Why why) {
    switch (why) {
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

// The route the table chooses from what the run knows now; false, with the refusal's box shown,
// when it refuses the trim.
bool Replan(TrimRun& run) {
    run.plan = PlanRoute(run.facts);
    if (run.plan.route != Route::Refused) return true;
    if (run.plan.why != Why::NothingToMove) ShowRefusal(run, run.plan.why);
    return false;
}

// Writers hold the file for good: where the move leaves a last line without its end as it stands.
bool HeldForGood(const TrimRun& run) {
    return run.facts.writers == Writers::HeldForGood;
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
        if (source.listed) {
            run.leftAsIs = "ya no existe";
            return false;
        }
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
    // A run of this lock that was killed while its new file had a name noted that name: it goes
    // now, when it is still that run's file.
    RemoveWhatAKilledRunLeft(run.target, run.lock);
    // Another run may have put its result under the name while this one waited to open the file.
    if (!StillNamed(run.target)) {
        ShowChanged(run);
        return false;
    }
    return true;
}

// The facts the route is chosen by before the count: the writers (every one that can be seen must
// append; writers the lease reveals but the processes hide are taken to, since a new file would
// surely lose their lines), what a new file beside the target could keep, the directory's rights,
// and where a new file is still the route, the room beside the target for the whole file (where
// it would not fit, the count tells what the kept part takes).
bool ChooseRoute(TrimRun& run) {
    if (run.found != TargetStatus::Found) return true;
    // Only writers that hold the file for good need it in place: the lines of one that opens,
    // appends and closes are carried from the old file after the swap.
    run.facts.writers = LookAtWriters(run, true);
    if (!Replan(run)) return false;
    {
        // What a new file can keep is what root may give it.
        FullIdentityScope root;
        run.facts.newFileCanKeep = NewFileCanKeep(run.target);
    }
    if (!HeldForGood(run)) run.facts.directoryWritable = DirectoryWritable(run.target);
    if (!Replan(run)) return false;
    if (run.plan.route == Route::Undecided)
        run.facts.room = HasRoom(run.target) ? RoomBeside::WholeFile : RoomBeside::NotForWholeFile;
    return Replan(run);
}

void ShowReadingBox(const TrimRun& run) {
    ExplodeBox(4, 11, 77, 15, 0, 7, 2);
    PutCenteredIn(15, 65, 12, 15, 7,
                  FitName(Cp437("Leyendo ═══► «"), run.target.shown, Cp437("»"), kReadingTextRoom));
    // Only a size limits the lines: it is what the count is measured against.
    if (run.keep == kAnyLines)
        PutCenteredIn(15, 65, 13, 0, 7, Cp437("Bytes a conservar ═══► [") + G(run.keepBytes) + "]");
    else
        PutCenteredIn(15, 65, 13, 0, 7, Cp437("Líneas a ignorar ═══► [") + G(run.keep) + "]");
    // Each stage's texts are shown before its long reading starts; while it runs, the counters
    // reach the terminal at the toolkit's pace.
    PresentScreen();
}

// The one loop of the long passes over the file (the count, the lines passed over, the copy): a
// block at a time, the pass's counter redrawn whenever it moved, and between blocks a stop signal
// acted on and the screen shown at the toolkit's pace. step makes one step and tells whether there
// is more; reached is the counter after it, show draws it. Returns the DOS error number of the
// step that failed, which ends the pass.
int PassWithProgress(const std::function<int(bool& more)>& step,
                     const std::function<int64_t()>& reached,
                     const std::function<void(int64_t)>& show) {
    int64_t shown = 0;
    for (bool more = true; more;) {
        if (int err = step(more)) return err;
        if (const int64_t now = reached(); now != shown) {
            show(now);
            shown = now;
        }
        CheckBreak();
        PresentScreenIfDue();
    }
    return kOk;
}

bool Count(TrimRun& run) {
    if (run.found != TargetStatus::Found) {
        ShowError(Cp437("Problemas queriendo abrir el archivo «"), run.target.shown,
                  Cp437("» para lectura"));
        return false;
    }
    run.reader.Attach(run.target.fd);
    const int err =
        PassWithProgress([&](bool& more) { return run.reader.CountStep(more); },
                         [&] { return run.lines = run.reader.LinesCounted(); }, ShowCountSoFar);
    if (err != kOk) RuntimeStop(err, kSiteCountRead);
    return true;
}

// A file that is not text is left as it is: its line-end bytes are no line ends, and a trim would
// destroy it. A wildcard over a log directory meets compressed and binary files every night: as
// one match of many it is left without a word.
bool RefuseIfNotText(TrimRun& run, bool quietly) {
    if (run.reader.IsText()) return true;
    if (quietly) {
        run.leftAsIs = "no es un archivo de texto; " + kLeftAsIs;
        return false;
    }
    ShowError(Cp437("«"), run.target.shown, Cp437("» no es un archivo de texto: no se recorta"));
    return false;
}

// The room the dropped part leaves in place once the header is written over its start: the
// first kept line's offset less the header's bytes. Positions the reader at the first kept line.
// Returns a DOS error number.
int RoomInPlace(TrimRun& run, int64_t& room) {
    if (int err = run.reader.SeekToLine(run.lines - run.keep + 1)) return err;
    room = run.reader.CopyStart() - static_cast<int64_t>(HeaderLines(run).size());
    return kOk;
}

// The one answer to "does it fit in place": the room first (RoomInPlace), then, where there is
// room, the line ends the copy adds (read from the part to copy). Returns a DOS error number.
int FitInPlace(TrimRun& run, InPlaceFit& fit) {
    int64_t room = 0;
    if (int err = RoomInPlace(run, room)) return err;
    fit = InPlaceFit::NothingToMove;
    if (room <= 0) return kOk;
    int64_t growth = 0;
    if (int err = run.reader.GrowthOfCopy(growth)) return err;
    fit = growth <= room ? InPlaceFit::Fits : InPlaceFit::NoRoomForLineEnds;
    return kOk;
}

// In place nothing can move toward the start when the dropped bytes do not exceed the header's.
bool NothingToMoveInPlace(TrimRun& run) {
    if (run.plan.route != Route::InPlace) return false;
    int64_t room = 0;
    if (int err = RoomInPlace(run, room)) RuntimeStop(err, kSiteSkip);
    run.facts.inPlace = room <= 0 ? InPlaceFit::NothingToMove : InPlaceFit::SomethingToMove;
    return !Replan(run);
}

// The refusal of a file that already fits in the size to keep, in the red box: the sizes on the
// rows of the counts.
void ShowFitsBox(const TrimRun& run) {
    ExplodeBox(4, 11, 77, 15, 7, 4, 1);
    PutCentered(12, 15, 4,
                FitName(Cp437("El archivo «"), run.target.shown,
                        Cp437("» ocupa [") + G(run.reader.CountedEnd()) + "] bytes,",
                        kBoxTextRoom));
    PutCentered(13, 15, 4, Cp437("no más de los [") + G(run.keepBytes) + "] a conservar");
}

void ShowNotProcessed() {
    // Nothing needed doing: a job learns nothing from a line (cron would mail it every night).
    PutCentered(14, 15, 4, Cp437("No se procesará el archivo"));
    PauseOrKey(kRefusalPause);
}

// A file with fewer lines than kept is left alone: nothing needed doing. So is one whose lines
// already fit in the size to keep, and one that cannot be trimmed in place because almost nothing
// would be dropped. Otherwise the lines to keep are decided: those asked for, and no more than the
// newest that fit in the size (a file shorter than the count but larger than the size is trimmed
// to the size: both limits hold).
bool RefuseOrSummarise(TrimRun& run) {
    const std::string lines = G(run.lines) + Cp437(" líneas");
    int64_t fit = run.lines;
    if (run.keepBytes > 0) {
        if (int err = run.reader.LinesWithin(run.keepBytes, fit)) RuntimeStop(err, kSiteSkip);
    }
    // Fewer lines than asked for, and none of them past the size: nothing needed doing.
    if (run.keep != kAnyLines && run.lines < run.keep && fit == run.lines) {
        run.leftAsIs = lines + ", menos de las " + G(run.keep) + " a conservar; " + kLeftAsIs;
        ShowCountsBox(run);
        ShowNotProcessed();
        return false;
    }
    run.keep = std::min(run.keep, fit);
    if (run.keepBytes > 0 && run.keep == run.lines) {
        run.leftAsIs = lines + ", " + G(run.reader.CountedEnd()) + Cp437(" bytes, no más de ") +
                       "los " + G(run.keepBytes) + " a conservar; " + kLeftAsIs;
        ShowFitsBox(run);
        ShowNotProcessed();
        return false;
    }
    ShowCountsBox(run);
    if (NothingToMoveInPlace(run)) {
        run.leftAsIs = lines + Cp437("; en su sitio no se eliminarían más bytes que los del ") +
                       "encabezado; " + kLeftAsIs;
        ShowNotProcessed();
        return false;
    }
    run.drop = run.lines - run.keep;
    PutCentered(14, 15, 4, Cp437("Se eliminarán ═══► [") + G(run.drop) + Cp437("] líneas"));
    return true;
}

// The new file beside the target, with the header; false when it could not be made.
bool CreateReplacement(TrimRun& run, ReplacementFile& out) {
    // A temporary name is never a file to trim: the DOS program's would have been emptied, and a
    // run's is another run's result.
    if (IsTemporaryName(run.target.name) || out.Create(run.target, &run.lock) != kOk) return false;
    const std::string header = HeaderLines(run);
    if (int err = out.Write(header.data(), header.size())) RuntimeStop(err, kSiteHeader);
    return true;
}

void DropLines(TrimRun& run) {
    ExplodeBox(10, 17, 70, 21, 13, 5, 2);
    PutCentered(17, 15, 5, Cp437("► Salteando ") + G(run.drop) + Cp437(" líneas ◄"));
    PresentScreen();
    if (int err = run.reader.StartSeek(run.drop + 1)) RuntimeStop(err, kSiteSkip);
    // The lines before the nearest checkpoint are passed at once, the rest a block at a time.
    const int err = PassWithProgress(
        [&](bool& more) { return run.reader.SeekStep(more); },
        [&] { return run.reader.LinesPassed(); },
        [&](int64_t passed) { ShowProgress(passed, run.lines, run.drop - passed); });
    if (err != kOk) RuntimeStop(err, kSiteSkip);
    run.firstKept = run.reader.CopyStart();
}

void ShowCopyingBox(const TrimRun& run) {
    ExplodeBox(10, 17, 70, 21, 10, 2, 2);
    PutCentered(17, 15, 2, Cp437("► Grabando las ") + G(run.keep) + Cp437(" líneas restantes ◄"));
    PresentScreen();
}

// Copies the kept lines into out. Returns kOk, kFileChanged when out found the file changed under
// it (in place), or the DOS error number of a failed read or write, for the caller to stop on.
int CopyLines(TrimRun& run, ByteSink& out) {
    ShowCopyingBox(run);
    return PassWithProgress([&](bool& more) { return run.reader.CopyStep(out, more); },
                            [&] { return run.reader.LinesCopied(); },
                            [&](int64_t copied) {
                                ShowProgress(run.drop + copied, run.lines,
                                             run.lines - run.drop - copied);
                            });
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

// Every carry of what writers appended: the room check growth needs first (GrowthFits), then the
// carry up to the size the check saw. fits is false, and nothing carried, where the disk would not
// hold it; worth, when given, is asked with that size first, and false leaves the carry out
// (nothing new, or enough rounds). Returns the carry's DOS error number.
int CarryWhatFits(TrimRun& run, ByteSink& lines, bool keepsHoles, bool& fits,
                  const std::function<bool(int64_t upTo)>& worth = {}) {
    int64_t upTo = 0;
    fits = GrowthFits(run, keepsHoles, upTo);
    if (!fits || (worth && !worth(upTo))) return kOk;
    return run.reader.CarryAppendedUpTo(lines, upTo);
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
    bool holds = false;
    if (int err = run.reader.StillHoldsWhatWasReadFrom(0, holds)) return err;
    if (!holds) {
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
        bool fits = false;
        if (int err = CarryWhatFits(run, lines, false, fits)) return err;
        if (!fits) {
            run.growthLeftOut = true;
            return kOk;
        }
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
    bool fits = false;
    const int err = CarryWhatFits(run, lines, false, fits);
    if (!fits) run.growthLeftOut = true;
    return err;
}

// A failure once the new file is under the target's name: the trim happened, so it is told on
// standard error and the run still ends well.
void WarnAfterSwap(const TrimRun& run, int err) {
    ReportAfterTerminal(Cp437("«") + run.target.shown + Cp437("» quedó recortado, pero falló ") +
                        Cp437("un paso posterior (error ") + ZeroPadded(err, 3) + ")");
}

InPlaceFit FitInPlaceKeepingTheCopy(TrimRun& run);

// How a swap of the new file ended.
enum class SwapEnd {
    Swapped,        // the new file is under the name (a failure after that was told)
    Changed,        // given up, the target as it was: the name or the file changed
    WritersUnknown, // given up: the writers could not be looked at in time
    NotAppending,   // given up: a writer without O_APPEND holds the file
    HolderCame,     // given up for the route in place: a writer came to hold the file for good
    NoName,         // given up: no fresh name could be taken for the new file
};

// What an undo that failed left: where what left the name is now (beside the log, where the undo
// put it), or, where it is under no name of the run's, why. "" when the undo went well.
std::string WhatTheUndoLeft(const TrimRun& run, const ReplacementFile& out, int undoErr) {
    if (undoErr == kOk) return "";
    const std::string kept = out.KeptName();
    const std::string what =
        Cp437("No se pudo devolver a «") + run.target.shown + Cp437("» lo que tenía");
    if (!kept.empty())
        return what + Cp437(", que quedó en «") + BesideShown(run, kept) + Cp437("»");
    return what + ": " + CauseOfFailure(undoErr);
}

// The new file takes the target's place: nothing appended meanwhile may be lost, and a name that no
// longer leads to the file that was read (rotated, replaced) or a file that no longer holds what
// was read (cut short) abandons the trim with the target as it is. A writer that has come to hold
// the file for good meanwhile gives the swap up for the route in place. On every way out but the
// swap the new file is gone and the critical section left before the caller says why.
SwapEnd SwapIn(TrimRun& run, ReplacementFile& out, WholeLines& lines) {
    // Declared first, so that it is left last, once the new file is gone.
    std::optional<CriticalSection> section;
    DiscardUnlessKept newFile(out);
    bool fits = false;
    if (int err = CarryWhatFits(run, lines, true, fits)) RuntimeStop(err, kSiteFinish);
    if (!fits) return SwapEnd::Changed;
    CommitStep step = CommitStep::None;
    {
        // fchown to the target's owner and the attributes of other name spaces need root.
        FullIdentityScope root;
        if (int err = out.TakeMetadataOf(run.target, step)) RuntimeStop(err, CommitSite(step));
    }
    if (int err = out.Sync()) RuntimeStop(err, kSiteCommitFlush);

    bool holds = false;
    if (int err = run.reader.StillHoldsWhatWasRead(holds)) RuntimeStop(err, kSiteCheck);
    if (!holds) return SwapEnd::Changed;
    // A daemon that opened the log since the route was chosen would go on writing into the old
    // file: looked for once more, right before the exchange.
    const Writers writers = LookAtWriters(run, true);
    if (writers == Writers::Unknown) return SwapEnd::WritersUnknown;
    if (writers == Writers::NotAppending) return SwapEnd::NotAppending;
    if (writers == Writers::HeldForGood) {
        run.facts.writers = writers;
        run.facts.inPlace = FitInPlaceKeepingTheCopy(run);
        if (RouteAfter(Route::NewFile, RouteStop::HolderCame, run.facts).route != Route::NewFile)
            return SwapEnd::HolderCame;
    }

    // A stop that came before this point ends the run with the target untouched.
    section.emplace();
    if (!section->Entered()) {
        newFile.Discard();
        CheckBreak();
    }
    // The run's name, only now that the new file has every right of the target, and ahead of the
    // last carry, so that nothing more stands between that carry and the exchange.
    const int named = out.TakeRunName(step);
    // What writers appended while the new file was flushed and the writers looked at goes in
    // too, round after round until a look finds the file still, and the exchange follows that look
    // at once: only lines written in the instant of the exchange are left to the follow, which puts
    // them behind the lines that writers append to the new file meanwhile. (They were no safer in
    // the old file.)
    for (int round = 1;; ++round) {
        const int64_t carried = run.reader.CarriedTo();
        bool worth = false;
        const int carryErr = CarryWhatFits(run, lines, true, fits, [&](int64_t upTo) {
            return worth = upTo > carried && round <= kCarryRounds;
        });
        if (!fits) return SwapEnd::Changed;
        if (!worth) break;
        if (carryErr != kOk) RuntimeStop(carryErr, kSiteFinish);
        // Written out now, so that the exchange has nothing left to write first.
        if (int err = out.Flush()) RuntimeStop(err, kSiteCommitFlush);
        // A text that ended before the file (a DOS text at its character 26) takes in no more.
        if (run.reader.CarriedTo() == carried) break;
    }
    bool sameFile = false;
    int err = named != kOk ? named : out.Exchange(run.target, sameFile, step);
    if (err == kNoExchange) {
        run.plan = RouteAfter(Route::NewFile, RouteStop::NoExchange, run.facts);
        if (run.plan.route == Route::Rename) err = out.RenameOver(run.target, sameFile, step);
    }
    if (err != kOk) {
        if (step == CommitStep::Link && err == kAccessDenied) return SwapEnd::NoName;
        newFile.Discard();
        section->Leave();
        RuntimeStop(err, CommitSite(step));
    }
    int checkErr = kOk;
    holds = false;
    if (sameFile) checkErr = run.reader.StillHoldsWhatWasRead(holds);
    if (!holds && !out.Replaced()) {
        run.undoLeft = WhatTheUndoLeft(run, out, out.UndoExchange());
        if (checkErr == kOk) return SwapEnd::Changed;
        section->Leave();
        if (!run.undoLeft.empty()) ReportAfterTerminal(run.undoLeft);
        RuntimeStop(checkErr, kSiteCheck);
    }
    // From here the trim has happened: a failure is told, and the steps that remain still run.
    newFile.Keep();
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
        // the whole log (no later run removes it: it holds a log).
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
    if (int err = out.Sync(); !failed) failed = err;
    if (int err = SyncDirectoryOf(run.target); !failed) failed = err;
    section->Leave();
    if (failed) WarnAfterSwap(run, failed);
    return SwapEnd::Swapped;
}

// The box of a swap given up, and what an undo that failed left, told after it.
void ShowSwapGivenUp(const TrimRun& run, SwapEnd end) {
    switch (end) {
    case SwapEnd::Changed:
        ShowChanged(run);
        break;
    case SwapEnd::WritersUnknown:
        ShowWritersUnknown(run);
        break;
    case SwapEnd::NotAppending:
        ShowNotAppending(run);
        break;
    case SwapEnd::NoName:
        ShowError(Cp437("Problemas queriendo crear «PODAFILA.TMP»"));
        break;
    case SwapEnd::Swapped:
    case SwapEnd::HolderCame:
        break;
    }
    if (!run.undoLeft.empty()) ReportAfterTerminal(run.undoLeft);
}

// Line ends a DOS text gains take room that only the dropped part can give.
bool InPlaceHasRoom(TrimRun& run) {
    if (int err = FitInPlace(run, run.facts.inPlace)) RuntimeStop(err, kSiteSkip);
    return Replan(run);
}

// Whether the trim through a new file, well under way, fits in place (NotLooked where the file
// could not be read to tell): the copy is left where it was.
InPlaceFit FitInPlaceKeepingTheCopy(TrimRun& run) {
    const LineReader::CopyMark mark = run.reader.MarkCopy();
    InPlaceFit fit = InPlaceFit::NotLooked;
    if (FitInPlace(run, fit) != kOk) fit = InPlaceFit::NotLooked;
    run.reader.ReturnToCopy(mark);
    return fit;
}

// Right before the first write: the name must still lead to the file that was read, the file must
// still hold what was read, and no writer without O_APPEND may have come meanwhile.
bool StillFitForInPlace(TrimRun& run) {
    bool holds = false;
    if (StillNamed(run.target)) {
        if (int err = run.reader.StillHoldsWhatWasRead(holds)) RuntimeStop(err, kSiteCheck);
    }
    if (!holds) {
        ShowChanged(run);
        return false;
    }
    const Writers writers = LookAtWriters(run, false);
    if (writers == Writers::Unknown || writers == Writers::NotAppending) {
        ShowWritersStop(run, writers);
        return false;
    }
    return true;
}

// The collapse of a Unix text file: the header is written over the last dropped bytes so that it
// ends exactly where the first kept line starts, then the whole blocks in front of it are removed.
// A line end goes in right in front of the header, over the last byte removed: until the last
// block is gone, the dropped lines still in front end there, and the header starts a line.
struct CollapsePlan {
    int64_t cut = 0; // the bytes removed from the front: whole blocks
    std::string header;
    std::string keptStart; // the first bytes of the kept part, as counted
    // The dropped bytes at [cut - 1, first kept line) that the line end and the header are written
    // over, read right before, so that a trim given up puts them back.
    std::string overwritten;
    int64_t At() const { return cut - 1; }
    std::string Written() const { return "\n" + header; }
};

// The plan for the file, or false when it cannot be trimmed so: a DOS text (its header, CR LF ends
// and character 26 stay byte for byte as the move writes them), a file the kernel will not
// collapse, less than a block in front of the header's room, or a copy that would not start at a
// line start (a dropped last line that writers may still be ending).
bool PlanCollapse(TrimRun& run, CollapsePlan& plan) {
    if (run.reader.Kind() != TextKind::Unix || !MayCollapse(run.target.fd)) return false;
    int64_t block = 0;
    if (int err = FileBlockOf(run.target.fd, block)) RuntimeStop(err, kSiteSkip);
    const int64_t first = run.firstKept;
    const int64_t header = static_cast<int64_t>(HeaderLines(run).size());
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
    // Without the header the bytes in front of the first kept line become one line of blanks, or
    // nothing where that line starts a block.
    plan.header = run.withHeader ? HeaderLines(run, first - cut - header)
                  : first > cut  ? std::string(static_cast<size_t>(first - cut - 1), ' ') + "\n"
                                 : "";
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
    bool holds = false;
    if (int err = run.reader.StillHoldsWhatWasReadFrom(run.firstKept, holds))
        RuntimeStop(err, kSiteCheck);
    return holds && HoldsAt(run.target.fd, run.firstKept, plan.keptStart);
}

enum class Outcome { Trimmed, Changed, Refused };

// No process holds the file for writing without O_APPEND (looked for again as the rewrite goes on).
// A census that could not tell in time counts as one that found such a writer.
bool NoWriterWithoutAppend(TrimRun& run) {
    switch (LookAtWriters(run, false)) {
    case Writers::Unknown:
        run.writersUnknown = true;
        return false;
    case Writers::NotAppending:
        run.notAppending = true;
        return false;
    case Writers::NotLooked:
    case Writers::HeldForGood:
    case Writers::Appending:
        break;
    }
    return true;
}

// The dropped bytes the header was written over go back, where the header still stands and
// inside the file's size now: a trim given up leaves the file as it found it, never longer (one
// cut short meanwhile keeps what the cut left, one written over keeps what was written).
void PutBackOverwritten(int fd, const CollapsePlan& plan) {
    int64_t size = 0;
    if (int err = FileSizeOf(fd, size)) RuntimeStop(err, kSiteCheck);
    const int64_t end =
        std::min<int64_t>(size, plan.At() + static_cast<int64_t>(plan.overwritten.size()));
    if (end <= plan.At()) return;
    const size_t n = static_cast<size_t>(end - plan.At());
    if (!HoldsAt(fd, plan.At(), plan.Written().substr(0, n))) return;
    const int err = WriteInsideFile(fd, plan.At(), plan.overwritten.data(), n);
    if (err != kOk && err != kBeyondTheEnd) RuntimeStop(err, kSiteHeader);
}

// The collapse stopped by a failure after some of its slices: the header and every kept line stand
// whole behind the dropped lines not yet removed, which the line after the runtime error names.
[[noreturn]] void StopMidCollapse(const TrimRun& run, int err) {
    SetRuntimeStopNote(Cp437("«") + run.target.shown +
                       Cp437("» quedó con líneas viejas delante de la cabecera"));
    RuntimeStop(err, kSiteInPlaceMove);
}

// Inside the critical section. The header goes over dropped bytes and nothing kept moves, so that
// at every moment every kept line is whole behind a header; writers' appends wait for each
// collapse and land at the new end, and nothing they write is lost. A last line without an end is
// left as it stands: a writer may be in the middle of it. Refused (nothing collapsed, the file as
// it was) when the kernel will not collapse this file.
// Right before the header (once its place is mapped) and right before the collapse the name must
// still lead to the file (a log rotated away meanwhile is the rotation's copy, to be left whole):
// Changed, the bytes under the header put back. Before the header no writer without O_APPEND may
// hold it either (a copy by offsets, as a copy-and-truncate rotation makes, would miss what the
// collapse moves). A failure of the header or of the first slice puts those bytes back before the
// run stops, so that the file is as it was; one after some slices leaves the header and the kept
// lines whole with dropped lines in front, and says so.
Outcome TrimByCollapse(TrimRun& run, int fd, CollapsePlan& plan) {
    if (!StillNamed(run.target) || !KeptStillThere(run, plan) || !NoWriterWithoutAppend(run))
        return Outcome::Changed;
    const std::string written = plan.Written();
    plan.overwritten.assign(written.size(), '\0');
    size_t got = 0;
    if (int err = ReadFileAt(fd, plan.At(), plan.overwritten.data(), plan.overwritten.size(), got))
        RuntimeStop(err, kSiteCheck);
    if (got != plan.overwritten.size()) return Outcome::Changed;
    const int err = WriteInsideFile(fd, plan.At(), written.data(), written.size(), [&] {
        return StillNamed(run.target) && KeptStillThere(run, plan) ? kOk : kFileChanged;
    });
    if (err != kOk) {
        PutBackOverwritten(fd, plan);
        if (err == kFileChanged || err == kBeyondTheEnd) return Outcome::Changed;
        RuntimeStop(err, kSiteHeader);
    }
    if (!StillNamed(run.target) || !KeptStillThere(run, plan) || !HoldsAt(fd, plan.At(), written)) {
        PutBackOverwritten(fd, plan);
        return Outcome::Changed;
    }
    for (int64_t removed = 0; removed < plan.cut;) {
        const int64_t slice = std::min(kCollapseSlice, plan.cut - removed);
        const int err = CollapseFront(fd, slice);
        if (err != kOk && removed == 0) {
            PutBackOverwritten(fd, plan);
            if (err != kCollapseRefused) RuntimeStop(err, kSiteInPlaceMove);
            // The move starts from the file as it was read. A truncation meanwhile is refused the
            // same way: only a file that still holds what was read may go on to the move.
            return KeptStillThere(run, plan) ? Outcome::Refused : Outcome::Changed;
        }
        if (err == kCollapseRefused) {
            // Refused half-way: a file cut short meanwhile is the other program's, as it left it.
            int64_t size = 0;
            if (int sizeErr = FileSizeOf(fd, size)) RuntimeStop(sizeErr, kSiteCheck);
            if (size < run.reader.CountedEnd() - removed) return Outcome::Changed;
            StopMidCollapse(run, kWriteFault);
        }
        if (err != kOk) StopMidCollapse(run, err);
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
    bool holds = false;
    if (int err = run.reader.StillHoldsWhatWasReadFrom(out.Written(), holds)) return err;
    if (holds) {
        if (int err = out.StillHoldsItsOwnBytes(holds)) return err;
    }
    return holds ? kOk : kFileChanged;
}

// The line of the file (1 = its first) that offset at lies in, read from the file; 0 when it cannot
// be read.
int64_t LineAt(int fd, int64_t at) {
    std::string block(1 << 20, '\0');
    int64_t line = 1;
    for (int64_t off = 0; off < at;) {
        size_t got = 0;
        const size_t want = static_cast<size_t>(std::min<int64_t>(at - off, 1 << 20));
        if (ReadFileAt(fd, off, block.data(), want, got, false) != kOk || got == 0) return 0;
        line += std::count(block.begin(), block.begin() + static_cast<ptrdiff_t>(got), '\n');
        off += static_cast<int64_t>(got);
    }
    return line;
}

// A failure once the move has written into the file: it holds the header and the lines moved so
// far, then, from the first byte not written, the file as it was there (lines already moved, so a
// stretch of them twice, and dropped ones while the move is still in front of the kept part), and
// every kept line after. Nothing is cut: the cut would throw away kept lines not moved yet. The
// line after the runtime error says from which line on, so that a person can mend it.
[[noreturn]] void StopMidMove(const TrimRun& run, int fd, const InPlaceWriter& out, int err,
                              uint32_t site) {
    if (out.Written() > 0) {
        const int64_t line = LineAt(fd, out.Written());
        SetRuntimeStopNote(Cp437("«") + run.target.shown +
                           Cp437("» quedó con un tramo de líneas dos veces: desde la línea ") +
                           (line > 0 ? G(line) : "?") + Cp437(" sigue como estaba antes"));
    }
    RuntimeStop(err, site);
}

// Inside the critical section. The header over the start of the dropped part, the kept lines
// moved toward the start, what writers appended meanwhile carried after them until a look finds
// the file still, then the file cut at its new end. Around every write and before the cut the
// file is looked at: one cut short or rewritten by another program is left as it left it
// (Changed), never written into again nor made longer.
// The last look at the size and the cut are adjacent calls; what a writer appends between them is
// cut away. Right after the cut the run looks at what tells it: a holder whose position lies past
// the size last seen wrote in between, and the kernel's watch on the file reports another
// process's change before the cut's. Either sets run.mayHaveLost.
Outcome TrimByMove(TrimRun& run, int fd) {
    InPlaceWriter out(fd, run.firstKept);
    out.SetCheck([&](int64_t) { return StillFitToMove(run, out); });
    auto failed = [&](int err, uint32_t site) {
        if (err == kFileChanged) return true;
        if (err != kOk) StopMidMove(run, fd, out, err, site);
        return false;
    };
    const std::string header = HeaderLines(run);
    if (failed(out.Write(header.data(), header.size()), kSiteHeader)) return Outcome::Changed;
    if (failed(CopyLines(run, out), kSiteCopy)) return Outcome::Changed;
    WriteHolders holders;
    {
        FullIdentityScope root;
        FindWriteHolders(run.target.fd, holders);
    }
    // A last line without its end may be one a writer is in the middle of (a block of stdio's, a
    // write cut short on a full disk): where writers hold the file it stays as it stands, and
    // their next bytes end it.
    const bool leaveOpen = HeldForGood(run) || !holders.infos.empty();
    WriteWatch watch;
    // Without a watch (no fanotify here) it answers Unknown, and the writers' positions alone tell.
    (void)watch.Start(run.target.fd);
    int64_t size = 0;
    bool ended = false; // the text ended before the file did (a DOS text at its character 26)
    for (int tries = 1;; ++tries) {
        for (int round = 1;; ++round) {
            const int64_t carried = run.reader.CarriedTo();
            if (failed(run.reader.CarryAppended(out), kSiteInPlaceMove)) return Outcome::Changed;
            if (!leaveOpen && failed(run.reader.EndLastLine(out), kSiteInPlaceMove))
                return Outcome::Changed;
            if (failed(out.Flush(), kSiteInPlaceMove)) return Outcome::Changed;
            if (failed(StillFitToMove(run, out), kSiteCheck)) return Outcome::Changed;
            ended = round > 1 && run.reader.CarriedTo() == carried && size > carried;
            watch.Mark();
            if (int err = FileSizeOf(run.target.fd, size))
                StopMidMove(run, fd, out, err, kSiteFinish);
            if (size <= run.reader.CarriedTo() || ended || round == kCarryRounds) break;
        }
        // Nothing between the look at the size and the cut.
        if (size < run.reader.CarriedTo()) return Outcome::Changed;
        const int err = CutFileAt(fd, out.End());
        if (err == kOk) break;
        if (tries == kCutTries) StopMidMove(run, fd, out, err, kSiteInPlaceCut);
    }
    const int64_t furthest = FurthestWritePosition(holders);
    const WriteWatch::Before before = watch.OthersBeforeOwnChange();
    run.mayHaveLost = (size > run.reader.CarriedTo() && !ended) || furthest > size ||
                      before == WriteWatch::Before::Others;
    // Cut short by another program in the instant before the cut, the file was made as long as
    // the result again: its last bytes are no longer this run's.
    bool holds = false;
    if (int err = out.StillHoldsItsOwnBytes(holds)) RuntimeStop(err, kSiteCheck);
    if (!holds) return Outcome::Changed;
    if (int flushErr = SyncFileData(fd)) RuntimeStop(flushErr, kSiteInPlaceFlush);
    return Outcome::Trimmed;
}

// The target itself rewritten: collapsed at its front where the kernel can (nothing a writer
// appends is lost), else its kept part moved to the start. No signal can end the program half-way:
// they wait until the file is whole again.
// Inside the critical section, which nothing ends half-way: the route the table chose (the
// collapse of plan, or the move), the one the fallback rule gives where the kernel refuses the
// collapse, then what the rewrite leaves to say and the rights a rewrite drops.
Outcome RewriteInPlace(TrimRun& run, int fd, CollapsePlan& plan) {
    // A stop that came before this point ends the run with the file untouched.
    CriticalSection section;
    if (!section.Entered()) CheckBreak();
    Outcome outcome = Outcome::Refused;
    if (run.plan.route == Route::Collapse) {
        ShowCopyingBox(run);
        outcome = TrimByCollapse(run, fd, plan);
        if (outcome == Outcome::Refused)
            run.plan = RouteAfter(Route::Collapse, RouteStop::CollapseRefused, run.facts);
    }
    if (run.plan.route == Route::Move) outcome = TrimByMove(run, fd);
    if (outcome != Outcome::Trimmed) return outcome;
    // A name that came to lead elsewhere once the file was being rewritten: the file read is
    // trimmed whole all the same, and the run says so.
    if (!StillNamed(run.target)) run.stood = TrimRun::Stood::InPlaceRenamed;
    // A writer without O_APPEND that came while the file was rewritten: told once it is whole.
    NoWriterWithoutAppend(run);
    // Only the file's owner, or root, may change its mode.
    FullIdentityScope root;
    if (int err = DropRightsAfterRewrite(fd)) RuntimeStop(err, kSiteCommitMode);
    return outcome;
}

bool TrimInPlace(TrimRun& run) {
    if (!InPlaceHasRoom(run)) return false;
    DropLines(run);
    if (!StillFitForInPlace(run)) return false;
    {
        FullIdentityScope root;
        WatchBeforeOwnOpen();
    }
    const uint64_t opensBefore = TargetOpensSoFar();
    int opened = -1;
    if (int err = OpenTargetForWriting(run.target, opened)) RuntimeStop(err, kSiteInPlaceOpen);
    const UniqueFd fd(opened);
    // The run's own open: no sign of a writer that came.
    WatchOpened(fd.Get(), TargetOpensSoFar() - opensBefore);

    CollapsePlan plan;
    run.facts.collapseOpened = PlanCollapse(run, plan) ? Collapse::Possible : Collapse::Impossible;
    run.plan = PlanRoute(run.facts);
    const bool collapse = run.plan.route == Route::Collapse;
    // Before it collapses, the kernel writes the file's dirty pages back and drops every cached
    // one while writers wait: most of that is done now, before anyone waits (the pages would be
    // gone from memory after the collapse all the same).
    if (collapse) {
        if (int err = SyncFileData(fd.Get())) RuntimeStop(err, kSiteInPlaceFlush);
        DropCachedPages(fd.Get());
    }
    if (RewriteInPlace(run, fd.Get(), plan) == Outcome::Changed) {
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
    takes += static_cast<int64_t>(HeaderLines(run).size());
    const FreeSpace space = FreeSpaceOn(run.target.dirFd);
    return !space.known || (space.bytes >= 0 && space.bytes >= takes);
}

// The route through a new file without room beside the target for the whole file: the kept
// part's blocks decide, and where they would not fit either, whether the file's front can be
// collapsed (a Unix text: the table refuses the move for want of room).
bool InPlaceForWantOfRoom(TrimRun& run) {
    if (run.plan.why != Why::RoomAfterTheCount) return true;
    const LineReader::CopyMark mark = run.reader.MarkCopy();
    if (int err = run.reader.SeekToLine(run.drop + 1)) RuntimeStop(err, kSiteSkip);
    const int64_t keptFrom = run.reader.CopyStart();
    const bool fits = KeptPartFits(run, keptFrom);
    run.facts.room = fits ? RoomBeside::KeptPart : RoomBeside::None;
    if (!fits && run.reader.Kind() == TextKind::Unix) {
        run.firstKept = keptFrom;
        CollapsePlan plan;
        run.facts.collapseCounted =
            PlanCollapse(run, plan) ? Collapse::Possible : Collapse::Impossible;
    }
    run.reader.ReturnToCopy(mark);
    return Replan(run);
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

// The rename route: the result written into a new file beside the target, swapped in.
SwapEnd TrimThroughNewFile(TrimRun& run) {
    ReplacementFile out;
    if (!CreateReplacement(run, out)) return SwapEnd::NoName;
    WholeLines lines(out);
    DropLines(run);
    if (int err = CopyLines(run, lines)) RuntimeStop(err, kSiteCopy);
    return SwapIn(run, out, lines);
}

// The route the table chose, and where the route through a new file stops because a writer came
// to hold the file for good, the one the fallback rule gives. True when the file was trimmed.
bool TrimByRoute(TrimRun& run) {
    if (run.plan.route == Route::InPlace) return TrimInPlace(run);
    const SwapEnd end = TrimThroughNewFile(run);
    if (end == SwapEnd::HolderCame) {
        run.plan = RouteAfter(Route::NewFile, RouteStop::HolderCame, run.facts);
        return TrimInPlace(run);
    }
    ShowSwapGivenUp(run, end);
    return end == SwapEnd::Swapped;
}

// What the trim is asked to do, copied into its record once.
void StartRun(TrimRun& run, const std::string& name, const TrimRequest& request) {
    run.name = name;
    run.keep = request.lines;
    run.keepBytes = request.bytes;
    run.withHeader = request.header;
}

// The census a single file's trim takes for itself, ended with the trim: a wildcard's is taken for
// all of its matches at once.
struct OwnCensus {
    bool own = false;
    ~OwnCensus() {
        if (own) EndWritersCensus();
    }
};

// The stages up to the decision: the file found, its route and room, its count, and the refusal or
// the summary. True when a trim is to be made.
bool UpToTheDecision(TrimRun& run, const TrimSource& source, OwnCensus& census) {
    // A wildcard's census watches the match before the run opens it, so that this open is told
    // from another's; the cycle's own file starts a census of its own once it is open.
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
    if (!resolved || !ChooseRoute(run)) return false;
    ShowReadingBox(run);
    return Count(run) && RefuseIfNotText(run, source.listed != nullptr) && RefuseOrSummarise(run) &&
           InPlaceForWantOfRoom(run);
}

// The size the file would have once trimmed: the header (on the collapse route padded to the first
// kept line), the kept part as counted and the line ends its copy adds (none where the collapse
// leaves a last line without one as it stands).
int64_t TrimmedSize(TrimRun& run) {
    if (int err = run.reader.SeekToLine(run.drop + 1)) RuntimeStop(err, kSiteSkip);
    run.firstKept = run.reader.CopyStart();
    CollapsePlan plan;
    if (run.plan.route == Route::InPlace && PlanCollapse(run, plan))
        return run.reader.CountedEnd() - plan.cut;
    int64_t growth = 0;
    if (int err = run.reader.GrowthOfCopy(growth)) RuntimeStop(err, kSiteSkip);
    return static_cast<int64_t>(HeaderLines(run).size()) + run.reader.CountedEnd() - run.firstKept +
           growth;
}

// What a dry run found out about one file: a trim would be made (its counts and the size the file
// would have), or why the file would be left as it is. line is the line for standard output.
struct DryRunVerdict {
    bool decided = false;
    int64_t bytes = 0;
    std::string line; // CP437, the name first
};

// A dry run of one file: every stage up to the decision, and the checks a trim would make next
// before it writes anything (a new file never takes a temporary name; in place, the dropped part
// must hold the header and the line ends the copy adds). Nothing is written, and what the run holds
// (its lock among it) is released before the verdict is shown.
DryRunVerdict DryRunOf(const std::string& name, const TrimRequest& request,
                       const TrimSource& source) {
    TrimRun run;
    StartRun(run, name, request);
    OwnCensus census;
    DryRunVerdict verdict;
    // Whether this file's stages showed an error box (an earlier match's may have).
    const bool earlierBox = gErrorBoxShown;
    gErrorBoxShown = false;
    verdict.decided = UpToTheDecision(run, source, census);
    if (verdict.decided && run.plan.route == Route::NewFile && IsTemporaryName(run.target.name)) {
        ShowError(Cp437("Problemas queriendo crear «PODAFILA.TMP»"));
        verdict.decided = false;
    }
    if (verdict.decided && run.plan.route == Route::InPlace && !InPlaceHasRoom(run))
        verdict.decided = false;
    std::string what;
    if (verdict.decided) {
        verdict.bytes = TrimmedSize(run);
        what = G(run.lines) + Cp437(" líneas; se eliminarían ") + G(run.drop) +
               Cp437("; quedarían ") + G(run.keep) + Cp437(" líneas, ") + G(verdict.bytes) +
               " bytes";
    } else if (gErrorBoxShown) {
        what = Cp437("no se recortaría: ") + gLastError;
    } else {
        what = run.leftAsIs.empty() ? kLeftAsIs : run.leftAsIs;
    }
    verdict.line = Cp437("«") + run.target.shown + Cp437("»: ") + what;
    gErrorBoxShown = gErrorBoxShown || earlierBox;
    return verdict;
}

// On a terminal, after the summary, the box that says the file was not changed and what the trim
// would leave; without one, the file's line on standard output.
void TellDryRun(const DryRunVerdict& verdict) {
    if (!TerminalInteractive()) {
        if (!PrintWithoutTerminal(verdict.line)) gReportLost = true;
        return;
    }
    if (!verdict.decided) return;
    ExplodeBox(10, 17, 70, 21, 0, 3, 1);
    PutCentered(18, 0, 3, Cp437("Prueba terminada: no se modificó el archivo"));
    PutCentered(20, 0, 3, Cp437("Quedarían ═══► [") + G(verdict.bytes) + "] bytes");
    PauseOrKey(kRefusalPause);
}

// One trim of the file the cycle is for, once it is chosen: name (as typed) and request are what it
// is asked to do. Everything it holds (the identity its walk chose, the lock, every descriptor) is
// released when it ends.
void TrimChosenFile(const std::string& name, const TrimRequest& request,
                    const TrimSource& source = {}) {
    if (request.dryRun) {
        TellDryRun(DryRunOf(name, request, source));
        return;
    }
    TrimRun run;
    StartRun(run, name, request);
    OwnCensus census;
    if (!UpToTheDecision(run, source, census)) return;
    const bool trimmed = TrimByRoute(run);
    // A stop from here on says the file was trimmed; where the trim gave up, its error said what
    // became of the file.
    SetFileAtStop(trimmed ? FileAtStop::Trimmed : FileAtStop::Told);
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
void TrimEveryMatch(const std::string& pattern, const TrimRequest& request) {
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
        TrimChosenFile(pattern, request, {&listed, entry});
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

void ShowProgress(int64_t reached, int64_t total, int64_t toGo) {
    PutCentered(19, 15, 1,
                ProgressText(static_cast<double>(reached), static_cast<double>(total), kBarWidth));
    // The count-down narrows as it goes (10.176, then 814): the cells a wider one covered are
    // blanked, so that none of its digits stays beside the new one. They are told by the
    // count-down's colour, which no frame of these boxes has: a box drawn since keeps its frame.
    const std::string countDown = " " + G(toGo < 0 ? 0 : toGo) + " ";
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

namespace {

// What the switches ask of a trim that keeps lines, a count the user answered in the picker (0 too)
// or KeepLines from the command line, where 0 means that only the size limits them.
TrimRequest RequestFor(int64_t lines, bool answered) {
    TrimRequest request;
    request.bytes = KeepBytes > 0 ? KeepBytes : 0;
    request.lines = !answered && lines <= 0 && request.bytes > 0 ? kAnyLines : lines;
    request.header = !NoHeader;
    request.dryRun = DryRun;
    return request;
}

} // namespace

bool TrimFile() {
    gErrorBoxShown = false;
    gReportLost = false;
    const bool pattern = HasWildcard(TargetName);
    const std::string asTyped = TargetToLookUp(TargetName);
    if (pattern && !TerminalInteractive()) {
        PickerLoop = false;
        TrimEveryMatch(asTyped, RequestFor(KeepLines, false));
        return !gErrorBoxShown && !gReportLost;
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
    if (status == 0) TrimChosenFile(name, RequestFor(KeepLines, pattern));
    return !gErrorBoxShown && !gReportLost;
}
