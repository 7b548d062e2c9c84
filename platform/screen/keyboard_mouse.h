// The keyboard buffer and the mouse driver, fed from the terminal backend's input events: what the
// BIOS keyboard services and a DOS mouse driver gave the program.
#pragma once

#include <cstdint>

struct KeyPair {
    uint8_t ch = 0;   // character code; 0 for an extended key
    uint8_t scan = 0; // scan code of an extended key
};

struct MouseState {
    int col = 40; // the pointer's cell as the program sees it (see PlaceMouse)
    int row = 13;
    bool left = false; // down now, or pressed since the last GetMouseState
    bool right = false;
    bool leftPressed = false; // pressed since the last GetMouseState (not only held down)
    bool rightPressed = false;
    int wheel = 0; // -1 up, +1 down: one wheel step taken from the queue, 0 when none
    // The pointer as the terminal reports it, whatever PlaceMouse did: its cell now, whether that
    // changed since the last GetMouseState, and the cell of the last press since then.
    int pointerCol = 40;
    int pointerRow = 13;
    bool moved = false;
    int pressCol = 40;
    int pressRow = 13;
};

// Empties the key buffer and the mouse state.
void StartKeyboardMouse();

// True when a key waits in the buffer; looks at the input without waiting. Mouse events that arrive
// meanwhile update the mouse state, those behind a waiting key once it has been read. Acts on a
// pending break.
bool KeyPressed();

// Takes the next key from the buffer, waiting for one. Checks Ctrl-Break first.
KeyPair ReadKeyPair();

// Blocks until some input arrives or timeoutMs passes (-1: without limit). Shows the screen first.
void WaitForInput(int timeoutMs);

// The mouse as a DOS driver reports it; takes in the input that waits, without waiting.
MouseState GetMouseState();

// Re-homes the pointer: a terminal cannot move the user's pointer, so the pointer's last reported
// cell is made to read as (col, row) from now on, and later motion is measured from there.
void PlaceMouse(int col, int row);

// Presses of a button (kLeftButton, kRightButton) since the last call for it; the count restarts.
int MousePressCount(uint8_t button);

// Drops pending presses and wheel steps (a pause that a mouse must not end).
void DiscardMouseEvents();
