// The stand-in effects engine through its operations: devices from the device
// file, models, output modes and formats, copies of the pictures it is given,
// supplied alpha planes, layer timing, and probes that end on request.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "effects/effects_engine.h"
#include "../lib/ends_within.h"
#include "../lib/test_files.h"

namespace {

using namespace std::chrono_literals;
using namespace neuvex;
using neuvex::standin::EffectsEngine;
using pellix_test::ReadFile;
using pellix_test::TempDir;
using pellix_test::WriteFile;

// Drives the effects engine through its public calls, against files in a temporary directory. Make
// writes neuvex.json and devices.json before init, and Ready also loads a luma model and opens
// device 0. Each test then checks the return codes and the exact getLastError text. The engine
// needs the order init, loadModel, openDevice, then run; each run fixes the output format that
// getOutput and switchOutputToBitmap must be given afterwards. The probe test runs probeDevices on
// a second thread and ends it with terminateProbes.
constexpr const char kLumaModel[] = R"({"segmentation": {"rule": "luma", "threshold": 128}})";

// A BGRA frame (fourth byte unused) whose left half is bright, right half dark.
struct Frame {
  int width, height;
  std::vector<uint8_t> bytes;
  ImageFormat format;
  // The stride is exactly 4 * w with no padding, and there is no chroma plane. In Frame(4, 2),
  // columns 0 and 1 are 200 and columns 2 and 3 are 40, so a luma threshold of 128 splits the
  // frame down the middle.
  Frame(int w, int h, uint8_t bright = 200, uint8_t dark = 40)
      : width(w), height(h), bytes(static_cast<size_t>(w) * h * 4), format{PixelFormat_BGRA, w, h, 4 * w, 0} {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        uint8_t* p = &bytes[(static_cast<size_t>(y) * w + x) * 4];
        p[0] = p[1] = p[2] = x < w / 2 ? bright : dark;
        // The fourth byte is zeroed so that it compares equal when the pass-through output is
        // matched against bytes.
        p[3] = 0;
      }
  }
};

class EffectsEngineTest : public ::testing::Test {
 protected:
  // An empty argument leaves the matching file untouched, so any file already in dir_ is read
  // again. EXPECT rather than ASSERT lets a failed init still return the engine, so later checks
  // can report on it.
  std::unique_ptr<EffectsEngine> Make(const std::string& settings = "", const std::string& devices = "") {
    if (!settings.empty()) WriteFile(dir_ / "neuvex.json", settings);
    if (!devices.empty()) WriteFile(dir_ / "devices.json", devices);
    auto engine = std::make_unique<EffectsEngine>();
    EXPECT_EQ(engine->init(dir_.str().c_str()), 0) << engine->getLastError();
    return engine;
  }

  // Initialised, with a model loaded and a device opened.
  std::unique_ptr<EffectsEngine> Ready(const std::string& settings = "", const std::string& model = kLumaModel) {
    auto engine = Make(settings);
    WriteFile(dir_ / "model.json", model);
    EXPECT_EQ(engine->loadModel((dir_ / "model.json").c_str()), 0) << engine->getLastError();
    // Helper index -1 opens device 0 with no helper; when there is no device file, index 0 is the
    // built-in processor.
    EXPECT_EQ(engine->openDevice(0, -1), 0) << engine->getLastError();
    return engine;
  }

  // A bitmap's stride is its whole file size, so it alone is the byte count. Every other format
  // needs stride * height, computed in 64 bits; for a tall NV21 plane the height already includes
  // the chroma rows.
  static std::vector<uint8_t> Output(EffectsEngine& engine, const ImageFormat& format) {
    std::vector<uint8_t> bytes(static_cast<size_t>(format.pixelFormat == PixelFormat_Bitmap
                                                       ? format.stride
                                                       : static_cast<int64_t>(format.stride) * format.height));
    EXPECT_EQ(engine.getOutput(&format, bytes.data(), 0), 0) << engine.getLastError();
    return bytes;
  }

  // gtest builds a new fixture for each test, so each test starts with its own empty directory.
  TempDir dir_;
};

