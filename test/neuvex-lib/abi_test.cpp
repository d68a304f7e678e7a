// The binary contract with the inference library: record layouts and the place of
// every operation in the tables of virtual operations. A reordered declaration
// would make the addons call the wrong operation of the real library.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "neuvex_interface.h"

namespace {

using namespace neuvex;

// Itanium C++ ABI: a pointer to a virtual member function holds 1 + the byte
// offset of its entry in the table of virtual operations.
template <class MemberFunction>
long SlotOf(MemberFunction member) {
  // Mirrors the two words of a pointer to member function: the first holds a function address or,
  // for a virtual operation, 1 plus the entry's byte offset, and the second is the adjustment
  // added to this before the call.
  struct Representation {
    uintptr_t pointer;
    ptrdiff_t adjustment;
  };
  // The copy below is meaningful only when both have the same size, so a target whose member
  // pointers are laid out differently fails to compile instead of reporting invented positions.
  static_assert(sizeof(MemberFunction) == sizeof(Representation));
  Representation r;
  // memcpy reads the object representation into the mirror struct, the standard way to view one
  // trivially copyable object as another type.
  std::memcpy(&r, &member, sizeof r);
  // An even first word is a plain function address; a nonzero adjustment points at a different
  // table. Either case returns -1, which matches no expected position, so the test fails instead
  // of passing by chance.
  if ((r.pointer & 1) == 0 || r.adjustment != 0) return -1;  // not a virtual operation of the first base
  // Worked example on a 64-bit target: getVersion at entry 2 has byte offset 16, so the first word
  // is 17 and (17 - 1) / 8 gives 2.
  return static_cast<long>((r.pointer - 1) / sizeof(void*));
}

// One checked position: the label printed on a mismatch, the position the compiler gave and the
// position the library expects.
struct Slot {
  const char* operation;
  long actual;
  long expected;
};

// EXPECT rather than ASSERT keeps the loop going, so one run reports every misplaced operation,
// not just the first.
void ExpectSlots(std::initializer_list<Slot> slots) {
  for (const Slot& slot : slots) EXPECT_EQ(slot.actual, slot.expected) << slot.operation;
}

// Stringizing builds labels such as "IEffectsEngine::getVersion". Taking &Class::operation needs
// exactly one member of that name, since an overloaded name cannot be deduced by the SlotOf
// template.
#define SLOT(Class, operation, position) Slot{#Class "::" #operation, SlotOf(&Class::operation), position}

// The reservedNN placeholders are pinned too: each keeps its entry occupied, so the named
// operations after it stay at their numbered places.
TEST(NeuvexContract, EffectsEngineOperationsKeepTheirSlots) {
  ExpectSlots({
      SLOT(IEffectsEngine, getVersion, 2),
      SLOT(IEffectsEngine, reserved03, 3),
      SLOT(IEffectsEngine, getLastError, 4),
      SLOT(IEffectsEngine, init, 5),
      SLOT(IEffectsEngine, loadModel, 6),
      SLOT(IEffectsEngine, enumerateDevices, 7),
      SLOT(IEffectsEngine, openDevice, 8),
      SLOT(IEffectsEngine, reserved09, 9),
      SLOT(IEffectsEngine, reserved10, 10),
      SLOT(IEffectsEngine, reserved11, 11),
      SLOT(IEffectsEngine, setOutputMode, 12),
      SLOT(IEffectsEngine, setOutputSize, 13),
      SLOT(IEffectsEngine, reserved14, 14),
      SLOT(IEffectsEngine, reserved15, 15),
      SLOT(IEffectsEngine, run, 16),
      SLOT(IEffectsEngine, getOutput, 17),
      SLOT(IEffectsEngine, reserved18, 18),
      SLOT(IEffectsEngine, reserved19, 19),
      SLOT(IEffectsEngine, reserved20, 20),
      SLOT(IEffectsEngine, reserved21, 21),
      SLOT(IEffectsEngine, setChequerColours, 22),
      SLOT(IEffectsEngine, setBackground, 23),
      SLOT(IEffectsEngine, reserved24, 24),
      SLOT(IEffectsEngine, setLayerTimingLevel, 25),
      SLOT(IEffectsEngine, setOverlay, 26),
      SLOT(IEffectsEngine, reserved27, 27),
      SLOT(IEffectsEngine, reserved28, 28),
      SLOT(IEffectsEngine, getDeviceName, 29),
      SLOT(IEffectsEngine, ListProperties, 30),
      SLOT(IEffectsEngine, SetPropertyNumber, 31),
      SLOT(IEffectsEngine, SetPropertyText, 32),
      SLOT(IEffectsEngine, GetPropertyNumber, 33),
      SLOT(IEffectsEngine, GetPropertyText, 34),
      SLOT(IEffectsEngine, probeDevices, 35),
      SLOT(IEffectsEngine, terminateProbes, 36),
      SLOT(IEffectsEngine, reserved37, 37),
      SLOT(IEffectsEngine, switchOutputToBitmap, 38),
      SLOT(IEffectsEngine, runWithAlpha, 39),
  });
}

// Factory operations fill entries 2 to 13 in order, with no placeholders between them.
TEST(NeuvexContract, FactoryOperationsKeepTheirSlots) {
  ExpectSlots({
      SLOT(IPipelineFactory, getVersion, 2),
      SLOT(IPipelineFactory, setCacheDirectory, 3),
      SLOT(IPipelineFactory, getDeviceList, 4),
      SLOT(IPipelineFactory, getLastError, 5),
      SLOT(IPipelineFactory, createLipSyncPipeline, 6),
      SLOT(IPipelineFactory, createVoiceGenPipeline, 7),
      SLOT(IPipelineFactory, createVadPipeline, 8),
      SLOT(IPipelineFactory, createSpeechToTextPipeline, 9),
      SLOT(IPipelineFactory, createTrackerPipeline, 10),
      SLOT(IPipelineFactory, createOcrPipeline, 11),
      SLOT(IPipelineFactory, createStreamingSpeechToTextPipeline, 12),
      SLOT(IPipelineFactory, createWhisperStreamingPipeline, 13),
  });
}

// The common operations sit at the same places in every pipeline interface.
template <class Pipeline>
void ExpectCommonSlots() {
  // Instantiated once per interface. &Pipeline::getVersion names the inherited member, so this
  // checks that the derived table still starts with the common operations at 2 to 9.
  ExpectSlots({
      SLOT(Pipeline, getVersion, 2),
      SLOT(Pipeline, getLastError, 3),
      SLOT(Pipeline, getDevice, 4),
      SLOT(Pipeline, ListProperties, 5),
      SLOT(Pipeline, SetPropertyNumber, 6),
      SLOT(Pipeline, SetPropertyText, 7),
      SLOT(Pipeline, GetPropertyNumber, 8),
      SLOT(Pipeline, GetPropertyText, 9),
  });
}

// Every interface is checked for the common block first; the operations each one adds then follow
// from entry 10 on.
TEST(NeuvexContract, PipelineOperationsKeepTheirSlots) {
  ExpectCommonSlots<IPipeline>();
  ExpectCommonSlots<ILipSyncPipeline>();
  ExpectCommonSlots<IVoiceGenPipeline>();
  ExpectCommonSlots<IVadPipeline>();
  ExpectCommonSlots<ISpeechToTextPipeline>();
  ExpectCommonSlots<IStreamingSpeechToTextPipeline>();
  ExpectCommonSlots<ITrackerPipeline>();
  ExpectCommonSlots<IOcrPipeline>();
  // A derived interface's own operations continue straight after entry 9. An interface placed at a
  // base other than the first would come out as -1 from SlotOf and fail here.
  ExpectSlots({
      SLOT(ILipSyncPipeline, getFaceStateSize, 10),
      SLOT(ILipSyncPipeline, extractFace, 11),
      SLOT(ILipSyncPipeline, replaceFace, 12),
      SLOT(ILipSyncPipeline, setNewAudio, 13),
      SLOT(ILipSyncPipeline, createEncodingContext, 14),
      SLOT(ILipSyncPipeline, releaseEncodingContext, 15),
      SLOT(ILipSyncPipeline, processVideoBatch16, 16),
      SLOT(ILipSyncPipeline, setLatentMode, 17),
      SLOT(ILipSyncPipeline, extractFaceLatents, 18),
      SLOT(ILipSyncPipeline, getResultDataSize, 19),
      SLOT(ILipSyncPipeline, processBatchLatents, 20),
      SLOT(ILipSyncPipeline, replaceFaceLatents, 21),
      SLOT(ILipSyncPipeline, decodeFaceLatents, 22),
      SLOT(IVoiceGenPipeline, setReferenceVoice, 10),
      SLOT(IVoiceGenPipeline, generateVoice, 11),
      SLOT(IVoiceGenPipeline, getOutput, 12),
      SLOT(IVadPipeline, getVad16ms, 10),
      SLOT(IVadPipeline, getVadProb16ms, 11),
      SLOT(ISpeechToTextPipeline, setVad, 10),
      SLOT(ISpeechToTextPipeline, run, 11),
      SLOT(ISpeechToTextPipeline, getText, 12),
      SLOT(IStreamingSpeechToTextPipeline, start, 10),
      SLOT(IStreamingSpeechToTextPipeline, getBestSampleCount, 11),
      SLOT(IStreamingSpeechToTextPipeline, addSamples, 12),
      SLOT(IStreamingSpeechToTextPipeline, finish, 13),
      SLOT(IStreamingSpeechToTextPipeline, getTextRanges, 14),
      SLOT(ITrackerPipeline, startTracking, 10),
      SLOT(ITrackerPipeline, track, 11),
      SLOT(IOcrPipeline, runOcr, 10),
      SLOT(IOcrPipeline, getText, 11),
      SLOT(IOcrPipeline, setTextTargets, 12),
      SLOT(IOcrPipeline, runTrack, 13),
      SLOT(IOcrPipeline, runTrackAndDetect, 14),
  });
}

// The destructor fills entries 0 and 1 (getVersion at 2 above shows it):
// deleting through an interface pointer reaches the object's own destructor.
static_assert(std::has_virtual_destructor_v<IEffectsEngine> && std::has_virtual_destructor_v<IPipelineFactory> &&
              std::has_virtual_destructor_v<IPipeline>);

// Record layouts, written down here independently of the header's own checks.
struct Field {
  // Label of the member, its offset as compiled and the offset the library expects.
  const char* name;
  size_t actual;
  size_t expected;
};

// The total size is checked on its own because trailing padding, or a member added at the end,
// changes sizeof without moving any offset listed.
void ExpectLayout(const char* record, size_t size, size_t expectedSize, std::initializer_list<Field> fields) {
  EXPECT_EQ(size, expectedSize) << record;
  for (const Field& field : fields) EXPECT_EQ(field.actual, field.expected) << record << "." << field.name;
}

// offsetof is only guaranteed for standard-layout records, so every record checked here must stay
// standard-layout.
#define FIELD(Record, name, offset) Field{#name, offsetof(Record, name), offset}

TEST(NeuvexContract, RecordLayoutsAndPixelFormatCodes) {
  // Five members four bytes apart end at 20, so the record has no trailing padding.
  ExpectLayout("ImageFormat", sizeof(ImageFormat), 20,
               {FIELD(ImageFormat, pixelFormat, 0), FIELD(ImageFormat, width, 4), FIELD(ImageFormat, height, 8),
                FIELD(ImageFormat, stride, 12), FIELD(ImageFormat, chromaStride, 16)});
  // Three members four bytes apart give exactly 12 bytes.
  ExpectLayout("AudioFormat", sizeof(AudioFormat), 12,
               {FIELD(AudioFormat, sampleType, 0), FIELD(AudioFormat, sampleRate, 4),
                FIELD(AudioFormat, sampleCount, 8)});
  // Offsets step by 8, so this layout expects 8-byte members, as pointers are on a 64-bit target.
  // type sits at 16 and maximum still begins at 24.
  ExpectLayout("PropertyDescriptor", sizeof(PropertyDescriptor), 40,
               {FIELD(PropertyDescriptor, name, 0), FIELD(PropertyDescriptor, label, 8),
                FIELD(PropertyDescriptor, type, 16), FIELD(PropertyDescriptor, maximum, 24),
                FIELD(PropertyDescriptor, enumList, 32)});
  ExpectLayout("PropertyEnumEntry", sizeof(PropertyEnumEntry), 16,
               {FIELD(PropertyEnumEntry, name, 0), FIELD(PropertyEnumEntry, value, 8)});
  // kind and acceleration are four bytes apart; reserved and name then start on 8-byte boundaries,
  // giving 24 in all.
  ExpectLayout("DeviceInfo", sizeof(DeviceInfo), 24,
               {FIELD(DeviceInfo, kind, 0), FIELD(DeviceInfo, acceleration, 4), FIELD(DeviceInfo, reserved, 8),
                FIELD(DeviceInfo, name, 16)});
  // Four members four bytes apart fill the first 16 bytes, and description fills the last 8 of the
  // 24.
  ExpectLayout("MLDevice", sizeof(MLDevice), 24,
               {FIELD(MLDevice, runtime, 0), FIELD(MLDevice, vendor, 4), FIELD(MLDevice, hardware, 8),
                FIELD(MLDevice, deviceNumber, 12), FIELD(MLDevice, description, 16)});
  ExpectLayout("TextRange", sizeof(TextRange), 16,
               {FIELD(TextRange, time0, 0), FIELD(TextRange, time1, 4), FIELD(TextRange, char0, 8),
                FIELD(TextRange, char1, 12)});
  // ok is given a full four-byte slot here, because score follows at 20, not directly after a
  // single byte.
  ExpectLayout("TrackResult", sizeof(TrackResult), 24,
               {FIELD(TrackResult, x0, 0), FIELD(TrackResult, y0, 4), FIELD(TrackResult, w, 8),
                FIELD(TrackResult, h, 12), FIELD(TrackResult, ok, 16), FIELD(TrackResult, score, 20)});
  // probability at 24 is followed by utf8Text at 32, so whatever probability's size, the text must
  // begin on the 8-byte boundary.
  ExpectLayout("OcrResult", sizeof(OcrResult), 40,
               {FIELD(OcrResult, x, 0), FIELD(OcrResult, y, 4), FIELD(OcrResult, xDirX, 8),
                FIELD(OcrResult, xDirY, 12), FIELD(OcrResult, yDirX, 16), FIELD(OcrResult, yDirY, 20),
                FIELD(OcrResult, probability, 24), FIELD(OcrResult, utf8Text, 32)});
  ExpectLayout("TextBounds", sizeof(TextBounds), 16,
               {FIELD(TextBounds, x, 0), FIELD(TextBounds, y, 4), FIELD(TextBounds, w, 8), FIELD(TextBounds, h, 12)});

  // The codes cross the library boundary as plain integers: 1 to 8 are the ordinary layouts and
  // 100 to 102 are a separate block that each must keep.
  const std::pair<int32_t, int32_t> codes[] = {
      {PixelFormat_BGR24, 1}, {PixelFormat_NV12, 2},  {PixelFormat_RGB24, 3},          {PixelFormat_YUYV422, 4},
      {PixelFormat_I420, 5},  {PixelFormat_NV21, 6},  {PixelFormat_BGRA, 7},           {PixelFormat_UYVY422, 8},
      {PixelFormat_Alpha, 100}, {PixelFormat_BGRAAlpha, 101}, {PixelFormat_Bitmap, 102}};
  // Each pair is the enumerator's compiled value against the number the library uses.
  for (const auto& [actual, expected] : codes) EXPECT_EQ(actual, expected);
}

}  // namespace
