/*
 * Binds the library's text recognition pipeline to four JavaScript methods. Each request reads
 * every JavaScript value first, then checks ocr_ again, because a getter run during the read may
 * have closed the object. It then takes a shared copy of the pipeline, converts the frame through
 * inputConversion_, calls the library and copies its records into TextEntry values before building
 * the answer. setTextTargets stores targetCount_, and runTrack and runTrackAndDetect use it to
 * size the record array they hand the library. Release clears the pipeline, the count and the
 * conversion.
 */
#include "ocr_pipeline_js.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

using corvia::Refusal;

namespace {

// The fill pattern of the guard records; any guard byte that differs from it after the call means
// the library wrote past the targets.
constexpr uint8_t kGuardByte = 0xa5;

// A number as float32; beyond float's range it becomes an infinity of its sign
// (a plain conversion of such a double is undefined).
float ToFloat(double value) {
  // Example: 1e39 is finite and above float's maximum of about 3.4e38, so it becomes +infinity,
  // and -1e39 becomes -infinity. NaN and infinities fail isfinite and go to the plain cast, which
  // is defined for them.
  if (std::isfinite(value) && std::fabs(value) > std::numeric_limits<float>::max())
    return std::copysign(std::numeric_limits<float>::infinity(), static_cast<float>(value > 0 ? 1 : -1));
  return static_cast<float>(value);
}

// The order matches TextEntry::numbers and the first seven fields of OcrResult; SetTextTargets and
// Answer both index all three by the same k.
const char* const kEntryKeys[] = {"x", "y", "xDirX", "xDirY", "yDirX", "yDirY", "probability"};

}  // namespace

void OcrPipelineJs::Init(Napi::Env env, Napi::Object exports) {
  Register(env, exports,
           {{"runOcr", &OcrPipelineJs::RunOcr},
            {"setTextTargets", &OcrPipelineJs::SetTextTargets},
            {"runTrack", &OcrPipelineJs::RunTrack},
            {"runTrackAndDetect", &OcrPipelineJs::RunTrackAndDetect}});
}

// pipeline_ holds the same object as ocr_ as a plain pointer; Release clears it before it drops
// ocr_.
OcrPipelineJs::OcrPipelineJs(const Napi::CallbackInfo& info) : PipelineClass(info), ocr_(TakeOver(info)) {
  pipeline_ = ocr_.get();
}

void OcrPipelineJs::Release() {
  pipeline_ = nullptr;
  ocr_.reset();
  // The targets belonged to the released library object, so their count goes with it.
  targetCount_ = 0;
  corvia::ResetConversion(inputConversion_);
}

OcrPipelineJs::TextEntry OcrPipelineJs::Copy(const neuvex::OcrResult& r) {
  // A null text from the library becomes an empty string; the text is copied so the entry does not
  // depend on the library's buffer.
  return TextEntry{{r.x, r.y, r.xDirX, r.xDirY, r.yDirX, r.yDirY, r.probability}, r.utf8Text ? r.utf8Text : ""};
}

bool OcrPipelineJs::FetchTexts(neuvex::IOcrPipeline& pipeline, std::vector<TextEntry>& entries, std::string& error) {
  int32_t count = 0;
  // The first call passes no records and only asks for the count.
  if (pipeline.getText(nullptr, &count) != 0) {
    error = corvia::LibraryFailure("getText/count - ", pipeline);
    return false;
  }
  // Example: a reported count of 70000 is above 65536 and is refused before anything is allocated.
  if (count > kMaxTexts) {
    error = "getText/count - the library reported " + std::to_string(count) + " texts (at most " +
            std::to_string(kMaxTexts) + " are taken)";
    return false;
  }
  if (count <= 0) return true;
  std::vector<neuvex::OcrResult> records(static_cast<size_t>(count));
  // Zero-filling makes any field the library leaves unset read as zero, and utf8Text as null,
  // which Copy turns into "".
  std::memset(records.data(), 0, records.size() * sizeof(neuvex::OcrResult));
  int32_t filled = count;
  if (pipeline.getText(records.data(), &filled) != 0) {
    error = corvia::LibraryFailure("getText - ", pipeline);
    return false;
  }
  // The list's length decides, whatever count the library wrote back.
  for (const neuvex::OcrResult& record : records) entries.push_back(Copy(record));
  return true;
}

