// The stand-in's text recognition: text rendered in its built-in font read
// back with its boxes, targets followed after a shift, detection within bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "corvia/ocr_font.h"
#include "vision.h"

namespace {

using namespace vision_test;

// Draws text in the library's font with its first cell at (x, y).
void Render(Picture& picture, const std::string& text, int x, int y, int scale, uint8_t ink) {
  // Each character advances 6 scaled columns: a 5-column glyph plus one blank column. A space
  // still advances even though nothing is drawn.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ' ') continue;
    const char* const* glyph = neuvex::standin::ocr::Glyph(text[i]);
    ASSERT_NE(glyph, nullptr) << text[i];
    for (int row = 0; row < 7; ++row)
      for (int col = 0; col < 5; ++col)
        if (glyph[row][col] == '#')
          for (int dy = 0; dy < scale; ++dy)
            for (int dx = 0; dx < scale; ++dx)
              picture.Set(x + static_cast<int>(i) * 6 * scale + col * scale + dx, y + row * scale + dy, ink, ink, ink);
  }
}

// A uniform light sheet by default, with 3 bytes of row padding.
Picture Paper(int w, int h, bool rgb, uint8_t shade = 235) {
  Picture picture(w, h, rgb, 3);
  picture.Fill([shade](int, int, uint8_t c[3]) { c[0] = c[1] = c[2] = shade; });
  return picture;
}

// Owning copy of a result. `nullText` tells a null text apart from an empty one, since both become
// "" in `text`.
struct Text {
  float x, y, xDirX, xDirY, yDirX, yDirY, probability;
  std::string text;
  bool nullText;
};

Text Copy(const OcrResult& r) {
  return Text{
      r.x, r.y, r.xDirX, r.xDirY, r.yDirX, r.yDirY, r.probability, r.utf8Text ? r.utf8Text : "", r.utf8Text == nullptr};
}

// Two-call protocol: a null array asks only for the count. On the second call `filled` carries the
// capacity in and the number written out. A negative count is clamped to an empty array.
std::vector<Text> Found(IOcrPipeline& ocr) {
  int32_t count = -1;
  EXPECT_EQ(ocr.getText(nullptr, &count), 0) << ocr.getLastError();
  std::vector<OcrResult> records(static_cast<size_t>(std::max(count, 0)));
  int32_t filled = count;
  EXPECT_EQ(ocr.getText(records.data(), &filled), 0);
  EXPECT_EQ(filled, count);
  std::vector<Text> texts;
  for (const OcrResult& r : records) texts.push_back(Copy(r));
  return texts;
}

std::vector<Text> ReadAll(IOcrPipeline& ocr, Picture& picture) {
  const ImageFormat format = picture.format();
  EXPECT_EQ(ocr.runOcr(&format, picture.data()), 0) << ocr.getLastError();
  return Found(ocr);
}

// Expects an axis-aligned box: the x direction is (w, 0), the y direction (0, h), and the
// probability is exactly 1. Exact float comparison holds because every value here is a whole
// number.
void ExpectText(const Text& t, const std::string& text, float x, float y, float w, float h) {
  EXPECT_EQ(t.text, text);
  EXPECT_EQ(t.x, x) << text;
  EXPECT_EQ(t.y, y) << text;
  EXPECT_EQ(t.xDirX, w) << text;
  EXPECT_EQ(t.xDirY, 0) << text;
  EXPECT_EQ(t.yDirX, 0) << text;
  EXPECT_EQ(t.yDirY, h) << text;
  EXPECT_EQ(t.probability, 1.0f) << text;
}

