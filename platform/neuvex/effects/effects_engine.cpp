/*
 * Implements the effects engine: init reads the settings and effects settings from the resource
 * directory, loadModel reads a segmentation model, and enumerateDevices and openDevice choose a
 * device from the device file. run or runWithAlpha then decode a frame, build a foreground mask,
 * apply the output mode's effect and encode the result into a buffer the engine owns. Calls must
 * follow that order, since Ready refuses a run until init, loadModel and openDevice have all
 * succeeded. The last run's bytes, format and picture stay in members, so getOutput can copy them
 * out and switchOutputToBitmap can rewrite them. probeDevices may run on another thread: it reads
 * init's state under stateMutex_ and waits on probeWake_ under probeMutex_, which terminateProbes
 * signals.
 */
#include "effects/effects_engine.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/version.h"

namespace neuvex::standin {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Without a device file the engine runs on this machine's processor.
constexpr const char kBuiltInDevice[] = "CPU implementation";
// Flags that openDevice uses to filter the device file when it has to enumerate by itself because
// enumerateDevices was never called.
constexpr uint32_t kDefaultFlags = 0xBFFFFFFF;

// Elapsed time as fractional milliseconds, so steps shorter than a millisecond do not show as zero
// in the timing report.
double Milliseconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Each call reopens the file in append mode, so lines from successive calls accumulate; an empty
// path sends the line to standard error instead.
void AppendLine(const std::string& path, const std::string& line) {
  if (path.empty()) {
    std::fprintf(stderr, "%s\n", line.c_str());
    return;
  }
  std::ofstream file(path, std::ios::app);
  file << line << '\n';
}

// getOutput accepts a format only when these five fields equal the last run's, so a caller must
// pass back the format the run returned rather than build its own.
bool SameFormat(const ImageFormat& a, const ImageFormat& b) {
  return a.pixelFormat == b.pixelFormat && a.width == b.width && a.height == b.height && a.stride == b.stride &&
         a.chromaStride == b.chromaStride;
}

// The format an output was written in, read back as a frame of that format.
ImageFormat AsInput(const ImageFormat& output, const uint8_t* bytes, const uint8_t*& plane1) {
  ImageFormat input = output;
  // Other formats have a single plane, so plane1 stays null.
  plane1 = nullptr;
  if (output.pixelFormat == PixelFormat_NV12 || output.pixelFormat == PixelFormat_NV21 ||
      output.pixelFormat == PixelFormat_I420) {
    // For the three planar YUV formats the written height counts luma and chroma rows together, so
    // the frame height is two thirds of it: a written height of 720 gives a frame of 480 rows, and
    // the chroma plane starts 480 rows of stride into the bytes.
    input.height = output.height / 3 * 2;
    plane1 = bytes + static_cast<size_t>(output.stride) * input.height;
  }
  return input;
}

}  // namespace

// A version given in the settings file overrides the library's own, which is answered otherwise.
int32_t EffectsEngine::getVersion() { return settings_.version.value_or(kLibraryVersion); }

int32_t EffectsEngine::init(const char* resourceDirectory) {
  // Every check and every read comes before any member changes, so a failed init leaves the engine
  // uninitialized and free to try again.
  if (initialized_) return Fail("Already initialized");
  if (resourceDirectory == nullptr || *resourceDirectory == '\0') return Fail("No resource directory given");
  std::error_code ec;
  if (!fs::is_directory(resourceDirectory, ec))
    return Fail(std::string("Resource directory ") + resourceDirectory + " does not exist");
  Settings settings;
  const fs::path file = fs::path(resourceDirectory) / kSettingsFileName;
  // A missing settings file is not an error, and the default Settings are used; a file that is
  // present but unreadable fails with the reader's message already in error_.
  if (fs::exists(file, ec) && !ReadSettingsFile(file.string(), settings, error_)) return -1;
  // A configured failure for init can only apply once the file that configures it has been read,
  // which is why this check comes after the read.
  if (settings.Fails("init", error_)) return -1;
  EffectsSettings effects;
  std::string detail;
  if (!ReadEffectsSettings(settings.document, resourceDirectory, effects, detail))
    return Fail(file.string() + " is not valid: " + detail);
  // Only now, with both readers done, are the results moved in.
  settings_ = std::move(settings);
  effects_ = std::move(effects);
  for (const PropertyDefinition& property : settings_.properties) properties_.Define(property);
  // Only the two fields that probeDevices reads are written under the lock, so a probe on another
  // thread sees both or neither.
  std::lock_guard<std::mutex> guard(stateMutex_);
  resourceDirectory_ = resourceDirectory;
  initialized_ = true;
  return 0;
}

