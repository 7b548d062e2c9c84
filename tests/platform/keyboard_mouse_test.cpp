/*
 * Drives the keyboard and mouse layer with scripted input from a MemoryTerminal and checks what a
 * caller gets back. Each test starts a fresh test platform, pushes timed events and then polls or
 * reads. Time is the terminal's own `now`, which moves on only when a call waits, so the waits can
 * be checked exactly. Keys and mouse events share one ordered stream, so a mouse event pushed
 * after a key stays hidden from mouse polls until that key is read.
 */
#include "platform/screen/keyboard_mouse.h"

#include <gtest/gtest.h>

#include "platform/system/signals.h"
#include "tests/support/test_platform.h"

namespace {

// Runs fn and gives the code of the ProgramExit it throws. A normal return gives -1, so a call
// that fails to end the program cannot pass for exit code 255.
int ExitCodeOf(void (*fn)()) {
    try {
        fn();
    } catch (const ProgramExit& e) {
        return e.code;
    }
    return -1;
}

} // namespace

TEST(KeyBuffer, KeepsKeysInTheOrderTheyCameAndLooksWithoutWaiting) {
    MemoryTerminal& term = StartTestPlatform();
    term.PushKey('a', 0);
    term.PushExtended(72, 0);
    term.PushKey('b', 100);
    EXPECT_TRUE(KeyPressed());
    KeyPair k = ReadKeyPair();
    EXPECT_EQ(k.ch, 'a');
    k = ReadKeyPair();
    // An extended key comes as one pair: character 0 with its number in scan.
    EXPECT_EQ(k.ch, 0);
    EXPECT_EQ(k.scan, 72);
    EXPECT_FALSE(KeyPressed()); // 'b' is not due yet, and looking does not wait for it
    EXPECT_EQ(term.now, 0);
    EXPECT_EQ(ReadKeyPair().ch, 'b'); // reading does
    EXPECT_EQ(term.now, 100);
}

TEST(KeyBuffer, MouseEventsOnTheWayDoNotCountAsKeys) {
    MemoryTerminal& term = StartTestPlatform({.mouse = true});
    term.PushMouseMove(10, 10);
    term.PushMouseClick(kLeftButton, 10, 10);
    term.PushWheel(false);
    EXPECT_FALSE(KeyPressed());
    term.PushKey('x', 30);
    EXPECT_EQ(ReadKeyPair().ch, 'x');
}

// A cell written to TheScreen() reaches lastPresented through the key read itself; the test makes
// no separate call to present it.
TEST(KeyBuffer, ReadingShowsTheScreenFirst) {
    MemoryTerminal& term = StartTestPlatform();
    TheScreen().At(3, 3).ch = 'Q';
    term.PushKey('a', 10);
    ReadKeyPair();
    EXPECT_EQ(term.lastPresented.At(3, 3).ch, 'Q');
}

TEST(KeyBuffer, WaitForInputReturnsAfterTheTimeoutOrTheFirstEvent) {
    MemoryTerminal& term = StartTestPlatform();
    WaitForInput(50);
    EXPECT_EQ(term.now, 50);
    EXPECT_FALSE(KeyPressed());
    // Due times are absolute: the clock already stands at 50, and 'a' with 70 arrives at 70, not
    // at 120.
    term.PushKey('a', 70);
    term.PushKey('b', 90);
    WaitForInput(1000);
    EXPECT_EQ(term.now, 70);
    EXPECT_TRUE(KeyPressed());
    EXPECT_EQ(ReadKeyPair().ch, 'a');
}

TEST(KeyBuffer, ABreakEndsTheProgramAtAKeyReadAndAtAWaitThatEndsEmpty) {
    struct Case {
        void (*action)();
        const char* what;
    };
    const Case cases[] = {
        {[] { ReadKeyPair(); }, "key read"},
        {[] { WaitForInput(20); }, "wait that times out"},
        {[] { KeyPressed(); }, "look at the keyboard"},
    };
    for (const Case& c : cases) {
        MemoryTerminal& term = StartTestPlatform();
        // A key due only at 5000 leaves nothing to read when the break is noticed, and the 20 of
        // the timed wait runs out long before it.
        term.PushKey('a', 5000);
        RequestBreak();
        EXPECT_EQ(ExitCodeOf(c.action), 255) << c.what;
    }
}

// Press and release are both queued before the first poll, yet that poll must still report the
// button down, or a quick click would be lost.
TEST(MouseDriver, AClickBetweenTwoPollsReadsAsDownOnce) {
    MemoryTerminal& term = StartTestPlatform({.mouse = true});
    term.PushMouseClick(kLeftButton, 40, 13);
    MouseState m = GetMouseState();
    EXPECT_TRUE(m.left);
    EXPECT_FALSE(m.right);
    EXPECT_FALSE(GetMouseState().left);

    // A held button reads as down at every poll until it is released.
    InputEvent down;
    down.kind = InputKind::MouseDown;
    down.button = kRightButton;
    down.col = 40;
    down.row = 13;
    term.Push(down);
    EXPECT_TRUE(GetMouseState().right);
    EXPECT_TRUE(GetMouseState().right);
    InputEvent up = down;
    up.kind = InputKind::MouseUp;
    term.Push(up);
    EXPECT_FALSE(GetMouseState().right);
}