TEST(StandInOcr, ReadsRenderedTextWithItsBoxes) {
  Pipelines pipelines;
  auto ocr = pipelines.Ocr();
  for (bool rgb : {false, true}) {
    SCOPED_TRACE(rgb);
    Picture picture = Paper(400, 240, rgb);
    // Blank paper must yield no text at all.
    EXPECT_TRUE(ReadAll(*ocr, picture).empty());
    Render(picture, "HELLO, WORLD!", 10, 10, 1, 20);
    Render(picture, "PELLIX 2.0", 10, 40, 2, 0);
    Render(picture, "LEFT", 10, 100, 3, 40);
    // 108 = 6 cells * 6 columns * scale 3, i.e. LEFT's four letters plus two spaces. A single
    // space, as in HELLO, WORLD!, keeps a text together.
    Render(picture, "RIGHT", 10 + 6 * 3 * 6, 100, 3, 40);  // two spaces after LEFT: a text of its own
    Render(picture, "A-Z: 0/9?", 10, 150, 4, 10);
    const std::vector<Text> texts = ReadAll(*ocr, picture);
    ASSERT_EQ(texts.size(), 5u);
    // The box runs from the first inked column to the last.
    ExpectText(texts[0], "HELLO, WORLD!", 10, 10, 13 * 6 - 1 - 2, 7);  // "!" is inked in its column 2 only
    // The final "0" is inked across all 5 columns: (9*6 + 5) * 2 = 118 wide and 7 * 2 = 14 high.
    ExpectText(texts[1], "PELLIX 2.0", 10, 40, (9 * 6 + 5) * 2, 14);
    ExpectText(texts[2], "LEFT", 10, 100, (3 * 6 + 5) * 3, 21);
    ExpectText(texts[3], "RIGHT", 10 + 108, 100, (4 * 6 + 5) * 3, 21);
    ExpectText(texts[4], "A-Z: 0/9?", 10, 150, (8 * 6 + 5) * 4, 28);
  }
}

TEST(StandInOcr, LightTextOnDarkWithTheOption) {
  Pipelines pipelines;
  auto dark = pipelines.Ocr();
  // Option 1 reads light text on a dark background. The default pipeline must find nothing on the
  // same dark frame.
  auto light = pipelines.Ocr("", 1);
  Picture picture = Paper(200, 60, false, 10);
  Render(picture, "NIGHT", 20, 20, 2, 250);
  EXPECT_TRUE(ReadAll(*dark, picture).empty());
  const std::vector<Text> texts = ReadAll(*light, picture);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].text, "NIGHT");
  EXPECT_EQ(pipelines.factory().createOcrPipeline(pipelines.device(), pipelines.Model("ocr").c_str(), 2), nullptr);
  EXPECT_STREQ(
      pipelines.factory().getLastError(),
      "Option 2 of createOcrPipeline has bits this library does not know (bit 0: light text on a dark background)");
}

TEST(StandInOcr, UnknownShapesReadAsQuestionMarksWithLowerProbability) {
  Pipelines pipelines;
  auto ocr = pipelines.Ocr();
  Picture picture = Paper(200, 60, true);
  Render(picture, "OK", 20, 20, 2, 0);
  // A chequered 5 x 7 cell block after "OK": no glyph is like that.
  for (int row = 0; row < 7; ++row)
    for (int col = 0; col < 5; ++col)
      if ((row + col) % 2 == 0)
        for (int dy = 0; dy < 2; ++dy)
          for (int dx = 0; dx < 2; ++dx) picture.Set(20 + 12 * 2 + col * 2 + dx, 20 + row * 2 + dy, 0, 0, 0);
  const std::vector<Text> texts = ReadAll(*ocr, picture);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].text, "OK?");
  // Two known characters out of three give 2/3.
  EXPECT_FLOAT_EQ(texts[0].probability, 2.0f / 3.0f);
}

// Targets from the texts found, as the caller hands them back; their texts
// point into texts, which must outlive them.
std::vector<OcrResult> Targets(const std::vector<Text>& texts) {
  std::vector<OcrResult> targets;
  for (const Text& t : texts)
    targets.push_back(OcrResult{t.x, t.y, t.xDirX, t.xDirY, t.yDirX, t.yDirY, t.probability, nullptr});
  // The texts are attached only after every record is in the vector, so each pointer refers to a
  // string in `texts` and stays valid while `texts` is unchanged.
  for (size_t i = 0; i < texts.size(); ++i) targets[i].utf8Text = texts[i].text.c_str();
  return targets;
}

