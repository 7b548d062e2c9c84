// Turns the bytes a terminal sends into the BIOS key pairs and mouse events the program reads:
// UTF-8 characters, the key sequences of xterm, VT220, rxvt, tmux/screen and the Linux console, SGR
// and X10 mouse reports. A pure state machine: bytes and the time they came in, nothing else.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "platform/terminal/terminal.h"

class TerminalDecoder {
public:
    // A lone ESC, or another form that may be a key by itself (ESC ESC, ESC O, a byte that could
    // begin a UTF-8 character), stands for itself when nothing follows within this time.
    static constexpr int kKeyTimeoutMs = 25;
    // An unfinished control sequence is dropped, whole, when its rest does not come within this
    // time.
    static constexpr int kSequenceTimeoutMs = 250;

    // Takes bytes read at nowMs. What they complete becomes available through Next.
    void Feed(std::string_view bytes, int64_t nowMs);
    // Time has passed without input: an unfinished form whose wait is over is settled now.
    void Tick(int64_t nowMs);
    // The next decoded event, oldest first; false when none is ready.
    bool Next(InputEvent& ev);
    // Milliseconds until Tick would settle something (0: now); -1 when nothing is waiting.
    int MsUntilDue(int64_t nowMs) const;
    // Forgets pending bytes and events (after the terminal was given back and taken again).
    void Reset();

private:
    // Decodes from the start of pending_; settle forces an unfinished form to be taken as it is.
    void Drain(bool settle);
    size_t ParseOne(std::string_view b, bool settle);
    size_t ParseEscape(std::string_view b, bool settle);
    size_t ParseCsi(std::string_view b, size_t start, bool settle, bool alt);
    size_t ParseSs3(std::string_view b, size_t start, bool settle, bool alt);
    size_t ParseUtf8(std::string_view b, bool settle);
    void EmitMouse(int code, int col, int row, bool release, bool sgr);
    int TimeoutFor() const;

    static constexpr size_t kNeedMore = 0;

    std::string pending_;
    int64_t lastByteAt_ = 0;
    // Dropping the rest of an overlong control sequence, up to its final byte.
    bool skipping_ = false;
    // The button held according to X10 reports, whose release does not name it (-1: none).
    int x10Button_ = -1;
    std::deque<InputEvent> events_;
};
