// The long passes over the file, a block at a time with their counters: the one loop they run
// through, the lines passed over and the copy of the kept lines.
#pragma once

#include <cstdint>
#include <functional>

#include "trim/byte_sink.h"
#include "trim/trim_run.h"

// The one loop of the long passes over the file (the count, the lines passed over, the copy): a
// block at a time, the pass's counter redrawn whenever it moved, and between blocks a stop signal
// acted on and the screen shown at the toolkit's pace. step makes one step and tells whether there
// is more; reached is the counter after it, show draws it. Returns the DOS error number of the
// step that failed, which ends the pass.
[[nodiscard]] int PassWithProgress(const std::function<int(bool& more)>& step,
                                   const std::function<int64_t()>& reached,
                                   const std::function<void(int64_t)>& show);
// Passes over the lines to drop in their box, up to the first kept line (run.firstKept).
void DropLines(TrimRun& run);
// Copies the kept lines into out, in their box. Returns kOk, kFileChanged when out found the file
// changed under it (in place), or the DOS error number of a failed read or write, for the caller
// to stop on.
[[nodiscard]] int CopyLines(TrimRun& run, ByteSink& out);
