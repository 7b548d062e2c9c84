// The number, date and progress texts, checked as tables of inputs and exact results.
#include "platform/system/clock_for_tests.h"
#include "trim/display_format.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <ctime>
#include <string>

#include "platform/system/clock.h"
#include "platform/system/cp437.h"
#include "tests/support/test_files.h"
#include "tests/support/test_platform.h"

namespace {

std::string Repeat(int n, const std::string& utf8) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += utf8;
    return out;
}

int CountOnScreen(const std::string& utf8) {
    std::string dump = ScreenDump();
    int count = 0;
    for (size_t at = dump.find(utf8); at != std::string::npos; at = dump.find(utf8, at + 1))
        ++count;
    return count;
}

TEST(GroupedNumber, GroupsDigitsByThreeFromTheRight) {
    struct Case {
        int64_t value;
        const char* expected;
    };
    const Case cases[] = {
        {0, "0"},
        {7, "7"},
        {999, "999"}, // three digits: no leading "."
        {1000, "1.000"},
        {12345, "12.345"},
        {1193181, "1.193.181"},
        {168624130, "168.624.130"}, // nine digits: no leading "."
        {INT32_MAX, "2.147.483.647"},
        {-1, "-1"},
        {-999, "-999"}, // "-" directly before the first digit
        {-1000, "-1.000"},
        {-168624130, "-168.624.130"},
        {INT32_MIN, "-2.147.483.648"},
        {4294967296LL, "4.294.967.296"}, // counts beyond 32 bits
        {INT64_MAX, "9.223.372.036.854.775.807"},
        {INT64_MIN, "-9.223.372.036.854.775.808"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GroupedNumber(c.value), c.expected) << "value " << c.value;
}

TEST(ZeroPadded, PutsZerosInFrontUpToTheWidth) {
    struct Case {
        int32_t value;
        uint8_t width;
        const char* expected;
    };
    const Case cases[] = {
        {7, 2, "07"},      {12, 2, "12"}, // already wide enough
        {123, 2, "123"},                  // never cut
        {1994, 0, "1994"}, {0, 2, "00"},  {5, 0, "5"}, {0, 0, "0"}, {42, 6, "000042"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ZeroPadded(c.value, c.width), c.expected)
            << "value " << c.value << " width " << int(c.width);
}

TEST(Spaces, GivesCountBlanks) {
    EXPECT_EQ(Spaces(0), "");
    EXPECT_EQ(Spaces(9), "         ");
    EXPECT_EQ(Spaces(255), std::string(255, ' '));
}

TEST(DayAndMonthNames, AreTheSpanishNamesInCodePage437) {
    const char* days[] = {"Domingo", "Lunes", "Martes", "Miércoles", "Jueves", "Viernes", "Sábado"};
    for (int d = 0; d < 7; ++d)
        EXPECT_EQ(Utf8FromCp437(DayName(d)), days[d]) << "day " << d;
    EXPECT_EQ(static_cast<uint8_t>(DayName(3)[2]), 0x82) << "é of Miércoles";
    EXPECT_EQ(static_cast<uint8_t>(DayName(6)[1]), 0xA0) << "á of Sábado";
    const char* months[] = {"enero", "febrero", "marzo",      "abril",   "mayo",      "junio",
                            "julio", "agosto",  "septiembre", "octubre", "noviembre", "diciembre"};
    for (int m = 1; m <= 12; ++m)
        EXPECT_EQ(MonthName(m), months[m - 1]) << "month " << m;
    EXPECT_EQ(DayName(7), "");
    EXPECT_EQ(MonthName(0), "");
}

TEST(DateStamp, ReadsTheClockAsSpanishDayDateAndTime) {
    struct Case {
        int year, month, day, hour, minute;
        const char* expected;
    };
    const Case cases[] = {
        {1994, 1, 1, 9, 5, "Sábado 1 de enero de 1994, 09:05 hs."},
        {1994, 9, 28, 23, 59, "Miércoles 28 de septiembre de 1994, 23:59 hs."},
        {1994, 5, 1, 0, 0, "Domingo 1 de mayo de 1994, 00:00 hs."}, // one-digit day, midnight
        {2026, 12, 22, 10, 52, "Martes 22 de diciembre de 2026, 10:52 hs."},
    };
    StartTestPlatform();
    for (const Case& c : cases) {
        SetClockForTests(LocalMoment(c.year, c.month, c.day, c.hour, c.minute));
        EXPECT_EQ(Utf8FromCp437(DateStamp()), c.expected)
            << c.year << "-" << c.month << "-" << c.day << " " << c.hour << ":" << c.minute;
    }
    SetClockForTests(0);
}

TEST(ProgressText, BuildsTheBarAndThePercentage) {
    struct Case {
        double current, total;
        int16_t width;
        std::string expected; // UTF-8
    };
    const Case cases[] = {
        {0, 200, 50, Repeat(50, "▒") + "   0%"},
        {1, 3, 50, Repeat(16, "█") + Repeat(34, "▒") + "  33%"},
        {100, 200, 50, Repeat(25, "█") + Repeat(25, "▒") + "  50%"},
        {200, 200, 50, Repeat(50, "█") + " 100%"},
        {300, 200, 50, Repeat(50, "█") + Repeat(25, "≡") + " 150%"}, // beyond the total
        {1, 2, 0, "  50%"},                                          // no bar at all
        {10, 1, 10, Repeat(10, "█") + Repeat(90, "≡") + " 1000%"},
        {100, 1, 1, "█" + Repeat(99, "≡") + " 1000%"}, // 10000 keeps its first four digits
        {29, 100, 50, Repeat(14, "█") + Repeat(36, "▒") + "  28%"}, // 0.29 * 100 is just below 29
        {5, 0, 50, Repeat(50, "▒") + "   0%"}, // no total: the start of the bar, no stop
        {0, 0, 50, Repeat(50, "▒") + "   0%"},
    };
    StartTestPlatform();
    for (const Case& c : cases)
        EXPECT_EQ(Utf8FromCp437(ProgressText(c.current, c.total, c.width)), c.expected)
            << "current " << c.current << " total " << c.total << " width " << c.width;
}

TEST(ProgressText, CutsAResultLongerThan255AtTheEnd) {
    StartTestPlatform();
    struct Case {
        double current, total;
        int16_t width;
        std::string tail; // CP437 bytes at the end of the 255 characters
    };
    const Case cases[] = {
        {1, 1, 250, " 100%"},          // exactly 255: nothing cut
        {1, 1, 251, " 100"},           // the "%" goes first
        {1, 1, 253, " 1"},             // then the digits
        {1, 1, 254, Cp437("█") + " "}, // then all but the blank
        {1, 1, 255, Cp437("███")},     // the bar alone
        {100, 1, 10, Cp437("≡≡≡")},    // a bar of 1000 cells
    };
    for (const Case& c : cases) {
        std::string text = ProgressText(c.current, c.total, c.width);
        ASSERT_EQ(text.size(), 255u) << "width " << c.width << " current " << c.current;
        EXPECT_EQ(text.substr(255 - c.tail.size()), c.tail) << "width " << c.width;
    }
}

TEST(ProgressText, WarnsOnTheConsoleOnceForAWidthOver80) {
    StartTestPlatform();
    const std::string warning = "Ancho máximo permitido: 80";
    std::string text = Utf8FromCp437(ProgressText(0, 10, 81));
    EXPECT_EQ(text, Repeat(81, "▒") + "   0%");
    EXPECT_EQ(CountOnScreen(warning), 1) << ScreenDump();

    StartTestPlatform();
    ProgressText(0, 10, 80);
    EXPECT_EQ(CountOnScreen(warning), 0) << ScreenDump();
}

} // namespace

TEST(FitName, ShortensOnlyTheNameInTheMiddle) {
    struct Case {
        std::string before, name, after;
        int width;
        std::string expected;
    };
    const Case cases[] = {
        // a name that fits stays whole
        {"<", "app.log", ">", 9, "<app.log>"},
        // one character too long: start and end around "~", the end the larger half
        {"", "nginx-access-12.log", "", 12, "nginx~12.log"},
        {"", "abcdefgh", "", 7, "abc~fgh"},
        {"", "abcdefgh", "", 6, "ab~fgh"},
        // the texts around the name are never cut: the count stays whole
        {"Cantidad en <", "/srv/respaldo/deep/var/log/postgresql-15-main.log", "> [1.193.181]", 40,
         "Cantidad en </srv/r~ain.log> [1.193.181]"},
        // room for "~" alone, and for nothing at all
        {"<", "abc", ">", 3, "<~>"},
        {"<", "abc", ">", 2, "<>"},
        {"<", "abc", ">", 0, "<>"},
        // a character the screen cannot show takes one cell, and is never cut in two
        {"<", Cp437FromSystemName("日志.log"), ">", 9, "<\xFE\xFE.log>"},
        {"", Cp437FromSystemName("app-日志-2024.log"), "", 8, "app~.log"},
        {"", Cp437FromSystemName("日志日志日志.log"), "", 7, "\xFE\xFE\xFE~log"},
    };
    for (const Case& c : cases) {
        const std::string got = FitName(c.before, c.name, c.after, c.width);
        EXPECT_EQ(got, c.expected) << c.name << " in " << c.width;
        if (c.before.size() + c.after.size() < static_cast<size_t>(c.width)) {
            EXPECT_LE(got.size(), static_cast<size_t>(c.width)) << c.name;
        }
    }
    EXPECT_EQ(ShortenedName("nginx-access-12.log", 12), "nginx~12.log");
}