bool OcrPipelineJs::TrackTargets(neuvex::IOcrPipeline& pipeline, const char* step,
                                 const std::function<int32_t(neuvex::OcrResult*)>& run, std::vector<TextEntry>& entries,
                                 std::string& error) const {
  const size_t count = static_cast<size_t>(targetCount_);
  // Example: with 3 targets the vector holds 19 records; the first 3 are zeroed and the last 16
  // are filled with the guard pattern.
  std::vector<neuvex::OcrResult> records(count + kGuardRecords);
  std::memset(records.data(), 0, count * sizeof(neuvex::OcrResult));
  const size_t guardBytes = kGuardRecords * sizeof(neuvex::OcrResult);
  uint8_t* guard = reinterpret_cast<uint8_t*>(records.data() + count);
  std::memset(guard, kGuardByte, guardBytes);
  // With no targets the library receives null, but the guard is still checked afterwards.
  if (run(count > 0 ? records.data() : nullptr) != 0) {
    error = corvia::LibraryFailure(step, pipeline);
    return false;
  }
  // This check runs only after a successful call; on failure the library's error is reported and
  // the guard is not checked.
  if (std::any_of(guard, guard + guardBytes, [](uint8_t b) { return b != kGuardByte; })) {
    error = std::string(step) + "the library wrote past the " + std::to_string(count) + " target records";
    return false;
  }
  for (size_t i = 0; i < count; ++i) entries.push_back(Copy(records[i]));
  return true;
}

Napi::Object OcrPipelineJs::Answer(Napi::Env env, const std::vector<TextEntry>& entries) {
  Napi::Array array = Napi::Array::New(env, entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    Napi::Object entry = Napi::Object::New(env);
    // Seven numbers per entry, under the keys of kEntryKeys in order.
    for (size_t k = 0; k < 7; ++k) entry.Set(kEntryKeys[k], entries[i].numbers[k]);
    entry.Set("utf8Text", entries[i].text);
    array.Set(static_cast<uint32_t>(i), entry);
  }
  Napi::Object answer = Napi::Object::New(env);
  answer.Set("ocrResult", array);
  answer.Set("result", true);
  answer.Set("description", "");
  return answer;
}

Napi::Value OcrPipelineJs::RunOcr(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Object params;
  std::string error;
  corvia::VideoInput video;
  if (!corvia::OpenVideoRequest(info, ocr_ != nullptr, params, video, error)) return Refusal(env, error);

  // Every JavaScript value has been read.
  if (!ocr_) return Refusal(env, "Closed");
  // The shared copy keeps the library object alive until the request returns, even if Release
  // resets ocr_ meanwhile.
  const std::shared_ptr<neuvex::IOcrPipeline> pipeline = ocr_;
  if (!corvia::ConvertVideo(video, inputConversion_, error)) return Refusal(env, error);
  if (pipeline->runOcr(&video.format, video.pixels()) != 0)
    return Refusal(env, corvia::LibraryFailure("runOcr - ", *pipeline));
  std::vector<TextEntry> entries;
  if (!FetchTexts(*pipeline, entries, error)) return Refusal(env, error);
  return Answer(env, entries);
}

Napi::Value OcrPipelineJs::SetTextTargets(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Object params;
  std::string error;
  if (!corvia::Opening(info, ocr_ != nullptr, params, error)) return Refusal(env, error);
  Napi::Value targetsValue;
  if (!corvia::ReadKey(params, "Params object", "textTargets", corvia::KeyType::kArray, targetsValue, error))
    return Refusal(env, error);
  Napi::Array array = targetsValue.As<Napi::Array>();
  const uint32_t length = array.Length();

  // The records grow with the elements read (a long array whose elements fail
  // early allocates nothing for the rest).
  std::vector<neuvex::OcrResult> records;
  std::vector<std::string> texts;
  for (uint32_t i = 0; i < length; ++i) {
    Napi::Object element = array.Get(i).ToObject();  // null or undefined throws
    const std::string prefix = "textTargets array element " + std::to_string(i);
    float numbers[7] = {};
    for (size_t k = 0; k < 7; ++k) {
      std::optional<Napi::Value> value = corvia::Lookup(element, kEntryKeys[k]);
      if (!value) return Refusal(env, prefix + " is missing '" + kEntryKeys[k] + "' field");
      if (!value->IsNumber()) return Refusal(env, prefix + " - '" + kEntryKeys[k] + "' field is not a number");
      // Doubles beyond float's range become signed infinities instead of taking an undefined
      // conversion.
      numbers[k] = ToFloat(value->As<Napi::Number>().DoubleValue());
    }
    std::optional<Napi::Value> text = corvia::Lookup(element, "utf8Text");
    if (!text) return Refusal(env, prefix + " is missing 'utf8Text' field");
    if (!text->IsString()) return Refusal(env, prefix + " - 'utf8Text' field is not a string");
    texts.push_back(text->As<Napi::String>().Utf8Value());
    records.push_back(
        neuvex::OcrResult{numbers[0], numbers[1], numbers[2], numbers[3], numbers[4], numbers[5], numbers[6], nullptr});
  }

  // Every JavaScript value has been read.
  if (!ocr_) return Refusal(env, "Closed");
  const std::shared_ptr<neuvex::IOcrPipeline> pipeline = ocr_;
  // The text pointers are taken only after the loop: push_back may reallocate texts and move short
  // strings, which would leave earlier c_str pointers dangling.
  for (size_t i = 0; i < records.size(); ++i) records[i].utf8Text = texts[i].c_str();
  // The texts live until this method returns: the library copies what it keeps.
  if (pipeline->setTextTargets(records.data(), records.size()) != 0)
    return Refusal(env, corvia::LibraryFailure("setTextTargets - ", *pipeline));  // the count stays
  // runTrack and runTrackAndDetect size their record arrays from this count, so it changes only
  // after the library accepted the targets.
  targetCount_ = records.size();
  return corvia::ResultObject(env, true, "");
}

