#include "platform/terminal/terminal_decoder.h"

#include <algorithm>
#include <vector>

#include "platform/system/cp437.h"

namespace {

constexpr uint8_t kEsc = 0x1B;
// The key codes that ReadKeyCode gives the mouse's motion and buttons (128 up .. 133 left button).
constexpr int kFirstMouseCode = 128;
constexpr int kLastMouseCode = 133;
// Longer than any key or mouse report; a sequence that runs past it is dropped up to its final
// byte.
constexpr size_t kMaxSequence = 64;

// Modifier bits as xterm numbers them (its parameter is 1 + these).
constexpr int kShift = 1;
constexpr int kAlt = 2;
constexpr int kCtrl = 4;
constexpr int kMeta = 8;

// The extended keys, with the scan codes the BIOS gives them plain, with Shift, with Ctrl, with
// Alt.
struct ExtendedKey {
    uint8_t plain, shift, ctrl, alt;
};
// clang-format off
enum KeyId : uint8_t {
    kUp, kDown, kLeft, kRight, kHome, kEnd, kPgUp, kPgDn, kIns, kDel,
    kF1, kF2, kF3, kF4, kF5, kF6, kF7, kF8, kF9, kF10, kF11, kF12, kNoKey
};
constexpr ExtendedKey kKeys[] = {
    {72, 72, 141, 152}, {80, 80, 145, 160}, {75, 75, 115, 155}, {77, 77, 116, 157}, // arrows
    {71, 71, 119, 151}, {79, 79, 117, 159}, {73, 73, 132, 153}, {81, 81, 118, 161}, // Home..PgDn
    {82, 82, 146, 162}, {83, 83, 147, 163},                                          // Ins, Del
    {59, 84, 94, 104},  {60, 85, 95, 105},  {61, 86, 96, 106},  {62, 87, 97, 107},   // F1-F4
    {63, 88, 98, 108},  {64, 89, 99, 109},  {65, 90, 100, 110}, {66, 91, 101, 111},  // F5-F8
    {67, 92, 102, 112}, {68, 93, 103, 113}, {133, 135, 137, 139}, {134, 136, 138, 140}, // F9-F12
};
// clang-format on

// The scan code of a letter's key, for Alt+letter.
uint8_t LetterScan(uint8_t c) {
    static constexpr uint8_t kScan[26] = {30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
                                          49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44};
    if (c >= 'a' && c <= 'z') return kScan[c - 'a'];
    if (c >= 'A' && c <= 'Z') return kScan[c - 'A'];
    return 0;
}

bool IsFinal(uint8_t c) {
    return c >= 0x40 && c <= 0x7E;
}

InputEvent KeyEvent(uint8_t ch, uint8_t scan = 0) {
    InputEvent ev;
    ev.kind = InputKind::Key;
    ev.ch = ch;
    ev.scan = scan;
    return ev;
}

// The xterm modifier parameter (2 Shift, 3 Alt, 5 Ctrl, ...) as modifier bits; 0 for none.
int ModifierBits(int param) {
    return param >= 2 && param <= 16 ? param - 1 : 0;
}

uint8_t ScanWith(KeyId key, int mods) {
    const ExtendedKey& k = kKeys[key];
    if (mods & kCtrl) return k.ctrl;
    if (mods & (kAlt | kMeta)) return k.alt;
    if (mods & kShift) return k.shift;
    return k.plain;
}

// The numbered keys of the VT220 and rxvt forms (ESC [ n ~). rxvt and xterm's VT220 keyboard send
// Shift+F3..F10 as 25..34; those carry Shift with them.
KeyId TildeKey(int n, int& mods) {
    switch (n) {
    case 1:
    case 7:
        return kHome;
    case 2:
        return kIns;
    case 3:
        return kDel;
    case 4:
    case 8:
        return kEnd;
    case 5:
        return kPgUp;
    case 6:
        return kPgDn;
    case 11:
        return kF1;
    case 12:
        return kF2;
    case 13:
        return kF3;
    case 14:
        return kF4;
    case 15:
        return kF5;
    case 17:
        return kF6;
    case 18:
        return kF7;
    case 19:
        return kF8;
    case 20:
        return kF9;
    case 21:
        return kF10;
    case 23:
        return kF11;
    case 24:
        return kF12;
    default:
        break;
    }
    static constexpr struct {
        int n;
        KeyId key;
    } kShifted[] = {{25, kF3}, {26, kF4}, {28, kF5}, {29, kF6},
                    {31, kF7}, {32, kF8}, {33, kF9}, {34, kF10}};
    for (const auto& s : kShifted) {
        if (s.n == n) {
            mods |= kShift;
            return s.key;
        }
    }
    return kNoKey;
}

// The keys that end in a letter (ESC [ A, ESC O P, ESC [ 1 ; 5 H ...).
KeyId LetterKey(uint8_t final) {
    switch (final) {
    case 'A':
        return kUp;
    case 'B':
        return kDown;
    case 'C':
        return kRight;
    case 'D':
        return kLeft;
    case 'H':
        return kHome;
    case 'F':
        return kEnd;
    case 'P':
        return kF1;
    case 'Q':
        return kF2;
    case 'R':
        return kF3;
    case 'S':
        return kF4;
    default:
        return kNoKey;
    }
}

// The numeric keypad in application mode (ESC O p = 0 ...): the characters it stands for.
int KeypadChar(uint8_t final) {
    if (final >= 'p' && final <= 'y') return '0' + (final - 'p');
    switch (final) {
    case 'M':
        return 13;
    case 'j':
        return '*';
    case 'k':
        return '+';
    case 'l':
        return ',';
    case 'm':
        return '-';
    case 'n':
        return '.';
    case 'o':
        return '/';
    case 'X':
        return '=';
    default:
        return -1;
    }
}

// rxvt's arrows with a lower-case final: Shift in ESC [ a, Ctrl in ESC O a.
KeyId RxvtArrow(uint8_t final) {
    switch (final) {
    case 'a':
        return kUp;
    case 'b':
        return kDown;
    case 'c':
        return kRight;
    case 'd':
        return kLeft;
    default:
        return kNoKey;
    }
}

// Reads "12;5" into numbers; an empty field is -1. False when a field is not a number.
bool ReadParams(std::string_view text, std::vector<int>& params) {
    params.clear();
    if (text.empty()) return true;
    int value = -1;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            value = std::min((value < 0 ? 0 : value) * 10 + (c - '0'), 100000);
        } else if (c == ';' || c == ':') {
            params.push_back(value);
            value = -1;
        } else {
            return false;
        }
    }
    params.push_back(value);
    return true;
}

