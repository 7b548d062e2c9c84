// The DOS error numbers the program reports, the nearest one for each system error, and the cause
// of the last failure, named in Spanish on the line after a runtime error.
#pragma once

#include <string>

// DOS error numbers.
enum DosError : int {
    kOk = 0,
    kFileNotFound = 2,
    kPathNotFound = 3,
    kTooManyOpenFiles = 4,
    kAccessDenied = 5,
    kInvalidHandle = 6,
    kNotSameDevice = 17,
    kNoMoreFiles = 18,
    kReadFault = 100,
    kWriteFault = 101,
    kFileNotOpen = 103,
    kDriveNotReady = 152,
    kDataError = 154,
    kOutOfMemory = 203, // the runtime's own: an allocation the memory could not give
    kPathTooLong = 206, // a name or path longer than the system allows
};
// The nearest DOS error number for an errno value (or one of the kCause values below, all access
// denied); the value is noted as the cause of the failure (NoteFailureCause).
int DosErrorFromErrno(int err);

// An input/output error left pending for the next step to look at (set by SetIoError); returns
// and clears it. The picker refuses to start while one is pending.
int IoResult();
void SetIoError(int code);

// Causes of a refusal that the system names with no error number of its own, beside the errno
// values; each is access denied (5) to the program.
constexpr int kCauseNotRegularFile = -1; // a device, a pipe, a socket
constexpr int kCauseKernelFile = -2;     // a file of the kernel's own file systems (/proc, /sys)
constexpr int kCauseNameMoved = -3;      // the name leads to another file than the one opened
// Notes why a file operation of this thread failed, cause giving the DOS number dos. A failure
// notes its cause through DosErrorFromErrno, which maps an errno value or one of the causes above.
void NoteFailureCause(int cause, int dos);
// Forgets the causes noted so far: a new piece of work starts.
void ForgetFailureCauses();
// The cause as the line after a runtime error says it, in Spanish (CP437).
std::string CauseText(int cause);
// Why a failure with the DOS number code happened, as the line after a runtime error says it: the
// cause this thread noted last when it gave code, otherwise the meaning of the number itself.
std::string CauseOfFailure(int code);
