// The line-count prompt driven by scripted keys, checked on the console's cells, colours, cursor
// and the number returned.
#include "trim/number_prompt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/screen/console.h"
#include "platform/screen/screen_toolkit.h"
#include "platform/system/cp437.h"
#include "platform/terminal/virtual_screen.h"
#include "tests/support/test_platform.h"

namespace {

constexpr int kCol = 8;
constexpr int kRow = 15;
const std::string kPrompt = "Líneas: "; // UTF-8; 8 cells
constexpr int kFieldCol = kCol + 8;     // the "["

// A typed key: a character, or an extended key's scan code when ch is 0.
struct Key {
    uint8_t ch;
    uint8_t scan = 0;
};
constexpr Key kEnter{13};
constexpr Key kBackspace{8};

void Push(MemoryTerminal& t, const std::vector<Key>& keys) {
    for (const Key& k : keys) {
        if (k.ch == 0) {
            t.PushExtended(k.scan);
        } else {
            t.PushKey(k.ch);
        }
    }
}

std::vector<Key> Typed(const std::string& text) {
    std::vector<Key> keys;
    for (char c : text)
        keys.push_back(Key{static_cast<uint8_t>(c)});
    return keys;
}

std::vector<Key> Join(std::vector<Key> a, const std::vector<Key>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

int32_t Ask(int32_t defaultValue, int maxDigits = 9) {
    return AskNumber(Cp437(kPrompt), kCol, kRow, defaultValue, maxDigits);
}

TEST(AskNumber, EditsTheOfferedValueAndReturnsItOnEnter) {
    struct Case {
        const char* what;
        int32_t defaultValue;
        std::vector<Key> keys;
        int32_t expected;
        std::string field; // the row from the "[" on, as shown at the end
        int bells;
    };
    const std::vector<Case> cases = {
        // digits typed are appended to the value offered
        {"append to 50", 50, Typed("1\r"), 501, "[501      ]", 0},
        // Backspace removes the offered digits one by one, each leaving a blank behind
        {"shorten 5000", 5000, Join(std::vector<Key>(4, kBackspace), Typed("20\r")), 20,
         "[20       ]", 0},
        // leading zeros typed into an empty field do not count
        {"zeros then 7", 0, Typed("007\r"), 7, "[007      ]", 0},
        // a negative value offers an empty field; Enter at once gives 0
        {"negative offers nothing", -3, {kEnter}, 0, "[         ]", 0},
        // a tenth digit rings and changes nothing
        {"full field", 123456789, Typed("4\r"), 123456789, "[123456789]", 1},
        // Backspace on an empty field rings
        {"empty backspace", 0, {kBackspace, kBackspace, Key{'3'}, kEnter}, 3, "[3        ]", 2},
        // a default longer than the field stands whole over the "]"; no digit fits until shortened
        {"long default covers ]", 1234567890, Typed("5\r"), 1234567890, "[1234567890", 1},
        // once shortened below the field's size the long default takes digits again
        {"long default shortened", 1234567890,
         Join(Typed("5"), {kBackspace, kBackspace, Key{'8'}, kEnter}), 123456788, "[123456788 ", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryTerminal& t = StartTestPlatform();
        Push(t, c.keys);
        EXPECT_EQ(Ask(c.defaultValue), c.expected);
        EXPECT_EQ(RowText(kRow, kCol, kCol + 7), kPrompt);
        EXPECT_EQ(RowText(kRow, kFieldCol, kFieldCol + static_cast<int>(c.field.size()) - 1),
                  c.field)
            << ScreenDump();
        EXPECT_EQ(t.bells, c.bells);
        EXPECT_EQ(t.Pending(), 0u);
    }
}

TEST(AskNumber, PaintsTheFieldBeforeTheFirstKeyWithTheCursorAfterTheDigits) {
    MemoryTerminal& t = StartTestPlatform();
    // Keys arrive later on the virtual clock, so the screen can be looked at while the prompt
    // waits.
    t.PushKey('1', 1000);
    t.PushKey(13, 1000);
    t.recordFrames = true;
    EXPECT_EQ(Ask(50), 501);
    ASSERT_FALSE(t.frames.empty());
    const VirtualScreen& first = t.frames.front();
    EXPECT_EQ(first.At(kFieldCol + 1, kRow).ch, '5');
    EXPECT_EQ(first.At(kFieldCol + 2, kRow).ch, '0');
    EXPECT_EQ(first.At(kFieldCol + 10, kRow).ch, ']');
    EXPECT_EQ(first.cursorCol, kFieldCol + 3);
    EXPECT_EQ(first.cursorRow, kRow);
    // After Enter the cursor stands where a next digit would go.
    EXPECT_EQ(ConsoleWhereX(), kFieldCol + 4);
    EXPECT_EQ(ConsoleWhereY(), kRow);
}

TEST(AskNumber, WritesTheDigitsBrightAndThePromptInTheCallersColourFirst) {
    MemoryTerminal& t = StartTestPlatform();
    ConsoleTextAttr = 0x1B; // light cyan on blue: the intensity bit already set
    t.PushKey('2', 1000);
    t.PushKey(13, 1000);
    t.recordFrames = true;
    EXPECT_EQ(Ask(1), 12);
    ASSERT_FALSE(t.frames.empty());
    const VirtualScreen& first = t.frames.front();
    EXPECT_EQ(first.At(kCol, kRow).attr, 0x1B) << "first paint in the caller's colour";
    EXPECT_EQ(first.At(kFieldCol + 1, kRow).attr, 0x1B);
    // Later repaints write the prompt with the bit cleared, the digits with it set.
    EXPECT_EQ(AttrAt(kCol, kRow), 0x13);
    EXPECT_EQ(AttrAt(kFieldCol, kRow), 0x13);
    EXPECT_EQ(AttrAt(kFieldCol + 1, kRow), 0x1B);
    EXPECT_EQ(AttrAt(kFieldCol + 2, kRow), 0x1B);
    EXPECT_EQ(AttrAt(kFieldCol + 10, kRow), 0x1B) << "the ] comes from the first paint only";
    EXPECT_EQ(ConsoleTextAttr, 0x13);
}

TEST(AskNumber, ShowsDigitsWhiteOnALightGreyPrompt) {
    MemoryTerminal& t = StartTestPlatform();
    t.PushKey('9');
    t.PushKey(13);
    EXPECT_EQ(Ask(0), 9);
    EXPECT_EQ(AttrAt(kCol, kRow), 7);
    EXPECT_EQ(AttrAt(kFieldCol + 1, kRow), 15);
    EXPECT_EQ(AttrAt(kFieldCol + 2, kRow), 7);
    EXPECT_EQ(ConsoleTextAttr, 7);
}

TEST(AskNumber, IgnoresEscArrowsLettersAndTheMouse) {
    MemoryTerminal& t = StartTestPlatform({.interactive = true, .colors = 16, .mouse = true});
    t.PushKey(27);
    t.PushExtended(72); // Up
    t.PushExtended(75); // Left
    t.PushExtended(83); // Del
    t.PushKey('a');
    t.PushKey(' ');
    t.PushKey('-');
    t.PushMouseClick(kLeftButton, 10, 10);
    t.PushMouseClick(kRightButton, 10, 10);
    t.PushWheel(true);
    t.PushKey('4');
    t.PushKey(13);
    EXPECT_EQ(Ask(60), 604);
    EXPECT_EQ(RowText(kRow, kFieldCol, kFieldCol + 10), "[604      ]");
    EXPECT_EQ(t.bells, 0);
}

TEST(AskNumber, RepaintsFromItsStartWhenThePromptWraps) {
    MemoryTerminal& t = StartTestPlatform();
    const std::string prompt(76, 'x'); // runs past column 80 onto the next row
    t.PushKey('7');
    t.PushKey(8);
    t.PushKey('5');
    t.PushKey(13);
    EXPECT_EQ(AskNumber(prompt, kCol, kRow, 0, 9), 5);
    EXPECT_EQ(RowText(kRow, kCol, 80), std::string(73, 'x'));
    EXPECT_EQ(RowText(kRow + 1, 1, 14), "xxx[5        ]");
    EXPECT_EQ(ConsoleWhereX(), 6);
    EXPECT_EQ(ConsoleWhereY(), kRow + 1);
}

} // namespace
