// The terminal decoder: byte strings of the common terminals in, BIOS key pairs and mouse events
// out.
#include "platform/terminal/terminal_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Sets the character alone. Kind, scan code and the mouse fields keep InputEvent's defaults, so
// the expected keys below depend on those defaults describing a plain key press.
InputEvent Key(uint8_t ch) {
    InputEvent ev;
    ev.ch = ch;
    return ev;
}

// An extended key is a pair with a scan code and no character, as in Ext(72) for Up; ch stays at
// its default.
InputEvent Ext(uint8_t scan) {
    InputEvent ev;
    ev.scan = scan;
    return ev;
}

// Column comes before row, as in the reports themselves, and both are counted from 1. Motion and
// wheel cases leave button out, so a motion event that still carried the held button would fail
// the comparison.
InputEvent Mouse(InputKind kind, int col, int row, uint8_t button = 0) {
    InputEvent ev;
    ev.kind = kind;
    ev.col = col;
    ev.row = row;
    ev.button = button;
    return ev;
}

// Puts a space after each byte, so that "\x1b[A" reads as "ESC [ A". That trailing space is why
// the failure messages go straight on with "gave".
std::string Printable(const std::string& bytes) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The loop variable must be unsigned: where char is signed, a byte such as 0xC3 would be
    // negative and index kHex out of range. As 195 it gives C (195 >> 4 = 12) and 3 (195 & 15).
    for (unsigned char c : bytes) {
        if (c == 0x1B) {
            out += "ESC ";
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
            out += ' ';
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
            out += ' ';
        }
    }
    return out;
}

// Characters are printed as numbers, 'a' as 97, because std::to_string promotes the uint8_t to
// int. Control codes and CP437 bytes thus stay readable in a failure message.
std::string Describe(const std::vector<InputEvent>& events) {
    std::string out;
    for (const InputEvent& ev : events) {
        out += "{kind " + std::to_string(static_cast<int>(ev.kind)) + " ch " +
               std::to_string(ev.ch) + " scan " + std::to_string(ev.scan) + " button " +
               std::to_string(ev.button) + " at " + std::to_string(ev.col) + "," +
               std::to_string(ev.row) + "} ";
    }
    return out.empty() ? "(none)" : out;
}

// Drains the decoder through Next until it reports no more. The events are taken out, so a second
// call on the same decoder returns only what was decoded since; the timing tests count on that.
std::vector<InputEvent> Collect(TerminalDecoder& d) {
    std::vector<InputEvent> out;
    InputEvent ev;
    while (d.Next(ev))
        out.push_back(ev);
    return out;
}

// Feeds the bytes in one read, then lets enough time pass for every wait to be over.
std::vector<InputEvent> DecodeSettled(const std::string& bytes) {
    // A new decoder for each input keeps an unfinished sequence or a remembered mouse button from
    // leaking into the next case. The X10 release without a press needs this.
    TerminalDecoder d;
    d.Feed(bytes, 1000);
    // The tick falls exactly on the sequence timeout, so a wait of precisely that length has to
    // count as over. The shorter wait for a lone ESC has ended by then too.
    d.Tick(1000 + TerminalDecoder::kSequenceTimeoutMs);
    return Collect(d);
}

// The bytes are a std::string so that cases can be put together from pieces. A plain literal
// converts only up to its first zero byte, so an input holding one would need an explicit length.
struct Case {
    std::string bytes;
    std::vector<InputEvent> expected;
    const char* what;
};

void ExpectCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        const std::vector<InputEvent> got = DecodeSettled(c.bytes);
        // Comparing whole vectors also catches surplus events and a wrong order. EXPECT rather
        // than ASSERT lets the remaining cases run after a failure.
        EXPECT_EQ(got, c.expected) << c.what << ": input " << Printable(c.bytes) << "gave "
                                   << Describe(got) << "expected " << Describe(c.expected);
    }
}

