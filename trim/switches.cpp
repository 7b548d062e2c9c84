// The command-line switches. Nothing is kept: every call reads the arguments again.
#include "trim/switches.h"

#include <cstdint>
#include <initializer_list>

#include "platform/system/arguments.h"
#include "platform/system/cp437.h"

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// A signed 32-bit number: optional sign, then decimal digits or "$" and hexadecimal digits, the
// whole text used. A hexadecimal value is a bit pattern of at most 32 significant bits.
bool ReadNumber(const std::string& text, int32_t& value) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i < text.size() && text[i] == '$') {
        ++i;
        if (i == text.size()) return false;
        uint32_t bits = 0;
        for (; i < text.size(); ++i) {
            const int d = HexDigit(text[i]);
            if (d < 0 || (bits >> 28) != 0) return false;
            bits = (bits << 4) | static_cast<uint32_t>(d);
        }
        value = static_cast<int32_t>(negative ? 0u - bits : bits);
        return true;
    }
    if (i == text.size()) return false;
    // Up to 2^31 in magnitude for a negative number, 2^31 - 1 otherwise.
    const int64_t limit = negative ? int64_t{1} << 31 : (int64_t{1} << 31) - 1;
    int64_t magnitude = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        magnitude = magnitude * 10 + (text[i] - '0');
        if (magnitude > limit) return false;
    }
    value = static_cast<int32_t>(negative ? -magnitude : magnitude);
    return true;
}

// The powers of 1024 a size may end in.
int64_t SizeUnit(char c) {
    switch (c) {
    case 'K':
        return int64_t{1} << 10;
    case 'M':
        return int64_t{1} << 20;
    case 'G':
        return int64_t{1} << 30;
    default:
        return 1;
    }
}

bool SwitchGiven(const std::string& name) {
    for (int i = 1; i <= ParamCount(); ++i)
        if (UpperCased(ParamStr(i).substr(0, name.size())) == name) return true;
    return false;
}

bool IsOption(const std::string& word, std::initializer_list<const char*> options) {
    for (const char* option : options)
        if (word == option) return true;
    return false;
}

} // namespace

void StartSwitches() {}

bool HelpAsked() {
    for (int i = 1; i <= ParamCount(); ++i)
        if (IsOption(ParamStr(i), {"--help", "-h", "-?", "/?"})) return true;
    return false;
}

std::string UsageError() {
    if (ParamCount() == 0 || HelpAsked()) return "";
    // Every word but the program's options is a switch: a second name or a typo would otherwise be
    // passed over while the trim goes on, or never happens, with success. Words starting with "/"
    // that are no switch of the program are left alone, as DOS programs did.
    for (int i = 1; i <= ParamCount(); ++i) {
        const std::string word = ParamStr(i);
        if (IsOption(word, {"--version", "-V"})) continue;
        if (word.empty() || word[0] != '/')
            return Cp437("argumento desconocido «") + word + Cp437("»");
    }
    if (!SwitchGiven("/A=")) return "falta /A=";
    if (SwitchText("/A=").empty()) return Cp437("falta el nombre del archivo en «/A=»");
    // Either limit makes a trim: the lines to keep, the bytes they may take, or both.
    const bool lines = SwitchGiven("/L="), size = SwitchGiven("/T=");
    if (!lines && !size) return "falta /L=";
    if (lines && SwitchNumber("/L=") <= 0) {
        const std::string value = SwitchTextAsTyped("/L=");
        if (value.empty()) return Cp437("falta la cantidad de líneas en «/L=»");
        return Cp437("cantidad de líneas no válida «") + value + Cp437("»");
    }
    if (size && SwitchSize("/T=") <= 0)
        return Cp437("tamaño no válido «") + SwitchTextAsTyped("/T=") + Cp437("»");
    return "";
}

std::string UpperCased(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool SwitchPresent(const std::string& name) {
    const std::string n = UpperCased(name);
    bool found = false;
    for (int i = 1; i <= ParamCount(); ++i)
        if (UpperCased(ParamStr(i)) == n) found = true;
    return found;
}

std::string SwitchTextAsTyped(const std::string& name) {
    const std::string n = UpperCased(name);
    std::string value;
    for (int i = 1; i <= ParamCount(); ++i) {
        const std::string a = ParamStr(i);
        // Only at the start of an argument: "/" also separates directories, so a path such as
        // "/srv/l=1/x.log" holds no "/L=".
        if (UpperCased(a.substr(0, n.size())) == n) value = a.substr(n.size());
    }
    return value;
}

std::string SwitchText(const std::string& name) {
    return UpperCased(SwitchTextAsTyped(name));
}

int32_t SwitchNumber(const std::string& name) {
    const std::string t = SwitchText(name);
    if (t.empty()) return 0;
    int32_t value = 0;
    return ReadNumber(t, value) ? value : -1;
}

int64_t SwitchSize(const std::string& name) {
    std::string t = SwitchText(name);
    if (t.empty()) return 0;
    // The unit is a letter no number holds, "$" hexadecimal included.
    const int64_t unit = SizeUnit(t.back());
    if (unit > 1) t.pop_back();
    int32_t value = 0;
    if (!ReadNumber(t, value)) return -1;
    // At most 2^31 times 2^30: the product always fits.
    return int64_t{value} * unit;
}

std::string TargetToLookUp(const std::string& targetName) {
    const std::string typed = SwitchTextAsTyped("/A=");
    return !typed.empty() && UpperCased(typed) == targetName ? typed : targetName;
}