// The engine checks in this order: initialised, model loaded, device opened. getOutput separately
// refuses to run until a run has succeeded.
TEST_F(EffectsEngineTest, RunsNeedAModelAndADevice) {
  Frame frame(4, 2);
  ImageFormat out{};
  EffectsEngine fresh;
  EXPECT_NE(fresh.run(&frame.format, frame.bytes.data(), nullptr, &out), 0);
  EXPECT_STREQ(fresh.getLastError(), "Not initialized");
  auto engine = Make();
  EXPECT_NE(engine->run(&frame.format, frame.bytes.data(), nullptr, &out), 0);
  EXPECT_STREQ(engine->getLastError(), "No model loaded");
  WriteFile(dir_ / "model.json", kLumaModel);
  ASSERT_EQ(engine->loadModel((dir_ / "model.json").c_str()), 0);
  EXPECT_NE(engine->run(&frame.format, frame.bytes.data(), nullptr, &out), 0);
  EXPECT_STREQ(engine->getLastError(), "No device opened");
  EXPECT_NE(engine->getOutput(&out, frame.bytes.data(), 0), 0);
  EXPECT_STREQ(engine->getLastError(), "No output: run first");
}

TEST_F(EffectsEngineTest, DevicesComeFromTheDeviceFileAndTheFlags) {
  auto engine = Make("", R"({"devices": [
      {"name": "GPU", "acceleration": 13, "kind": 2, "reserved": 5},
      {"name": "Hidden NPU", "acceleration": 19, "requiresFlags": 1073741824},
      {"name": "CPU"}]})");
  // The mask 0xBFFFFFFF clears bit 30 (1073741824), which Hidden NPU requires, so only 2 devices
  // are counted; the full mask counts all 3. A null array with capacity 0 only counts.
  EXPECT_EQ(engine->enumerateDevices(nullptr, 0, 0xBFFFFFFF), 2);
  EXPECT_EQ(engine->enumerateDevices(nullptr, 0, 0xFFFFFFFF), 3);
  DeviceInfo infos[3] = {};
  // With room for one entry, the call fills one and returns 1 rather than the total; kind and
  // reserved are copied through from the file.
  ASSERT_EQ(engine->enumerateDevices(infos, 1, 0xBFFFFFFF), 1);  // room for one
  EXPECT_STREQ(infos[0].name, "GPU");
  EXPECT_EQ(infos[0].acceleration, 13);
  EXPECT_EQ(infos[0].kind, 2);
  EXPECT_EQ(infos[0].reserved, 5);
  // With room for three, the hidden entry is still skipped, so CPU moves up to index 1.
  ASSERT_EQ(engine->enumerateDevices(infos, 3, 0xBFFFFFFF), 2);
  EXPECT_STREQ(infos[1].name, "CPU");

  // The second argument is a helper index; 0 points at the GPU entry and is accepted.
  EXPECT_EQ(engine->openDevice(1, 0), 0);
  EXPECT_STREQ(engine->getDeviceName(), "CPU");
  EXPECT_NE(engine->openDevice(2, -1), 0);
  // Range errors count only the devices the last enumeration made visible.
  EXPECT_STREQ(engine->getLastError(), "Device index 2 is out of range (2 devices)");
  EXPECT_NE(engine->openDevice(0, 5), 0);
  EXPECT_STREQ(engine->getLastError(), "Helper device index 5 is out of range (2 devices)");

  // Without a device file: no devices, and index 0 is the built-in processor.
  TempDir other;
  // A directory without devices.json enumerates nothing and reports an empty device name until a
  // device is opened; index 0 then falls back to CPU implementation.
  EffectsEngine bare;
  ASSERT_EQ(bare.init(other.str().c_str()), 0);
  EXPECT_EQ(bare.enumerateDevices(nullptr, 0, 0xBFFFFFFF), 0);
  EXPECT_STREQ(bare.getDeviceName(), "");
  ASSERT_EQ(bare.openDevice(0, -1), 0) << bare.getLastError();
  EXPECT_STREQ(bare.getDeviceName(), "CPU implementation");

  // enumerateDevices reads the rewritten file again, reports -1, and names the missing field in
  // the error message.
  WriteFile(dir_ / "devices.json", R"({"devices": [{"acceleration": 1}]})");
  EXPECT_EQ(engine->enumerateDevices(nullptr, 0, 0), -1);
  EXPECT_EQ(std::string(engine->getLastError()), dir_ / "devices.json" + " is not valid: 'devices[0].name' is missing");
}

