/*
 * Converts text between code page 437 bytes, Unicode code points and UTF-8, and carries file names
 * through CP437 without losing a byte. One table gives the code point of each byte; a sorted
 * reverse of it, built on first use, answers the other way. Strict UTF-8 decoding feeds the
 * conversions to CP437, and AppendUtf8 writes the way back. For names, a byte that cannot make the
 * round trip is stored as a pair, kSystemByte and then the byte itself, so the functions that read
 * names back look for that pair before they treat a byte as a character.
 */
#include "platform/system/cp437.h"

#include <array>

// clang-format off
const char32_t kCp437ToUnicode[256] = {
    // 0x00
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,
    // 0x10
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
    // 0x20
    0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027,
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,
    0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,
    0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x2302,
    // 0x80
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x0020,
};
// clang-format on

char32_t Cp437ToUnicode(uint8_t byte) {
    // The table holds U+0020 for 0x00 and 0xFF as well as for the space. Without these two
    // exceptions 0xFF would be dropped from the reverse table as ASCII, and U+00A0 would find no
    // byte.
    if (byte == 0x00) return 0x0000;
    if (byte == 0xFF) return 0x00A0;
    return kCp437ToUnicode[byte];
}

char32_t Cp437Glyph(uint8_t byte) {
    return kCp437ToUnicode[byte];
}