const PropertyDescriptor* EffectsEngine::ListProperties(int32_t* count) {
  if (settings_.Fails("ListProperties", error_)) {
    // On a configured failure the count is zeroed, so a caller that reads it without checking the
    // pointer sees an empty list.
    if (count != nullptr) *count = 0;
    return nullptr;
  }
  return properties_.List(count);
}

bool EffectsEngine::SetPropertyNumber(const char* name, double value) {
  return !settings_.Fails("SetPropertyNumber", error_) && properties_.SetNumber(name, value, error_);
}

bool EffectsEngine::SetPropertyText(const char* name, const char* value) {
  return !settings_.Fails("SetPropertyText", error_) && properties_.SetText(name, value, error_);
}

bool EffectsEngine::GetPropertyNumber(const char* name, double* value) {
  return !settings_.Fails("GetPropertyNumber", error_) && properties_.GetNumber(name, value, error_);
}

bool EffectsEngine::GetPropertyText(const char* name, char* buffer, int32_t* size) {
  return !settings_.Fails("GetPropertyText", error_) && properties_.GetText(name, buffer, size, error_);
}

// ---------------------------------------------------------------------------
// Model and devices

int32_t EffectsEngine::loadModel(const char* modelPath) {
  if (!initialized_) return Fail("Not initialized");
  if (modelPath == nullptr || *modelPath == '\0') return Fail("No model given");
  modelLoaded_ = false;  // a failed load leaves no model
  if (Fails("loadModel")) return -1;
  EffectsModel model;
  if (!ReadEffectsModel(modelPath, model, error_)) return -1;
  if (!model.device.empty() && deviceOpen_) {
    // The model runs only on the device it names: an open engine moves to it.
    bool present = deviceName_ == model.device;
    // The model's device is accepted when it is the open device or any device from the last
    // enumeration; if no device is open yet, the model is kept without this check.
    for (const EffectsDevice& device : listed_) present = present || device.name == model.device;
    if (!present) return Fail(std::string("Model ") + modelPath + " needs the device " + model.device);
    // Only the name changes; the device stays open.
    deviceName_ = model.device;
  }
  model_ = std::move(model);
  modelLoaded_ = true;
  return 0;
}

int32_t EffectsEngine::enumerateDevices(DeviceInfo* devices, int32_t capacity, uint32_t flags) {
  if (!initialized_) return Fail("Not initialized");
  if (Fails("enumerateDevices")) return -1;
  DeviceFile file;
  if (!ReadDeviceFile(resourceDirectory_, file, error_)) return -1;
  listed_ = DevicesFor(file, flags);  // the names handed out point into this list
  enumerated_ = true;
  const int32_t count = static_cast<int32_t>(listed_.size());
  // A null array asks only for the count, so a caller can size its array first.
  if (devices == nullptr) return count;
  // A negative capacity counts as zero, and the result is the number of entries written: a
  // capacity of 2 with five devices listed fills two entries and returns 2.
  const int32_t filled = std::min(std::max(capacity, 0), count);
  for (int32_t i = 0; i < filled; ++i) {
    const EffectsDevice& device = listed_[static_cast<size_t>(i)];
    // The name pointer stays valid only until listed_ is replaced by the next enumeration.
    devices[i] = DeviceInfo{device.kind, device.acceleration, device.reserved, device.name.c_str()};
  }
  return filled;
}

int32_t EffectsEngine::openDevice(int32_t deviceIndex, int32_t helperDeviceIndex) {
  if (!initialized_) return Fail("Not initialized");
  if (Fails("openDevice")) return -1;
  // Without a prior enumerateDevices, the device file is read here with the default flags, and the
  // list is kept for later calls.
  if (!enumerated_) {
    DeviceFile file;
    if (!ReadDeviceFile(resourceDirectory_, file, error_)) return -1;
    listed_ = DevicesFor(file, kDefaultFlags);
    enumerated_ = true;
  }
  const int32_t count = static_cast<int32_t>(listed_.size());
  const int32_t available = count == 0 ? 1 : count;  // the built-in processor when none is listed
  if (deviceIndex < 0 || deviceIndex >= available)
    return Fail("Device index " + std::to_string(deviceIndex) + " is out of range (" + std::to_string(available) +
                " devices)");
  // The helper index is only range-checked, with -1 allowed; it is not stored.
  if (helperDeviceIndex < -1 || helperDeviceIndex >= available)
    return Fail("Helper device index " + std::to_string(helperDeviceIndex) + " is out of range (" +
                std::to_string(available) + " devices)");
  // With an empty list, index 0 is the only valid choice, and it names the built-in processor.
  deviceName_ = count == 0 ? kBuiltInDevice : listed_[static_cast<size_t>(deviceIndex)].name;
  deviceOpen_ = true;
  return 0;
}