TEST_F(EffectsEngineTest, ModelFilesAreChecked) {
  auto engine = Make();
  struct Case {
    const char* document;
    std::string message;
  };
  const std::string path = dir_ / "model.json";
  // Each case breaks one rule. The first message has no 'Model' prefix, because JSON that is not
  // an object is refused before it is treated as a model.
  const Case cases[] = {
      {"[]", path + " is not valid: not a JSON object"},
      {R"({"pipeline": "vad"})", "Model " + path + " is not an effects model (it has no \"segmentation\")"},
      {R"({"segmentation": {"rule": "depth"}})",
       "Model " + path + " is not valid: 'segmentation.rule' must be \"luma\" or \"chromaKey\""},
      {R"({"segmentation": {"rule": "luma", "threshold": 300}})",
       "Model " + path + " is not valid: 'segmentation.threshold' must be an integer from 0 to 256"},
      {R"({"segmentation": {"rule": "chromaKey", "colour": "green"}})",
       "Model " + path + " is not valid: 'segmentation.colour' must be \"#rrggbb\" or a number 0xRRGGBB"},
  };
  for (const Case& c : cases) {
    WriteFile(path, c.document);
    EXPECT_NE(engine->loadModel(path.c_str()), 0) << c.document;
    EXPECT_EQ(engine->getLastError(), c.message);
  }
  EXPECT_NE(engine->loadModel((dir_ / "missing.json").c_str()), 0);
  // rfind at position 0 tests for a prefix, so whatever the engine adds after the path is not
  // checked.
  EXPECT_EQ(std::string(engine->getLastError()).rfind("Could not open " + (dir_ / "missing.json"), 0), 0u);
}

TEST_F(EffectsEngineTest, AModelMayMoveAnOpenEngineToItsDevice) {
  auto engine = Make("", R"({"devices": [{"name": "CPU"}, {"name": "NPU", "acceleration": 19}]})");
  ASSERT_EQ(engine->enumerateDevices(nullptr, 0, 0xBFFFFFFF), 2);
  ASSERT_EQ(engine->openDevice(0, -1), 0);
  WriteFile(dir_ / "model.json", R"({"segmentation": {"rule": "luma"}, "device": "NPU"})");
  // The model's device field moves the already open engine from CPU to the named NPU.
  ASSERT_EQ(engine->loadModel((dir_ / "model.json").c_str()), 0) << engine->getLastError();
  EXPECT_STREQ(engine->getDeviceName(), "NPU");
  WriteFile(dir_ / "model.json", R"({"segmentation": {"rule": "luma"}, "device": "TPU"})");
  EXPECT_NE(engine->loadModel((dir_ / "model.json").c_str()), 0);
  // A device name that nothing enumerated makes loadModel fail with that name in the message.
  EXPECT_EQ(engine->getLastError(), "Model " + (dir_ / "model.json") + " needs the device TPU");
}