namespace {

struct ReverseEntry {
    char32_t cp;
    uint8_t byte;
};

// Sorted table of the non-ASCII code points, built once.
struct ReverseTable {
    std::array<ReverseEntry, 256> entries{};
    int size = 0;
    ReverseTable() {
        for (int b = 0; b < 256; ++b) {
            char32_t cp = Cp437ToUnicode(static_cast<uint8_t>(b));
            // ASCII code points are answered by UnicodeToCp437 without the table. The glyphs of
            // the low bytes pass this test, so U+25BA leads back to byte 0x10.
            if (cp < 0x80) continue;
            entries[size++] = {cp, static_cast<uint8_t>(b)};
        }
        for (int i = 1; i < size; ++i) // insertion sort: 128 entries, once
            for (int j = i; j > 0 && entries[j - 1].cp > entries[j].cp; --j)
                std::swap(entries[j - 1], entries[j]);
    }
};

const ReverseTable& Reverse() {
    static const ReverseTable table;
    return table;
}

// Decodes one UTF-8 character at s[i]; returns false on a malformed sequence.
bool DecodeUtf8(std::string_view s, size_t& i, char32_t& cp) {
    // i moves only on success; on failure the caller decides how far to step. Callers make sure
    // that i is inside s.
    auto b0 = static_cast<uint8_t>(s[i]);
    int len;
    if (b0 < 0x80) {
        cp = b0;
        len = 1;
    } else if ((b0 & 0xE0) == 0xC0) {
        cp = b0 & 0x1F;
        len = 2;
    } else if ((b0 & 0xF0) == 0xE0) {
        cp = b0 & 0x0F;
        len = 3;
    } else if ((b0 & 0xF8) == 0xF0) {
        cp = b0 & 0x07;
        len = 4;
    } else {
        return false;
    }
    // Checked before the continuation bytes are read, so a character cut off at the end of the
    // text counts as malformed.
    if (i + len > s.size()) return false;
    for (int k = 1; k < len; ++k) {
        auto b = static_cast<uint8_t>(s[i + k]);
        if ((b & 0xC0) != 0x80) return false;
        // Each continuation byte adds six bits: E2 96 BA goes from 0x2 to 0x96 to 0x25BA.
        cp = (cp << 6) | (b & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // kMin is the smallest code point each length may encode. Refusing longer forms, such as C0 80
    // for 0, gives each character one spelling, which the round trip of names depends on;
    // surrogates and values past U+10FFFF are refused too.
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
    return true;
}

} // namespace

int UnicodeToCp437(char32_t cp) {
    // A control character therefore gives its own byte, the same one its glyph gives through the
    // table: U+000A and U+25D9 both return 0x0A. Cp437FromSystemName has to tell the two apart.
    if (cp < 0x80) return static_cast<int>(cp);
    const ReverseTable& t = Reverse();
    int lo = 0, hi = t.size - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        if (t.entries[mid].cp == cp) return t.entries[mid].byte;
        if (t.entries[mid].cp < cp)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return -1;
}

std::string Cp437(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    size_t i = 0;
    while (i < utf8.size()) {
        char32_t cp;
        if (!DecodeUtf8(utf8, i, cp)) {
            out.push_back('?');
            // Only one byte is skipped, so a valid character right behind a broken start survives:
            // E2 41 becomes "?A".
            ++i;
            continue;
        }
        int b = UnicodeToCp437(cp);
        out.push_back(static_cast<char>(b < 0 ? '?' : b));
    }
    return out;
}

bool Cp437FromUtf8(std::string_view utf8, std::string& out) {
    out.clear();
    out.reserve(utf8.size());
    size_t i = 0;
    while (i < utf8.size()) {
        char32_t cp;
        if (!DecodeUtf8(utf8, i, cp)) return false;
        int b = UnicodeToCp437(cp);
        // On failure out keeps the part converted so far, so callers must go by the result.
        if (b < 0) return false;
        out.push_back(static_cast<char>(b));
    }
    return true;
}

void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        // For example U+00E9 becomes C3 A9: 0xE9 >> 6 is 3, and its low six bits are 0x29.
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

namespace {

// The character a CP437 byte of a name stands for on the system: control characters are
// themselves there, whatever glyph the screen shows for them.
char32_t SystemCharOf(uint8_t b) {
    return (b >= 1 && b < 0x20) || b == 0x7F ? b : Cp437ToUnicode(b);
}

// The control characters a name may hold (C0 and DEL).
bool IsControl(char32_t cp) {
    return (cp >= 1 && cp < 0x20) || cp == 0x7F;
}

} // namespace

size_t Utf8CharLength(std::string_view s, size_t i) {
    size_t at = i;
    // Decoding advances the copy, and the distance it moved is the length.
    char32_t cp;
    return i < s.size() && DecodeUtf8(s, at, cp) ? at - i : 0;
}

std::string Utf8FromCp437(std::string_view cp437) {
    std::string out;
    out.reserve(cp437.size() * 2);
    for (size_t i = 0; i < cp437.size(); ++i) {
        // A marker that is the last byte has nothing behind it and is converted as an ordinary
        // byte 0.
        if (cp437[i] == kSystemByte && i + 1 < cp437.size()) {
            out.push_back(cp437[++i]);
            continue;
        }
        AppendUtf8(out, Cp437ToUnicode(static_cast<uint8_t>(cp437[i])));
    }
    return out;
}

std::string Cp437FromSystemName(std::string_view system) {
    std::string out;
    out.reserve(system.size());
    size_t i = 0;
    while (i < system.size()) {
        size_t at = i;
        char32_t cp;
        if (DecodeUtf8(system, at, cp)) {
            // "é" finds 0x82, which stands for "é" on the system too, so one byte is stored. "►"
            // finds 0x10, but that byte in a name means the control character, so its bytes are
            // carried as 00 E2 00 96 00 BA.
            const int b = UnicodeToCp437(cp);
            // A control character of a name is carried too, so that a line naming the file can
            // tell it from the glyph of the same byte in the program's own texts (the "►" of
            // "═══►"); the screen still shows it by that glyph (NameAsShown).
            if (b >= 0 && !IsControl(cp) && SystemCharOf(static_cast<uint8_t>(b)) == cp) {
                out.push_back(static_cast<char>(b));
                i = at;
                continue;
            }
        } else {
            at = i + 1; // one byte that is not UTF-8
        }
        // at is now past the whole character or the single bad byte; each byte up to it gets its
        // own marker, and i ends there.
        for (; i < at; ++i) {
            out.push_back(kSystemByte);
            out.push_back(system[i]);
        }
    }
    return out;
}

std::string SystemNameFromCp437(std::string_view cp437) {
    std::string out;
    out.reserve(cp437.size() * 2);
    for (size_t i = 0; i < cp437.size(); ++i) {
        if (cp437[i] == kSystemByte && i + 1 < cp437.size()) {
            out.push_back(cp437[++i]);
            continue;
        }
        auto b = static_cast<uint8_t>(cp437[i]);
        // Must choose the same bytes as SystemCharOf, which Cp437FromSystemName tests against; if
        // they differ, names no longer come back unchanged.
        if ((b >= 1 && b < 0x20) || b == 0x7F)
            out.push_back(cp437[i]);
        else
            AppendUtf8(out, Cp437ToUnicode(b));
    }
    return out;
}

std::string NameAsShown(std::string_view cp437) {
    if (cp437.find(kSystemByte) == std::string_view::npos) return std::string(cp437);
    std::string out;
    out.reserve(cp437.size());
    size_t i = 0;
    while (i < cp437.size()) {
        if (cp437[i] != kSystemByte || i + 1 == cp437.size()) {
            out.push_back(cp437[i++]);
            continue;
        }
        // A run of carried bytes: one stand-in for each character they spell, and for each byte
        // of them that is not UTF-8.
        std::string run;
        for (; i + 1 < cp437.size() && cp437[i] == kSystemByte; i += 2)
            run.push_back(cp437[i + 1]);
        for (size_t at = 0; at < run.size();) {
            const size_t n = Utf8CharLength(run, at);
            // A control character keeps the glyph of its own byte.
            out.push_back(n == 1 && IsControl(static_cast<uint8_t>(run[at])) ? run[at]
                                                                             : kNameStandIn);
            // A length of 0 still moves on one byte, or the loop would never end.
            at += n == 0 ? 1 : n;
        }
    }
    return out;
}

char UpCase(char c) {
    // The fixed range leaves bytes from 0x80 up alone whatever the locale, so 0x82 and 0x90 ("é"
    // and "É") stay different.
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Since only ASCII bytes fold, comparing UTF-8 names equals comparing their code page 437 forms.
bool SameNameIgnoringCase(const std::string& a, const std::string& b) {
    // Folding replaces byte for byte, so names of different lengths cannot match, and the loop can
    // index both by i.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (UpCase(a[i]) != UpCase(b[i])) return false;
    return true;
}
