
#include <gtest/gtest.h>

#include "platform/system/cp437.h"

// The program's fixed texts are written as UTF-8 in the source; these are the bytes they must
// become.
TEST(Cp437, ConvertsSourceTextToCodePageBytes) {
    struct Case {
        const char* utf8;
        std::string bytes;
    };
    const Case cases[] = {
        {"Versión", "Versi\xA2n"},                   // ó
        {"¡«»≡", "\xAD\xAE\xAF\xF0"},                // punctuation of the messages
        {"═►◄", "\xCD\x10\x11"},                     // frame and arrow glyphs
        {"█▒▄▀", "\xDB\xB1\xDC\xDF"},                // blocks of the bar and block letters
        {"áéíóúñÑ", "\xA0\x82\xA1\xA2\xA3\xA4\xA5"}, // Spanish letters
        {"┌─┐│└┘╔╗╚╝", "\xDA\xC4\xBF\xB3\xC0\xD9\xC9\xBB\xC8\xBC"},
        {"plain ASCII", "plain ASCII"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Cp437(c.utf8), c.bytes) << c.utf8;
}

TEST(Cp437, MapsEveryByteToUnicodeAndBackOneToOne) {
    for (int b = 0; b < 256; ++b) {
        std::string one(1, static_cast<char>(b));
        std::string utf8 = Utf8FromCp437(one);
        std::string back;
        ASSERT_TRUE(Cp437FromUtf8(utf8, back)) << "byte " << b;
        EXPECT_EQ(back, one) << "byte " << b;
    }
}

TEST(Cp437, RejectsNamesThatTheCodePageCannotExpress) {
    std::string out;
    EXPECT_FALSE(Cp437FromUtf8("日本.log", out));
    EXPECT_FALSE(Cp437FromUtf8("\xFF\xFE", out)); // not UTF-8
    EXPECT_TRUE(Cp437FromUtf8("año.log", out));
    EXPECT_EQ(out, "a\xA4o.log");
}

TEST(Cp437, ShowsNulAndFfAsBlanks) {
    EXPECT_EQ(Cp437Glyph(0x00), U' ');
    EXPECT_EQ(Cp437Glyph(0xFF), U' ');
    EXPECT_EQ(Cp437Glyph(0x01), U'\u263A');
    EXPECT_EQ(Cp437Glyph(0x7F), U'\u2302');
}

// A name from the system keeps every byte through its CP437 form, whatever code page 437 can show
// of it; what it cannot show becomes one stand-in per character (or per byte that is not UTF-8).
TEST(Cp437, CarriesEveryByteOfASystemNameAndShowsStandInsForWhatItLacks) {
    struct Case {
        std::string system;
        std::string cp437; // "" when it carries system bytes (then only the round trip counts)
        std::string shown;
    };
    const Case cases[] = {
        {"app.log", "app.log", "app.log"},
        {"año.log", "a\xA4o.log", "a\xA4o.log"}, // CP437 letters stay single bytes
        // Control characters are carried, apart from the texts' glyphs of the same bytes, and shown
        // by those glyphs.
        {"tab\tlf\n", "", "tab\tlf\n"},
        {"\x10\x7f", "", "\x10\x7f"},
        {"\xC2\xA0", "\xFF", "\xFF"},         // the no-break space is 255
        {"日志.log", "", "\xFE\xFE.log"},     // one stand-in per character
        {"\xFF\xFE.log", "", "\xFE\xFE.log"}, // and per byte that is not UTF-8
        {"a\xE6\x97"
         "b",
         "",
         "a\xFE\xFE"
         "b"},                                // a cut character: its bytes
        {"\xE2\x98\xBA.log", "", "\xFE.log"}, // "☺" is not the control byte 1
        {"x\xE2\x8C\x82", "", "x\xFE"},       // nor "⌂" byte 127
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.system);
        const std::string cp = Cp437FromSystemName(c.system);
        if (!c.cp437.empty()) {
            EXPECT_EQ(cp, c.cp437);
        } else {
            EXPECT_NE(cp.find(kSystemByte), std::string::npos);
        }
        EXPECT_EQ(SystemNameFromCp437(cp), c.system);
        EXPECT_EQ(NameAsShown(cp), c.shown);
    }
    // A message about such a name carries its real bytes.
    EXPECT_EQ(Utf8FromCp437(Cp437("«") + Cp437FromSystemName("日志.log") + Cp437("»")),
              "«日志.log»");
}