TEST_F(EffectsEngineTest, EachModeAnswersItsFormatUnlessTheSettingsForceOne) {
  Frame frame(8, 4);
  struct Case {
    int32_t mode;
    int32_t code;
  };
  // Every mode runs on the same 8 x 4 frame; only the reported pixel format must change between
  // modes.
  const Case cases[] = {{EffectsEngine::Alpha, PixelFormat_Alpha},       {EffectsEngine::ChequerBoard, PixelFormat_BGRA},
                        {EffectsEngine::Blur, PixelFormat_BGRA},         {EffectsEngine::Overlay, PixelFormat_BGRA},
                        {EffectsEngine::Bgra, PixelFormat_BGRAAlpha},    {EffectsEngine::Passthrough, PixelFormat_BGRA}};
  auto engine = Ready();
  for (const Case& c : cases) {
    ASSERT_EQ(engine->setOutputMode(c.mode), 0);
    ImageFormat out{};
    ASSERT_EQ(engine->run(&frame.format, frame.bytes.data(), nullptr, &out), 0) << engine->getLastError();
    EXPECT_EQ(out.pixelFormat, c.code) << "mode " << c.mode;
  }
  // A mode outside the six above is refused, and its number is quoted in the error.
  EXPECT_NE(engine->setOutputMode(6), 0);
  EXPECT_STREQ(engine->getLastError(), "Unsupported output mode 6");

  // Alpha mode: the mask itself, 255 where the frame is bright.
  ASSERT_EQ(engine->setOutputMode(EffectsEngine::Alpha), 0);
  ImageFormat out{};
  ASSERT_EQ(engine->run(&frame.format, frame.bytes.data(), nullptr, &out), 0);
  const std::vector<uint8_t> mask = Output(*engine, out);
  // The first eight bytes are the first row: columns 0 to 3 are 200, at or above the threshold
  // 128, and become 255; columns 4 to 7 are 40 and become 0.
  EXPECT_EQ(std::vector<uint8_t>(mask.begin(), mask.begin() + 8), (std::vector<uint8_t>{255, 255, 255, 255, 0, 0, 0, 0}));

  TempDir forced;
  WriteFile(forced / "model.json", kLumaModel);
  // The settings force pixel format 6 whatever the output mode, and round each row up to 32 bytes.
  WriteFile(forced / "neuvex.json", R"({"outputPixelFormat": 6, "outputRowAlignment": 32})");
  EffectsEngine nv21;
  ASSERT_EQ(nv21.init(forced.str().c_str()), 0) << nv21.getLastError();
  ASSERT_EQ(nv21.loadModel((forced / "model.json").c_str()), 0);
  ASSERT_EQ(nv21.openDevice(0, -1), 0);
  ASSERT_EQ(nv21.run(&frame.format, frame.bytes.data(), nullptr, &out), 0) << nv21.getLastError();
  EXPECT_EQ(out.pixelFormat, PixelFormat_NV21);
  // 4 luma rows plus (4 + 1) / 2 = 2 chroma rows give a height of 6.
  EXPECT_EQ(out.height, 6);  // one tall plane
  // 8 bytes of luma per row, rounded up to the 32-byte alignment.
  EXPECT_EQ(out.stride, 32);
}

TEST_F(EffectsEngineTest, AFixedOutputSizeScalesTheOutput) {
  auto engine = Ready();
  Frame frame(8, 4);
  // The 8 x 4 frame is scaled to 4 x 2, so each output pixel covers two columns of the input.
  ASSERT_EQ(engine->setOutputSize(4, 2, 0), 0);
  ImageFormat out{};
  ASSERT_EQ(engine->run(&frame.format, frame.bytes.data(), nullptr, &out), 0) << engine->getLastError();
  EXPECT_EQ(out.width, 4);
  EXPECT_EQ(out.height, 2);
  const std::vector<uint8_t> bytes = Output(*engine, out);
  EXPECT_EQ(bytes[0], 200);   // left half
  // Byte 12 starts pixel 3 at 4 bytes per pixel, which is in the dark right half.
  EXPECT_EQ(bytes[12], 40);   // right half
  // Setting 0 x 0 returns to the frame's own size, so the next run is 8 wide again.
  ASSERT_EQ(engine->setOutputSize(0, 0, -1), 0);
  ASSERT_EQ(engine->run(&frame.format, frame.bytes.data(), nullptr, &out), 0);
  EXPECT_EQ(out.width, 8);
  // A zero in just one dimension is refused, and the error gives the size as written.
  EXPECT_NE(engine->setOutputSize(0, 4, 0), 0);
  EXPECT_STREQ(engine->getLastError(), "Invalid output size 0x4");
}

