// The route through a new file: the swap and the follow.
#include "trim/swap_in.h"

#include <optional>
#include <string>

#include "platform/files/file_identity.h"
#include "platform/files/file_io.h"
#include "platform/files/file_space.h"
#include "platform/files/paths.h"
#include "platform/files/replacement_file.h"
#include "platform/files/target_file.h"
#include "platform/process/batch_reports.h"
#include "platform/process/program_exit.h"
#include "platform/system/clock.h"
#include "platform/system/cp437.h"
#include "platform/system/dos_errors.h"
#include "platform/system/signals.h"
#include "platform/terminal/terminal.h"
#include "trim/display_format.h"
#include "trim/line_passes.h"
#include "trim/room.h"
#include "trim/route.h"
#include "trim/stop_sites.h"
#include "trim/trim_boxes.h"
#include "trim/whole_lines.h"
#include "trim/writer_check.h"

namespace {

// After the swap, how long the old file is followed for writers that still hold it.
constexpr int kDrainLimitMs = 500;
// Without a way to see them, writers are waited for until the old file has been still this long.
constexpr int kDrainQuietMs = 50;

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

// The new file beside the target, with the header; false when it could not be made.
bool CreateReplacement(TrimRun& run, ReplacementFile& out) {
    // A temporary name is never a file to trim: the DOS program's would have been emptied, and a
    // run's is another run's result.
    if (IsTemporaryName(run.target.name) || out.Create(run.target, &run.lock) != kOk) return false;
    const std::string header = HeaderLines(run);
    if (int err = out.Write(header.data(), header.size())) RuntimeStop(err, kSiteHeader);
    return true;
}

// Growth since the count larger than the kept part takes room the test before the count never
// counted: carried, it could fill the disk (a file grown sparse by another user, carried as real
// blocks). Before every carry once the file has grown so, the free space must hold what is still
// to carry as it takes the disk (its blocks, or its whole size where the new file cannot keep
// holes). On return, upTo is how far the carry may go.
bool GrowthFits(TrimRun& run, bool keepsHoles, int64_t& upTo) {
    if (int err = FileSizeOf(run.target.fd, upTo)) RuntimeStop(err, kSiteGrowthRoom);
    const int64_t from = std::max(run.reader.CarriedTo(), run.reader.CountedEnd());
    const int64_t kept = run.reader.CountedEnd() - run.firstKept;
    if (upTo - run.reader.CountedEnd() <= kept || upTo <= from) return true;
    int64_t takes = upTo - from;
    if (keepsHoles) {
        if (int err = DataBytesIn(run.target.fd, from, upTo, takes))
            RuntimeStop(err, kSiteGrowthRoom);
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

// Before the critical section: what writers appended since the copy carried, the new file given
// every right of the target and flushed, and the last looks that may still give the swap up (the
// file as read, its writers). Swapped when the swap may go ahead.
SwapEnd ReadyToSwap(TrimRun& run, ReplacementFile& out, WholeLines& lines, CommitStep& step) {
    bool fits = false;
    if (int err = CarryWhatFits(run, lines, true, fits)) RuntimeStop(err, kSiteFinish);
    if (!fits) return SwapEnd::Changed;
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
    return SwapEnd::Swapped;
}

// What writers appended while the new file was flushed and the writers looked at goes in too,
// round after round until a look finds the file still, and the exchange follows that look at once:
// only lines written in the instant of the exchange are left to the follow, which puts them behind
// the lines that writers append to the new file meanwhile. (They were no safer in the old file.)
// False where the disk would not hold what is still to carry.
bool CarryUntilStill(TrimRun& run, ReplacementFile& out, WholeLines& lines) {
    for (int round = 1;; ++round) {
        const int64_t carried = run.reader.CarriedTo();
        bool fits = false, worth = false;
        const int carryErr = CarryWhatFits(run, lines, true, fits, [&](int64_t upTo) {
            return worth = upTo > carried && round <= kCarryRounds;
        });
        if (!fits) return false;
        if (!worth) return true;
        if (carryErr != kOk) RuntimeStop(carryErr, kSiteFinish);
        // Written out now, so that the exchange has nothing left to write first.
        if (int err = out.Flush()) RuntimeStop(err, kSiteCarryFlush);
        // A text that ended before the file (a DOS text at its character 26) takes in no more.
        if (run.reader.CarriedTo() == carried) return true;
    }
}

// The new file put under the target's name: exchanged with it, or, where the file system has no
// exchange, as the fallback rule says, renamed over it. Returns a DOS error number.
int PutUnderTheName(TrimRun& run, ReplacementFile& out, bool& sameFile, CommitStep& step) {
    int err = out.Exchange(run.target, sameFile, step);
    if (err != kNoExchange) return err;
    run.plan = RouteAfter(Route::NewFile, RouteStop::NoExchange, run.facts);
    return out.RenameOver(run.target, sameFile, step);
}

// Once the new file is under the name: the old file let go, the writers still in it followed, the
// last line ended, everything flushed. A failure here is no failure of the trim: its DOS error
// number is returned, to be told. checkErr: the failed look at the file after a plain rename.
int SettleUnderTheName(TrimRun& run, ReplacementFile& out, WholeLines& lines, bool holds,
                       int checkErr) {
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
    return failed;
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
    CommitStep step = CommitStep::None;
    if (const SwapEnd end = ReadyToSwap(run, out, lines, step); end != SwapEnd::Swapped) return end;
    // A stop that came before this point ends the run with the target untouched.
    section.emplace();
    if (!section->Entered()) {
        newFile.Discard();
        CheckBreak();
    }
    // The run's name, only now that the new file has every right of the target, and ahead of the
    // last carry, so that nothing more stands between that carry and the exchange.
    const int named = out.TakeRunName(step);
    if (!CarryUntilStill(run, out, lines)) return SwapEnd::Changed;
    bool sameFile = false;
    if (const int err = named != kOk ? named : PutUnderTheName(run, out, sameFile, step)) {
        if (step == CommitStep::Link && err == kAccessDenied) return SwapEnd::NoName;
        newFile.Discard();
        section->Leave();
        RuntimeStop(err, CommitSite(step));
    }
    int checkErr = kOk;
    bool holds = false;
    if (sameFile) checkErr = run.reader.StillHoldsWhatWasRead(holds);
    if (!holds && !out.Replaced()) {
        run.undoLeft = WhatTheUndoLeft(run, out, out.UndoExchange());
        if (checkErr == kOk) return SwapEnd::Changed;
        section->Leave();
        if (!run.undoLeft.empty()) ReportAfterTerminal(run.undoLeft);
        RuntimeStop(checkErr, kSiteCheckAfter);
    }
    // From here the trim has happened: a failure is told, and the steps that remain still run.
    newFile.Keep();
    const int failed = SettleUnderTheName(run, out, lines, holds, checkErr);
    section->Leave();
    if (failed) WarnAfterSwap(run, failed);
    return SwapEnd::Swapped;
}

} // namespace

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

SwapEnd TrimThroughNewFile(TrimRun& run) {
    ReplacementFile out;
    if (!CreateReplacement(run, out)) return SwapEnd::NoName;
    WholeLines lines(out);
    DropLines(run);
    if (int err = CopyLines(run, lines)) RuntimeStop(err, kSiteCopy);
    return SwapIn(run, out, lines);
}
