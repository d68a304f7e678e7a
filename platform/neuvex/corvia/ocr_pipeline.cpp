// Text recognition pipeline over the built-in bitmap font (ocr_font.h).
//
// runOcr reads the whole frame. setTextTargets keeps copies of the targets
// (box and text); runTrack looks for each target's text within "trackMargin"
// pixels around its last box and takes the nearest one found as its new box;
// a target not found is answered at its last box with probability 0 and no
// text. runTrackAndDetect tracks, then reads inside the bounds (a width or
// height below 0 reaches to the frame's edge) and skips texts that overlap a
// tracked box, unless ocrFlags bit 0 is set. Texts handed out (getText, the
// target records) stay valid until the pipeline's next run or setTextTargets.
//
// A text's record: (x, y) its top left corner, x direction (box width, 0),
// y direction (0, box height), its probability and text.
//
// Option of createOcrPipeline: bit 0 reads light text on a dark background.
// Properties (unless the model defines them): "inkThreshold" (luma, default
// 128), "trackMargin" (pixels, default 32).
//
// Test-only "contractFaults" of the model: "textCount" (getText with no array
// reports this count), "targetCountSkew" (setTextTargets keeps this many
// further targets beyond those given, which runTrack and runTrackAndDetect then
// write too).
#include <algorithm>
#include <cmath>
#include <cstring>

#include "corvia/ocr_font.h"
#include "corvia/pipelines.h"
#include "corvia/speech_audio.h"

