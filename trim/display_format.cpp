// Number, date and progress texts of the trimming run.
#include "trim/display_format.h"

#include <cmath>

#include "platform/screen/console.h"
#include "platform/system/clock.h"
#include "platform/system/cp437.h"

const char* const DayNames[7] = {"Domingo", "Lunes",   "Martes", "Miércoles",
                                 "Jueves",  "Viernes", "Sábado"};
const char* const MonthNames[13] = {"",        "enero",     "febrero",  "marzo",  "abril",
                                    "mayo",    "junio",     "julio",    "agosto", "septiembre",
                                    "octubre", "noviembre", "diciembre"};

namespace {

constexpr size_t kMaxText = 255;

std::string CutToMax(std::string text) {
    if (text.size() > kMaxText) text.resize(kMaxText);
    return text;
}

// Truncates toward zero into [lo, hi]: a count beyond its 16- or 32-bit range is held at the end of
// the range instead of wrapping round to a bar of the wrong length; a value that is not a number
// counts as 0.
int64_t TruncClamped(double value, int64_t lo, int64_t hi) {
    if (std::isnan(value)) return 0;
    double t = std::trunc(value);
    if (t <= static_cast<double>(lo)) return lo;
    if (t >= static_cast<double>(hi)) return hi;
    return static_cast<int64_t>(t);
}

// Appends count copies of the CP437 byte ch, stopping once the text reaches the cut length.
void AppendRun(std::string& text, int64_t count, char ch) {
    if (count <= 0) return;
    int64_t room = static_cast<int64_t>(kMaxText + 1) - static_cast<int64_t>(text.size());
    if (room <= 0) return;
    text.append(static_cast<size_t>(count < room ? count : room), ch);
}

} // namespace

std::string DayName(int weekday) {
    if (weekday < 0 || weekday > 6) return "";
    return Cp437(DayNames[weekday]);
}

std::string MonthName(int month) {
    if (month < 1 || month > 12) return "";
    return Cp437(MonthNames[month]);
}

void StartDisplayFormat() {}

std::string ZeroPadded(int32_t value, uint8_t width) {
    std::string text = std::to_string(value);
    if (text.size() < width) text.insert(0, width - text.size(), '0');
    return text;
}

std::string GroupedNumber(int64_t value) {
    // The magnitude as unsigned so that the smallest 64-bit value has one too.
    uint64_t magnitude =
        value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    std::string digits = std::to_string(magnitude);
    std::string result;
    int count = 0;
    for (size_t i = digits.size(); i-- > 0;) {
        result.insert(result.begin(), digits[i]);
        ++count;
        if (count % 3 == 0 && i > 0) result.insert(result.begin(), '.');
    }
    if (value < 0) result.insert(result.begin(), '-');
    return result;
}

std::string Spaces(uint8_t count) {
    return std::string(count, ' ');
}

std::string DateStamp() {
    // The date first, then the time, as the clock is read in that order.
    DateParts date = GetDate();
    TimeParts time = GetTime();
    std::string text = DayName(date.weekday) + " " + ZeroPadded(date.day, 0) + " de " +
                       MonthName(date.month) + " de " + ZeroPadded(date.year, 0) + ", " +
                       ZeroPadded(time.hour, 2) + ":" + ZeroPadded(time.minute, 2) + " hs.";
    return CutToMax(text);
}

std::string ProgressText(double current, double total, int16_t width) {
    if (width > 80) ConsoleWriteLine(Cp437("Ancho máximo permitido: 80"));

    // Quotient first, then the product, then the truncation: nothing is rounded. A total of 0 has
    // no quotient; it is shown as the start of the bar instead of stopping the program.
    double quotient = total == 0 ? 0.0 : current / total;
    int64_t filled = TruncClamped(quotient * width, INT16_MIN, INT16_MAX);
    int64_t percent = TruncClamped(quotient * 100, INT32_MIN, INT32_MAX);

    std::string percentText = std::to_string(percent);
    if (percentText.size() > 4) percentText.resize(4);
    if (percentText.size() < 3) percentText.insert(0, 3 - percentText.size(), ' ');

    static const char kDone = Cp437("█")[0];
    static const char kToGo = Cp437("▒")[0];
    static const char kBeyond = Cp437("≡")[0];
    std::string bar;
    if (filled > width) {
        AppendRun(bar, width, kDone);
        AppendRun(bar, filled - width, kBeyond);
    } else {
        AppendRun(bar, filled, kDone);
        AppendRun(bar, width - (filled > 0 ? filled : 0), kToGo);
    }
    return CutToMax(bar + " " + percentText + "%");
}

std::string ShortenedName(const std::string& systemName, int width) {
    if (width <= 0) return "";
    // Measured and cut as shown, so that a stand-in takes one cell and no cut falls inside the
    // bytes of a character the screen cannot show.
    const std::string name = NameAsShown(systemName);
    if (static_cast<int>(name.size()) <= width) return name;
    const size_t head = static_cast<size_t>((width - 1) / 2);
    const size_t tail = static_cast<size_t>(width - 1) - head;
    return name.substr(0, head) + "~" + name.substr(name.size() - tail);
}

std::string FitName(const std::string& before, const std::string& name, const std::string& after,
                    int width) {
    const int room = width - static_cast<int>(before.size() + after.size());
    return before + ShortenedName(name, room) + after;
}