int Param(const std::vector<int>& params, size_t i, int missing) {
    return i < params.size() && params[i] >= 0 ? params[i] : missing;
}

} // namespace

void TerminalDecoder::Feed(std::string_view bytes, int64_t nowMs) {
    if (bytes.empty()) return;
    Tick(nowMs);
    pending_.append(bytes);
    lastByteAt_ = nowMs;
    Drain(false);
}

void TerminalDecoder::Tick(int64_t nowMs) {
    if (pending_.empty()) {
        // An overlong sequence whose end never came: what follows is input again.
        if (skipping_ && nowMs - lastByteAt_ >= kSequenceTimeoutMs) skipping_ = false;
        return;
    }
    if (nowMs - lastByteAt_ >= TimeoutFor()) Drain(true);
}

bool TerminalDecoder::Next(InputEvent& ev) {
    if (events_.empty()) return false;
    ev = events_.front();
    events_.pop_front();
    return true;
}

int TerminalDecoder::MsUntilDue(int64_t nowMs) const {
    if (pending_.empty() && !skipping_) return -1;
    const int64_t left = lastByteAt_ + TimeoutFor() - nowMs;
    return left <= 0 ? 0 : static_cast<int>(left);
}

void TerminalDecoder::Reset() {
    pending_.clear();
    events_.clear();
    skipping_ = false;
    x10Button_ = -1;
}