namespace neuvex::standin {

namespace {

using vision::PackedFrame;
using vision::Rect;

constexpr uint64_t kMaxTargets = 4096;
constexpr uint32_t kKnownOptions = 1;
constexpr int32_t kKnownFlags = 1;

struct Target {
  Rect box;
  std::string text;
};

bool Overlap(const Rect& a, const Rect& b) {
  return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

// The clipped intersection of r with a width x height frame (empty when none).
Rect Clip(int64_t x0, int64_t y0, int64_t x1, int64_t y1, int width, int height) {
  x0 = std::clamp<int64_t>(x0, 0, width);
  y0 = std::clamp<int64_t>(y0, 0, height);
  x1 = std::clamp<int64_t>(x1, 0, width);
  y1 = std::clamp<int64_t>(y1, 0, height);
  if (x1 <= x0 || y1 <= y0) return Rect{};
  return Rect{static_cast<int32_t>(x0), static_cast<int32_t>(y0), static_cast<int32_t>(x1 - x0),
              static_cast<int32_t>(y1 - y0)};
}

class OcrPipeline final : public PipelineBase<IOcrPipeline> {
 public:
  OcrPipeline(PipelineSetup setup, bool lightInk) : PipelineBase(std::move(setup)), lightInk_(lightInk) {
    std::vector<PropertyDefinition> defaults;
    vision::DefaultNumberProperty(model_, defaults, "inkThreshold", "Luma that tells ink from paper",
                                  PropertyType_Number, 128, 255);
    vision::DefaultNumberProperty(model_, defaults, "trackMargin", "Search margin around a target in pixels",
                                  PropertyType_Number, 32, 4096);
    for (PropertyDefinition& property : defaults) properties_.Define(std::move(property));
  }

  int32_t runOcr(const ImageFormat* format, const uint8_t* frame) override {
    if (FailsByModel("runOcr")) return -1;
    PackedFrame packed;
    int threshold = 0;
    if (!Prepare(format, frame, packed, threshold)) return -1;
    Publish(ocr::Read(packed, Rect{0, 0, packed.width, packed.height}, threshold, lightInk_));
    trackTexts_.clear();
    return 0;
  }

  int32_t getText(OcrResult* results, int32_t* count) override {
    if (FailsByModel("getText")) return -1;
    if (count == nullptr) return Fail("No place given for the count");
    if (results == nullptr) {
      *count = static_cast<int32_t>(found_.size());
      if (std::optional<double> faulty = FaultNumber(model_, "textCount")) *count = static_cast<int32_t>(*faulty);
      return 0;
    }
    const size_t n = std::min(found_.size(), static_cast<size_t>(std::max(0, *count)));
    std::copy_n(found_.begin(), n, results);
    *count = static_cast<int32_t>(n);
    return 0;
  }

  int32_t setTextTargets(const OcrResult* targets, uint64_t count) override {
    if (FailsByModel("setTextTargets")) return -1;  // the earlier targets stay
    if (count > kMaxTargets)
      return Fail(std::to_string(count) + " targets are more than " + std::to_string(kMaxTargets));
    if (count > 0 && targets == nullptr) return Fail("No target array given");
    std::vector<Target> taken;
    for (uint64_t i = 0; i < count; ++i) {
      const OcrResult& t = targets[i];
      if (t.utf8Text == nullptr) return Fail("Target " + std::to_string(i) + " has no text");
      const float numbers[] = {t.x, t.y, t.xDirX, t.xDirY, t.yDirX, t.yDirY};
      for (float v : numbers)
        if (!std::isfinite(v) || std::fabs(v) > 1e6f)
          return Fail("Target " + std::to_string(i) + " has a position or direction out of range");
      // The box around the parallelogram the record describes.
      const float xs[] = {t.x, t.x + t.xDirX, t.x + t.yDirX, t.x + t.xDirX + t.yDirX};
      const float ys[] = {t.y, t.y + t.xDirY, t.y + t.yDirY, t.y + t.xDirY + t.yDirY};
      const int x0 = static_cast<int>(std::floor(*std::min_element(std::begin(xs), std::end(xs))));
      const int y0 = static_cast<int>(std::floor(*std::min_element(std::begin(ys), std::end(ys))));
      const int x1 = static_cast<int>(std::ceil(*std::max_element(std::begin(xs), std::end(xs))));
      const int y1 = static_cast<int>(std::ceil(*std::max_element(std::begin(ys), std::end(ys))));
      taken.push_back(Target{Rect{x0, y0, x1 - x0, y1 - y0}, t.utf8Text});
    }
    if (std::optional<double> skew = FaultNumber(model_, "targetCountSkew"))
      for (int i = 0; i < static_cast<int>(*skew); ++i) taken.push_back(Target{Rect{0, 0, 1, 1}, ""});
    targets_ = std::move(taken);
    trackTexts_.clear();
    return 0;
  }

  int32_t runTrack(const ImageFormat* format, const uint8_t* frame, OcrResult* targets) override {
    if (FailsByModel("runTrack")) return -1;
    PackedFrame packed;
    int threshold = 0;
    std::vector<Rect> tracked;
    if (!PrepareAndTrack(format, frame, targets, packed, threshold, tracked)) return -1;
    Publish({});
    return 0;
  }

  int32_t runTrackAndDetect(const ImageFormat* format, const uint8_t* frame, OcrResult* targets,
                            const TextBounds* bounds, int32_t ocrFlags) override {
    if (FailsByModel("runTrackAndDetect")) return -1;
    if ((ocrFlags & ~kKnownFlags) != 0)
      return Fail("ocrFlags " + std::to_string(ocrFlags) + " has bits this library does not know (bit 0 only)");
    if (bounds == nullptr) return Fail("No bounds given");
    PackedFrame packed;
    int threshold = 0;
    std::vector<Rect> tracked;
    if (!PrepareAndTrack(format, frame, targets, packed, threshold, tracked)) return -1;
    const int64_t x1 = bounds->w < 0 ? packed.width : static_cast<int64_t>(bounds->x) + bounds->w;
    const int64_t y1 = bounds->h < 0 ? packed.height : static_cast<int64_t>(bounds->y) + bounds->h;
    const Rect region = Clip(bounds->x, bounds->y, x1, y1, packed.width, packed.height);
    std::vector<ocr::FoundText> found = ocr::Read(packed, region, threshold, lightInk_);
    if ((ocrFlags & 1) == 0)
      found.erase(std::remove_if(found.begin(), found.end(),
                                 [&](const ocr::FoundText& text) {
                                   return std::any_of(tracked.begin(), tracked.end(),
                                                      [&](const Rect& r) { return Overlap(r, text.box); });
                                 }),
                  found.end());
    Publish(std::move(found));
    return 0;
  }

 private:
  // Prepare, then the targets followed into this frame (Track). False after Fail.
  bool PrepareAndTrack(const ImageFormat* format, const uint8_t* frame, OcrResult* targets, PackedFrame& packed,
                       int& threshold, std::vector<Rect>& tracked) {
    if (!Prepare(format, frame, packed, threshold)) return false;
    if (!targets_.empty() && targets == nullptr) {
      Fail("No target array given");
      return false;
    }
    Track(packed, threshold, targets, tracked);
    return true;
  }

  bool Prepare(const ImageFormat* format, const uint8_t* frame, PackedFrame& packed, int& threshold) {
    std::string error;
    if (!vision::CheckPacked(format, frame, packed, error)) {
      Fail(error);
      return false;
    }
    const double value = properties_.Number("inkThreshold").value_or(128);
    if (!(value >= 0 && value <= 255)) {
      Fail("Property 'inkThreshold' must lie in 0 to 255");
      return false;
    }
    threshold = static_cast<int>(value);
    return true;
  }

  static OcrResult Record(const Rect& box, float probability, const char* text) {
    return OcrResult{static_cast<float>(box.x),
                     static_cast<float>(box.y),
                     static_cast<float>(box.w),
                     0.0f,
                     0.0f,
                     static_cast<float>(box.h),
                     probability,
                     text};
  }

  // Writes one record per target; tracked receives the boxes found.
  void Track(const PackedFrame& packed, int threshold, OcrResult* out, std::vector<Rect>& tracked) {
    const int margin = static_cast<int>(std::clamp(properties_.Number("trackMargin").value_or(32), 0.0, 4096.0));
    std::vector<const ocr::FoundText*> matches(targets_.size(), nullptr);
    std::vector<std::vector<ocr::FoundText>> reads(targets_.size());
    for (size_t i = 0; i < targets_.size(); ++i) {
      const Rect& box = targets_[i].box;
      const Rect region = Clip(static_cast<int64_t>(box.x) - margin, static_cast<int64_t>(box.y) - margin,
                               static_cast<int64_t>(box.x) + box.w + margin,
                               static_cast<int64_t>(box.y) + box.h + margin, packed.width, packed.height);
      reads[i] = ocr::Read(packed, region, threshold, lightInk_);
      int64_t nearest = -1;
      for (const ocr::FoundText& text : reads[i]) {
        if (text.text != targets_[i].text) continue;
        const int64_t dx = text.box.x - box.x, dy = text.box.y - box.y;
        if (nearest < 0 || dx * dx + dy * dy < nearest) {
          nearest = dx * dx + dy * dy;
          matches[i] = &text;
        }
      }
    }
    trackTexts_.clear();
    trackTexts_.reserve(targets_.size());
    for (size_t i = 0; i < targets_.size(); ++i) trackTexts_.push_back(matches[i] ? matches[i]->text : "");
    for (size_t i = 0; i < targets_.size(); ++i) {
      if (matches[i] == nullptr) {
        out[i] = Record(targets_[i].box, 0.0f, nullptr);
        continue;
      }
      targets_[i].box = matches[i]->box;
      tracked.push_back(matches[i]->box);
      out[i] = Record(matches[i]->box, matches[i]->probability, trackTexts_[i].c_str());
    }
  }

  void Publish(std::vector<ocr::FoundText> found) {
    foundTexts_.clear();
    found_.clear();
    foundTexts_.reserve(found.size());
    for (ocr::FoundText& text : found) foundTexts_.push_back(std::move(text.text));
    for (size_t i = 0; i < found.size(); ++i)
      found_.push_back(Record(found[i].box, found[i].probability, foundTexts_[i].c_str()));
  }

  bool lightInk_;
  std::vector<Target> targets_;
  std::vector<std::string> trackTexts_;  // texts of the target records of the last run
  std::vector<std::string> foundTexts_;  // texts of found_
  std::vector<OcrResult> found_;         // texts found by the last run, for getText
};

}  // namespace

std::unique_ptr<IOcrPipeline> CreateOcrPipeline(PipelineSetup setup, std::string& error) {
  if ((setup.option & ~kKnownOptions) != 0) {
    error = "Option " + std::to_string(setup.option) +
            " of createOcrPipeline has bits this library does not know "
            "(bit 0: light text on a dark background)";
    return nullptr;
  }
  const bool lightInk = (setup.option & 1) != 0;
  return std::make_unique<OcrPipeline>(std::move(setup), lightInk);
}

}  // namespace neuvex::standin
