// The trim of one file, as a sequence of stages that hand one record along: the target resolved
// and opened once, the route chosen, the count, the refusal or the summary, then the route that
// writes the result (trim/swap_in, trim/rewrite_in_place). Each stage shows its box and returns
// whether the trim goes on.
#include "trim/trim_operation.h"

#include <string>
#include <vector>

#include "platform/files/file_identity.h"
#include "platform/files/file_writers.h"
#include "platform/files/replacement_file.h"
#include "platform/files/run_lock.h"
#include "platform/files/target_file.h"
#include "platform/process/batch_reports.h"
#include "platform/process/program_exit.h"
#include "platform/screen/screen_toolkit.h"
#include "platform/system/cp437.h"
#include "platform/system/dos_errors.h"
#include "platform/terminal/terminal.h"
#include "trim/display_format.h"
#include "trim/file_checks.h"
#include "trim/line_passes.h"
#include "trim/picker_cycle.h"
#include "trim/program_variables.h"
#include "trim/rewrite_in_place.h"
#include "trim/room.h"
#include "trim/route.h"
#include "trim/stop_sites.h"
#include "trim/swap_in.h"
#include "trim/switches.h"
#include "trim/trim_boxes.h"
#include "trim/trim_run.h"
#include "trim/writer_check.h"

#include <algorithm>

