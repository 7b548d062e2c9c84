// The looks at the target's writers.
#include "trim/writer_check.h"

#include "platform/files/file_identity.h"
#include "platform/process/program_exit.h"

namespace {

// A stop signal that came while the census looked at the processes acts now, as at any stage (the
// census answers nothing then).
void StopIfCensusStopped(CensusEnd end) {
    if (end == CensusEnd::Stopped) CheckBreak();
}

// Writers that hold the file open, as this run can see them: true when one writes without
// O_APPEND.
bool AWriterDoesNotAppend(const WriterCensus& census) {
    return census.any == WritersKnown::Some && census.seenNotAppending > 0;
}

} // namespace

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

// The census's calls need root, as the census does.
void StartCensusFor(int dirFd, const std::vector<std::string>& names) {
    FullIdentityScope root;
    StartWritersCensus(dirFd, names);
}

void WatchOpened(int fd, uint64_t ownOpens) {
    FullIdentityScope root;
    WatchOpenedFile(fd, static_cast<int>(ownOpens));
}