const char* EffectsEngine::getDeviceName() { return deviceName_.c_str(); }

uint32_t EffectsEngine::probeDevices(bool justDeviceList, const char** logs, uint32_t flags) {
  // The generation is read before anything else, so a terminateProbes that comes after this point
  // ends this probe's wait, while an earlier one does not.
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> guard(probeMutex_);
    generation = stopGeneration_;
  }
  std::string directory;
  bool initialized = false;
  {
    // Copies taken under the lock let the rest of the probe run without holding stateMutex_.
    std::lock_guard<std::mutex> guard(stateMutex_);
    initialized = initialized_;
    directory = resourceDirectory_;
  }

  std::string text;
  uint32_t mask = 0;
  DeviceFile file;
  std::string error;
  // Each failure path answers mask 0 together with a text naming the reason.
  if (!initialized) {
    text = "Probe failed: not initialized\n";
  } else if (settings_.Fails("probeDevices", error) || !ReadDeviceFile(directory, file, error)) {
    text = "Probe failed: " + error + "\n";
  } else {
    const std::vector<EffectsDevice> devices = DevicesFor(file, flags);
    if (!file.probeLogFile.empty()) AppendLine(file.probeLogFile, "probe started");
    // Probing takes its configured time, unless terminateProbes ends it.
    bool stopped = false;
    {
      std::unique_lock<std::mutex> lock(probeMutex_);
      // wait_for with a predicate returns true only when the generation has moved, so a stop is
      // told apart from a timeout, and a spurious wake-up does not end the wait early.
      stopped = probeWake_.wait_for(lock, std::chrono::milliseconds(file.probeMilliseconds),
                                    [&] { return stopGeneration_ != generation; });
    }
    if (stopped) {
      text = "Probe terminated\n";
    } else {
      for (size_t i = 0; i < devices.size(); ++i) {
        // With justDeviceList every listed device counts as usable; bit i of the mask marks device
        // i, and devices past the 32nd appear only in the text. With three devices where the
        // second has probeFails, the mask is 0x5.
        const bool usable = justDeviceList || !devices[i].probeFails;
        if (usable && i < 32) mask |= 1u << i;
        text += devices[i].name + (justDeviceList ? ": listed\n" : usable ? ": usable\n" : ": probe failed\n");
      }
    }
    char line[64];
    std::snprintf(line, sizeof line, "probe ended, mask 0x%08x", mask);
    if (!file.probeLogFile.empty()) AppendLine(file.probeLogFile, line);
  }

  // The returned logs pointer points into probeLogs_, which the next probe replaces, so the caller
  // must copy the text before it probes again.
  std::lock_guard<std::mutex> guard(probeMutex_);
  probeLogs_ = std::move(text);
  if (logs != nullptr) *logs = probeLogs_.c_str();
  return mask;
}

void EffectsEngine::terminateProbes() {
  std::lock_guard<std::mutex> guard(probeMutex_);
  // Counting up instead of setting a flag stops every probe that is already waiting, while later
  // probes take the new value as their start and are not stopped by it.
  ++stopGeneration_;
  probeWake_.notify_all();
}

// ---------------------------------------------------------------------------
// Output settings, background, overlay

int32_t EffectsEngine::setOutputMode(int32_t mode) {
  if (Fails("setOutputMode")) return -1;
  // Accepts the codes 0 to 5, from Alpha to Passthrough.
  if (mode < Alpha || mode > Passthrough) return Fail("Unsupported output mode " + std::to_string(mode));
  mode_ = mode;
  return 0;
}

int32_t EffectsEngine::setOutputSize(int32_t width, int32_t height, int32_t flag) {
  if (Fails("setOutputSize")) return -1;
  // Flag -1 returns to the input's own size and ignores width and height; flag 0 fixes the size
  // for every later run.
  if (flag == -1) {
    fixedWidth_ = fixedHeight_ = 0;
    return 0;
  }
  if (flag != 0) return Fail("Unknown output size flag " + std::to_string(flag));
  if (width <= 0 || height <= 0 || width > image::kMaxSide || height > image::kMaxSide)
    return Fail("Invalid output size " + std::to_string(width) + "x" + std::to_string(height));
  fixedWidth_ = width;
  fixedHeight_ = height;
  return 0;
}