namespace {

// A line of a dry run's could not be written to standard output (TrimFile reports it).
bool gReportLost = false;
// The end of a dry run's line for a file a trim would leave as it is.
const std::string kLeftAsIs = Cp437("quedaría como está");

// The route the table chooses from what the run knows now; false, with the refusal's box shown,
// when it refuses the trim.
bool Replan(TrimRun& run) {
    run.plan = PlanRoute(run.facts);
    if (run.plan.route != Route::Refused) return true;
    if (run.plan.why != Why::NothingToMove) ShowRefusal(run);
    return false;
}

// The file a trim is for: the cycle's own name, or one match of a wildcard trimmed without a
// terminal, an entry of the directory listed that is opened in that directory, so that the file
// trimmed is the one listed.
struct TrimSource {
    const WalkedDirectory* listed = nullptr; // null: the cycle's name
    std::string entry;                       // the entry's name (system bytes)
};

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

// In place nothing can move toward the start when the dropped bytes do not exceed the header's.
bool NothingToMoveInPlace(TrimRun& run) {
    if (run.plan.route != Route::InPlace) return false;
    int64_t room = 0;
    if (int err = RoomInPlace(run, room)) RuntimeStop(err, kSiteRoomBefore);
    run.facts.inPlace = room <= 0 ? InPlaceFit::NothingToMove : InPlaceFit::SomethingToMove;
    return !Replan(run);
}

// A file with fewer lines than kept is left alone: nothing needed doing. So is one whose lines
// already fit in the size to keep, and one that cannot be trimmed in place because almost nothing
// would be dropped. Otherwise the lines to keep are decided: those asked for, and no more than the
// newest that fit in the size (a file shorter than the count but larger than the size is trimmed
// to the size: both limits hold).
bool RefuseOrSummarise(TrimRun& run) {
    const std::string lines = GroupedNumber(run.lines) + Cp437(" líneas");
    int64_t fit = run.lines;
    if (run.keepBytes > 0) {
        if (int err = run.reader.LinesWithin(run.keepBytes, fit)) RuntimeStop(err, kSiteSizeLimit);
    }
    // Fewer lines than asked for, and none of them past the size: nothing needed doing.
    if (run.keep != kAnyLines && run.lines < run.keep && fit == run.lines) {
        run.leftAsIs =
            lines + ", menos de las " + GroupedNumber(run.keep) + " a conservar; " + kLeftAsIs;
        ShowCountsBox(run);
        ShowNotProcessed();
        return false;
    }
    run.keep = std::min(run.keep, fit);
    if (run.keepBytes > 0 && run.keep == run.lines) {
        run.leftAsIs = lines + ", " + GroupedNumber(run.reader.CountedEnd()) +
                       Cp437(" bytes, no más de ") + "los " + GroupedNumber(run.keepBytes) +
                       " a conservar; " + kLeftAsIs;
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
    PutCentered(14, 15, 4,
                Cp437("Se eliminarán ═══► [") + GroupedNumber(run.drop) + Cp437("] líneas"));
    return true;
}

// Line ends a DOS text gains take room that only the dropped part can give.
bool InPlaceHasRoom(TrimRun& run) {
    if (int err = FitInPlace(run, run.facts.inPlace)) RuntimeStop(err, kSiteRoomInPlace);
    return Replan(run);
}

// The route through a new file without room beside the target for the whole file: the kept
// part's blocks decide, and where they would not fit either, whether the file's front can be
// collapsed (a Unix text: the table refuses the move for want of room).
bool InPlaceForWantOfRoom(TrimRun& run) {
    if (run.plan.why != Why::RoomAfterTheCount) return true;
    const LineReader::CopyMark mark = run.reader.MarkCopy();
    if (int err = run.reader.SeekToLine(run.drop + 1)) RuntimeStop(err, kSiteKeptStart);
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

// The route the table chose, and where the route through a new file stops because a writer came
// to hold the file for good, the one the fallback rule gives. True when the file was trimmed.
bool TrimByRoute(TrimRun& run) {
    if (run.plan.route == Route::InPlace) return InPlaceHasRoom(run) && TrimInPlace(run);
    const SwapEnd end = TrimThroughNewFile(run);
    if (end == SwapEnd::HolderCame) {
        run.plan = RouteAfter(Route::NewFile, RouteStop::HolderCame, run.facts);
        return InPlaceHasRoom(run) && TrimInPlace(run);
    }
    ShowSwapGivenUp(run, end);
    return end == SwapEnd::Swapped;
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
    if (int err = run.reader.SeekToLine(run.drop + 1)) RuntimeStop(err, kSiteDryRunSize);
    run.firstKept = run.reader.CopyStart();
    CollapsePlan plan;
    if (run.plan.route == Route::InPlace && PlanCollapse(run, plan))
        return run.reader.CountedEnd() - plan.cut;
    int64_t growth = 0;
    if (int err = run.reader.GrowthOfCopy(growth)) RuntimeStop(err, kSiteDryRunSize);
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
    const bool earlierBox = ErrorBoxShown();
    SetErrorBoxShown(false);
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
        what = GroupedNumber(run.lines) + Cp437(" líneas; se eliminarían ") +
               GroupedNumber(run.drop) + Cp437("; quedarían ") + GroupedNumber(run.keep) +
               Cp437(" líneas, ") + GroupedNumber(verdict.bytes) + " bytes";
    } else if (ErrorBoxShown()) {
        what = Cp437("no se recortaría: ") + LastError();
    } else {
        what = run.leftAsIs.empty() ? kLeftAsIs : run.leftAsIs;
    }
    verdict.line = Cp437("«") + run.target.shown + Cp437("»: ") + what;
    SetErrorBoxShown(ErrorBoxShown() || earlierBox);
    return verdict;
}

// On a terminal, after the summary, the box that says the file was not changed and what the trim
// would leave; without one, the file's line on standard output.
void TellDryRun(const DryRunVerdict& verdict) {
    if (!TerminalInteractive()) {
        if (!PrintWithoutTerminal(verdict.line)) gReportLost = true;
        return;
    }
    if (verdict.decided) ShowDryRunBox(verdict.bytes);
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
    SetErrorBoxShown(false);
    gReportLost = false;
    const bool pattern = HasWildcard(TargetName);
    const std::string asTyped = TargetToLookUp(TargetName);
    if (pattern && !TerminalInteractive()) {
        PickerLoop = false;
        TrimEveryMatch(asTyped, RequestFor(KeepLines, false));
        return !ErrorBoxShown() && !gReportLost;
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
    return !ErrorBoxShown() && !gReportLost;
}
