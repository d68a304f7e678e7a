// The effects context over a scripted engine: what it passes to the library,
// and how it treats answers of the library that it must not trust blindly
// (device counts and names, output formats, property texts).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "context.h"
#include "fixtures/fake_engine.h"

namespace {

using neuvex::Context;
using neuvex::DeviceDescriptor;
using neuvex::DeviceInfo;
using neuvex::ImageFormat;

class ContextOverScriptedEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resets the script FakeEngineScript returns to a default Script, so scripted answers,
    // counters and the call log of an earlier test do not reach this one.
    script_ = FakeEngineScript();
    *script_ = fake_engine::Script{};
  }

  // An initialised context with a model loaded (and, with devices, one opened).
  void Ready(bool openDevice = true) {
    std::string error;
    ASSERT_TRUE(context_.Initialize("/resources", neuvex::OutputMode_Blur, error)) << error;
    ASSERT_TRUE(context_.LoadModel("/models/a.json", error)) << error;
    if (openDevice) {
      // OpenDevice with default descriptors needs listed devices; without UpdateDevices it fails
      // with Device not found.
      context_.UpdateDevices(Context::kDefaultEnumerationFlags);
      ASSERT_TRUE(context_.OpenDevice(DeviceDescriptor(), DeviceDescriptor(), error)) << error;
    }
    // The log is cleared so each test sees only the calls it causes.
    script_->calls.clear();
  }

  // True when the log holds a call with exactly this text, at any position.
  bool Called(const std::string& call) const {
    return std::find(script_->calls.begin(), script_->calls.end(), call) != script_->calls.end();
  }

  fake_engine::Script* script_ = nullptr;
  Context context_;
};

TEST_F(ContextOverScriptedEngine, InitializeSetsTheModeAndDefaultColoursAndRefusesTheFaceModes) {
  std::string error;
  ASSERT_TRUE(context_.Initialize("/resources", neuvex::OutputMode_Overlay, error)) << error;
  // Init comes first, then the output mode and the default chequer colours, each logged with the
  // values passed.
  EXPECT_EQ(script_->calls, (std::vector<std::string>{"init(/resources)", "setOutputMode(3)",
                                                      "setChequerColours(13421772,15132390)"}));
  EXPECT_FALSE(context_.Initialize("/resources", neuvex::OutputMode_Overlay, error));
  EXPECT_EQ(error, "Already initialized");
  EXPECT_EQ(context_.GetVersion(), 7);

  // A second context, so the face-mode refusal is tried on one that was never initialised.
  Context faces;
  script_->calls.clear();
  // The destroy count is taken before, so the checks count only the engines this context drops.
  const int destroyed = script_->destroyed;
  EXPECT_FALSE(faces.Initialize("/resources", neuvex::OutputMode_FaceAll, error));
  EXPECT_EQ(error, "Unsupported output format");
  // The mode is refused only after init ran, and the engine is then destroyed, leaving the context
  // with version -1.
  EXPECT_EQ(script_->calls, (std::vector<std::string>{"init(/resources)"}));  // init ran first
  EXPECT_EQ(script_->destroyed, destroyed + 1);
  EXPECT_EQ(faces.GetVersion(), -1);

  // A non-zero init result fails Initialize with the script's error text, and that engine is
  // destroyed as well.
  script_->initResult = 3;
  EXPECT_FALSE(faces.Initialize("/resources", neuvex::OutputMode_Alpha, error));
  EXPECT_EQ(error, "fake failure");
  EXPECT_EQ(script_->destroyed, destroyed + 2);
}