int32_t EffectsEngine::setChequerColours(int32_t first, int32_t second) {
  // Only the low 24 bits are kept, so 0xFF123456 becomes 0x123456; unlike the calls around it,
  // this one does not consult the configured failures.
  chequerFirst_ = static_cast<uint32_t>(first) & 0xFFFFFF;
  chequerSecond_ = static_cast<uint32_t>(second) & 0xFFFFFF;
  return 0;
}

int32_t EffectsEngine::setBackground(const ImageFormat* format, const uint8_t* plane0, const uint8_t* plane1) {
  if (Fails("setBackground")) return -1;
  if (format == nullptr) return Fail("No background format given");
  image::Picture picture;  // a copy: the caller's planes are valid only during the call
  if (!image::Decode(*format, plane0, plane1, picture, error_)) return -1;
  background_ = std::move(picture);
  hasBackground_ = true;
  // A new background invalidates the fitted copy, so the next Overlay run rescales it.
  backgroundFittedValid_ = false;
  return 0;
}

const image::Picture& EffectsEngine::BackgroundFor(const image::Picture& frame) {
  // The fitted copy is rebuilt only when the frame's space or size differs from the last one, so a
  // stream of same-sized frames scales the background once.
  if (!backgroundFittedValid_ || backgroundFitted_.space != frame.space || backgroundFitted_.width != frame.width ||
      backgroundFitted_.height != frame.height) {
    image::ScalePicture(background_, frame.width, frame.height, backgroundFitted_);
    image::ConvertSpace(backgroundFitted_, frame.space, backgroundFitted_);
    backgroundFittedValid_ = true;
  }
  return backgroundFitted_;
}

int32_t EffectsEngine::setLayerTimingLevel(int32_t level) {
  layerTimingLevel_ = level;
  return 0;
}

int32_t EffectsEngine::setOverlay(const uint8_t* bgra, int32_t width, int32_t height, int32_t stride) {
  if (Fails("setOverlay")) return -1;
  // A null pixel pointer removes the overlay.
  if (bgra == nullptr) {
    overlay_ = image::Overlay{};
    return 0;
  }
  // A stride of at least four bytes per pixel keeps each source row from overlapping the next.
  if (width <= 0 || height <= 0 || width > image::kMaxSide || height > image::kMaxSide || stride < 4 * width)
    return Fail("Invalid overlay " + std::to_string(width) + "x" + std::to_string(height) + ", stride " +
                std::to_string(stride));
  image::Overlay copy;  // the caller's pixels are valid only during the call
  copy.width = width;
  copy.height = height;
  // The copy is tightly packed at width*4 bytes per row, whatever the caller's stride was.
  copy.bgra.resize(static_cast<size_t>(width) * height * 4);
  for (int32_t y = 0; y < height; ++y)
    std::memcpy(copy.bgra.data() + static_cast<size_t>(y) * width * 4, bgra + static_cast<size_t>(y) * stride,
                static_cast<size_t>(width) * 4);
  overlay_ = std::move(copy);
  return 0;
}

// ---------------------------------------------------------------------------
// Runs

bool EffectsEngine::Ready(const char* operation) {
  // The checks run in call order, so the error names the earliest missing step; configured
  // failures are consulted only after all three steps are done, under the name of the public
  // operation.
  const char* missing = !initialized_ ? "Not initialized"
                        : !modelLoaded_ ? "No model loaded"
                        : !deviceOpen_  ? "No device opened"
                                        : nullptr;
  if (missing != nullptr) {
    Fail(missing);
    return false;
  }
  return !Fails(operation);
}

int32_t EffectsEngine::run(const ImageFormat* input, const uint8_t* plane0, const uint8_t* plane1,
                           ImageFormat* output) {
  return Process(input, plane0, plane1, nullptr, nullptr, output);
}

int32_t EffectsEngine::runWithAlpha(const ImageFormat* input, const uint8_t* plane0, const uint8_t* plane1,
                                    const ImageFormat* alphaFormat, const uint8_t* alphaPlane, ImageFormat* output) {
  // Both the format and the plane are required here, because run passes nulls to mean that the
  // model's own rule applies.
  if (alphaFormat == nullptr || alphaPlane == nullptr) return Fail("No alpha plane given");
  return Process(input, plane0, plane1, alphaFormat, alphaPlane, output);
}

