// The route through a new file: the kept lines copied into it beside the target, then the swap
// under the target's name and the follow of the old file for the writers that still hold it.
#pragma once

#include "trim/trim_run.h"

// How a swap of the new file ended.
enum class SwapEnd {
    Swapped,        // the new file is under the name (a failure after that was told)
    Changed,        // given up, the target as it was: the name or the file changed
    WritersUnknown, // given up: the writers could not be looked at in time
    NotAppending,   // given up: a writer without O_APPEND holds the file
    HolderCame,     // given up for the route in place: a writer came to hold the file for good
    NoName,         // given up: no fresh name could be taken for the new file
};

// The route through a new file: the header and the kept lines written into a new file beside the
// target (NoName where it could not be made), then swapped in. A new file is never left behind on
// any way out but the swap, and the critical section is left before the caller says why.
SwapEnd TrimThroughNewFile(TrimRun& run);
// The box of a swap given up, and what an undo that failed left, told after it.
void ShowSwapGivenUp(const TrimRun& run, SwapEnd end);
