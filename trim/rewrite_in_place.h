// The route in place: the target itself rewritten, its front collapsed away where the kernel can
// (nothing a writer appends is lost), else its kept part moved to the start, with the looks around
// every write.
#pragma once

#include <cstdint>
#include <string>

#include "trim/trim_run.h"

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
bool PlanCollapse(TrimRun& run, CollapsePlan& plan);

// The target itself rewritten, once the table chose the route in place and the trim fits there:
// the lines to drop passed over, a last look at the name, the file and its writers, then the file
// opened for writing, where the table chooses between the collapse and the move. No signal can
// end the program half-way: they wait until the file is whole again. Foreseen problems end in
// their box with the file as it was (false); what the rewrite left to say is in the run's record.
bool TrimInPlace(TrimRun& run);