int TerminalDecoder::TimeoutFor() const {
    const auto b = reinterpret_cast<const uint8_t*>(pending_.data());
    const size_t n = pending_.size();
    if (skipping_ || n == 0) return kSequenceTimeoutMs;
    if (b[0] == kEsc) {
        if (n == 1) return kKeyTimeoutMs;
        if (n == 2 && (b[1] == kEsc || b[1] == 'O')) return kKeyTimeoutMs;
        return kSequenceTimeoutMs;
    }
    return kKeyTimeoutMs; // the start of a UTF-8 character
}

void TerminalDecoder::Drain(bool settle) {
    size_t pos = 0;
    while (pos < pending_.size()) {
        std::string_view rest(pending_.data() + pos, pending_.size() - pos);
        if (skipping_) {
            const auto b = static_cast<uint8_t>(rest[0]);
            ++pos;
            if (IsFinal(b)) skipping_ = false;
            continue;
        }
        const size_t used = ParseOne(rest, settle);
        if (used == kNeedMore) break;
        pos += used;
    }
    pending_.erase(0, pos);
}

size_t TerminalDecoder::ParseOne(std::string_view b, bool settle) {
    const auto c = static_cast<uint8_t>(b[0]);
    if (c == kEsc) return ParseEscape(b, settle);
    if (c >= 0x80) return ParseUtf8(b, settle);
    switch (c) {
    case 0x7F:
    case 0x08:
        events_.push_back(KeyEvent(8));
        break;
    case '\r':
    case '\n':
        events_.push_back(KeyEvent(13));
        break;
    case 0x00: // Ctrl+Space: no character on a PC keyboard
        break;
    default:
        events_.push_back(KeyEvent(c));
        break;
    }
    return 1;
}

size_t TerminalDecoder::ParseEscape(std::string_view b, bool settle) {
    if (b.size() == 1) {
        if (!settle) return kNeedMore;
        events_.push_back(KeyEvent(27));
        return 1;
    }
    const auto c = static_cast<uint8_t>(b[1]);
    if (c == '[') return ParseCsi(b, 2, settle, false);
    if (c == 'O') {
        if (b.size() == 2) {
            if (!settle) return kNeedMore;
            events_.push_back(KeyEvent(0, LetterScan('O')));
            return 2;
        }
        return ParseSs3(b, 2, settle, false);
    }
    if (c == kEsc) {
        // ESC ESC: two presses of Esc (keys typed while the program works arrive together; xterm's
        // Alt+Esc is read the same way), unless the second ESC opens a key sequence that Alt was
        // held for (terminals that send Meta as an ESC prefix).
        if (b.size() == 2) {
            if (!settle) return kNeedMore;
        } else if (b[2] == '[') {
            if (b.size() == 3 && !settle) return kNeedMore;
            // Alt never prefixes a mouse report: an Esc typed just before one is a key of its own.
            if (b.size() > 3 && (b[3] == '<' || b[3] == 'M')) {
                events_.push_back(KeyEvent(27));
                return 1;
            }
            return ParseCsi(b, 3, settle, true);
        } else if (b[2] == 'O' && b.size() > 3) {
            return ParseSs3(b, 3, settle, true);
        } else if (b[2] == 'O' && !settle) {
            return kNeedMore;
        }
        // The first is an Esc of its own; the second is read afresh, alone or with what follows.
        events_.push_back(KeyEvent(27));
        return 1;
    }
    if (const uint8_t scan = LetterScan(c)) {
        events_.push_back(KeyEvent(0, scan));
        return 2;
    }
    // Alt with anything else (a digit, Enter, Backspace, a character beyond ASCII) is no key the
    // program knows: the pair is dropped whole.
    if (c >= 0x80) {
        const size_t keep = events_.size();
        const size_t used = ParseUtf8(b.substr(1), settle);
        events_.resize(keep);
        return used == kNeedMore ? kNeedMore : used + 1;
    }
    return 2;
}

