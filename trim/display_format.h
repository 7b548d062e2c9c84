// Text builders for numbers, the date stamp and the progress bar of the trimming run. Every result
// is code page 437 and at most 255 characters long; whatever would run longer is cut at the end.
#pragma once

#include <cstdint>
#include <string>

// The Spanish day names, 0 = Sunday .. 6 = Saturday, and month names, 1 = January .. 12 (index 0 is
// empty), as readable UTF-8 source text; DayName and MonthName give the CP437 bytes the program
// uses.
extern const char* const DayNames[7];
extern const char* const MonthNames[13];
// CP437 text of a day (0..6) or month (1..12); "" outside the table.
std::string DayName(int weekday);
std::string MonthName(int month);

// Start-up step of the module; there is nothing to prepare.
void StartDisplayFormat();

// The decimal text of value with "0" put in front until it is width characters long.
std::string ZeroPadded(int32_t value, uint8_t width);
// Digits grouped by three from the right, "." between groups, "-" in front of a negative value.
std::string GroupedNumber(int64_t value);
// count blanks.
std::string Spaces(uint8_t count);
// The Spanish day, date and time from the system clock: "Sábado 1 de enero de 1994, 09:05 hs.".
std::string DateStamp();
// A bar of width cells ("█" done, "▒" to go, "≡" for every cell beyond the total), a blank and the
// percentage right-aligned in three cells followed by "%". A width over 80 also writes "Ancho
// máximo permitido: 80" on the console. A total of 0 gives the bar and percentage of 0 %.
std::string ProgressText(double current, double total, int16_t width);

// A name in at most width characters, as the screen shows it (NameAsShown): a longer one keeps its
// start and its end around a "~" ("nginx~12.log" in 12), the end getting the larger half, since it
// tells the files apart.
std::string ShortenedName(const std::string& name, int width);
// before + name + after in at most width characters, for a box, a prompt or a title: only the name
// is shortened (ShortenedName), so that the texts around it, such as a count, always show whole.
// When even "~" finds no room the name is left out.
std::string FitName(const std::string& before, const std::string& name, const std::string& after,
                    int width);
