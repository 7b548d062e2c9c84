// The long passes over the file.
#include "trim/line_passes.h"

#include "platform/process/program_exit.h"
#include "platform/system/dos_errors.h"
#include "platform/terminal/terminal.h"
#include "trim/stop_sites.h"
#include "trim/trim_boxes.h"

int PassWithProgress(const std::function<int(bool& more)>& step,
                     const std::function<int64_t()>& reached,
                     const std::function<void(int64_t)>& show) {
    int64_t shown = 0;
    // The flag starts true, so at least one step runs, and the step that clears it still has its
    // counter drawn before the loop ends. A failing step returns at once, with nothing more drawn.
    for (bool more = true; more;) {
        if (int err = step(more)) return err;
        if (const int64_t now = reached(); now != shown) {
            show(now);
            shown = now;
        }
        CheckBreak();
        PresentScreenIfDue();
    }
    return kOk;
}

void DropLines(TrimRun& run) {
    ShowDroppingBox(run);
    if (int err = run.reader.StartSeek(run.drop + 1)) RuntimeStop(err, kSiteSkip);
    // The lines before the nearest checkpoint are passed at once, the rest a block at a time.
    const int err = PassWithProgress(
        [&](bool& more) { return run.reader.SeekStep(more); },
        [&] { return run.reader.LinesPassed(); },
        [&](int64_t passed) { ShowProgress(passed, run.lines, run.drop - passed); });
    if (err != kOk) RuntimeStop(err, kSiteSkip);
    // Read only once the seek has finished, since the steps above are what move the reader there.
    run.firstKept = run.reader.CopyStart();
}

int CopyLines(TrimRun& run, ByteSink& out) {
    ShowCopyingBox(run);
    return PassWithProgress([&](bool& more) { return run.reader.CopyStep(out, more); },
                            [&] { return run.reader.LinesCopied(); },
                            [&](int64_t copied) {
                                // The counter runs on from the dropped lines: of 10 lines with 4
                                // dropped, 3 copied shows 7 done and 3 left.
                                ShowProgress(run.drop + copied, run.lines,
                                             run.lines - run.drop - copied);
                            });
}
