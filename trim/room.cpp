// The room beside the target and in place.
#include "trim/room.h"

#include "platform/files/file_io.h"
#include "platform/files/file_space.h"
#include "platform/process/program_exit.h"
#include "platform/system/dos_errors.h"
#include "trim/stop_sites.h"
#include "trim/trim_boxes.h"

int RoomInPlace(TrimRun& run, int64_t& room) {
    if (int err = run.reader.SeekToLine(run.lines - run.keep + 1)) return err;
    room = run.reader.CopyStart() - static_cast<int64_t>(HeaderLines(run).size());
    return kOk;
}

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

InPlaceFit FitInPlaceKeepingTheCopy(TrimRun& run) {
    const LineReader::CopyMark mark = run.reader.MarkCopy();
    InPlaceFit fit = InPlaceFit::NotLooked;
    if (FitInPlace(run, fit) != kOk) fit = InPlaceFit::NotLooked;
    run.reader.ReturnToCopy(mark);
    return fit;
}

bool KeptPartFits(TrimRun& run, int64_t from) {
    int64_t takes = 0;
    if (int err = DataBytesIn(run.target.fd, from, run.reader.CountedEnd(), takes))
        RuntimeStop(err, kSiteKeptBlocks);
    takes += static_cast<int64_t>(HeaderLines(run).size());
    const FreeSpace space = FreeSpaceOn(run.target.dirFd);
    return !space.known || (space.bytes >= 0 && space.bytes >= takes);
}

bool HasRoom(const TargetFile& target) {
    // The new file goes beside the real target, so the room counted is on that file system; the
    // size is the open file's own, by the blocks its data takes: the holes of a sparse file stay
    // holes in the new file.
    int64_t size = 0;
    if (int err = FileSizeOf(target.fd, size)) RuntimeStop(err, kSiteFileBlocks);
    int64_t takes = 0;
    if (int err = DataBytesIn(target.fd, 0, size, takes)) RuntimeStop(err, kSiteFileBlocks);
    const FreeSpace space = FreeSpaceOn(target.dirFd);
    // A file system that reports no size at all (ramfs) has no free space to fall short of.
    if (!space.known) return true;
    return space.bytes >= 0 && space.bytes >= takes;
}
