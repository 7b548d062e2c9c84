// The looks at the target's writers, for the route and before every step that writes. Each works
// on the descriptor open for reading and comes before the run opens one for writing (which would
// make every lease fail); each runs with the process's own identity, since the census reads other
// users' /proc entries and takes leases.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/files/file_writers.h"
#include "trim/route.h"
#include "trim/trim_run.h"

// The census of the target's writers (withDetails: how each opened it). A stop signal that came
// while it looked at the processes is acted on at once; one held back (inside the critical
// section) leaves the writers unknown.
WriterCensus CensusOf(const TrimRun& run, bool withDetails);
// The one writer check, which tells what the file's writers, as this run can see them, mean for
// the trim: the census with its details and, where holdersToo asks and the census found writers,
// whether any holds the file for good (one that opens, appends and closes does not). A writer
// without O_APPEND refuses the trim however the others write, so it is looked for first; the look
// at the holders is the costlier one.
Writers LookAtWriters(const TrimRun& run, bool holdersToo);
// The run's census watches the directory of the file it trims, so that one look at the processes
// serves every census of the run: started for the cycle's own file once it is open, or for a
// wildcard's directory (and its matches, names) before its first match.
void StartCensusFor(int dirFd, const std::vector<std::string>& names = {});
// fd's file, which the run has opened, is a file of the census; ownOpens of its opens since it was
// watched were the run's own.
void WatchOpened(int fd, uint64_t ownOpens);
