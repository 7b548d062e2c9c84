// Whether the result has room: beside the target, for a new file, and in place, in the part the
// trim drops. The one sum of each, for the route and for the steps that look again.
#pragma once

#include <cstdint>

#include "platform/files/target_file.h"
#include "trim/route.h"
#include "trim/trim_run.h"

// True when the free bytes where the new file goes are at least what the open target takes on
// disk (its blocks: the holes of a sparse file take none).
bool HasRoom(const TargetFile& target);
// Whether the free space beside the target holds the header and the kept part from offset from,
// by the blocks it takes (its holes stay holes in the new file).
bool KeptPartFits(TrimRun& run, int64_t from);
// The room the dropped part leaves in place once the header is written over its start: the first
// kept line's offset less the header's bytes. Positions the reader at the first kept line.
// Returns a DOS error number.
[[nodiscard]] int RoomInPlace(TrimRun& run, int64_t& room);
// The one answer to "does it fit in place": the room first (RoomInPlace), then, where there is
// room, the line ends the copy adds (read from the part to copy). Returns a DOS error number.
[[nodiscard]] int FitInPlace(TrimRun& run, InPlaceFit& fit);
// The same for a trim through a new file well under way (NotLooked where the file could not be
// read to tell): the copy is left where it was.
InPlaceFit FitInPlaceKeepingTheCopy(TrimRun& run);
