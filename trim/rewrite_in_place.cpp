// The route in place: the collapse and the move, with their checks.
#include "trim/rewrite_in_place.h"

#include <algorithm>
#include <string>

#include "platform/files/file_identity.h"
#include "platform/files/file_io.h"
#include "platform/files/file_rights.h"
#include "platform/files/file_space.h"
#include "platform/files/file_writers.h"
#include "platform/files/target_file.h"
#include "platform/files/write_watch.h"
#include "platform/process/program_exit.h"
#include "platform/system/cp437.h"
#include "platform/system/dos_errors.h"
#include "platform/system/signals.h"
#include "trim/display_format.h"
#include "trim/in_place.h"
#include "trim/line_passes.h"
#include "trim/route.h"
#include "trim/stop_sites.h"
#include "trim/trim_boxes.h"
#include "trim/writer_check.h"

namespace {

// The most the collapse removes in one call: writers wait for each call, not for the whole trim.
constexpr int64_t kCollapseSlice = 64LL * 1024 * 1024;
// The start of the kept part read again before and after the collapse.
constexpr int64_t kKeptStartCheck = 4096;
// How many times the move tries a cut that fails, each time once every byte is in its place.
constexpr int kCutTries = 3;

// Right before the first write: the name must still lead to the file that was read, the file must
// still hold what was read, and no writer without O_APPEND may have come meanwhile.
bool StillFitForInPlace(TrimRun& run) {
    bool holds = false;
    if (StillNamed(run.target)) {
        if (int err = run.reader.StillHoldsWhatWasRead(holds)) RuntimeStop(err, kSiteCheckInPlace);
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

// True when the file holds expected at off; a read that fails stops the run at site.
bool HoldsAt(int fd, int64_t off, const std::string& expected, uint32_t site) {
    std::string now(expected.size(), '\0');
    size_t got = 0;
    if (int err = ReadFileAt(fd, off, now.data(), now.size(), got)) RuntimeStop(err, site);
    return got == now.size() && now == expected;
}

// The last bytes of the counted text and the start of the kept part where they were counted, and
// the file at least as long as the counted text.
bool KeptStillThere(TrimRun& run, const CollapsePlan& plan) {
    bool holds = false;
    if (int err = run.reader.StillHoldsWhatWasReadFrom(run.firstKept, holds))
        RuntimeStop(err, kSiteCollapseLook);
    return holds && HoldsAt(run.target.fd, run.firstKept, plan.keptStart, kSiteCollapseLook);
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
    if (int err = FileSizeOf(fd, size)) RuntimeStop(err, kSitePutBack);
    const int64_t end =
        std::min<int64_t>(size, plan.At() + static_cast<int64_t>(plan.overwritten.size()));
    if (end <= plan.At()) return;
    const size_t n = static_cast<size_t>(end - plan.At());
    if (!HoldsAt(fd, plan.At(), plan.Written().substr(0, n), kSitePutBack)) return;
    const int err = WriteInsideFile(fd, plan.At(), plan.overwritten.data(), n);
    if (err != kOk && err != kBeyondTheEnd) RuntimeStop(err, kSitePutBack);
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
        RuntimeStop(err, kSiteUnderHeader);
    if (got != plan.overwritten.size()) return Outcome::Changed;
    const int err = WriteInsideFile(fd, plan.At(), written.data(), written.size(), [&] {
        return StillNamed(run.target) && KeptStillThere(run, plan) ? kOk : kFileChanged;
    });
    if (err != kOk) {
        PutBackOverwritten(fd, plan);
        if (err == kFileChanged || err == kBeyondTheEnd) return Outcome::Changed;
        RuntimeStop(err, kSiteHeader);
    }
    if (!StillNamed(run.target) || !KeptStillThere(run, plan) ||
        !HoldsAt(fd, plan.At(), written, kSiteCollapseLook)) {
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
            if (int sizeErr = FileSizeOf(fd, size)) RuntimeStop(sizeErr, kSiteRefusedSlice);
            if (size < run.reader.CountedEnd() - removed) return Outcome::Changed;
            StopMidCollapse(run, kWriteFault);
        }
        if (err != kOk) StopMidCollapse(run, err);
        removed += slice;
    }
    // The header and the kept part now start the file.
    if (!HoldsAt(fd, 0, plan.header + plan.keptStart, kSiteCollapseLook)) return Outcome::Changed;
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
                           (line > 0 ? GroupedNumber(line) : "?") +
                           Cp437(" sigue como estaba antes"));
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
            if (failed(StillFitToMove(run, out), kSiteMoveLook)) return Outcome::Changed;
            ended = round > 1 && run.reader.CarriedTo() == carried && size > carried;
            watch.Mark();
            if (int err = FileSizeOf(run.target.fd, size))
                StopMidMove(run, fd, out, err, kSiteSizeBeforeCut);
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
    if (int err = out.StillHoldsItsOwnBytes(holds)) RuntimeStop(err, kSiteAfterCut);
    if (!holds) return Outcome::Changed;
    if (int flushErr = SyncFileData(fd)) RuntimeStop(flushErr, kSiteInPlaceFlush);
    return Outcome::Trimmed;
}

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
    if (int err = DropRightsAfterRewrite(fd)) RuntimeStop(err, kSiteInPlaceRights);
    return outcome;
}

} // namespace

bool PlanCollapse(TrimRun& run, CollapsePlan& plan) {
    if (run.reader.Kind() != TextKind::Unix || !MayCollapse(run.target.fd)) return false;
    int64_t block = 0;
    if (int err = FileBlockOf(run.target.fd, block)) RuntimeStop(err, kSitePlanCollapse);
    const int64_t first = run.firstKept;
    const int64_t header = static_cast<int64_t>(HeaderLines(run).size());
    if (block <= 0 || first <= 0) return false;
    int64_t cut = first / block * block;
    if (first - cut < header) cut -= block;
    if (cut <= 0) return false;
    char before = 0;
    size_t got = 0;
    if (int err = ReadFileAt(run.target.fd, first - 1, &before, 1, got))
        RuntimeStop(err, kSitePlanCollapse);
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
        RuntimeStop(err, kSitePlanCollapse);
    plan.keptStart.resize(got);
    return true;
}

bool TrimInPlace(TrimRun& run) {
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
        if (int err = SyncFileData(fd.Get())) RuntimeStop(err, kSiteEarlyFlush);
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