TEST_F(ContextOverScriptedEngine, OnlyTheRecordsTheLibraryFilledCountAndNullNamesReadEmpty) {
  std::string error;
  ASSERT_TRUE(context_.Initialize("/resources", neuvex::OutputMode_Blur, error));
  // Three announced, two filled: the second without a name.
  script_->deviceCount = 3;
  script_->filledCount = 2;
  script_->devices = {DeviceInfo{1, 2, 0, "GPU"}, DeviceInfo{1, 4, 0, nullptr}, DeviceInfo{1, 6, 0, "NPU"}};
  std::vector<DeviceInfo> infos = context_.DeviceInfos();
  // Only the two filled records are kept, and the nameless one reads as an empty string.
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_STREQ(infos[1].name, "");
  context_.UpdateDevices(5);
  ASSERT_EQ(context_.AvailableDevices().size(), 2u);
  // The nameless record becomes a null descriptor in AvailableDevices.
  EXPECT_TRUE(context_.AvailableDevices()[1].IsNull());
  // Two calls with flags 5: first with no array to learn the count, then with an array of room 3.
  EXPECT_TRUE(Called("enumerateDevices(null,0,5)"));
  EXPECT_TRUE(Called("enumerateDevices(array,3,5)"));

  // A filling call that fills nothing leaves the processor.
  script_->filledCount = 0;
  // With nothing filled, a single CPU implementation record is returned.
  infos = context_.DeviceInfos();
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_STREQ(infos[0].name, "CPU implementation");
  // A filling call claiming more than it was given room for is held to the room.
  script_->filledCount = 9;
  // Nine claimed against room for three gives three records.
  EXPECT_EQ(context_.DeviceInfos().size(), 3u);
}

TEST_F(ContextOverScriptedEngine, TheDefaultDeviceByScore) {
  struct Case {
    std::vector<int32_t> accelerations;
    int32_t expected;  // acceleration of the default
  };
  // Acceleration 13 wins in either order; with neither 13 nor 0 present the first device is taken,
  // 0 is chosen over 8, and with no devices the default is the processor fallback with
  // acceleration 0.
  const Case cases[] = {
      {{0, 13}, 13},  // a preferred accelerator 13 wins
      {{13, 0}, 13},
      {{2, 4}, 2},    // nothing scores: the first
      {{0, 8}, 0},    // the processor, though not preferred
      {{8, 0, 0}, 0},
      {{}, 0},        // no devices: the processor fallback
  };
  std::string error;
  ASSERT_TRUE(context_.Initialize("/resources", neuvex::OutputMode_Blur, error));
  // DefaultDevice is null until UpdateDevices has listed devices.
  EXPECT_TRUE(context_.DefaultDevice().IsNull());  // not listed yet
  for (const Case& c : cases) {
    std::vector<std::string> names;
    script_->devices.clear();
    // All names are built before any c_str pointer is taken: DeviceInfo keeps the pointer, and
    // pushing into names afterwards could reallocate and leave earlier pointers dangling.
    for (size_t i = 0; i < c.accelerations.size(); ++i) names.push_back("device " + std::to_string(i));
    for (size_t i = 0; i < c.accelerations.size(); ++i)
      script_->devices.push_back(DeviceInfo{0, c.accelerations[i], 0, names[i].c_str()});
    // Announced and filled counts match, so every record is used.
    script_->deviceCount = script_->filledCount = static_cast<int32_t>(c.accelerations.size());
    context_.UpdateDevices(Context::kDefaultEnumerationFlags);
    const DeviceDescriptor chosen = context_.DefaultDevice();
    EXPECT_EQ(chosen.acceleration(), c.expected) << c.accelerations.size() << " devices";
    // The first of equal scores.
    if (c.accelerations.size() == 3) {
      // In {8, 0, 0} both zeros score alike, and the first of them, device 1, is chosen.
      EXPECT_EQ(chosen.name(), "device 1");
    }
  }
}