TEST(MouseDriver, PressCountsRestartAtEveryQuestion) {
    MemoryTerminal& term = StartTestPlatform({.mouse = true});
    term.PushMouseClick(kLeftButton, 40, 13);
    term.PushMouseClick(kLeftButton, 40, 13);
    term.PushMouseClick(kRightButton, 40, 13);
    EXPECT_EQ(MousePressCount(kLeftButton), 2);
    EXPECT_EQ(MousePressCount(kLeftButton), 0);
    // The presses counted are spent: the left button no longer reads as down, the right does.
    const MouseState m = GetMouseState();
    EXPECT_FALSE(m.left);
    EXPECT_TRUE(m.right);
    // Polling the state showed the right button down without spending its press; only the count
    // question does that.
    EXPECT_EQ(MousePressCount(kRightButton), 1);
}

TEST(MouseDriver, TheWheelGivesOneStepPerPoll) {
    MemoryTerminal& term = StartTestPlatform({.mouse = true});
    term.PushWheel(true);
    term.PushWheel(false);
    // Opposite steps are not summed: up reads as -1, down as 1, each at its own poll, then 0.
    EXPECT_EQ(GetMouseState().wheel, -1);
    EXPECT_EQ(GetMouseState().wheel, 1);
    EXPECT_EQ(GetMouseState().wheel, 0);
}

TEST(MouseDriver, PlaceMouseMakesTheLastReportedCellReadAsThePlacedOne) {
    MemoryTerminal& term = StartTestPlatform({.mouse = true});
    term.PushMouseMove(5, 20);
    MouseState m = GetMouseState();
    EXPECT_EQ(m.col, 5);
    EXPECT_EQ(m.row, 20);
    PlaceMouse(40, 13);
    m = GetMouseState();
    EXPECT_EQ(m.col, 40);
    EXPECT_EQ(m.row, 13);
    term.PushMouseMove(7, 19);
    m = GetMouseState();
    // Placing the pointer at 40,13 while the terminal reported 5,20 sets a shift of +35 columns
    // and -7 rows, so a report of 7,19 reads as 42,12.
    EXPECT_EQ(m.col, 42);
    EXPECT_EQ(m.row, 12);
}

TEST(MouseDriver, DiscardDropsPressesAndWheelStepsButKeepsThePointer) {
    MemoryTerminal& term = StartTestPlatform({.mouse = true});
    term.PushMouseClick(kLeftButton, 30, 8);
    term.PushMouseClick(kRightButton, 30, 8);
    term.PushWheel(true);
    DiscardMouseEvents();
    const MouseState m = GetMouseState();
    EXPECT_FALSE(m.left);
    EXPECT_FALSE(m.right);
    EXPECT_EQ(m.wheel, 0);
    // The position comes from the discarded clicks, so their events are taken in before being
    // dropped.
    EXPECT_EQ(m.col, 30);
    EXPECT_EQ(m.row, 8);
    EXPECT_EQ(MousePressCount(kLeftButton), 0);
}

TEST(MouseDriver, EventsBehindAWaitingKeyWaitForIt) {
    MemoryTerminal& term = StartTestPlatform({.mouse = true});
    term.PushKey('a');
    term.PushMouseClick(kLeftButton, 40, 13);
    EXPECT_FALSE(GetMouseState().left);
    EXPECT_EQ(ReadKeyPair().ch, 'a');
    EXPECT_TRUE(GetMouseState().left);
}

// Pushes 400 moves and 400 clicks between two keys, so that looking at the keyboard has to store
// far more mouse input than usual.
TEST(MouseDriver, AFloodBehindAKeyLosesOnlyOldMovements) {
    MemoryTerminal& term = StartTestPlatform({.mouse = true});
    term.PushKey('a');
    for (int i = 0; i < 400; ++i) {
        term.PushMouseMove(i % 80 + 1, 5);
        term.PushMouseClick(kLeftButton, i % 80 + 1, 6);
    }
    term.PushKey('b');
    term.PushMouseMove(7, 8);
    // Each look takes a bounded share of the input, and goes on reading although a key waits.
    for (int look = 0; look < 10 && term.Pending() > 0; ++look)
        EXPECT_TRUE(KeyPressed());
    EXPECT_EQ(term.Pending(), 0u);
    EXPECT_EQ(ReadKeyPair().ch, 'a');
    EXPECT_EQ(MousePressCount(kLeftButton), 400) << "no press was dropped";
    EXPECT_FALSE(GetMouseState().left) << "nor a release";
    // Row 6 is that of the clicks; the move to row 8 lies behind 'b' and must not show yet.
    EXPECT_EQ(GetMouseState().row, 6);
    EXPECT_EQ(ReadKeyPair().ch, 'b');
    const MouseState m = GetMouseState();
    EXPECT_EQ(m.col, 7);
    EXPECT_EQ(m.row, 8);
}

TEST(MouseDriver, StartKeyboardMouseEmptiesEverything) {
    MemoryTerminal& term = StartTestPlatform({.mouse = true});
    term.PushMouseMove(3, 3);
    term.PushMouseClick(kLeftButton, 3, 3);
    term.PushWheel(true);
    term.PushKey('a');
    // This matters because the restart must then clear events already buffered, not just those
    // pending in the terminal.
    EXPECT_TRUE(KeyPressed()); // takes in the mouse events before the key too
    StartKeyboardMouse();
    EXPECT_FALSE(KeyPressed());
    const MouseState m = GetMouseState();
    EXPECT_FALSE(m.left);
    EXPECT_EQ(m.wheel, 0);
    EXPECT_EQ(MousePressCount(kLeftButton), 0);
    // The pointer returns to its starting cell 40,13 instead of staying at the reported 3,3.
    EXPECT_EQ(m.col, 40);
    EXPECT_EQ(m.row, 13);
}
