// The real terminal: raw mode on termios, the alternate screen, paced output of the virtual screen
// through the encoder, input through the decoder, mouse reporting, resize, suspend and resume, and
// the terminal restored on every way out (normal end, runtime error, signals, crashes).
#pragma once

#include "platform/terminal/terminal.h"

// The backend for a run on a usable terminal (standard input and output are terminals and TERM is
// set, not "dumb"), already in raw mode on the alternate screen; nullptr when the run has no such
// terminal.
TerminalBackend* CreatePosixTerminal();