TEST_F(ContextOverScriptedEngine, OpenDeviceFindsItsIndexesInAFreshList) {
  script_->devices = {DeviceInfo{0, 0, 0, "CPU"}, DeviceInfo{0, 13, 0, "GPU"}, DeviceInfo{0, 5, 0, "Helper"}};
  script_->deviceCount = script_->filledCount = 3;
  std::string text;
  ASSERT_TRUE(context_.Initialize("/resources", neuvex::OutputMode_Blur, text));
  // Without a model, OpenDevice fails before it looks for a device.
  EXPECT_FALSE(context_.OpenDevice(DeviceDescriptor(), DeviceDescriptor(), text));
  EXPECT_EQ(text, "No model loaded");
  ASSERT_TRUE(context_.LoadModel("/models/a.json", text));
  // Not listed yet: no default to open.
  EXPECT_FALSE(context_.OpenDevice(DeviceDescriptor(), DeviceDescriptor(), text));
  EXPECT_EQ(text, "Device not found");

  context_.UpdateDevices(Context::kDefaultEnumerationFlags);
  const std::vector<DeviceDescriptor> devices = context_.AvailableDevices();
  script_->calls.clear();
  // The default resolves to the GPU at index 1; a helper the list does not hold opens as -1
  // instead of failing.
  ASSERT_TRUE(context_.OpenDevice(DeviceDescriptor(), DeviceDescriptor(7, "Elsewhere", 5, true, false), text));
  EXPECT_TRUE(Called("openDevice(1,-1)"));  // the default, no helper
  // The message names the device as the engine reports it, not as the list named it.
  EXPECT_EQ(text, "Opened Neuvex device \"Fake device\"");
  // Explicit descriptors map to their positions 0 and 2 in the list.
  ASSERT_TRUE(context_.OpenDevice(devices[0], devices[2], text));
  EXPECT_TRUE(Called("openDevice(0,2)"));
  EXPECT_TRUE(context_.IsUsable());

  // The library no longer lists the device: it is not found, and the open device stays.
  script_->devices.erase(script_->devices.begin());
  script_->deviceCount = script_->filledCount = 2;
  // The removed CPU is not found although it was in the list from UpdateDevices, and the device
  // opened before stays usable.
  EXPECT_FALSE(context_.OpenDevice(devices[0], DeviceDescriptor(), text));
  EXPECT_EQ(text, "Device not found");
  EXPECT_TRUE(context_.IsUsable());
}

