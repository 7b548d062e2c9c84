// The trim's boxes and the text of its header: what every stage shows, the error box and its
// line for standard error, the progress of the long passes, and the boxes of what a trim left.
#pragma once

#include <cstdint>
#include <string>

#include "platform/files/target_file.h"
#include "trim/route.h"
#include "trim/trim_run.h"

// The header of the result in the file's own kind: code page 437 with CR LF for a DOS text file,
// UTF-8 with LF for a Unix one, so that a UTF-8 log stays UTF-8. The empty third line gets pad
// blanks where the header must fill a given room. Nothing when the result holds the kept lines
// alone.
std::string HeaderLines(const TrimRun& run, int64_t pad = 0);

// The error box: title " Error ", the message, two beeps and a pause of up to five seconds. Without
// a terminal the message also goes to standard error. The trim under way then reports its failure.
void ShowError(const std::string& message);
// The error box for a message about a name: before + name + after, the name shortened in the box
// (FitName) so that the message stays inside it; standard error gets the whole name.
void ShowError(const std::string& before, const std::string& name, const std::string& after);
// Whether an error box was shown since the last SetErrorBoxShown(false), and the message of the
// last one with the whole name (a dry run tells it on its line).
bool ErrorBoxShown();
void SetErrorBoxShown(bool shown);
const std::string& LastError();

// The progress bar of the dropping and copying boxes for line reached of total (row 19), and the
// count-down of the lines still to go, toGo, centred on the box's bottom row (21), where it leaves
// nothing of a wider count-down before it: only " G(toGo) " and blanks where that one stood.
void ShowProgress(int64_t reached, int64_t total, int64_t toGo);

// The stages' boxes.
void ShowReadingBox(const TrimRun& run);
void ShowCountSoFar(int64_t lines);
// The red box of the refusal and of the summary: its rows 12 and 13.
void ShowCountsBox(const TrimRun& run);
// The refusal of a file that already fits in the size to keep, in the red box: the sizes on the
// rows of the counts.
void ShowFitsBox(const TrimRun& run);
void ShowNotProcessed();
void ShowDroppingBox(const TrimRun& run);
void ShowCopyingBox(const TrimRun& run);
void ShowDone(const TrimRun& run);
// A trim given up, or refused.
void ShowNotFound(TargetStatus why, const std::string& name);
// The same for a pattern's search, from its DOS error number.
void ShowPatternNotFound(int error, const std::string& pattern);
void ShowChanged(const TrimRun& run);
void ShowNotAppending(const TrimRun& run);
// The writers are unknown: the census could not look at every process within its time, and one of
// them may write without O_APPEND.
void ShowWritersUnknown(const TrimRun& run);
// The box of a writer check that refuses the trim (Unknown, NotAppending).
void ShowWritersStop(const TrimRun& run, Writers seen);
void ShowNoRoom();
void ShowRefusal(const TrimRun& run);
// What a trim that was done left to say.
void ShowChangedButTrimmed(const TrimRun& run);
void ShowLeftInOldFile(const TrimRun& run);
// A dry run's box on a terminal: the file was not changed, and what a trim would leave.
void ShowDryRunBox(int64_t bytes);
