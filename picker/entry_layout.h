// What the picker draws: the window's size and place in either layout, its frame, shadow, band and
// title, the text of one entry (detailed: name, size, date, time, attribute letters; wide: the
// name), where each entry goes, and the redrawing of the visible part of the listing.
#pragma once

#include <cstdint>
#include <string>

#include "picker/picker_state.h"

// Cells of the name in both layouts and of the size in the detailed one.
constexpr int kNameCells = 12;
constexpr int kSizeCells = 8;
// Columns of one wide cell.
constexpr int kWideCell = 14;

// Sets Left, Right, Top, ListTop, Bottom and Rows from the settings and Picker.Detailed.
void ComputeWindow();
// Clears the window and draws frame, shadow and band.
void DrawWindow();
// DirPrefix + Mask on the frame's top line; a text too long shows "◄", as much of the directory's
// end as fits and the whole mask (a mask too long for the title alone is shortened in its middle).
void DrawTitle();

// 51 characters in the detailed layout (47 when the month is out of range), 12 in the wide one.
std::string FormatEntry(const PickerEntry& e);
// Four characters: R, H, S, A or a blank each.
std::string AttrLetters(uint8_t attributes);
// A name as it fits in width cells, as the screen shows it (NameAsShown): a longer one keeps its
// start and its end around a "~".
std::string ShownName(const std::string& name, int width = kNameCells);
// The size as it fits in the detailed line's 8 cells: up to 8 digits as they are, larger sizes in
// whole units of 1024 (rounded up) with K, M or G.
std::string SizeText(int64_t size);

int RowOf(int k);
int ColumnOf(int k);
// Entry k in its normal colours / in the bar colours; nothing when k is not shown.
void DrawEntry(int k);
void DrawBar(int k);
// Every shown entry, then the bar.
void RedrawList();

// w copies of c with the first characters of s laid over them from the left.
std::string RightPadded(const std::string& s, int w, char c);
// s behind w - length copies of c; a longer s keeps its first w characters.
std::string LeftPadded(const std::string& s, int w, char c);
std::string LongToText(int64_t v);
