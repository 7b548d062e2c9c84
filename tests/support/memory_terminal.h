// An in-memory terminal for tests: a scripted queue of input events on a virtual clock, and a
// record of what the program asked of the terminal.
#pragma once

#include <cstddef>
#include <deque>
#include <vector>

#include "platform/terminal/terminal.h"

class MemoryTerminal : public TerminalBackend {
public:
    struct Options {
        bool interactive = true;
        int colors = 16;
        bool mouse = false;
    };
    explicit MemoryTerminal(Options options);

    // Queues an event that becomes available at virtual time atMs (-1: at the current time).
    void Push(const InputEvent& ev, int64_t atMs = -1);
    void PushKey(uint8_t ch, int64_t atMs = -1);         // a typed character
    void PushExtended(uint8_t scan, int64_t atMs = -1);  // an extended key (character code 0)
    void PushText(const char* cp437, int64_t atMs = -1); // one key per byte
    void PushMouseMove(int col, int row, int64_t atMs = -1);
    void PushMouseClick(uint8_t button, int col, int row, int64_t atMs = -1); // down then up
    void PushWheel(bool up, int64_t atMs = -1);
    size_t Pending() const { return queue_.size(); }

    bool Interactive() const override { return options_.interactive; }
    bool ShowsScreen() const override { return options_.interactive && screenShown; }
    int Colors() const override { return options_.colors; }
    bool MouseAvailable() const override { return options_.mouse; }
    void Present(const VirtualScreen& screen) override;
    bool NextInput(int timeoutMs, InputEvent& ev) override;
    void Sleep(int ms) override;
    void Bell() override { ++bells; }
    int64_t NowMs() override { return now += clockStep; }
    void Restore() override { ++restores; }

    int64_t now = 0;         // virtual clock, advanced by Sleep and by waits that time out
    bool screenShown = true; // false: as while the size notice stands in for the screen
    // Milliseconds every look at the clock moves it on, so that long work between waits reaches
    // the screen at the toolkit's pace, as it does on a real terminal (0: time stands still).
    int64_t clockStep = 0;
    int bells = 0;
    int presents = 0; // Present calls that found a change
    int restores = 0;
    int exhaustedReads = 0;  // waits without limit on an empty script (answered with Esc)
    std::vector<int> sleeps; // every Sleep request, in order
    VirtualScreen lastPresented;
    // When set, every Present that found a change is kept here (animations are checked frame by
    // frame).
    bool recordFrames = false;
    std::vector<VirtualScreen> frames;

private:
    struct Timed {
        InputEvent ev;
        int64_t at;
    };
    Options options_;
    std::deque<Timed> queue_;
};

// Installs a fresh MemoryTerminal as the backend and returns it.
MemoryTerminal& UseMemoryTerminal(MemoryTerminal::Options options = {});