TEST_F(EffectsEngineTest, OutputIsHandedOutOnlyInTheFormatOfTheLastRun) {
  auto engine = Ready();
  Frame frame(4, 2);
  ImageFormat out{};
  ASSERT_EQ(engine->run(&frame.format, frame.bytes.data(), nullptr, &out), 0);
  std::vector<uint8_t> bytes(64);
  ImageFormat other = out;
  // Any field that differs from the last run's format, here the stride, makes getOutput refuse.
  other.stride += 4;
  EXPECT_NE(engine->getOutput(&other, bytes.data(), 0), 0);
  EXPECT_STREQ(engine->getLastError(), "The output format is not the one of the last run");
  // The default mode hands the frame back unchanged, so the output equals the unpadded input
  // bytes.
  EXPECT_EQ(Output(*engine, out), frame.bytes);  // pass-through
}

TEST_F(EffectsEngineTest, TheBitmapSwitchRewritesTheLastOutput) {
  auto engine = Ready();
  Frame frame(3, 2);
  ImageFormat out{};
  ImageFormat bitmap{};
  // Switching needs a previous run's output to rewrite.
  EXPECT_NE(engine->switchOutputToBitmap(&bitmap), 0);
  EXPECT_STREQ(engine->getLastError(), "No output to switch: run first");
  for (int32_t mode : {EffectsEngine::Passthrough, EffectsEngine::Bgra}) {
    ASSERT_EQ(engine->setOutputMode(mode), 0);
    ASSERT_EQ(engine->run(&frame.format, frame.bytes.data(), nullptr, &out), 0);
    ASSERT_EQ(engine->switchOutputToBitmap(&bitmap), 0) << engine->getLastError();
    const int bits = mode == EffectsEngine::Bgra ? 32 : 24;
    // Bitmap rows are padded to 4 bytes: 3 pixels * 24 bits = 72 bits, (72 + 31) / 32 * 4 = 12
    // bytes; at 32 bits it is also 12.
    const int rowBytes = (3 * bits + 31) / 32 * 4;
    EXPECT_EQ(bitmap.pixelFormat, PixelFormat_Bitmap);
    EXPECT_EQ(bitmap.width, 3);
    EXPECT_EQ(bitmap.height, 2);
    // The stride is the 54-byte header plus both rows, 54 + 2 * 12 = 78, so Output reads the whole
    // file.
    EXPECT_EQ(bitmap.stride, 54 + 2 * rowBytes);
    const std::vector<uint8_t> bmp = Output(*engine, bitmap);
    // Byte 28 of the header holds the bits per pixel.
    EXPECT_EQ(bmp[28], bits);
    // Bottom-up: the last row of the bitmap is the top row of the frame.
    const uint8_t* top = bmp.data() + 54 + rowBytes;
    EXPECT_EQ(top[0], 200);
    // Pixel 2 starts at 2 * bits / 8 bytes. With w = 3 only column 0 lies left of w / 2 = 1, so
    // pixel 2 is dark.
    EXPECT_EQ(top[2 * bits / 8], 40);
    if (bits == 32) {
      EXPECT_EQ(top[3], 255);  // the mask as alpha
    }
  }
}

