#include "platform/cp437.h"

#include <gtest/gtest.h>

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
