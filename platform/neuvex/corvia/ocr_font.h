// The text recognition pipeline's reading: a built-in 5 x 7 bitmap font and a
// reader for text rendered in it at integer scales.
//
// Font: upper-case letters A-Z, digits 0-9 and . , - : ! ? ' / (glyphs in
// ocr_font.cpp, rows from the top, '#' for ink). Text is rendered with an
// advance of 6 cells (the glyph's 5 columns and one blank) and a space of one
// advance; a cell is a square of scale x scale pixels.
//
// Reading, inside a region of the frame:
//   1. ink: pixels whose luma is below the threshold (dark text; with lightInk,
//      above it);
//   2. lines: runs of rows with ink; a line is read only when its height is a
//      multiple of 7 (the scale is height / 7);
//   3. glyphs: runs of columns with ink inside the line; a glyph run k cells wide
//      is sampled at the centre of each cell and compared with every glyph of
//      the same inked width: the nearest wins, its confidence 1 - (differing
//      cells) / (7 k); a run that fits no glyph, or differs from the nearest in
//      more than a quarter of its cells, reads "?" with confidence 0;
//   4. words and texts: a gap of more than 5 cells between glyph runs is a space;
//      a gap of 13 cells or more (two spaces) ends a text.
// Each text is answered with its box (from its first inked column to its last,
// the line's rows) and its probability, the mean confidence of its glyphs.
#pragma once

#include <string>
#include <vector>

#include "corvia/vision_image.h"

namespace neuvex::standin::ocr {

inline constexpr int kGlyphWidth = 5;
inline constexpr int kGlyphHeight = 7;

struct FoundText {
  vision::Rect box;
  std::string text;
  float probability = 0;
};

// The rows of a glyph, or null when the font has none for c.
const char* const* Glyph(char c);

// Texts inside region (which lies inside the frame), top to bottom, then left to right.
std::vector<FoundText> Read(const vision::PackedFrame& frame, const vision::Rect& region, int threshold, bool lightInk);

}  // namespace neuvex::standin::ocr
