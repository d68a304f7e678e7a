/*
 * Wraps one effects engine, created from a dynamically loaded library, behind Context. It maps
 * pixel formats, output modes, devices, properties and frame runs onto engine calls, and turns a
 * nonzero engine return into text from getLastError. Initialize must succeed before most calls,
 * and frames run only once a model is loaded and a device opened, which IsUsable reports. Device
 * probing runs on a separate thread that publishes its results through probeDone_. Reset, also run
 * by the destructor, stops that thread before releasing the engine. FillOutput checks the engine's
 * output format numbers before callers size buffers by them.
 */
#include "context.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixfmt.h>
}

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include "c_text.h"
#include "neuvex_loader.h"

namespace neuvex {

namespace {

// The effects addon's own load state, shared by every context of the process.
LibraryLoadState g_loadState;

// kNoFormat marks the bitmap rows, which have no FFmpeg pixel format.
constexpr int32_t kNoFormat = AV_PIX_FMT_NONE;
// The fewest bytes a bitmap output must hold, checked in FillOutput.
constexpr int32_t kBitmapHeaderBytes = 54;

// Rows in lookup order.
const Context::FormatMap g_formatmap_input[] = {
    {"I420", AV_PIX_FMT_YUV420P, PixelFormat_I420, AV_PIX_FMT_YUV420P},
    {"I420A", AV_PIX_FMT_YUV420P, PixelFormat_I420, AV_PIX_FMT_YUV420P},
    {"I422", AV_PIX_FMT_YUV422P, PixelFormat_YUYV422, AV_PIX_FMT_YUYV422},
    {"I444", AV_PIX_FMT_YUV444P, PixelFormat_YUYV422, AV_PIX_FMT_YUYV422},
    {"NV12", AV_PIX_FMT_NV12, PixelFormat_NV12, AV_PIX_FMT_NV12},
    {"RGBA", AV_PIX_FMT_RGBA, PixelFormat_RGB24, AV_PIX_FMT_RGB24},
    {"RGBX", AV_PIX_FMT_RGB0, PixelFormat_RGB24, AV_PIX_FMT_RGB24},
    {"BGRA", AV_PIX_FMT_BGRA, PixelFormat_BGRA, AV_PIX_FMT_BGRA},
    {"BGRX", AV_PIX_FMT_BGR0, PixelFormat_BGRA, AV_PIX_FMT_BGR0},
    {"ALPHA", AV_PIX_FMT_GRAY8, PixelFormat_Alpha, AV_PIX_FMT_GRAY8},
    {"BMP", kNoFormat, PixelFormat_Bitmap, kNoFormat},
};

// Looked up by the library's code (third field).
const Context::FormatMap g_formatmap_output[] = {
    {"BGRX", AV_PIX_FMT_BGR0, PixelFormat_BGR24, AV_PIX_FMT_BGR24},
    {"NV12", AV_PIX_FMT_NV12, PixelFormat_NV12, AV_PIX_FMT_NV12},
    {"RGBX", AV_PIX_FMT_RGB0, PixelFormat_RGB24, AV_PIX_FMT_RGB24},
    {"I422", AV_PIX_FMT_YUV422P, PixelFormat_YUYV422, AV_PIX_FMT_YUYV422},
    {"I420", AV_PIX_FMT_YUV420P, PixelFormat_I420, AV_PIX_FMT_YUV420P},
    {"NV12", AV_PIX_FMT_NV12, PixelFormat_NV21, AV_PIX_FMT_NV21},
    {"BGRX", AV_PIX_FMT_BGR0, PixelFormat_BGRA, AV_PIX_FMT_BGR0},
    {"I422", AV_PIX_FMT_YUV422P, PixelFormat_UYVY422, AV_PIX_FMT_UYVY422},
    {"NV12", AV_PIX_FMT_NV12, PixelFormat_Alpha, AV_PIX_FMT_GRAY8},
    {"BGRA", AV_PIX_FMT_BGRA, PixelFormat_BGRAAlpha, AV_PIX_FMT_BGRA},
    {"BMP", kNoFormat, PixelFormat_Bitmap, kNoFormat},
};

// Each name's index is its OutputMode code, e.g. 'blur' is 2.
const char* const g_outputModeNames[] = {"alpha", "chequerBoard", "blur",    "overlay",
                                         "bgra",  "passthrough",  "faceAll", "faceProcessed"};

// The library promises texts that are never null; a null is read as empty.
std::string Text(const char* text) { return text != nullptr ? text : ""; }

// Copies the frame's format fields into the engine's ImageFormat; the plane pointers are passed
// separately.
ImageFormat ToImageFormat(const Context::VideoFrame& frame) {
  return ImageFormat{frame.pixelFormat, frame.width, frame.height, frame.stride, frame.chromaStride};
}

// The formats whose second-plane stride FillOutput checks against the row width.
bool IsTallPlane(int32_t code) {
  return code == PixelFormat_NV12 || code == PixelFormat_NV21 || code == PixelFormat_I420;
}

}  // namespace

bool NeuvexOutputModeFromString(const std::string& name, OutputMode& mode) {
  for (int32_t code = 0; code < static_cast<int32_t>(std::size(g_outputModeNames)); ++code) {
    if (name == g_outputModeNames[code]) {
      mode = static_cast<OutputMode>(code);
      return true;
    }
  }
  return false;
}

const Context::FormatMap* Context::GetFormatMapInput(const char* name) {
  // Matches the first row with the exact name; a null or unlisted name answers null.
  if (name == nullptr) return nullptr;
  for (const FormatMap& row : g_formatmap_input)
    if (std::strcmp(row.name, name) == 0) return &row;
  return nullptr;
}

const Context::FormatMap* Context::GetFormatMapOutput(int32_t code) {
  // Rows are matched on the library code in the third field, not by name, since names repeat in
  // this table.
  for (const FormatMap& row : g_formatmap_output)
    if (row.libraryFormat == code) return &row;
  return nullptr;
}

const Context::FormatMap* Context::FormatMapInputRows(size_t& count) {
  count = std::size(g_formatmap_input);
  return g_formatmap_input;
}

// ---------------------------------------------------------------------------
// Lifecycle, model, output mode and size

Context::Context() = default;

// Reset stops any probe thread before the engine is released.
Context::~Context() { Reset(); }

bool Context::Initialize(const std::string& resourceDirectory, OutputMode mode, std::string& error) {
  error.clear();
  if (initialized_) {
    error = "Already initialized";
    return false;
  }
  // The path is checked before the library is loaded, so a bad folder leaves engine_ empty.
  if (!pellix::CheckPathText(resourceDirectory, "Resource folder", error)) return false;
  engine_.reset(LoadAndCreate<IEffectsEngine>(g_loadState, kCreateNeuvexSymbol, error));
  if (!engine_) return false;  // a factory that answered null leaves the text empty
  // Each failure below resets engine_, so engine_ is non-null only in an initialized context.
  if (engine_->init(resourceDirectory.c_str()) != 0) {
    error = Text(engine_->getLastError());
    engine_.reset();
    return false;
  }
  // Only codes from 0 up to, but not including, OutputMode_FaceAll pass.
  if (mode < 0 || mode >= OutputMode_FaceAll) {
    error = "Unsupported output format";
    engine_.reset();
    return false;
  }
  if (engine_->setOutputMode(mode) != 0) {
    error = Text(engine_->getLastError());
    engine_.reset();
    return false;
  }
  // Sets the chequerboard colours on every successful initialization.
  engine_->setChequerColours(0xCCCCCC, 0xE6E6E6);
  initialized_ = true;
  return true;
}

void Context::StopProbe() {
  if (!probeThread_.joinable()) return;
  // A terminate reaches only a probe the library has begun; one asked for just
  // after the thread was started may come first. So it is asked again until the
  // thread is done with the library.
  if (engine_) {
    // Polls every 2 ms; the thread sets probeDone_ only after probeDevices has returned.
    while (!probeDone_.load()) {
      engine_->terminateProbes();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  probeThread_.join();
}

void Context::Reset() {
  // The probe thread holds a raw engine pointer, so it must be stopped before engine_.reset below.
  StopProbe();
  initialized_ = false;
  deviceOpened_ = false;
  modelPath_.clear();
  engine_.reset();
  devicesListed_ = false;
  devices_.clear();
  defaultDevice_ = DeviceDescriptor();
  layerTimingArmed_ = false;
  outputFormat_ = ImageFormat{};
  enumerationFlags_ = kDefaultEnumerationFlags;
  probeJustDeviceList_ = false;
  probeFlags_ = 0;
  probeDeviceMask_ = 0;
  probeLogs_.clear();
  // Cleared after the join so the next ProbeDevices starts from false.
  probeDone_.store(false);
}

bool Context::IsUsable() const { return initialized_ && deviceOpened_ && !modelPath_.empty(); }

int32_t Context::GetVersion() { return initialized_ ? engine_->getVersion() : -1; }

bool Context::LoadModel(const std::string& path, std::string& text) {
  text.clear();
  // A path equal to the loaded one succeeds at once with empty text, before the initialization
  // check.
  if (std::filesystem::path(path) == std::filesystem::path(modelPath_)) return true;
  if (!initialized_) {
    text = "Not initialized";
    return false;
  }
  if (path.empty()) {
    text = "No model provided";
    return false;
  }
  if (!pellix::CheckPathText(path, "Model path", text)) return false;
  // Comparing the device name before and after the load shows whether the engine moved to another
  // device; a change is reported in text while still returning true, so non-empty text is not an
  // error here.
  const std::string before = Text(engine_->getDeviceName());
  if (engine_->loadModel(path.c_str()) != 0) {
    text = Text(engine_->getLastError());
    // A failed load leaves no model, so IsUsable turns false and frames are refused until another
    // load succeeds.
    modelPath_.clear();
    return false;
  }
  modelPath_ = path;
  const std::string after = Text(engine_->getDeviceName());
  if (after != before) text = "Changed Neuvex device from " + before + " to " + after;
  return true;
}

bool Context::SetOutputMode(OutputMode mode, std::string& error) {
  error.clear();
  if (!initialized_) {
    error = "Not initialized";
    return false;
  }
  if (mode < 0 || mode >= OutputMode_FaceAll) {
    error = "Unsupported output format";
    return false;
  }
  if (engine_->setOutputMode(mode) != 0) {
    error = Text(engine_->getLastError());
    return false;
  }
  return true;
}

bool Context::SetOutputSize(int32_t width, int32_t height, std::string& error) {
  error.clear();
  if (!initialized_) {
    error = "Not initialized";
    return false;
  }
  // A zero in either dimension sends 0 by 0 with -1 as the third argument instead of the caller's
  // numbers.
  if (width != 0 && height != 0)
    engine_->setOutputSize(width, height, 0);
  else
    engine_->setOutputSize(0, 0, -1);
  return true;
}

// ---------------------------------------------------------------------------
// Devices and probing

std::vector<DeviceInfo> Context::DeviceInfos() {
  if (engine_) {
    // The first call, with no buffer, asks only for the count.
    const int32_t count = engine_->enumerateDevices(nullptr, 0, enumerationFlags_);
    if (count > 0) {
      std::vector<DeviceInfo> list(static_cast<size_t>(count), DeviceInfo{-1, 0, -1, nullptr});
      // The library may know fewer devices by now: only the records it says it filled count.
      const int32_t filled = engine_->enumerateDevices(list.data(), count, enumerationFlags_);
      if (filled > 0) {
        // min also keeps a filled count above the buffer size from growing the list.
        list.resize(std::min(filled, count));
        for (DeviceInfo& info : list)
          if (info.name == nullptr) info.name = "";
        return list;
      }
    }
  }
  // With no engine, no devices or a failed enumeration, the list is a single entry named 'CPU
  // implementation'.
  return {DeviceInfo{0, 0, 0, "CPU implementation"}};
}

void Context::UpdateDevices(uint32_t flags) {
  if (!initialized_) return;
  // The flags are kept for every later DeviceInfos call, including the one in OpenDevice.
  enumerationFlags_ = flags;
  devicesListed_ = true;
  devices_ = DeviceDescriptor::CreateFromDeviceInfos(DeviceInfos());

  // The processor scores 0, a preferred accelerator 13 scores 1, everything else
  // -1, which never wins; the first of equal scores wins.
  int best = -1;
  const DeviceDescriptor* chosen = nullptr;
  for (const DeviceDescriptor& device : devices_) {
    int score = -1;
    if (device.acceleration() == 0)
      score = 0;
    else if (device.acceleration() == 13 && device.isPreferred())
      score = 1;
    // E.g. scores -1, 0, 1 pick the third device, and scores 0, 0 pick the first.
    if (score > best) {
      best = score;
      chosen = &device;
    }
  }
  // When every device scores -1 the first one is taken; an empty list leaves a default descriptor.
  if (chosen == nullptr && !devices_.empty()) chosen = &devices_.front();
  defaultDevice_ = chosen != nullptr ? *chosen : DeviceDescriptor();
}

DeviceDescriptor Context::DefaultDevice() const { return initialized_ ? defaultDevice_ : DeviceDescriptor(); }

bool Context::OpenDevice(const DeviceDescriptor& primary, const DeviceDescriptor& helper, std::string& text) {
  text.clear();
  if (!initialized_) {
    text = "Not initialized";
    return false;
  }
  if (modelPath_.empty()) {
    text = "No model loaded";
    return false;
  }
  // Devices are listed afresh so the index given to the engine matches its current order, not the
  // cached devices_.
  const std::vector<DeviceDescriptor> fresh = DeviceDescriptor::CreateFromDeviceInfos(DeviceInfos());
  // A null primary means the default chosen by UpdateDevices, which is a default descriptor if
  // UpdateDevices never ran.
  const DeviceDescriptor& target = primary.IsNull() ? defaultDevice_ : primary;
  int32_t index = -1;
  int32_t helperIndex = -1;
  for (size_t i = 0; i < fresh.size(); ++i) {
    // There is no break, so a later equal descriptor overrides an earlier index; helperIndex stays
    // -1 when no helper is asked for or found.
    if (fresh[i] == target) index = static_cast<int32_t>(i);
    if (!helper.IsNull() && fresh[i] == helper) helperIndex = static_cast<int32_t>(i);
  }
  if (fresh.empty() || index < 0) {
    text = "Device not found";
    return false;
  }
  // Cleared before the attempt, so a failed open leaves no device marked open.
  deviceOpened_ = false;
  if (engine_->openDevice(index, helperIndex) != 0) {
    text = Text(engine_->getLastError());
    return false;
  }
  text = "Opened Neuvex device \"" + Text(engine_->getDeviceName()) + "\"";
  deviceOpened_ = true;
  return true;
}

std::string Context::OpenedDeviceName() {
  return initialized_ && deviceOpened_ ? Text(engine_->getDeviceName()) : std::string();
}

// Allows one probe at a time; its result is collected by GetProbeDevicesResult or cut short by
// TerminateDeviceProbes.
bool Context::ProbeDevices(bool justDeviceList, uint32_t flags, std::string& error) {
  if (!initialized_) {
    error = "Not initialized";
    return false;
  }
  if (probeThread_.joinable()) {
    error = "Probe is running already";
    return false;
  }
  // The thread reads these members, so they are set before it starts.
  probeJustDeviceList_ = justDeviceList;
  probeFlags_ = flags;
  probeDeviceMask_ = 0;
  probeLogs_.clear();
  // Must be false before the thread starts, since StopProbe and GetProbeDevicesResult poll it.
  probeDone_.exchange(false);
  // The thread gets the raw pointer, not engine_ itself.
  IEffectsEngine* engine = engine_.get();
  try {
    probeThread_ = std::thread([this, engine] {
      const char* logs = nullptr;
      const uint32_t mask = engine->probeDevices(probeJustDeviceList_, &logs, probeFlags_);
      probeDeviceMask_ = mask;
      probeLogs_ = logs != nullptr ? logs : "";
      probeDone_.exchange(true);  // publishes mask and logs to the JavaScript thread
    });
  } catch (const std::system_error& e) {
    error = std::string("Could not start the device probe thread: ") + e.what();
    return false;
  }
  return true;
}

bool Context::GetProbeDevicesResult(uint32_t& mask, std::string& logs, std::string& error) {
  if (!probeThread_.joinable()) {
    error = "Probe is not running";
    return false;
  }
  // Once the done flag reads true, the mask and logs written by the thread are visible here.
  if (!probeDone_.load()) {
    error = "Probe is not done yet";
    return false;
  }
  mask = probeDeviceMask_;
  logs = probeLogs_;
  // After the join the thread is no longer joinable, so a second call answers 'Probe is not
  // running' and a new probe may start.
  probeThread_.join();
  return true;
}

bool Context::TerminateDeviceProbes(std::string& error) {
  if (!probeThread_.joinable()) {
    error = "Probe is not running";
    return false;
  }
  StopProbe();
  return true;
}

// ---------------------------------------------------------------------------
// Frame runs

bool Context::RunEngine(const VideoFrame& input, const VideoFrame* alpha, VideoFrame& output, std::string& error) {
  error.clear();
  if (!initialized_ || !deviceOpened_) {
    error = "Not initialized or device not opened";
    return false;
  }
  if (modelPath_.empty()) {
    error = "No model loaded";
    return false;
  }
  if (input.plane0 == nullptr) {
    error = "Null frame";
    return false;
  }
  // Layer timing applies to this run only; it is raised before the run and cleared right after,
  // whatever the outcome.
  if (layerTimingArmed_) engine_->setLayerTimingLevel(3);
  // Cleared first so a failed run leaves no stale output format.
  outputFormat_ = ImageFormat{};
  const ImageFormat inputFormat = ToImageFormat(input);
  int32_t rc = 0;
  if (alpha != nullptr) {
    const ImageFormat alphaFormat = ToImageFormat(*alpha);
    rc = engine_->runWithAlpha(&inputFormat, input.plane0, input.plane1, &alphaFormat, alpha->plane0,
                               &outputFormat_);
  } else {
    rc = engine_->run(&inputFormat, input.plane0, input.plane1, &outputFormat_);
  }
  if (layerTimingArmed_) {
    engine_->setLayerTimingLevel(0);
    layerTimingArmed_ = false;
  }
  if (rc != 0) {
    error = Text(engine_->getLastError());
    return false;
  }
  // The output keeps the input's timestamp; its format comes from FillOutput and its planes stay
  // null.
  output.timestamp = input.timestamp;
  return FillOutput(output, error);
}

bool Context::Run(const VideoFrame& input, VideoFrame& output, std::string& error) {
  return RunEngine(input, nullptr, output, error);
}

bool Context::RunWithAlpha(const VideoFrame& input, const VideoFrame& alpha, VideoFrame& output, std::string& error) {
  return RunEngine(input, &alpha, output, error);
}

// Copies outputFormat_ into output, derives the byte size and picture height, and refuses formats
// whose numbers cannot size a buffer or walk its rows.
bool Context::FillOutput(VideoFrame& output, std::string& error) const {
  const ImageFormat& format = outputFormat_;
  output.plane0 = nullptr;
  output.plane1 = nullptr;
  output.pixelFormat = format.pixelFormat;
  output.width = format.width;
  output.height = format.height;
  output.stride = format.stride;
  output.chromaStride = format.chromaStride;

  // The addon sizes buffers and walks planes by these numbers: check them first.
  auto refuse = [&error, &format](const char* what) {
    error = std::string("Neuvex answered an unusable output format (") + what + "): pixel format " +
            std::to_string(format.pixelFormat) + ", " + std::to_string(format.width) + "x" +
            std::to_string(format.height) + ", stride " + std::to_string(format.stride);
    return false;
  };
  if (format.width <= 0 || format.height <= 0 || format.stride <= 0) return refuse("size or stride not positive");

  const bool bitmap = format.pixelFormat == PixelFormat_Bitmap;
  // A bitmap's whole byte count is its stride; other formats take stride times height, e.g. stride
  // 1920 and height 1620 give 3110400.
  output.size = bitmap ? static_cast<uint64_t>(format.stride)
                       : static_cast<uint64_t>(format.stride) * static_cast<uint64_t>(format.height);
  if (format.pixelFormat == PixelFormat_NV12 || format.pixelFormat == PixelFormat_NV21) {
    // Planar YUV heights count the chroma rows too, e.g. NV12 at 1080 rows arrives as height 1620,
    // and 2 * 1620 / 3 = 1080; NV12 and NV21 chroma rows are as wide as the luma rows.
    output.height = 2 * format.height / 3;
    output.chromaStride = format.stride;
  } else if (format.pixelFormat == PixelFormat_I420) {
    output.height = 2 * format.height / 3;
    // I420 chroma rows take half the luma stride, e.g. 1920 gives 960.
    output.chromaStride = format.stride / 2;
  }
  // E.g. an NV12 height of 1 gives 2 * 1 / 3 = 0 rows.
  if (output.height <= 0) return refuse("no rows");

  if (bitmap) {
    if (format.stride < kBitmapHeaderBytes) return refuse("bitmap shorter than its header");
    return true;
  }
  const FormatMap* row = GetFormatMapOutput(format.pixelFormat);
  if (row == nullptr) return true;  // answered as an unknown format by the caller
  int rowBytes[4] = {};
  // av_image_fill_linesizes gives the fewest bytes per row of each plane at this width, e.g.
  // YUV420P at 1920 gives 1920 and 960; a negative answer refuses the format.
  if (av_image_fill_linesizes(rowBytes, static_cast<AVPixelFormat>(row->libraryDataFormat), format.width) < 0)
    return refuse("width too large");
  if (output.stride < rowBytes[0]) return refuse("stride below a row");
  // Only the tall-plane formats have their second stride checked.
  if (IsTallPlane(format.pixelFormat) && output.chromaStride < rowBytes[1]) return refuse("chroma stride below a row");
  return true;
}

bool Context::GetOutputBmpSize(VideoFrame& output, std::string& error) {
  error.clear();
  if (!engine_) {
    error = "Not initialized";
    return false;
  }
  ImageFormat bitmap{};
  // The engine switches its output to a bitmap and answers that format, which FillOutput then
  // checks and copies.
  if (engine_->switchOutputToBitmap(&bitmap) != 0) {
    error = Text(engine_->getLastError());
    return false;
  }
  // Stored so a later GetOutput asks for the bitmap format.
  outputFormat_ = bitmap;
  return FillOutput(output, error);
}

bool Context::GetOutput(VideoFrame& output, std::string& error) {
  error.clear();
  if (!engine_) {
    error = "Not initialized";
    return false;
  }
  // The engine gets output.plane0 and the last stored format, so the caller sizes that buffer from
  // the FillOutput that preceded this call.
  if (engine_->getOutput(&outputFormat_, output.plane0, 0) != 0) {
    error = Text(engine_->getLastError());
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Properties, chequerboard colours, pictures

bool Context::GetAllProperties(std::vector<NeuvexProperty>& list, std::string& error) {
  error.clear();
  if (!initialized_) {
    error = "Not initialized";
    return false;
  }
  int32_t count = 0;
  // count below 1 or a null array fails the whole call.
  const PropertyDescriptor* descriptors = engine_->ListProperties(&count);
  if (count <= 0 || descriptors == nullptr) {
    error = "Can't get Neuvex properties";
    return false;
  }
  for (int32_t i = 0; i < count; ++i) {
    const PropertyDescriptor& descriptor = descriptors[i];
    // error collects the messages of this property only.
    error.clear();
    NeuvexProperty property;
    property.name = Text(descriptor.name);
    switch (descriptor.type) {
      case PropertyType_String:
        property.type = "string";
        break;
      case PropertyType_Number:
      case PropertyType_Number2:
        property.type = "number";
        break;
      case PropertyType_Enum:
        property.type = "enum";
        break;
      case PropertyType_Bool:
        property.type = "bool";
        break;
      default:
        error = "Unknow property type";
        return false;
    }
    property.maxPossibleNumericValue = descriptor.maximum;
    // The enum list ends at the first entry with a null name.
    if (descriptor.enumList != nullptr)
      for (const PropertyEnumEntry* entry = descriptor.enumList; entry->name != nullptr; ++entry)
        property.possibleEnumValues.emplace_back(entry->name);

    const char* name = property.name.c_str();
    double number = 0;
    // A failed numeric read is not fatal on its own; the number then stays 0.
    const bool numberRead = engine_->GetPropertyNumber(name, &number);
    if (!numberRead) {
      error += "Failed to fetch numeric property " + property.name + ".";
      number = 0;
    }
    property.currNumericValue = number;

    bool textRead = false;
    int32_t size = 0;
    // The first call, with a null buffer, asks only for the size.
    if (!engine_->GetPropertyText(name, nullptr, &size)) {
      error += "Failed to fetch size of string for property " + property.name + ".";
    } else {
      // One zero byte more than the library may write, so the text always ends
      // inside the buffer, whatever the library put into it.
      const size_t length = size > 0 ? static_cast<size_t>(size) : 0;
      std::vector<char> buffer(length + 1, '\0');
      if (!engine_->GetPropertyText(name, buffer.data(), &size)) {
        error += "Failed to fetch string property " + property.name + ".";
      } else {
        // strnlen stops at length, e.g. size 5 gives a 6-byte buffer and at most 5 characters.
        property.currStringValue.assign(buffer.data(), strnlen(buffer.data(), length));
        textRead = true;
      }
    }
    // The call fails only when both reads fail, leaving the properties read so far in list; a
    // property with one failed read is still listed, e.g. with 0 as its number.
    if (!numberRead && !textRead) return false;
    // A single failed read is forgotten once the other one succeeded.
    error.clear();
    list.push_back(std::move(property));
  }
  return true;
}

bool Context::SetProperty(const std::string& name, const PropertyValue& value, std::string& error) {
  error.clear();
  if (!initialized_) {
    error = "Not initialized";
    return false;
  }
  // modelPath is handled before the model check so a model can be set as a property; LoadModel's
  // text, including a device-change notice, comes back in error.
  if (name == "modelPath") {
    if (value.type != PropertyValue::Type::String) {
      error = "Unexpected value type";
      return false;
    }
    return LoadModel(value.text, error);
  }
  if (modelPath_.empty()) {
    error = "No model loaded";
    return false;
  }
  int32_t count = 0;
  const PropertyDescriptor* descriptors = engine_->ListProperties(&count);
  const PropertyDescriptor* found = nullptr;
  // A linear search for the exact name through the engine's descriptors.
  for (int32_t i = 0; descriptors != nullptr && i < count && found == nullptr; ++i)
    if (descriptors[i].name != nullptr && name == descriptors[i].name) found = &descriptors[i];
  if (found == nullptr) {
    error = "Unknown property";
    return false;
  }

  // Booleans are written as the text 'true' or 'false', both for bool properties and for string or
  // enum properties given a boolean.
  const char* boolText = value.boolean ? "true" : "false";
  bool set = false;
  switch (found->type) {
    case PropertyType_Number:
    case PropertyType_Number2:
      if (value.type != PropertyValue::Type::Number) {
        error = "Invalid property value";
        return false;
      }
      set = engine_->SetPropertyNumber(name.c_str(), value.number);
      break;
    case PropertyType_Bool:
      if (value.type != PropertyValue::Type::Boolean) {
        error = "Invalid property value";
        return false;
      }
      set = engine_->SetPropertyText(name.c_str(), boolText);
      break;
    case PropertyType_String:
    case PropertyType_Enum:
      if (value.type == PropertyValue::Type::String) {
        set = engine_->SetPropertyText(name.c_str(), value.text.c_str());
      } else if (value.type == PropertyValue::Type::Boolean) {
        set = engine_->SetPropertyText(name.c_str(), boolText);
      } else {
        error = "Invalid property value";
        return false;
      }
      break;
    default:
      error = "Failed to set property";
      return false;
  }
  if (!set) {
    error = "Failed to set property";
    return false;
  }
  return true;
}

void Context::setChequerColour(int32_t first, int32_t second) {
  // Ignored without an engine, with nothing reported.
  if (engine_) engine_->setChequerColours(first, second);
}

bool Context::SetBackgroundImage(const VideoFrame& frame, std::string& error) {
  error.clear();
  if (!engine_) {
    error = "Not initialized";
    return false;
  }
  const ImageFormat format = ToImageFormat(frame);
  if (engine_->setBackground(&format, frame.plane0, frame.plane1) != 0) {
    error = Text(engine_->getLastError());
    return false;
  }
  return true;
}

bool Context::SetOverlayImage(const VideoFrame& frame, std::string& error) {
  error.clear();
  if (!engine_) {
    error = "Not initialized";
    return false;
  }
  if (frame.pixelFormat != PixelFormat_BGRAAlpha) {
    error = "Only BGRA overlay input supported by neuvex";
    return false;
  }
  // The overlay setter answers nothing, so success is reported once the pixel format is accepted.
  engine_->setOverlay(frame.plane0, frame.width, frame.height, frame.stride);
  return true;
}

}  // namespace neuvex
