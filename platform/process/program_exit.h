// The ways out of the program: the normal end, the runtime stop on an unchecked failure and the act
// on a break, each with the terminal given back first and the exit cleanups run.
#pragma once

#include <cstdint>
#include <string>

// Start-up: no cleanup registered, no name for the runtime stop.
void StartProgramExit();

// Registers a step that must run on every way out of the program (normal end, runtime error,
// Ctrl-Break, out of memory), after the terminal is restored: the trim removes its temporary file.
void AddExitCleanup(void (*fn)());
void RemoveExitCleanup(void (*fn)());

// Ends the program with a code: the terminal restored first, then the cleanups, then exit.
[[noreturn]] void ExitProgram(int code);

// The immediate stop on an unchecked input/output failure: terminal restored, cleanups run, then
// "Runtime error NNN at SSSS:OOOO." and CR LF on standard error, exit code NNN. site is a fixed
// identification of the failing step: its high 16 bits print as SSSS, its low 16 bits as OOOO. A
// second line follows with the name of the file at work (SetRuntimeStopName) and the cause in
// Spanish: "podafila: «/var/log/x»: permiso denegado". The cause is the one this thread noted last
// (NoteFailureCause) when it gives the stop's own number, so that an older failure handled since
// can never name a wrong one; otherwise the meaning of the number itself ("error de lectura").
[[noreturn]] void RuntimeStop(int code, uint32_t site);

// The name (CP437) of the file the program works on, for the line after a runtime error and the
// line of a stop without a terminal; "" for none, and the lines name no file. A new name stands
// for a file left as it was (FileAtStop::AsItWas).
void SetRuntimeStopName(const std::string& name);
// A third line for the runtime stop (CP437, without "podafila: "), where a failure leaves the file
// in a state a person must know of to mend it (a rewrite stopped half-way): set right before the
// stop; "" for none.
void SetRuntimeStopNote(const std::string& note);

// What became of the file at work, for the line of a stop without a terminal.
enum class FileAtStop : uint8_t {
    AsItWas, // the trim has not changed it: "«NAME» quedó como estaba"
    Trimmed, // the trim is done: "«NAME» quedó recortado"
    Told,    // the trim gave up, and its error line said what became of the file: nothing more
};
void SetFileAtStop(FileAtStop state);

// Acts on a pending break (a stop signal or Ctrl-C, see platform/signals): terminal restored,
// cleanups run, exit code 255. On a terminal "^C" and CR LF go to standard output; without one a
// line goes to standard error through the batch reports, naming the signal and, while a file is
// at work, what became of it: "podafila: detenido por la señal SIGTERM; «/var/log/x» quedó como
// estaba". Returns when none is pending. Called at every key read and console write, and at the
// next line of a running trim.
void CheckBreak();