bool EffectsEngine::Segment(const ImageFormat* alphaFormat, const uint8_t* alphaPlane, const image::Picture& frame,
                            image::Mask& mask) {
  if (alphaFormat == nullptr) {
    if (model_.rule == EffectsModel::Rule::Luma)
      image::LumaMask(frame, model_.threshold, model_.brightIsForeground, mask);
    else
      image::ChromaKeyMask(frame, model_.keyColour, model_.tolerance, mask);
    return true;
  }
  // A supplied alpha plane replaces the model's rule.
  image::Mask supplied;
  if (alphaFormat->pixelFormat == PixelFormat_Bitmap) {
    // A bitmap's byte length is carried in stride, and a non-positive stride gives a length of
    // zero.
    const size_t length = alphaFormat->stride > 0 ? static_cast<size_t>(alphaFormat->stride) : 0;
    if (!image::DecodeBitmapAlpha(alphaPlane, length, supplied, error_)) return false;
  } else if (alphaFormat->pixelFormat == PixelFormat_Alpha) {
    const int32_t w = alphaFormat->width;
    const int32_t h = alphaFormat->height;
    if (w <= 0 || h <= 0 || w > image::kMaxSide || h > image::kMaxSide || alphaFormat->stride < w) {
      Fail("Invalid alpha plane " + std::to_string(w) + "x" + std::to_string(h) + ", stride " +
           std::to_string(alphaFormat->stride));
      return false;
    }
    supplied.width = w;
    supplied.height = h;
    supplied.value.resize(static_cast<size_t>(w) * h);
    // Rows are packed to width bytes, which drops the stride's padding.
    for (int32_t y = 0; y < h; ++y)
      std::memcpy(supplied.value.data() + static_cast<size_t>(y) * w,
                  alphaPlane + static_cast<size_t>(y) * alphaFormat->stride, w);
  } else {
    Fail("Unsupported alpha plane format " + std::to_string(alphaFormat->pixelFormat));
    return false;
  }
  // Whatever its own size, the supplied mask is scaled to the frame's size.
  image::ScaleMask(supplied, frame.width, frame.height, mask);
  return true;
}