TEST(TerminalDecoder, MapsCharactersAndControlKeysToTheirCodes) {
    // Of the seven letters in "ÇüéâäàÅ", the first six have the CP437 codes 128 to 133 and are
    // dropped; only Å, 143, comes out. ESC gives Key(27) here only because DecodeSettled lets the
    // wait run out, since the same byte also starts sequences.
    ExpectCases({
        {"a", {Key('a')}, "plain ASCII"},
        {"ñ", {Key(164)}, "UTF-8 n with tilde is CP437 164"},
        {"á", {Key(160)}, "UTF-8 a acute is CP437 160"},
        {"ÿ½", {Key(152), Key(171)}, "two characters beyond ASCII in one read"},
        {"€x", {Key('x')}, "a character CP437 lacks is ignored"},
        {"ÇüéâäàÅ", {Key(143)}, "the letters at CP437 128-133 would read as mouse codes: ignored"},
        {"ç", {Key(135)}, "the letter beside them is a key"},
        {"♪", {}, "a character whose CP437 byte is a control code does not act as a key"},
        {"\r", {Key(13)}, "Enter as CR"},
        {"\n", {Key(13)}, "Enter as LF"},
        {"\x7f", {Key(8)}, "Backspace as DEL"},
        {"\x08", {Key(8)}, "Backspace as BS"},
        {"\t", {Key(9)}, "Tab"},
        {"\x01\x1a", {Key(1), Key(26)}, "Ctrl+A and Ctrl+Z"},
        {"\x1b", {Key(27)}, "a lone ESC, once its wait is over"},
    });
}

// In the xterm forms the number after the semicolon is 1 plus the modifier bits: 2 is Shift, 3
// Alt, 5 Ctrl. rxvt changes the final byte instead, so "\x1b[1;5D" and "\x1bOd" must both end as
// 115. Shift has no code of its own for the cursor keys and falls back to the plain one.
TEST(TerminalDecoder, DecodesCursorAndEditingKeysInEveryForm) {
    ExpectCases({
        {"\x1b[A", {Ext(72)}, "Up, normal cursor mode"},
        {"\x1bOA", {Ext(72)}, "Up, application cursor mode"},
        {"\x1b[B\x1bOB", {Ext(80), Ext(80)}, "Down in both modes"},
        {"\x1b[D\x1bOD", {Ext(75), Ext(75)}, "Left in both modes"},
        {"\x1b[C\x1bOC", {Ext(77), Ext(77)}, "Right in both modes"},
        {"\x1b[H", {Ext(71)}, "Home, xterm"},
        {"\x1bOH", {Ext(71)}, "Home, xterm application mode"},
        {"\x1b[1~", {Ext(71)}, "Home, VT220, tmux, screen, Linux console"},
        {"\x1b[7~", {Ext(71)}, "Home, rxvt"},
        {"\x1b[F\x1bOF\x1b[4~\x1b[8~", {Ext(79), Ext(79), Ext(79), Ext(79)}, "End in four forms"},
        {"\x1b[5~\x1b[6~", {Ext(73), Ext(81)}, "PgUp and PgDn"},
        {"\x1b[2~\x1b[3~", {Ext(82), Ext(83)}, "Ins and Del"},
        {"\x1b[Z", {Ext(15)}, "Shift+Tab"},
        {"\x1b[a", {Ext(72)}, "rxvt Shift+Up is Up"},
        {"\x1b[1;2A", {Ext(72)}, "xterm Shift+Up is Up"},
        {"\x1b[1;5D\x1bOd", {Ext(115), Ext(115)}, "Ctrl+Left, xterm and rxvt"},
        {"\x1b[1;5C\x1bOc", {Ext(116), Ext(116)}, "Ctrl+Right, xterm and rxvt"},
        {"\x1b[1;5F\x1b[4;5~\x1b[8^", {Ext(117), Ext(117), Ext(117)}, "Ctrl+End in three forms"},
        {"\x1b[6;5~\x1b[6^", {Ext(118), Ext(118)}, "Ctrl+PgDn, xterm and rxvt"},
        {"\x1b[1;5H\x1b[1;5~\x1b[7^", {Ext(119), Ext(119), Ext(119)}, "Ctrl+Home in three forms"},
        {"\x1b[5;5~\x1b[5^", {Ext(132), Ext(132)}, "Ctrl+PgUp, xterm and rxvt"},
        {"\x1b[1;3A", {Ext(152)}, "Alt+Up has its own BIOS code"},
        {"\x1b\x1b[A", {Ext(152)}, "Alt+Up from a terminal that sends Meta as ESC"},
        {"\x1b[5A", {Ext(141)}, "the old form with the modifier first: Ctrl+Up"},
    });
}

