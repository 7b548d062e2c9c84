// The console on the virtual screen: text at the cursor in the console colour, the bell, tones and
// the waits that serve a viewer.
#pragma once

#include <cstdint>
#include <string>

// Start-up: the console colour from the cell under the cursor (blink bit cleared), no tone.
void StartConsole();

// The console text colour (an Attr).
extern uint8_t ConsoleTextAttr;
// Blanks the whole screen in ConsoleTextAttr and puts the cursor at 1, 1.
void ConsoleClear();
// Moves the cursor; ignored when off the screen.
void ConsoleGotoXY(int col, int row);
int ConsoleWhereX();
int ConsoleWhereY();
// Writes at the cursor in ConsoleTextAttr, wrapping after column 80 and scrolling at the bottom.
// CR goes to column 1, LF to the next row, BS one cell back, 7 rings the bell. Checks Ctrl-Break.
void ConsoleWrite(const std::string& text);
// ConsoleWrite(text) and then CR LF.
void ConsoleWriteLine(const std::string& text = "");

// ---- Sound and time ----------------------------------------------------------------------------
// A terminal plays no tone: Tone rings the bell once per call; the waits serve a viewer only and
// return at once without a terminal.
void Tone(int hz);
void Silence();
void WaitMs(int ms);
void Bell();
// The beep of an error: 800 Hz for 150 ms, 600 Hz for 100 ms, then silence.
void TwoToneBeep();