size_t TerminalDecoder::ParseCsi(std::string_view b, size_t start, bool settle, bool alt) {
    const size_t n = b.size();
    size_t i = start;
    if (i >= n) return settle ? n : kNeedMore;

    // The Linux console's F1-F5: ESC [ [ A .. ESC [ [ E.
    if (b[i] == '[') {
        if (i + 1 >= n) return settle ? n : kNeedMore;
        const auto f = static_cast<uint8_t>(b[i + 1]);
        if (f < 0x20 || f > 0x7E) return i + 1; // broken off: the byte starts something new
        if (f >= 'A' && f <= 'E') {
            const auto key = static_cast<KeyId>(kF1 + (f - 'A'));
            events_.push_back(KeyEvent(0, ScanWith(key, alt ? kAlt : 0)));
        }
        return i + 2;
    }

    // The X10 mouse report: ESC [ M and three bytes, each offset by 32.
    if (b[i] == 'M') {
        if (i + 4 > n) return settle ? n : kNeedMore;
        const auto at = [&](size_t k) { return static_cast<int>(static_cast<uint8_t>(b[k])) - 32; };
        EmitMouse(at(i + 1), at(i + 2), at(i + 3), false, false);
        return i + 4;
    }

    char prefix = 0;
    if (b[i] == '<' || b[i] == '=' || b[i] == '>' || b[i] == '?') prefix = b[i++];
    const size_t paramsStart = i;
    while (i < n && ((b[i] >= '0' && b[i] <= '9') || b[i] == ';' || b[i] == ':'))
        ++i;
    const size_t paramsEnd = i;
    bool intermediates = false;
    // rxvt ends its shifted keys in '$' (ESC [ 2 $), where other sequences have an intermediate.
    const bool dollarFinal = i < n && b[i] == '$' && prefix == 0 && paramsEnd > paramsStart;
    if (!dollarFinal) {
        while (i < n && b[i] >= 0x20 && b[i] <= 0x2F) {
            intermediates = true;
            ++i;
        }
    }
    if (i >= n) {
        if (settle) return n;
        if (n - start > kMaxSequence) {
            skipping_ = true;
            return n;
        }
        return kNeedMore;
    }
    const auto final = static_cast<uint8_t>(b[i]);
    if (!dollarFinal && !IsFinal(final)) return i; // broken off: the byte starts something new
    const size_t used = i + 1;
    if (intermediates || used - start > kMaxSequence) return used;

    std::vector<int> params;
    if (!ReadParams(b.substr(paramsStart, paramsEnd - paramsStart), params)) return used;

    if (prefix == '<') {
        // SGR mouse: ESC [ < b ; x ; y M (press, motion) or m (release).
        if ((final == 'M' || final == 'm') && params.size() == 3)
            EmitMouse(Param(params, 0, -1), Param(params, 1, 0), Param(params, 2, 0), final == 'm',
                      true);
        return used;
    }
    if (prefix != 0) return used; // replies to queries nobody made here

    if (final == 'M' && params.size() == 3) {
        // urxvt's decimal mouse report: ESC [ b ; x ; y M, b offset by 32 as in X10.
        EmitMouse(Param(params, 0, 0) - 32, Param(params, 1, 0), Param(params, 2, 0), false, false);
        return used;
    }

    int mods = alt ? kAlt : 0;
    KeyId key = kNoKey;
    if (final == '~' || final == '$' || final == '^' || final == '@') {
        key = TildeKey(Param(params, 0, 0), mods);
        if (final == '~') mods |= ModifierBits(Param(params, 1, 1));
        if (final == '$') mods |= kShift;
        if (final == '^' || final == '@') mods |= kCtrl;
    } else if (final == 'Z') {
        events_.push_back(KeyEvent(0, 15)); // Shift+Tab
        return used;
    } else if ((key = RxvtArrow(final)) != kNoKey) {
        mods |= kShift;
    } else {
        key = LetterKey(final);
        // ESC [ 1 ; 5 A in xterm; older forms put the modifier first (ESC [ 5 A).
        mods |= ModifierBits(params.size() >= 2 ? Param(params, 1, 1) : Param(params, 0, 1));
    }
    if (key != kNoKey) events_.push_back(KeyEvent(0, ScanWith(key, mods)));
    return used;
}

