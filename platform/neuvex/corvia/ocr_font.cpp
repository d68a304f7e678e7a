/*
 * Keeps the built-in 5 x 7 font and reads text drawn in it at an integer scale. TrimmedFont
 * builds, once, each glyph cut down to its inked columns; Read marks ink by luma, uses Runs over
 * row marks to find lines and over column marks to find glyph runs, then scores each run against
 * the trimmed glyphs of the same width. Runs of glyphs are joined into texts by the gaps between
 * them.
 */
#include "corvia/ocr_font.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace neuvex::standin::ocr {

namespace {

// Seven row strings of five characters each, '#' for ink, top row first.
struct GlyphRow {
  char c;
  const char* rows[kGlyphHeight];
};

// clang-format off
const GlyphRow kFont[] = {
    {'A', {".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"}},
    {'B', {"####.", "#...#", "#...#", "####.", "#...#", "#...#", "####."}},
    {'C', {".###.", "#...#", "#....", "#....", "#....", "#...#", ".###."}},
    {'D', {"###..", "#..#.", "#...#", "#...#", "#...#", "#..#.", "###.."}},
    {'E', {"#####", "#....", "#....", "####.", "#....", "#....", "#####"}},
    {'F', {"#####", "#....", "#....", "####.", "#....", "#....", "#...."}},
    {'G', {".###.", "#...#", "#....", "#.###", "#...#", "#...#", ".####"}},
    {'H', {"#...#", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"}},
    {'I', {".###.", "..#..", "..#..", "..#..", "..#..", "..#..", ".###."}},
    {'J', {"..###", "...#.", "...#.", "...#.", "...#.", "#..#.", ".##.."}},
    {'K', {"#...#", "#..#.", "#.#..", "##...", "#.#..", "#..#.", "#...#"}},
    {'L', {"#....", "#....", "#....", "#....", "#....", "#....", "#####"}},
    {'M', {"#...#", "##.##", "#.#.#", "#.#.#", "#...#", "#...#", "#...#"}},
    {'N', {"#...#", "#...#", "##..#", "#.#.#", "#..##", "#...#", "#...#"}},
    {'O', {".###.", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."}},
    {'P', {"####.", "#...#", "#...#", "####.", "#....", "#....", "#...."}},
    {'Q', {".###.", "#...#", "#...#", "#...#", "#.#.#", "#..#.", ".##.#"}},
    {'R', {"####.", "#...#", "#...#", "####.", "#.#..", "#..#.", "#...#"}},
    {'S', {".####", "#....", "#....", ".###.", "....#", "....#", "####."}},
    {'T', {"#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#.."}},
    {'U', {"#...#", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."}},
    {'V', {"#...#", "#...#", "#...#", "#...#", "#...#", ".#.#.", "..#.."}},
    {'W', {"#...#", "#...#", "#...#", "#.#.#", "#.#.#", "#.#.#", ".#.#."}},
    {'X', {"#...#", "#...#", ".#.#.", "..#..", ".#.#.", "#...#", "#...#"}},
    {'Y', {"#...#", "#...#", ".#.#.", "..#..", "..#..", "..#..", "..#.."}},
    {'Z', {"#####", "....#", "...#.", "..#..", ".#...", "#....", "#####"}},
    {'0', {".###.", "#...#", "#..##", "#.#.#", "##..#", "#...#", ".###."}},
    {'1', {"..#..", ".##..", "..#..", "..#..", "..#..", "..#..", ".###."}},
    {'2', {".###.", "#...#", "....#", "...#.", "..#..", ".#...", "#####"}},
    {'3', {"#####", "...#.", "..#..", "...#.", "....#", "#...#", ".###."}},
    {'4', {"...#.", "..##.", ".#.#.", "#..#.", "#####", "...#.", "...#."}},
    {'5', {"#####", "#....", "####.", "....#", "....#", "#...#", ".###."}},
    {'6', {"..##.", ".#...", "#....", "####.", "#...#", "#...#", ".###."}},
    {'7', {"#####", "....#", "...#.", "..#..", ".#...", ".#...", ".#..."}},
    {'8', {".###.", "#...#", "#...#", ".###.", "#...#", "#...#", ".###."}},
    {'9', {".###.", "#...#", "#...#", ".####", "....#", "...#.", ".##.."}},
    {'.', {".....", ".....", ".....", ".....", ".....", ".##..", ".##.."}},
    {',', {".....", ".....", ".....", ".....", ".##..", "..#..", ".#..."}},
    {'-', {".....", ".....", ".....", "#####", ".....", ".....", "....."}},
    {':', {".....", ".##..", ".##..", ".....", ".##..", ".##..", "....."}},
    {'!', {"..#..", "..#..", "..#..", "..#..", "..#..", ".....", "..#.."}},
    {'?', {".###.", "#...#", "....#", "...#.", "..#..", ".....", "..#.."}},
    {'\'', {"..#..", "..#..", ".#...", ".....", ".....", ".....", "....."}},
    {'/', {"....#", "....#", "...#.", "..#..", ".#...", "#....", "#...."}},
};
// clang-format on

// A glyph reduced to its inked columns.
struct Trimmed {
  char c;
  // Count of columns from the first inked column to the last, over all rows.
  int width;  // inked columns
  // Only columns 0 to width - 1 are set; the rest stay false.
  std::array<std::array<bool, kGlyphWidth>, kGlyphHeight> ink;
};

// The inked span is taken over all seven rows together: 'I' and '1' are inked in columns 1 to 3
// and trim to width 3, '.' to width 2, so only glyphs of equal trimmed width compete in Read.
std::vector<Trimmed> TrimFont() {
  std::vector<Trimmed> out;
  for (const GlyphRow& g : kFont) {
    int first = kGlyphWidth, last = -1;
    for (int x = 0; x < kGlyphWidth; ++x)
      for (int y = 0; y < kGlyphHeight; ++y)
        if (g.rows[y][x] == '#') {
          first = std::min(first, x);
          last = std::max(last, x);
        }
    Trimmed t{g.c, last - first + 1, {}};
    for (int y = 0; y < kGlyphHeight; ++y)
      for (int x = first; x <= last; ++x) t.ink[y][x - first] = g.rows[y][x] == '#';
    out.push_back(t);
  }
  return out;
}

const std::vector<Trimmed>& TrimmedFont() {
  // Built on the first call only; the static local keeps it for every later read.
  static const std::vector<Trimmed> font = TrimFont();
  return font;
}

// A run of lines or columns with ink: [begin, end).
struct Run {
  // Coordinates already shifted by the offset given to Runs, so frame coordinates.
  int begin;
  int end;
};

// Maximal runs of true marks, shifted by offset: marks 0,1,1,0,1 with offset 10 give [11, 13) and
// [14, 15).
std::vector<Run> Runs(const std::vector<bool>& marks, int offset) {
  std::vector<Run> runs;
  for (size_t i = 0; i < marks.size();) {
    if (!marks[i]) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < marks.size() && marks[j]) ++j;
    runs.push_back(Run{static_cast<int>(i) + offset, static_cast<int>(j) + offset});
    i = j;
  }
  return runs;
}

// A glyph run that differs from its nearest glyph in more than a quarter of its
// cells reads "?".
constexpr float kLeastConfidence = 0.75f;

}  // namespace

// Answers the first table entry for c; lower-case letters have none, so they give null.
const char* const* Glyph(char c) {
  for (const GlyphRow& g : kFont)
    if (g.c == c) return g.rows;
  return nullptr;
}

std::vector<FoundText> Read(const vision::PackedFrame& frame, const vision::Rect& region, int threshold,
                            bool lightInk) {
  std::vector<FoundText> texts;
  // An empty region answers no texts.
  if (region.w <= 0 || region.h <= 0) return texts;
  std::vector<uint8_t> luma;
  vision::LumaOf(frame, region, luma);
  const size_t w = static_cast<size_t>(region.w);
  std::vector<bool> ink(luma.size());
  // Strict comparisons: a luma equal to the threshold is never ink in either mode.
  for (size_t i = 0; i < luma.size(); ++i) ink[i] = lightInk ? luma[i] > threshold : luma[i] < threshold;
  // Takes frame coordinates, converting them to an index into the region's ink.
  auto inked = [&](int x, int y) {
    return ink[static_cast<size_t>(y - region.y) * w + static_cast<size_t>(x - region.x)];
  };

  // A row is marked as soon as one inked pixel is seen in it.
  std::vector<bool> rows(static_cast<size_t>(region.h));
  for (int y = 0; y < region.h; ++y)
    for (size_t x = 0; x < w && !rows[y]; ++x) rows[y] = ink[static_cast<size_t>(y) * w + x];

  for (const Run& line : Runs(rows, region.y)) {
    const int height = line.end - line.begin;
    // A 14-row line gives scale 2; a 10-row line is skipped whole, as is a line whose ink touches
    // another line.
    if (height % kGlyphHeight != 0) continue;  // not text at an integer scale
    const int scale = height / kGlyphHeight;
    std::vector<bool> columns(w);
    for (size_t x = 0; x < w; ++x)
      for (int y = line.begin; y < line.end && !columns[x]; ++y) columns[x] = inked(region.x + static_cast<int>(x), y);
    const std::vector<Run> glyphs = Runs(columns, region.x);

    FoundText current;
    float confidence = 0;
    int count = 0;
    auto finish = [&](int right) {
      if (count == 0) return;
      current.box.w = right - current.box.x;
      current.probability = confidence / static_cast<float>(count);
      texts.push_back(current);
      current = FoundText{};
      confidence = 0;
      count = 0;
    };
    for (size_t g = 0; g < glyphs.size(); ++g) {
      const Run& run = glyphs[g];
      // Gaps are in pixels: at scale 2 a gap of 11 to 25 pixels adds one space, and 26 or more
      // ends the text.
      if (count > 0) {
        const int gap = run.begin - glyphs[g - 1].end;
        if (gap >= 13 * scale) {
          finish(glyphs[g - 1].end);
        } else if (gap > 5 * scale) {
          current.text += ' ';
        }
      }
      // A text's box starts at its first glyph run and spans the line's rows; its width is set by
      // finish.
      if (count == 0) current.box = vision::Rect{run.begin, line.begin, 0, height};

      char best = '?';
      float bestConfidence = 0;
      const int width = run.end - run.begin;
      // A run whose width is not a whole number of cells is compared with nothing and reads '?'.
      if (width % scale == 0) {
        const int cells = width / scale;
        for (const Trimmed& glyph : TrimmedFont()) {
          if (glyph.width != cells) continue;
          int differing = 0;
          for (int cy = 0; cy < kGlyphHeight; ++cy)
            for (int cx = 0; cx < cells; ++cx)
              if (inked(run.begin + cx * scale + scale / 2, line.begin + cy * scale + scale / 2) != glyph.ink[cy][cx])
                ++differing;
          // A 5-cell glyph with 3 of its 35 cells differing scores 1 - 3/35, about 0.914; with 9
          // differing it scores about 0.743.
          const float c = 1.0f - static_cast<float>(differing) / static_cast<float>(kGlyphHeight * cells);
          // Strict comparison: on a tie the glyph earlier in the font wins, and a glyph scoring 0
          // is never chosen.
          if (c > bestConfidence) {
            bestConfidence = c;
            best = glyph.c;
          }
        }
      }
      // Below 0.75 the run reads '?' and adds 0 to the text's confidence sum, lowering its mean.
      if (bestConfidence < kLeastConfidence) {
        best = '?';
        bestConfidence = 0;
      }
      current.text += best;
      // Spaces add nothing to the sum or the count, so a text's probability is the mean over its
      // glyph runs only.
      confidence += bestConfidence;
      ++count;
    }
    // The last text of a line ends at its last glyph run.
    if (!glyphs.empty()) finish(glyphs.back().end);
  }
  return texts;
}

}  // namespace neuvex::standin::ocr