TEST_F(ContextOverScriptedEngine, OutputFormatsAreCheckedBeforeTheyAreUsed) {
  // No devices, so Ready opens the default, which with an empty list is the processor fallback.
  script_->deviceCount = 0;
  Ready();
  uint8_t pixels[16] = {};
  Context::VideoFrame input;
  input.plane0 = pixels;
  input.width = 2;
  input.height = 2;
  // Stride 8 is two BGRA pixels of 4 bytes each.
  input.stride = 8;
  input.pixelFormat = neuvex::PixelFormat_BGRA;
  input.timestamp = 99;
  struct Case {
    ImageFormat answer;
    const char* refusal;  // null: accepted
    int32_t height, chromaStride;
    uint64_t size;
  };
  // Each answer is {format, width, height, stride, 0}. For I420 the answered height 1620 spans
  // luma and chroma, giving a frame height of 1620 × 2 / 3 = 1080 and a chroma stride of 1920 / 2
  // = 960; NV21 keeps the full stride for chroma, and 6 rows give 4. Sizes are stride × answered
  // height, except for the bitmap, whose size is its stride, 86. The third size exceeds 32 bits.
  const Case cases[] = {
      {{neuvex::PixelFormat_I420, 1920, 1620, 1920, 0}, nullptr, 1080, 960, 1920ull * 1620},
      {{neuvex::PixelFormat_NV21, 8, 6, 8, 0}, nullptr, 4, 8, 48},
      {{neuvex::PixelFormat_BGRA, 0x7fffffff / 4, 0x7fffffff, 0x7ffffffc, 0}, nullptr, 0x7fffffff,
       0, 0x7ffffffcull * 0x7fffffffull},  // 64-bit size
      {{neuvex::PixelFormat_Bitmap, 4, 2, 86, 0}, nullptr, 2, 0, 86},
      {{9, 4, 2, 1, 0}, nullptr, 2, 0, 2},  // unknown: left to the caller
      {{neuvex::PixelFormat_BGRA, 4, 0, 16, 0}, "size or stride not positive"},
      {{neuvex::PixelFormat_BGRA, -4, 2, 16, 0}, "size or stride not positive"},
      {{neuvex::PixelFormat_BGRA, 4, 2, -16, 0}, "size or stride not positive"},
      {{neuvex::PixelFormat_BGRA, 4, 2, 15, 0}, "stride below a row"},
      {{neuvex::PixelFormat_BGR24, 4, 2, 11, 0}, "stride below a row"},
      {{neuvex::PixelFormat_NV12, 4, 1, 4, 0}, "no rows"},
      {{neuvex::PixelFormat_I420, 5, 6, 5, 0}, "chroma stride below a row"},
      {{neuvex::PixelFormat_BGRA, 0x40000000, 2, 0x7fffffff, 0}, "width too large"},
      {{neuvex::PixelFormat_Bitmap, 4, 2, 53, 0}, "bitmap shorter than its header"},
  };
  for (const Case& c : cases) {
    // Refusals: 15 is below 4 pixels × 4 bytes = 16, 11 below 4 × 3 = 12 for BGR24, one NV12 row
    // leaves 1 × 2 / 3 = 0 image rows, and width 0x40000000 at 4 bytes a pixel reaches 2^32 bytes.
    script_->runOutput = c.answer;
    Context::VideoFrame output;
    std::string error;
    const bool ran = context_.Run(input, output, error);
    const std::string what = "code " + std::to_string(c.answer.pixelFormat) + " stride " + std::to_string(c.answer.stride);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(ran) << what << ": " << error;
      EXPECT_EQ(output.height, c.height) << what;
      EXPECT_EQ(output.chromaStride, c.chromaStride) << what;
      EXPECT_EQ(output.size, c.size) << what;
      // The input's timestamp 99 is carried over to the output.
      EXPECT_EQ(output.timestamp, 99);
    } else {
      EXPECT_FALSE(ran) << what;
      // Refusals are matched by part of the message, not the whole text.
      EXPECT_NE(error.find(c.refusal), std::string::npos) << what << ": " << error;
    }
  }
  // The bitmap switch is checked the same way and keeps the timestamp.
  script_->runOutput = ImageFormat{neuvex::PixelFormat_BGRA, 4, 2, 16, 0};
  Context::VideoFrame output;
  std::string error;
  ASSERT_TRUE(context_.Run(input, output, error));
  // The bitmap format answered afterwards is checked like a run's answer: 20 bytes are too short
  // for a bitmap header.
  script_->bitmapOutput = ImageFormat{neuvex::PixelFormat_Bitmap, 4, 2, 20, 0};
  EXPECT_FALSE(context_.GetOutputBmpSize(output, error));
  EXPECT_NE(error.find("bitmap shorter than its header"), std::string::npos) << error;
}

TEST_F(ContextOverScriptedEngine, LayerTimingIsArmedForOneRun) {
  script_->deviceCount = 0;
  Ready();
  uint8_t pixels[16] = {};
  Context::VideoFrame input;
  input.plane0 = pixels;
  input.width = input.height = 2;
  input.stride = 8;
  input.pixelFormat = neuvex::PixelFormat_BGRA;
  Context::VideoFrame output;
  std::string error;
  // Arms timing for the next run only: level 3 is set before that run and set back to 0 before the
  // following one, whether Run or RunWithAlpha is called.
  context_.DebugLayerTimingOnNextRunForTesting();
  ASSERT_TRUE(context_.RunWithAlpha(input, input, output, error)) << error;
  ASSERT_TRUE(context_.Run(input, output, error)) << error;
  EXPECT_EQ(script_->calls,
            (std::vector<std::string>{"setLayerTimingLevel(3)", "runWithAlpha", "setLayerTimingLevel(0)", "run"}));

  Context::VideoFrame empty;
  // A frame without plane data is refused as a null frame.
  EXPECT_FALSE(context_.Run(empty, output, error));
  EXPECT_EQ(error, "Null frame");
}

TEST_F(ContextOverScriptedEngine, OutputSizeIsFixedOnlyWithBothSides) {
  Ready(false);
  std::string error;
  // With both sides given, the size is passed with 0 as the third argument; with either side 0 the
  // context passes 0, 0, -1 instead, as the log below shows.
  ASSERT_TRUE(context_.SetOutputSize(640, 480, error));
  ASSERT_TRUE(context_.SetOutputSize(0, 480, error));
  ASSERT_TRUE(context_.SetOutputSize(640, 0, error));
  EXPECT_EQ(script_->calls,
            (std::vector<std::string>{"setOutputSize(640,480,0)", "setOutputSize(0,0,-1)", "setOutputSize(0,0,-1)"}));
}