size_t TerminalDecoder::ParseSs3(std::string_view b, size_t start, bool settle, bool alt) {
    const size_t n = b.size();
    size_t i = start;
    while (i < n && ((b[i] >= '0' && b[i] <= '9') || b[i] == ';'))
        ++i;
    if (i >= n) return settle ? n : kNeedMore;
    const auto final = static_cast<uint8_t>(b[i]);
    if (!IsFinal(final)) return i;
    const size_t used = i + 1;
    std::vector<int> params;
    ReadParams(b.substr(start, i - start), params);
    int mods = alt ? kAlt : 0;
    mods |= ModifierBits(params.size() >= 2 ? Param(params, 1, 1) : Param(params, 0, 1));

    KeyId key = LetterKey(final);
    if (key == kNoKey) {
        key = RxvtArrow(final);
        if (key != kNoKey) mods |= kCtrl;
    }
    if (key != kNoKey) {
        events_.push_back(KeyEvent(0, ScanWith(key, mods)));
    } else if (const int ch = KeypadChar(final); ch >= 0 && !alt) {
        events_.push_back(KeyEvent(static_cast<uint8_t>(ch)));
    }
    return used;
}

size_t TerminalDecoder::ParseUtf8(std::string_view b, bool settle) {
    const auto lead = static_cast<uint8_t>(b[0]);
    size_t len = 0;
    char32_t cp = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3;
        cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4;
        cp = lead & 0x07;
    }
    bool valid = len > 0;
    for (size_t k = 1; valid && k < len; ++k) {
        if (k >= b.size()) {
            if (!settle) return kNeedMore;
            valid = false;
            break;
        }
        const auto c = static_cast<uint8_t>(b[k]);
        uint8_t lo = 0x80, hi = 0xBF;
        if (k == 1) { // no overlong forms, surrogates or code points past U+10FFFF
            if (lead == 0xE0) lo = 0xA0;
            if (lead == 0xED) hi = 0x9F;
            if (lead == 0xF0) lo = 0x90;
            if (lead == 0xF4) hi = 0x8F;
        }
        if (c < lo || c > hi) {
            valid = false;
            break;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    if (!valid) {
        // Not UTF-8: a terminal that sends Meta as the eighth bit.
        if (const uint8_t scan = LetterScan(lead & 0x7F)) events_.push_back(KeyEvent(0, scan));
        return 1;
    }
    // A character that code page 437 lacks is ignored; so is one whose CP437 byte is a control code
    // (a pasted "♪" must not act as Enter), and one whose byte is a mouse code: "Ç ü é â ä à" are
    // single keys on a Linux keyboard, and "à" must not choose an entry nor "ä" leave the picker.
    const int byte = cp >= 0xA0 ? UnicodeToCp437(cp) : -1;
    const bool mouseCode = byte >= kFirstMouseCode && byte <= kLastMouseCode;
    if (byte >= 0x20 && byte != 0x7F && !mouseCode)
        events_.push_back(KeyEvent(static_cast<uint8_t>(byte)));
    return len;
}

void TerminalDecoder::EmitMouse(int code, int col, int row, bool release, bool sgr) {
    if (code < 0 || col < 1 || row < 1) return;
    InputEvent ev;
    ev.col = col;
    ev.row = row;
    if (code & 64) {
        // Wheel steps come as presses of buttons 4 and 5; their releases (and sideways wheels) mean
        // nothing here.
        if (release || (code & 128)) return;
        if ((code & 3) == 0)
            ev.kind = InputKind::WheelUp;
        else if ((code & 3) == 1)
            ev.kind = InputKind::WheelDown;
        else
            return;
    } else if (code & 128) {
        return; // buttons 8-11
    } else if (code & 32) {
        ev.kind = InputKind::MouseMove;
    } else {
        int button = code & 3;
        if (!sgr) {
            // X10 reports a release as button 3, without saying which one went up.
            if (button == 3) {
                if (x10Button_ < 0) return;
                button = x10Button_;
                release = true;
                x10Button_ = -1;
            } else {
                x10Button_ = button;
            }
        } else if (button == 3) {
            return;
        }
        ev.kind = release ? InputKind::MouseUp : InputKind::MouseDown;
        ev.button = static_cast<uint8_t>(button);
    }
    events_.push_back(ev);
}