TEST(StandInOcr, TargetsAreFollowedAfterAShiftAndAVanishedOneIsAnsweredEmpty) {
  Pipelines pipelines;
  auto ocr = pipelines.Ocr();
  Picture first = Paper(320, 200, false);
  Render(first, "ALPHA", 30, 30, 2, 0);
  Render(first, "BETA 7", 150, 100, 2, 0);
  Render(first, "GONE", 30, 150, 2, 0);
  const std::vector<Text> texts = ReadAll(*ocr, first);
  ASSERT_EQ(texts.size(), 3u);
  const std::vector<OcrResult> targets = Targets(texts);
  ASSERT_EQ(ocr->setTextTargets(targets.data(), targets.size()), 0) << ocr->getLastError();

  Picture next = Paper(320, 200, false);
  // ALPHA moves by (+10, -6) and BETA 7 by (-20, +10). GONE is not drawn.
  Render(next, "ALPHA", 40, 24, 2, 0);
  Render(next, "BETA 7", 130, 110, 2, 0);
  std::vector<OcrResult> out(3);
  const ImageFormat format = next.format();
  ASSERT_EQ(ocr->runTrack(&format, next.data(), out.data()), 0) << ocr->getLastError();
  ExpectText(Copy(out[0]), "ALPHA", 40, 24, texts[0].xDirX, 14);
  ExpectText(Copy(out[1]), "BETA 7", 130, 110, texts[1].xDirX, 14);
  const Text gone = Copy(out[2]);
  // A lost target comes back with a null text, probability 0, and its last known position.
  EXPECT_TRUE(gone.nullText);
  EXPECT_EQ(gone.probability, 0.0f);
  EXPECT_EQ(gone.x, 30);
  EXPECT_EQ(gone.y, 150);
  EXPECT_TRUE(Found(*ocr).empty());  // runTrack finds nothing new

  // Beyond the margin a target is lost; the boxes followed are where it looks.
  Picture far = Paper(320, 200, false);
  // A shift of 60 lies beyond the default margin, so the target is lost. It keeps its position at
  // 40, and with `trackMargin` 80 the same shift is found again at x = 100.
  Render(far, "ALPHA", 40 + 60, 24, 2, 0);
  ASSERT_EQ(ocr->runTrack(&format, far.data(), out.data()), 0);
  EXPECT_EQ(out[0].probability, 0.0f);
  ASSERT_TRUE(ocr->SetPropertyNumber("trackMargin", 80));
  ASSERT_EQ(ocr->runTrack(&format, far.data(), out.data()), 0);
  EXPECT_EQ(out[0].x, 100);
}

TEST(StandInOcr, AFailedSetTextTargetsKeepsTheEarlierTargets) {
  Pipelines pipelines;
  auto ocr = pipelines.Ocr("\"properties\": []");
  Picture picture = Paper(200, 100, true);
  Render(picture, "ONE", 10, 10, 2, 0);
  Render(picture, "TWO", 10, 50, 2, 0);
  const std::vector<Text> read = ReadAll(*ocr, picture);  // the targets' texts live here
  const std::vector<OcrResult> two = Targets(read);
  // Two targets are set; the two failing calls below must leave this pair in place.
  ASSERT_EQ(ocr->setTextTargets(two.data(), 2), 0);
  OcrResult bad = two[0];
  bad.utf8Text = nullptr;
  const OcrResult three[] = {two[0], two[1], bad};
  EXPECT_NE(ocr->setTextTargets(three, 3), 0);
  EXPECT_STREQ(ocr->getLastError(), "Target 2 has no text");
  OcrResult nan = two[0];
  nan.xDirX = std::numeric_limits<float>::quiet_NaN();
  EXPECT_NE(ocr->setTextTargets(&nan, 1), 0);
  EXPECT_STREQ(ocr->getLastError(), "Target 0 has a position or direction out of range");
  // Exactly two records are written: a third stays as it was.
  std::vector<OcrResult> out(3);
  // The 0x33 fill marks records the pipeline never writes.
  std::memset(out.data(), 0x33, sizeof(OcrResult) * 3);
  const ImageFormat format = picture.format();
  ASSERT_EQ(ocr->runTrack(&format, picture.data(), out.data()), 0);
  EXPECT_STREQ(out[1].utf8Text, "TWO");
  const uint8_t* third = reinterpret_cast<const uint8_t*>(&out[2]);
  EXPECT_TRUE(std::all_of(third, third + sizeof(OcrResult), [](uint8_t b) { return b == 0x33; }));
}