TEST_F(ContextOverScriptedEngine, ModelPathsAreComparedByElementAndDeviceChangesAreTold) {
  Ready(false);
  std::string text;
  // The double slash names the same file element by element, so nothing is reloaded and the text
  // stays empty.
  ASSERT_TRUE(context_.LoadModel("/models//a.json", text));  // the same path
  EXPECT_TRUE(script_->calls.empty());
  EXPECT_EQ(text, "");
  // The scripted engine reports another device after the next load, and LoadModel reports the
  // change in its text.
  script_->deviceNameAfterLoad = "Other device";
  ASSERT_TRUE(context_.LoadModel("/models/b.json", text));
  EXPECT_EQ(text, "Changed Neuvex device from Fake device to Other device");
  EXPECT_TRUE(Called("loadModel(/models/b.json)"));
}

TEST_F(ContextOverScriptedEngine, PropertyTextsAreCappedAtTheirBuffer) {
  // Static because the descriptors keep pointers to these names and entries; the entry list ends
  // with a null name.
  static const char* const kModes[] = {"fast", "exact", nullptr};
  static neuvex::PropertyEnumEntry entries[] = {{kModes[0], 1}, {kModes[1], 2}, {nullptr, 0}};
  script_->properties = {
      neuvex::PropertyDescriptor{"label", "Label", neuvex::PropertyType_String, 0, nullptr},
      neuvex::PropertyDescriptor{"mode", "Mode", neuvex::PropertyType_Enum, 0, entries},
      neuvex::PropertyDescriptor{"strength", "Strength", neuvex::PropertyType_Number2, 10, nullptr},
  };
  script_->values = {
      {"label", false, 0, true, true, 5, "abcdefgh"},  // five bytes, no zero byte
      {"mode", true, 2, true, true, 0, "x"},
      {"strength", true, 4.5, false, true, 0, ""},
  };
  Ready(false);
  std::vector<Context::NeuvexProperty> list;
  std::string error;
  ASSERT_TRUE(context_.GetAllProperties(list, error)) << error;
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].currStringValue, "abcde");
  EXPECT_EQ(list[0].currNumericValue, 0);  // not readable as a number
  // Enumerations are typed enum and list their entry names up to the null terminator; Number2
  // properties are typed number and keep their maximum.
  EXPECT_EQ(list[1].type, "enum");
  EXPECT_EQ(list[1].possibleEnumValues, (std::vector<std::string>{"fast", "exact"}));
  EXPECT_EQ(list[1].currStringValue, "");
  EXPECT_EQ(list[2].type, "number");
  EXPECT_EQ(list[2].maxPossibleNumericValue, 10);
  EXPECT_EQ(list[2].currNumericValue, 4.5);

  // Neither read works: both texts, one after the other.
  script_->values[0].textReadable = false;
  list.clear();
  EXPECT_FALSE(context_.GetAllProperties(list, error));
  EXPECT_EQ(error, "Failed to fetch numeric property label.Failed to fetch string property label.");
  // When even the size cannot be read, the second message names the size fetch instead.
  script_->values[0].sizeReadable = false;
  EXPECT_FALSE(context_.GetAllProperties(list, error));
  EXPECT_EQ(error, "Failed to fetch numeric property label.Failed to fetch size of string for property label.");

  // An unknown type code on the first property fails the whole call, and nothing is appended.
  script_->properties[0].type = 9;
  list.clear();
  EXPECT_FALSE(context_.GetAllProperties(list, error));
  EXPECT_EQ(error, "Unknow property type");
  EXPECT_TRUE(list.empty());
  // An engine with no properties at all fails the call too.
  script_->properties.clear();
  EXPECT_FALSE(context_.GetAllProperties(list, error));
  EXPECT_EQ(error, "Can't get Neuvex properties");
}

}  // namespace