TEST_F(EffectsEngineTest, PicturesAreCopiedWhenTheyAreSet) {
  auto engine = Ready();
  ASSERT_EQ(engine->setOutputMode(EffectsEngine::Overlay), 0);
  // A 1 x 1 blue background, and a 1 x 1 overlay of premultiplied half red.
  std::vector<uint8_t> blue = {255, 0, 0};
  const ImageFormat blueFormat{PixelFormat_BGR24, 1, 1, 3, 0};
  // The background and the overlay are set through pointers, so the assignments below check that
  // the engine kept its own copies.
  ASSERT_EQ(engine->setBackground(&blueFormat, blue.data(), nullptr), 0) << engine->getLastError();
  std::vector<uint8_t> red = {0, 0, 100, 128};
  ASSERT_EQ(engine->setOverlay(red.data(), 1, 1, 4), 0);
  blue.assign(3, 7);  // the caller's memory changes after the calls
  red.assign(4, 7);

  Frame frame(2, 1);  // bright foreground at the left, dark background at the right
  ImageFormat out{};
  ASSERT_EQ(engine->run(&frame.format, frame.bytes.data(), nullptr, &out), 0) << engine->getLastError();
  const std::vector<uint8_t> bytes = Output(*engine, out);
  // Background where the mask is 0, overlay on top: c = overlay c + (c * 127 + 127) / 255.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 4, bytes.begin() + 7), (std::vector<uint8_t>{127, 0, 100}));
  // Red of pixel 0 is 100 + (200 * 127 + 127) / 255 = 100 + 100 = 200.
  EXPECT_EQ(bytes[2], 100 + (200 * 127 + 127) / 255);  // the foreground stays, under the overlay

  // A null overlay removes it, so pixel 1 shows the stored blue 255 even though the caller's copy
  // now holds 7.
  ASSERT_EQ(engine->setOverlay(nullptr, 0, 0, 0), 0);
  ASSERT_EQ(engine->run(&frame.format, frame.bytes.data(), nullptr, &out), 0);
  EXPECT_EQ(Output(*engine, out)[4], 255);
  // A stride of 4 is too small for two 4-byte pixels, and the error names the sizes as given.
  EXPECT_NE(engine->setOverlay(red.data(), 2, 1, 4), 0);
  EXPECT_STREQ(engine->getLastError(), "Invalid overlay 2x1, stride 4");
}

TEST_F(EffectsEngineTest, ASuppliedAlphaPlaneReplacesTheModelRule) {
  auto engine = Ready();
  ASSERT_EQ(engine->setOutputMode(EffectsEngine::Alpha), 0);
  Frame frame(4, 2);
  // A 2 x 1 plane with padding, scaled to the frame: right half foreground.
  const uint8_t plane[4] = {0, 255, 9, 9};
  const ImageFormat alpha{PixelFormat_Alpha, 2, 1, 4, 0};
  ImageFormat out{};
  ASSERT_EQ(engine->runWithAlpha(&frame.format, frame.bytes.data(), nullptr, &alpha, plane, &out), 0)
      << engine->getLastError();
  // Each plane pixel covers two frame columns in both rows. This is the opposite of what the luma
  // rule would give for the bright left half, which shows the plane replaced the rule.
  EXPECT_EQ(Output(*engine, out), (std::vector<uint8_t>{0, 0, 255, 255, 0, 0, 255, 255}));

  const ImageFormat wrong{PixelFormat_BGRA, 1, 1, 4, 0};
  EXPECT_NE(engine->runWithAlpha(&frame.format, frame.bytes.data(), nullptr, &wrong, plane, &out), 0);
  // A plane that is not single-channel alpha is refused by its format number.
  EXPECT_STREQ(engine->getLastError(), "Unsupported alpha plane format 7");
  EXPECT_NE(engine->runWithAlpha(&frame.format, frame.bytes.data(), nullptr, &alpha, nullptr, &out), 0);
  EXPECT_STREQ(engine->getLastError(), "No alpha plane given");
}

