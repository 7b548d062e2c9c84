// The trim's record.
#include "trim/trim_run.h"

void StartRun(TrimRun& run, const std::string& name, const TrimRequest& request) {
    run.name = name;
    // May be kAnyLines here; RefuseOrSummarise later lowers it to the lines that fit.
    run.keep = request.lines;
    run.keepBytes = request.bytes;
    run.withHeader = request.header;
}
