// The record of one trim, which every stage of it reads and hands on: what it is asked to do, the
// file resolved once, the route and what it was chosen by, the counts, and what the route left to
// say.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "platform/files/file_identity.h"
#include "platform/files/run_lock.h"
#include "platform/files/target_file.h"
#include "trim/line_engine.h"
#include "trim/route.h"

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

// The most rounds of carrying before the move's cut, and before the exchange: each round takes in
// what writers appended during the one before, until a look finds the file still. A writer that
// outpaces the carry for that long has its last lines left (to the follow after an exchange; cut
// away by the move, which says so).
constexpr int kCarryRounds = 64;

// What the trim is asked to do, copied into its record once.
void StartRun(TrimRun& run, const std::string& name, const TrimRequest& request);

// Writers hold the file for good (as the route was chosen, or as they came before the exchange).
inline bool HeldForGood(const TrimRun& run) {
    return run.facts.writers == Writers::HeldForGood;
}