int32_t EffectsEngine::Process(const ImageFormat* input, const uint8_t* plane0, const uint8_t* plane1,
                               const ImageFormat* alphaFormat, const uint8_t* alphaPlane, ImageFormat* output) {
  if (input == nullptr || output == nullptr) return Fail("No input or output format given");
  if (!Ready(alphaFormat != nullptr ? "runWithAlpha" : "run")) return -1;
  // This is cleared first, so a run that fails anywhere leaves getOutput and switchOutputToBitmap
  // refusing instead of handing out stale bytes.
  hasOutput_ = false;
  const Clock::time_point start = Clock::now();
  const int32_t code = input->pixelFormat;
  int32_t outputCode = code;
  // Alpha mode writes only the mask and Bgra mode writes colour with alpha; other modes keep the
  // input's format, except that an input with alpha is written without it, and a configured output
  // format overrides all of these.
  if (mode_ == Alpha)
    outputCode = PixelFormat_Alpha;
  else if (mode_ == Bgra)
    outputCode = PixelFormat_BGRAAlpha;
  else if (code == PixelFormat_BGRAAlpha)
    outputCode = PixelFormat_BGRA;
  if (effects_.outputPixelFormat) outputCode = *effects_.outputPixelFormat;
  const int alignment = effects_.outputRowAlignment;

  // Pass-through in the input's own format: the rows are copied as they are.
  const bool sameSize = fixedWidth_ == 0 || (fixedWidth_ == input->width && fixedHeight_ == input->height);
  // The copy path needs no mask, no scaling and no format change, and bitmap and BGRAAlpha inputs
  // always go through decoding.
  if (mode_ == Passthrough && alphaFormat == nullptr && sameSize && outputCode == code &&
      code != PixelFormat_Bitmap && code != PixelFormat_BGRAAlpha) {
    if (!image::CopyFrame(*input, plane0, plane1, alignment, outputFormat_, output_, error_)) return -1;
    // An empty picture marks the output as a raw copy, which switchOutputToBitmap decodes back
    // when asked.
    outputPicture_ = image::Picture{};
    outputHasAlpha_ = false;
    hasOutput_ = true;
    *output = outputFormat_;
    if (layerTimingLevel_ > 0)
      ReportLayerTiming("copy " + std::to_string(Milliseconds(start, Clock::now())) + " ms");
    return 0;
  }

  if (!image::Decode(*input, plane0, plane1, frame_, error_)) return -1;
  const Clock::time_point decoded = Clock::now();
  // In Passthrough mode the frame reaches this point only for a size or format change or for an
  // alpha plane, and the mask is built only in that last case.
  const bool needsMask = mode_ != Passthrough || alphaFormat != nullptr;
  if (needsMask && !Segment(alphaFormat, alphaPlane, frame_, mask_)) return -1;
  const Clock::time_point segmented = Clock::now();

  bool withAlpha = false;
  switch (mode_) {
    case Alpha:
      image::MaskPicture(mask_, frame_);
      withAlpha = true;
      break;
    case ChequerBoard:
      image::Chequerboard(frame_.space, frame_.width, frame_.height, chequerFirst_, chequerSecond_,
                          effects_.chequerSquare, work_);
      image::Blend(frame_, work_, mask_);
      break;
    case Blur:
      image::BoxBlur(frame_, effects_.blurRadius, work_);
      image::Blend(frame_, work_, mask_);
      break;
    case Overlay:
      if (hasBackground_) image::Blend(frame_, BackgroundFor(frame_), mask_);
      image::ApplyOverlay(frame_, overlay_);
      break;
    case Bgra:
      withAlpha = true;
      break;
    default:
      break;
  }
  // Scaling comes after the effect, so effects work at the input's resolution; the mask is scaled
  // only when it will be encoded.
  if (fixedWidth_ > 0) {
    image::ScalePicture(frame_, fixedWidth_, fixedHeight_, frame_);
    if (withAlpha) image::ScaleMask(mask_, fixedWidth_, fixedHeight_, mask_);
  }
  const Clock::time_point composed = Clock::now();

  if (!image::Encode(frame_, withAlpha ? &mask_ : nullptr, outputCode, alignment, outputFormat_, output_, error_))
    return -1;
  // Swapping keeps the composed picture and mask for switchOutputToBitmap without copying them,
  // and hands the previous buffers back to frame_ and mask_ for the next run to reuse.
  std::swap(outputPicture_, frame_);
  if (withAlpha) std::swap(outputAlpha_, mask_);
  outputHasAlpha_ = withAlpha;
  hasOutput_ = true;
  *output = outputFormat_;
  if (layerTimingLevel_ > 0) {
    const Clock::time_point encoded = Clock::now();
    ReportLayerTiming("decode " + std::to_string(Milliseconds(start, decoded)) + " ms, segmentation " +
                      std::to_string(Milliseconds(decoded, segmented)) + " ms, effect " +
                      std::to_string(Milliseconds(segmented, composed)) + " ms, encode " +
                      std::to_string(Milliseconds(composed, encoded)) + " ms");
  }
  return 0;
}

void EffectsEngine::ReportLayerTiming(const std::string& line) {
  AppendLine(effects_.layerTimingLog, "layer timing (level " + std::to_string(layerTimingLevel_) + "): " + line);
}

int32_t EffectsEngine::switchOutputToBitmap(ImageFormat* output) {
  if (output == nullptr) return Fail("No output format given");
  if (Fails("switchOutputToBitmap")) return -1;
  if (!hasOutput_) return Fail("No output to switch: run first");
  if (outputPicture_.empty()) {
    // A pass-through copy: read its bytes back.
    const uint8_t* plane1 = nullptr;
    const ImageFormat written = AsInput(outputFormat_, output_.data(), plane1);
    if (!image::Decode(written, output_.data(), plane1, outputPicture_, error_)) return -1;
  }
  // The bitmap replaces output_ and outputFormat_, so a later getOutput must be given the new
  // format written to output.
  image::WriteBitmap(outputPicture_, outputHasAlpha_ ? &outputAlpha_ : nullptr, output_, outputFormat_);
  *output = outputFormat_;
  return 0;
}

int32_t EffectsEngine::getOutput(const ImageFormat* output, uint8_t* destination, int32_t reserved) {
  if (Fails("getOutput")) return -1;
  if (!hasOutput_) return Fail("No output: run first");
  if (output == nullptr || destination == nullptr) return Fail("No output format or destination given");
  // The destination must hold output_.size() bytes, which is the size of the last run's output in
  // that format.
  if (!SameFormat(*output, outputFormat_)) return Fail("The output format is not the one of the last run");
  std::memcpy(destination, output_.data(), output_.size());
  return 0;
}

}  // namespace neuvex::standin
