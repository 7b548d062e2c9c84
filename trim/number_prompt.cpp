// The line-count prompt typed at the console cursor: digits appended to the value offered,
// Backspace, Enter; nothing else ends it.
#include "trim/number_prompt.h"

#include "platform/screen/console.h"
#include "platform/screen/screen_toolkit.h"
#include "trim/display_format.h"

namespace {

constexpr uint8_t kIntensity = 0x08;
const std::string kBell(1, '\a');

int32_t DigitsValue(const std::string& digits) {
    int64_t value = 0;
    for (char d : digits)
        value = value * 10 + (d - '0');
    return static_cast<int32_t>(value);
}

} // namespace

int32_t AskNumber(const std::string& prompt, int column, int row, int32_t defaultValue,
                  int maxDigits) {
    std::string digits = defaultValue > 0 ? std::to_string(defaultValue) : std::string();
    const size_t limit = maxDigits > 0 ? static_cast<size_t>(maxDigits) : 0;

    ConsoleGotoXY(column, row);
    ConsoleWrite(prompt + "[" + Spaces(static_cast<uint8_t>(limit)) + "]");

    KeyCode key = 0;
    for (;;) {
        ConsoleGotoXY(column, row);
        ConsoleWrite(prompt + "[");
        ConsoleTextAttr |= kIntensity;
        ConsoleWrite(digits);
        ConsoleTextAttr &= static_cast<uint8_t>(~kIntensity);
        // Enter takes effect only after the field has been painted with its last digits.
        if (key == kKeyEnter) return DigitsValue(digits);

        key = ReadKeyCode();
        if (key >= '0' && key <= '9') {
            if (digits.size() < limit) {
                digits += static_cast<char>(key);
            } else {
                ConsoleWrite(kBell);
            }
        } else if (key == kKeyBackspace) {
            if (!digits.empty()) {
                digits.pop_back();
                ConsoleGotoXY(column, row);
                // The trailing blank wipes the cell of the digit removed.
                ConsoleWrite(prompt + "[" + digits + " ");
            } else {
                ConsoleWrite(kBell);
            }
        }
    }
}