// The BIOS codes run in blocks of ten: plain F1-F10 from 59, Shift from 84, Ctrl from 94, Alt from
// 104. Ctrl+F10 is therefore 94 + 9 = 103. F11 and F12 lie outside the blocks, from 133 on. The
// terminals' numbers have gaps: F5 is 15 but F6 is 17, so they can't be turned into scan codes by
// one subtraction.
TEST(TerminalDecoder, DecodesFunctionKeysWithAndWithoutModifiers) {
    // In the Linux console form the second "[" is not the end of the sequence, although it lies in
    // the range of final bytes. Stopping there would let the letter after it through as a key.
    ExpectCases({
        {"\x1bOP\x1bOQ\x1bOR\x1bOS", {Ext(59), Ext(60), Ext(61), Ext(62)}, "F1-F4, xterm"},
        {"\x1b[11~\x1b[12~\x1b[13~\x1b[14~",
         {Ext(59), Ext(60), Ext(61), Ext(62)},
         "F1-F4, rxvt and PuTTY"},
        {"\x1b[[A\x1b[[B\x1b[[C\x1b[[D\x1b[[E",
         {Ext(59), Ext(60), Ext(61), Ext(62), Ext(63)},
         "F1-F5, Linux console"},
        {"\x1b[15~\x1b[17~\x1b[21~", {Ext(63), Ext(64), Ext(68)}, "F5, F6, F10"},
        {"\x1b[23~\x1b[24~", {Ext(133), Ext(134)}, "F11 and F12"},
        {"\x1b[1;2P\x1b[15;2~\x1b[21;2~", {Ext(84), Ext(88), Ext(93)}, "Shift+F1, F5, F10, xterm"},
        {"\x1b[25~\x1b[34~", {Ext(86), Ext(93)}, "Shift+F3 and Shift+F10, rxvt"},
        {"\x1b[1;5P\x1b[11^\x1bO5P", {Ext(94), Ext(94), Ext(94)}, "Ctrl+F1 in three forms"},
        {"\x1b[21;5~\x1b[21^", {Ext(103), Ext(103)}, "Ctrl+F10, xterm and rxvt"},
        {"\x1b[1;3P\x1b[21;3~", {Ext(104), Ext(113)}, "Alt+F1 and Alt+F10"},
        {"\x1b[23;2~\x1b[23$", {Ext(135), Ext(135)}, "Shift+F11, xterm and rxvt"},
        {"\x1b[24;5~\x1b[24^", {Ext(138), Ext(138)}, "Ctrl+F12, xterm and rxvt"},
        {"\x1b[2$", {Ext(82)}, "rxvt Shift+Ins is Ins"},
    });
}

