// Code page 437: the program's texts are CP437 bytes; the terminal and the file system speak UTF-8.
// A name is the system's bytes: its CP437 form keeps every one of them (see Cp437FromSystemName),
// so that it reaches its file by those bytes, and only what is shown of it uses stand-ins.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The Unicode code point shown for each CP437 byte (0x01-0x1F and 0x7F as the PC's glyphs;
// 0x00 and 0xFF map to U+0020 for display purposes only, see Cp437Glyph).
extern const char32_t kCp437ToUnicode[256];

// The Unicode character a CP437 byte stands for, as a name or text character:
// 0x00 is U+0000 and 0xFF is U+00A0 (no-break space), so the mapping is one to one.
char32_t Cp437ToUnicode(uint8_t byte);

// The glyph shown on screen for a cell's byte: like Cp437ToUnicode, except that 0x00 and 0xFF show
// as blanks.
char32_t Cp437Glyph(uint8_t byte);

// The CP437 byte for a code point, or -1 when code page 437 lacks it. ASCII maps to itself.
int UnicodeToCp437(char32_t cp);

// Converts readable UTF-8 (as written in the source) to CP437 bytes. Characters that CP437 lacks
// become
// '?'. Use it for the program's fixed texts: Cp437("Versión").
std::string Cp437(std::string_view utf8);

// Converts UTF-8 to CP437, failing (returning false) when the text is not valid UTF-8 or holds a
// character that CP437 cannot express. Used for names and arguments that come from the system.
bool Cp437FromUtf8(std::string_view utf8, std::string& out);

// Converts CP437 bytes to UTF-8 (each byte as its character, see Cp437ToUnicode). The system bytes
// a name carries (kSystemByte) come out as those bytes, so that a message names the real file.
std::string Utf8FromCp437(std::string_view cp437);

// In the CP437 form of a name, a system byte that no CP437 character stands for (a byte that is
// not UTF-8, or one of a character such as "日" that code page 437 lacks) is carried as this byte
// followed by the system byte itself; so is a control character (1-31, 127), whose CP437 byte the
// program's texts use as a glyph. No name and no argument can hold a byte 0, so nothing else is
// ever read as one.
constexpr char kSystemByte = '\0';
// What the screen shows for each character of a name that code page 437 cannot show, and for each
// byte of it that is not UTF-8: "■".
constexpr char kNameStandIn = static_cast<char>(0xFE);

// The CP437 form of a name from the system (a directory entry, an argument, the current
// directory): each UTF-8 character that SystemNameFromCp437 gives back is its CP437 byte, every
// other byte is carried behind kSystemByte. Never fails, and SystemNameFromCp437 of the result is
// the name's bytes again.
std::string Cp437FromSystemName(std::string_view system);

// Converts a CP437 name to the bytes the file system knows it by: like Utf8FromCp437, except that
// the control characters (1-31 and 127) stay themselves, since a name holds them as they are (a
// TAB or a LF in a name stays a TAB or a LF), and the bytes carried behind kSystemByte are given
// back as they were.
std::string SystemNameFromCp437(std::string_view cp437);

// A name as the screen shows it: the characters and bytes carried behind kSystemByte become one
// kNameStandIn each, but for a control character, which shows as the glyph of its own byte; every
// other byte stays. A name without them is returned unchanged.
std::string NameAsShown(std::string_view cp437);

// How many bytes the UTF-8 character at s[i] takes; 0 when the bytes there are not UTF-8.
size_t Utf8CharLength(std::string_view s, size_t i);

// Appends the UTF-8 encoding of one code point.
void AppendUtf8(std::string& out, char32_t cp);

// "a".."z" to "A".."Z"; every other byte unchanged.
char UpCase(char c);
// True when two names (both CP437, or both the system's bytes) are equal ignoring the case of a-z:
// the only letters whose case DOS names ignore.
bool SameNameIgnoringCase(const std::string& a, const std::string& b);