TEST(StandInOcr, DetectionWithinBoundsSkipsTrackedTexts) {
  Pipelines pipelines;
  auto ocr = pipelines.Ocr();
  Picture picture = Paper(400, 200, false);
  Render(picture, "KEEP", 20, 20, 2, 0);
  const std::vector<Text> read = ReadAll(*ocr, picture);  // the targets' texts live here
  const std::vector<OcrResult> targets = Targets(read);
  // Only KEEP is tracked. NEW and OUTSIDE are drawn after the read, so they are not yet known to
  // the pipeline.
  ASSERT_EQ(ocr->setTextTargets(targets.data(), 1), 0);
  Render(picture, "NEW", 20, 80, 2, 0);
  Render(picture, "OUTSIDE", 250, 150, 2, 0);
  const ImageFormat format = picture.format();
  OcrResult out{};
  // Width -1 runs to the frame's edge. OUTSIDE, at x = 250, lies beyond x = 200.
  const TextBounds left{0, 0, 200, -1};
  // Flag 0 leaves the tracked KEEP out of detection, so only NEW is found.
  ASSERT_EQ(ocr->runTrackAndDetect(&format, picture.data(), &out, &left, 0), 0) << ocr->getLastError();
  EXPECT_STREQ(out.utf8Text, "KEEP");
  std::vector<Text> found = Found(*ocr);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].text, "NEW");
  // Bit 0 keeps texts that overlap tracked ones; the whole frame by default.
  const TextBounds all{0, 0, -1, -1};
  ASSERT_EQ(ocr->runTrackAndDetect(&format, picture.data(), &out, &all, 1), 0);
  found = Found(*ocr);
  // With flag 1 and the whole frame, all three texts come back in the order KEEP, NEW, OUTSIDE.
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].text, "KEEP");
  EXPECT_EQ(found[2].text, "OUTSIDE");
  const TextBounds outside{1000, 1000, 10, 10};
  // Bounds entirely outside the frame succeed and find nothing.
  ASSERT_EQ(ocr->runTrackAndDetect(&format, picture.data(), &out, &outside, 0), 0);
  EXPECT_TRUE(Found(*ocr).empty());
  EXPECT_NE(ocr->runTrackAndDetect(&format, picture.data(), &out, &all, 6), 0);
  EXPECT_STREQ(ocr->getLastError(), "ocrFlags 6 has bits this library does not know (bit 0 only)");
}

TEST(StandInOcr, ContractFaults) {
  Pipelines pipelines;
  // This pipeline reports a text count of 1000000 and writes extra target records. The `clean`
  // pipeline supplies the real text that becomes the target.
  auto ocr = pipelines.Ocr("\"contractFaults\": {\"textCount\": 1000000, \"targetCountSkew\": 2}");
  auto clean = pipelines.Ocr();
  Picture picture = Paper(200, 100, true);
  Render(picture, "ONE", 10, 10, 2, 0);
  const std::vector<Text> read = ReadAll(*clean, picture);
  const ImageFormat format = picture.format();
  ASSERT_EQ(ocr->runOcr(&format, picture.data()), 0);
  int32_t count = 0;
  ASSERT_EQ(ocr->getText(nullptr, &count), 0);
  EXPECT_EQ(count, 1000000);
  const std::vector<OcrResult> one = Targets(read);
  ASSERT_EQ(ocr->setTextTargets(one.data(), 1), 0);
  std::vector<OcrResult> out(4);
  std::memset(out.data(), 0x33, sizeof(OcrResult) * 4);
  ASSERT_EQ(ocr->runTrack(&format, picture.data(), out.data()), 0);
  EXPECT_STREQ(out[0].utf8Text, "ONE");
  // Exactly three records are written for one target: record 2 comes back with a null text, and
  // record 3 keeps its fill.
  EXPECT_EQ(out[2].utf8Text, nullptr);  // the library wrote three records for one target
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(&out[3])[0], 0x33);
}

}  // namespace