// Scan codes follow the place on the keyboard, not the alphabet: the top row counts from 16 at Q,
// the middle from 30 at A, the bottom from 44 at Z. O is the ninth key of its row, hence 16 + 8 =
// 24.
TEST(TerminalDecoder, TakesAltWithLettersAsTheLetterKeysScanCode) {
    // Some literals are split after "\x1b" because a hex escape swallows all hex digits that
    // follow: "\x1ba" would be one character. The bytes above 127 are letters plus 128, 'a' 0x61
    // becoming 0xE1. That byte can also open a UTF-8 character, so it is a key only after a
    // timeout or a byte that can't continue it, like the x after 0xED.
    ExpectCases({
        {"\x1bq\x1bp", {Ext(16), Ext(25)}, "Alt+Q and Alt+P ends of the top row"},
        {"\x1b"
         "a\x1bl",
         {Ext(30), Ext(38)},
         "Alt+A and Alt+L ends of the middle row"},
        {"\x1bz\x1bm", {Ext(44), Ext(50)}, "Alt+Z and Alt+M ends of the bottom row"},
        {"\x1bQ", {Ext(16)}, "Alt with a capital letter"},
        {"\x1bO", {Ext(24)}, "ESC O with nothing after it is Alt+O"},
        {"\x1b\x1b", {Key(27), Key(27)}, "ESC ESC is two presses of Esc (xterm's Alt+Esc too)"},
        {"\x1b\x1b\x1b", {Key(27), Key(27), Key(27)}, "three presses of Esc in one read"},
        {"\x1b\x1bq", {Key(27), Ext(16)}, "Esc, then Alt+Q"},
        {"\x1b\x1bO", {Key(27), Ext(24)}, "Esc, then ESC O with nothing after it"},
        {"\xc1", {Ext(30)}, "A with the eighth bit set, never UTF-8"},
        {"\xe1", {Ext(30)}, "a with the eighth bit set, once no UTF-8 continuation came"},
        {"\xed"
         "x",
         {Ext(50), Key('x')},
         "m with the eighth bit set, followed by a plain key"},
        {"\x1b"
         "5x",
         {Key('x')},
         "Alt with a digit is no key; what follows still is"},
        {"\x1b\rx", {Key('x')}, "Alt+Enter is no key"},
        {"\x1bñx", {Key('x')}, "Alt with a character beyond ASCII is no key"},
    });
}

// The button number is made of bits: the low two name the button, 3 meaning none, 16 is Ctrl, 32
// motion and 64 the wheel. So 35 is 32 + 3, motion with no button, and 16 is a left press with
// Ctrl held.
TEST(TerminalDecoder, DecodesSgrX10AndUrxvtMouseReports) {
    using K = InputKind;
    const std::string x10 = "\x1b[M";
    // X10 sends each value as one byte raised by 32: column 10 becomes 42, '*', and row 5 becomes
    // 37, '%'. Column 150 gives 182, a byte above 127 that must be read neither as UTF-8 nor as
    // Alt with a letter.
    auto b = [](int v) { return std::string(1, static_cast<char>(v + 32)); };
    // An X10 release carries 3 instead of a button, so the decoder has to remember the last press;
    // press and release therefore share one case and one decoder. The urxvt form adds 32 to the
    // button only: 32;10;5 is the left button at column 10, row 5.
    ExpectCases({
        {"\x1b[<0;10;5M", {Mouse(K::MouseDown, 10, 5, kLeftButton)}, "SGR left press"},
        {"\x1b[<0;10;5m", {Mouse(K::MouseUp, 10, 5, kLeftButton)}, "SGR left release"},
        {"\x1b[<2;3;4M\x1b[<2;3;4m",
         {Mouse(K::MouseDown, 3, 4, kRightButton), Mouse(K::MouseUp, 3, 4, kRightButton)},
         "SGR right click"},
        {"\x1b[<35;12;7M", {Mouse(K::MouseMove, 12, 7)}, "SGR motion without a button"},
        {"\x1b[<32;12;7M", {Mouse(K::MouseMove, 12, 7)}, "SGR motion with the left button held"},
        {"\x1b[<35;200;100M", {Mouse(K::MouseMove, 200, 100)}, "SGR beyond column 223"},
        {"\x1b[<64;1;2M\x1b[<65;3;4M",
         {Mouse(K::WheelUp, 1, 2), Mouse(K::WheelDown, 3, 4)},
         "SGR wheel up and down"},
        {"\x1b[<64;1;2m\x1b[<66;1;2M", {}, "a wheel release and a sideways wheel mean nothing"},
        {"\x1b[<16;5;5M", {Mouse(K::MouseDown, 5, 5, kLeftButton)}, "Ctrl+click is a click"},
        {x10 + b(0) + b(10) + b(5) + x10 + b(3) + b(11) + b(6),
         {Mouse(K::MouseDown, 10, 5, kLeftButton), Mouse(K::MouseUp, 11, 6, kLeftButton)},
         "X10 press and the release that does not name its button"},
        {x10 + b(2) + b(1) + b(1) + x10 + b(3) + b(1) + b(1),
         {Mouse(K::MouseDown, 1, 1, kRightButton), Mouse(K::MouseUp, 1, 1, kRightButton)},
         "X10 right click"},
        {x10 + b(35) + b(150) + b(20),
         {Mouse(K::MouseMove, 150, 20)},
         "X10 motion, a coordinate byte above 127"},
        {x10 + b(64) + b(1) + b(1) + x10 + b(65) + b(1) + b(1),
         {Mouse(K::WheelUp, 1, 1), Mouse(K::WheelDown, 1, 1)},
         "X10 wheel"},
        {x10 + b(3) + b(1) + b(1), {}, "X10 release with no press seen"},
        {"\x1b[32;10;5M", {Mouse(K::MouseDown, 10, 5, kLeftButton)}, "urxvt decimal report"},
        {"\x1b\x1b[<0;40;13m",
         {Key(27), Mouse(K::MouseUp, 40, 13, kLeftButton)},
         "an Esc right before a report is a key: Alt never prefixes the mouse"},
        {"\x1b\x1b[M" + b(0) + b(2) + b(3),
         {Key(27), Mouse(K::MouseDown, 2, 3, kLeftButton)},
         "the same before an X10 report"},
    });
}