Napi::Value OcrPipelineJs::RunTrack(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Object params;
  std::string error;
  corvia::VideoInput video;
  if (!corvia::OpenVideoRequest(info, ocr_ != nullptr, params, video, error)) return Refusal(env, error);

  // Every JavaScript value has been read.
  if (!ocr_) return Refusal(env, "Closed");
  const std::shared_ptr<neuvex::IOcrPipeline> pipeline = ocr_;
  if (!corvia::ConvertVideo(video, inputConversion_, error)) return Refusal(env, error);
  std::vector<TextEntry> entries;
  const auto run = [&](neuvex::OcrResult* records) {
    return pipeline->runTrack(&video.format, video.pixels(), records);
  };
  if (!TrackTargets(*pipeline, "runTrack - ", run, entries, error)) return Refusal(env, error);
  return Answer(env, entries);
}

Napi::Value OcrPipelineJs::RunTrackAndDetect(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Object params;
  std::string error;
  corvia::VideoInput video;
  if (!corvia::OpenVideoRequest(info, ocr_ != nullptr, params, video, error)) return Refusal(env, error);

  // Bounds and flags, refused only after the frame was converted.
  std::string paramError;
  // These bounds are passed as they are when newTextBounds is absent.
  neuvex::TextBounds bounds{0, 0, -1, -1};
  int32_t ocrFlags = 0;
  std::optional<Napi::Value> value;
  if (corvia::ReadOptionalKey(params, "Params object", "newTextBounds", corvia::KeyType::kObject, value, paramError) &&
      value) {
    static const char* const keys[4] = {"x", "y", "w", "h"};
    corvia::ReadRectFields(value->As<Napi::Object>(), "newTextBounds object", keys,
                           {&bounds.x, &bounds.y, &bounds.w, &bounds.h}, paramError);
  }
  // ocrFlags is read only when no bounds error occurred, so the first error found is the one
  // reported.
  if (paramError.empty() &&
      corvia::ReadOptionalKey(params, "Params object", "ocrFlags", corvia::KeyType::kNumber, value, paramError) && value)
    ocrFlags = value->As<Napi::Number>().Int32Value();

  // Every JavaScript value has been read.
  if (!ocr_) return Refusal(env, "Closed");
  const std::shared_ptr<neuvex::IOcrPipeline> pipeline = ocr_;
  if (!corvia::ConvertVideo(video, inputConversion_, error)) return Refusal(env, error);
  if (!paramError.empty()) return Refusal(env, paramError);
  // The tracked texts are copied before the library is called again.
  std::vector<TextEntry> entries;
  const auto run = [&](neuvex::OcrResult* records) {
    return pipeline->runTrackAndDetect(&video.format, video.pixels(), records, &bounds, ocrFlags);
  };
  if (!TrackTargets(*pipeline, "runTrackAndDetect - ", run, entries, error)) return Refusal(env, error);
  // The answer lists the tracked targets first, then the texts getText reports for this run.
  if (!FetchTexts(*pipeline, entries, error)) return Refusal(env, error);
  return Answer(env, entries);
}
