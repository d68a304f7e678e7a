// Object tracker pipeline: a template matcher on luma. startTracking keeps the
// luma of the marked rectangle; track compares it with every position within
// "searchRadius" pixels of the last one found (sum of absolute differences) and
// answers the best, score = 1 - SAD / (255 w h), ok when the score is at least
// "threshold". Ties go to the position nearest the last one. A position is
// taken over as the last one only when it is ok.
//
// Properties (unless the model defines them): "searchRadius" (pixels, default
// 32, at most 1024), "threshold" (0 to 1, default 0.8).
//
// Test-only "contractFaults" of the model: "okByte" (the byte written as "ok",
// e.g. 2).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "corvia/pipelines.h"
#include "corvia/vision_image.h"

namespace neuvex::standin {

namespace {

using vision::PackedFrame;
using vision::Rect;

// Largest template: 4 megapixels.
constexpr int64_t kMaxTemplatePixels = int64_t{1} << 22;

class TrackerPipeline final : public PipelineBase<ITrackerPipeline> {
 public:
  explicit TrackerPipeline(PipelineSetup setup) : PipelineBase(std::move(setup)) {
    std::vector<PropertyDefinition> defaults;
    vision::DefaultNumberProperty(model_, defaults, "searchRadius", "Search radius in pixels", PropertyType_Number, 32,
                                  1024);
    vision::DefaultNumberProperty(model_, defaults, "threshold", "Lowest score of a found target", PropertyType_Number,
                                  0.8, 1);
    for (PropertyDefinition& property : defaults) properties_.Define(std::move(property));
  }

  int32_t startTracking(const ImageFormat* format, const uint8_t* frame, int32_t x0, int32_t y0, int32_t w,
                        int32_t h) override {
    if (FailsByModel("startTracking")) return -1;
    PackedFrame packed;
    std::string error;
    if (!vision::CheckPacked(format, frame, packed, error)) return Fail(error);
    const Rect r{x0, y0, w, h};
    if (!vision::Inside(r, packed.width, packed.height))
      return Fail("The rectangle " + vision::RectText(r) + " is empty or does not lie inside the " +
                  std::to_string(packed.width) + "x" + std::to_string(packed.height) + " frame");
    if (static_cast<int64_t>(w) * h > kMaxTemplatePixels)
      return Fail("The rectangle " + vision::RectText(r) + " is larger than " + std::to_string(kMaxTemplatePixels) +
                  " pixels");
    vision::LumaOf(packed, r, template_);
    last_ = r;
    tracking_ = true;
    return 0;
  }

  int32_t track(const ImageFormat* format, const uint8_t* frame, TrackResult* result) override {
    if (FailsByModel("track")) return -1;
    if (!tracking_) return Fail("No target: call startTracking first");
    if (result == nullptr) return Fail("No place given for the result");
    PackedFrame packed;
    std::string error;
    if (!vision::CheckPacked(format, frame, packed, error)) return Fail(error);
    const double radiusValue = properties_.Number("searchRadius").value_or(32);
    const double threshold = properties_.Number("threshold").value_or(0.8);
    if (!(radiusValue >= 0 && radiusValue <= 1024)) return Fail("Property 'searchRadius' must lie in 0 to 1024");
    const int radius = static_cast<int>(radiusValue);

    Rect found = last_;
    double score = 0;
    // Positions the template can take inside this frame within the radius.
    const int xMin = std::max(0, last_.x - radius), xMax = std::min(packed.width - last_.w, last_.x + radius);
    const int yMin = std::max(0, last_.y - radius), yMax = std::min(packed.height - last_.h, last_.y + radius);
    if (xMin <= xMax && yMin <= yMax) {
      const Rect window{xMin, yMin, xMax - xMin + last_.w, yMax - yMin + last_.h};
      vision::LumaOf(packed, window, luma_);
      uint64_t best = std::numeric_limits<uint64_t>::max();
      int64_t bestDistance = 0;
      for (int y = yMin; y <= yMax; ++y) {
        for (int x = xMin; x <= xMax; ++x) {
          const uint64_t sad = Sad(window, x - xMin, y - yMin, best);
          const int64_t distance =
              static_cast<int64_t>(x - last_.x) * (x - last_.x) + static_cast<int64_t>(y - last_.y) * (y - last_.y);
          if (sad < best || (sad == best && distance < bestDistance)) {
            best = sad;
            bestDistance = distance;
            found = Rect{x, y, last_.w, last_.h};
          }
        }
      }
      score = 1.0 - static_cast<double>(best) / (255.0 * last_.w * last_.h);
    }
    const bool ok = score >= threshold && score > 0;
    if (ok)
      last_ = found;
    else
      found = last_;

    std::memset(result, 0, sizeof *result);
    result->x0 = found.x;
    result->y0 = found.y;
    result->w = found.w;
    result->h = found.h;
    uint8_t okByte = ok ? 1 : 0;
    if (std::optional<double> faulty = FaultNumber(model_, "okByte")) okByte = static_cast<uint8_t>(*faulty);
    std::memcpy(reinterpret_cast<uint8_t*>(result) + offsetof(TrackResult, ok), &okByte, 1);
    result->score = static_cast<float>(score);
    return 0;
  }

 private:
  // SAD of the template at (dx, dy) of the window's luma; stops once it reaches limit.
  uint64_t Sad(const Rect& window, int dx, int dy, uint64_t limit) const {
    uint64_t sum = 0;
    for (int row = 0; row < last_.h; ++row) {
      const uint8_t* a = template_.data() + static_cast<size_t>(row) * last_.w;
      const uint8_t* b = luma_.data() + static_cast<size_t>(dy + row) * window.w + dx;
      uint32_t rowSum = 0;
      for (int i = 0; i < last_.w; ++i) rowSum += static_cast<uint32_t>(std::abs(a[i] - b[i]));
      sum += rowSum;
      if (sum > limit) return sum;
    }
    return sum;
  }

  bool tracking_ = false;
  Rect last_;
  std::vector<uint8_t> template_;
  std::vector<uint8_t> luma_;  // of the search window, reused
};

}  // namespace

std::unique_ptr<ITrackerPipeline> CreateTrackerPipeline(PipelineSetup setup, std::string&) {
  return std::make_unique<TrackerPipeline>(std::move(setup));
}

}  // namespace neuvex::standin