// The x after most sequences is a probe. If the decoder stops too early, leftover bytes show up as
// keys; if it stops too late, the x is missing.
TEST(TerminalDecoder, SwallowsUnknownAndBrokenSequencesWhole) {
    ExpectCases({
        {"\x1b[?1;2cx", {Key('x')}, "a device attributes reply"},
        {"\x1b[>0;276;0cx", {Key('x')}, "a secondary attributes reply"},
        {"\x1b[200~x", {Key('x')}, "a paste bracket"},
        {"\x1b[I\x1b[Ox", {Key('x')}, "focus in and out"},
        {"\x1b[99~x", {Key('x')}, "an unknown numbered key"},
        {"\x1b[1;5Ex\x1bOEx", {Key('x'), Key('x')}, "keypad 5 with and without modifiers"},
        {"\x1b[[Zx", {Key('x')}, "an unknown Linux console key"},
        {"\x1b[12;5ux", {Key('x')}, "a kitty keyboard report"},
        {"\x1b[1 qx", {Key('x')}, "a sequence with an intermediate byte"},
        {"\x1b[12\x1b[A", {Ext(72)}, "a sequence broken off by a new ESC"},
        {"\x1b[<0;10M", {}, "an SGR report with a missing field"},
        {"\x1b[" + std::string(100, '1') + "Ax", {Key('x')}, "an overlong sequence"},
        {"\x1b[1;5", {}, "an unfinished sequence, once its wait is over"},
        {"\x1b[M!", {}, "an unfinished X10 report, once its wait is over"},
    });
}

TEST(TerminalDecoder, WaitsBeforeTakingALoneEscAsEsc) {
    TerminalDecoder d;
    // -1 means that no wait is running. It is checked again at 200, after the ESC has been
    // delivered.
    EXPECT_EQ(d.MsUntilDue(0), -1);
    d.Feed("\x1b", 100);
    d.Tick(110);
    EXPECT_TRUE(Collect(d).empty()) << "ESC taken before its wait was over";
    // The rest of the wait is counted from the Feed at 100, not from the Tick at 110, so ticking
    // often must not put the deadline off.
    EXPECT_EQ(d.MsUntilDue(110), 100 + TerminalDecoder::kKeyTimeoutMs - 110);
    d.Tick(100 + TerminalDecoder::kKeyTimeoutMs);
    EXPECT_EQ(Collect(d), std::vector<InputEvent>{Key(27)});
    EXPECT_EQ(d.MsUntilDue(200), -1);

    // A letter typed after the wait is a letter, not Alt+letter, even when nobody ticked in
    // between.
    d.Feed("\x1b", 300);
    // Feed has to settle the overdue ESC before it reads the new byte. The gap is 40 ms, so this
    // holds only while kKeyTimeoutMs is no more than 40; with a longer wait the pair would become
    // Alt+A.
    d.Feed("a", 340);
    EXPECT_EQ(Collect(d), (std::vector<InputEvent>{Key(27), Key('a')}));
}