TEST_F(EffectsEngineTest, LayerTimingIsReportedWhileALevelIsSet) {
  auto engine = Ready(R"({"layerTimingLog": "timing.log"})");
  Frame frame(4, 2);
  ImageFormat out{};
  ASSERT_EQ(engine->run(&frame.format, frame.bytes.data(), nullptr, &out), 0);
  // While the level is 0 nothing is logged, though the file may already exist.
  EXPECT_EQ(ReadFile(dir_ / "timing.log"), "");
  ASSERT_EQ(engine->setLayerTimingLevel(3), 0);
  ASSERT_EQ(engine->setOutputMode(EffectsEngine::Blur), 0);
  ASSERT_EQ(engine->run(&frame.format, frame.bytes.data(), nullptr, &out), 0);
  ASSERT_EQ(engine->setLayerTimingLevel(0), 0);
  ASSERT_EQ(engine->run(&frame.format, frame.bytes.data(), nullptr, &out), 0);
  const std::string log = ReadFile(dir_ / "timing.log");
  EXPECT_EQ(log.rfind("layer timing (level 3): decode ", 0), 0u) << log;
  // Only the level-3 run logs anything, and it writes exactly one line; the run after the level
  // goes back to 0 adds none.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}

TEST_F(EffectsEngineTest, ConfiguredFailuresAnswerTheirText) {
  auto engine = Ready(R"({"failures": {"run": "The device was lost", "getOutput": "Copy failed"}})");
  Frame frame(4, 2);
  ImageFormat out{};
  // The configured run failure replaces the real work, and its text becomes the error message.
  EXPECT_NE(engine->run(&frame.format, frame.bytes.data(), nullptr, &out), 0);
  EXPECT_STREQ(engine->getLastError(), "The device was lost");
  WriteFile(dir_ / "neuvex.json", R"({"blurRadius": 65})");
  EffectsEngine bad;
  EXPECT_NE(bad.init(dir_.str().c_str()), 0);
  // A blur radius of 65 is one past the allowed range, so init itself fails and names the file.
  EXPECT_EQ(bad.getLastError(), dir_ / "neuvex.json" + " is not valid: 'blurRadius' must be an integer from 0 to 64");
}

// Probes run on a thread of the caller's.
TEST_F(EffectsEngineTest, ProbesTakeTheirTimeReportEachDeviceAndEndOnRequest) {
  // GPU is probed normally, NPU is set to fail its probe, and Hidden appears only when flag 2 is
  // given. Each probe takes 20 ms and writes to probe.log.
  auto engine = Make("", R"({"devices": [{"name": "GPU", "acceleration": 13}, {"name": "NPU", "probeFails": true},
                                         {"name": "Hidden", "requiresFlags": 2}],
                           "probeMilliseconds": 20, "probeLogFile": "probe.log"})");
  const char* logs = nullptr;
  // The mask has bit 0 for the usable GPU only; the failed NPU gets no bit, and Hidden is left out
  // without flag 2.
  EXPECT_EQ(engine->probeDevices(false, &logs, 0), 1u);
  EXPECT_STREQ(logs, "GPU: usable\nNPU: probe failed\n");
  // Listing with flag 2 reports all three devices without probing them, so the mask is 7.
  EXPECT_EQ(engine->probeDevices(true, &logs, 2), 7u);
  EXPECT_STREQ(logs, "GPU: listed\nNPU: listed\nHidden: listed\n");

  // A terminate that comes while no probe runs is not kept for the next one.
  engine->terminateProbes();
  // The earlier terminate is dropped, so this probe still finds the GPU usable.
  EXPECT_EQ(engine->probeDevices(false, &logs, 0), 1u);

  // A long probe ends soon after terminateProbes.
  WriteFile(dir_ / "devices.json", R"({"devices": [{"name": "GPU"}], "probeMilliseconds": 600000,
                                       "probeLogFile": "probe.log"})");
  // probe.log is emptied so that 'probe started' can only come from the probe that begins next.
  WriteFile(dir_ / "probe.log", "");
  auto probe = std::async(std::launch::async, [&engine] {
    const char* text = nullptr;
    const uint32_t mask = engine->probeDevices(false, &text, 0);
    // The text is copied into a std::string before the thread's result leaves it.
    return std::make_pair(mask, std::string(text));
  });
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Polling every 5 ms for up to 60 s, the call to terminateProbes below waits until the 600 s
  // probe is known to have begun.
  while (ReadFile(dir_ / "probe.log").find("probe started") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_NE(ReadFile(dir_ / "probe.log").find("probe started"), std::string::npos) << "the probe never started";
  engine->terminateProbes();
  pellix_test::EndsWithin(probe, 60s, "the probe after terminateProbes");
  const auto [mask, text] = probe.get();
  // A terminated probe reports no usable device, and its only log line says so.
  EXPECT_EQ(mask, 0u);
  EXPECT_EQ(text, "Probe terminated\n");
  EXPECT_NE(ReadFile(dir_ / "probe.log").find("probe ended, mask 0x00000000"), std::string::npos);
}

}  // namespace