TEST(TerminalDecoder, JoinsSequencesSplitAcrossReads) {
    struct Split {
        std::vector<std::string> reads; // fed 5 ms apart
        std::vector<InputEvent> expected;
        const char* what;
    };
    // Some first pieces have a meaning of their own: ESC O alone is Alt+O, yet a P in time makes
    // it F1. In " *%" the space is button 0, '*' column 10 and '%' row 5. In the overlong case the
    // decoder must remember between reads that it is discarding, or "1;5A" would come out as keys.
    const std::vector<Split> splits = {
        {{"\x1b", "[A"}, {Ext(72)}, "ESC, then the rest of Up"},
        {{"\x1b", "[", "1;5", "H"}, {Ext(119)}, "Ctrl+Home in four pieces"},
        {{"\x1b", "O", "P"}, {Ext(59)}, "F1 with ESC O alone in a read"},
        {{"\xc3", "\xb1"}, {Key(164)}, "a UTF-8 character in two reads"},
        {{"\x1b[M", " *%"},
         {Mouse(InputKind::MouseDown, 10, 5, kLeftButton)},
         "an X10 report without its coordinates"},
        {{"\x1b[<35;1", "2;7M"}, {Mouse(InputKind::MouseMove, 12, 7)}, "an SGR report"},
        {{"\x1b[" + std::string(100, '1'), "1;5A", "x"},
         {Key('x')},
         "an overlong sequence is dropped up to its end"},
    };
    for (const Split& s : splits) {
        TerminalDecoder d;
        int64_t now = 0;
        std::string all;
        for (const std::string& r : s.reads) {
            d.Feed(r, now);
            // Ticks at the moment of the next read, so that a pending piece has to survive the
            // tick as well as the Feed. After the last piece only 5 ms pass: the events must come
            // from the bytes, not from a timeout.
            d.Tick(now + 5);
            now += 5;
            all += r;
        }
        const std::vector<InputEvent> got = Collect(d);
        EXPECT_EQ(got, s.expected)
            << s.what << ": input " << Printable(all) << "gave " << Describe(got);
    }
}

TEST(TerminalDecoder, GivesAnUnfinishedSequenceLongerThanALoneEsc) {
    TerminalDecoder d;
    d.Feed("\x1b[", 0);
    // By now a lone ESC would have been taken as a key, but "ESC [" must still be pending.
    // kSequenceTimeoutMs therefore has to exceed kKeyTimeoutMs by more than the 60 ms at which the
    // B arrives.
    d.Tick(TerminalDecoder::kKeyTimeoutMs + 50);
    EXPECT_TRUE(Collect(d).empty());
    d.Feed("B", TerminalDecoder::kKeyTimeoutMs + 60);
    EXPECT_EQ(Collect(d), std::vector<InputEvent>{Ext(80)});

    // Once the wait is over the pieces are dropped, and later input is read afresh.
    d.Feed("\x1b[1;", 1000);
    // The tick discards the pieces without an event. Otherwise the x would be taken as the final
    // byte of "ESC [ 1 ;" and lost.
    d.Tick(1000 + TerminalDecoder::kSequenceTimeoutMs);
    d.Feed("x", 1300);
    EXPECT_EQ(Collect(d), std::vector<InputEvent>{Key('x')});
}

} // namespace
