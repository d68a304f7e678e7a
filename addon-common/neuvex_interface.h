// Binary contract with the inference library libneuvex: the records and the
// interfaces of its two root objects and of everything they create.
// x86_64, little-endian, natural alignment (Itanium C++ ABI).
//
// The library exports two factory functions without arguments, each answering a
// new root object or null:
//   CreateNeuvex        -> IEffectsEngine   (the video effects engine)
//   CreateNeuvexCorvia  -> IPipelineFactory (the generative pipelines)
// Everything else goes through the tables of virtual operations below, whose
// order is fixed by the library: never reorder, insert or remove a declaration.
// Roots and pipelines are destroyed by deleting them through their virtual
// destructor.
//
// Conventions of every operation: an int result is 0 on success, a bool result
// true; after a failure the text comes from the object's getLastError (a C string
// owned by the library, valid until the next call on that object).
#pragma once

#include <cstddef>
#include <cstdint>

namespace neuvex {

// ---------------------------------------------------------------------------
// Records shared by both roots

// Pixel format codes of the library.
enum PixelFormat : int32_t {
  PixelFormat_BGR24 = 1,
  PixelFormat_NV12 = 2,
  PixelFormat_RGB24 = 3,
  PixelFormat_YUYV422 = 4,
  PixelFormat_I420 = 5,
  PixelFormat_NV21 = 6,
  PixelFormat_BGRA = 7,  // fourth byte unused
  PixelFormat_UYVY422 = 8,
  PixelFormat_Alpha = 100,      // one byte per pixel
  PixelFormat_BGRAAlpha = 101,  // BGRA with alpha
  PixelFormat_Bitmap = 102,
};

struct ImageFormat {
  int32_t pixelFormat;
  int32_t width;
  int32_t height;
  int32_t stride;        // bytes per row of the first plane
  int32_t chromaStride;  // bytes per row of the chroma plane
};

// sampleType: 0 unsigned 8-bit, 1 signed 16-bit, 2 32-bit float.
struct AudioFormat {
  int32_t sampleType;
  int32_t sampleRate;
  int32_t sampleCount;
};

enum SampleType : int32_t {
  SampleType_U8 = 0,
  SampleType_S16 = 1,
  SampleType_F32 = 2,
};

struct PropertyEnumEntry {
  const char* name;  // a list ends at an entry whose name is null
  int32_t value;
};

// type: 0 string, 1 or 2 number, 3 enumeration, 4 boolean.
struct PropertyDescriptor {
  const char* name;
  const char* label;
  int32_t type;
  double maximum;
  PropertyEnumEntry* enumList;  // null: no list
};

enum PropertyType : int32_t {
  PropertyType_String = 0,
  PropertyType_Number = 1,
  PropertyType_Number2 = 2,  // also a number
  PropertyType_Enum = 3,
  PropertyType_Bool = 4,
};

// ---------------------------------------------------------------------------
// Effects engine (root of CreateNeuvex)

// One compute device of the effects engine, filled by enumerateDevices.
struct DeviceInfo {
  int32_t kind;          // the library's; -1 before filling
  int32_t acceleration;  // the library's acceleration code; 0 before filling
  int32_t reserved;      // the library's; -1 before filling
  const char* name;      // UTF-8, owned by the library, never null
};

// The effects engine. Positions in the table count the two destructor entries as
// 0 and 1; the reservedNN operations hold positions that callers never use.
class IEffectsEngine {
 public:
  virtual ~IEffectsEngine() = default;                                      // 0, 1
  virtual int32_t getVersion() = 0;                                         // 2
  virtual void reserved03() = 0;                                            // 3
  virtual const char* getLastError() = 0;                                   // 4
  virtual int32_t init(const char* resourceDirectory) = 0;                  // 5
  virtual int32_t loadModel(const char* modelPath) = 0;                     // 6
  // With a null array only the number of devices is answered.
  virtual int32_t enumerateDevices(DeviceInfo* devices, int32_t capacity, uint32_t flags) = 0;  // 7
  virtual int32_t openDevice(int32_t deviceIndex, int32_t helperDeviceIndex) = 0;               // 8
  virtual void reserved09() = 0;                                            // 9
  virtual void reserved10() = 0;                                            // 10
  virtual void reserved11() = 0;                                            // 11
  virtual int32_t setOutputMode(int32_t mode) = 0;                          // 12
  // (w, h, 0) fixes the output size, (0, 0, -1) removes it.
  virtual int32_t setOutputSize(int32_t width, int32_t height, int32_t flag) = 0;  // 13
  virtual void reserved14() = 0;                                            // 14
  virtual void reserved15() = 0;                                            // 15
  virtual int32_t run(const ImageFormat* input, const uint8_t* plane0, const uint8_t* plane1,
                      ImageFormat* output) = 0;                             // 16
  // Writes the output image of the last run, planes one after another.
  virtual int32_t getOutput(const ImageFormat* output, uint8_t* destination, int32_t reserved) = 0;  // 17
  virtual void reserved18() = 0;                                            // 18
  virtual void reserved19() = 0;                                            // 19
  virtual void reserved20() = 0;                                            // 20
  virtual void reserved21() = 0;                                            // 21
  // 24-bit colour numbers such as 0xCCCCCC.
  virtual int32_t setChequerColours(int32_t first, int32_t second) = 0;     // 22
  virtual int32_t setBackground(const ImageFormat* format, const uint8_t* plane0,
                                const uint8_t* plane1) = 0;                 // 23
  virtual void reserved24() = 0;                                            // 24
  virtual int32_t setLayerTimingLevel(int32_t level) = 0;                   // 25
  // Premultiplied BGRA pixels, or null to remove the overlay.
  virtual int32_t setOverlay(const uint8_t* bgra, int32_t width, int32_t height, int32_t stride) = 0;  // 26
  virtual void reserved27() = 0;                                            // 27
  virtual void reserved28() = 0;                                            // 28
  virtual const char* getDeviceName() = 0;                                  // 29
  virtual const PropertyDescriptor* ListProperties(int32_t* count) = 0;     // 30
  virtual bool SetPropertyNumber(const char* name, double value) = 0;       // 31
  virtual bool SetPropertyText(const char* name, const char* value) = 0;    // 32
  virtual bool GetPropertyNumber(const char* name, double* value) = 0;      // 33
  // With a null buffer only *size (bytes needed, zero byte included) is reported.
  virtual bool GetPropertyText(const char* name, char* buffer, int32_t* size) = 0;  // 34
  // Runs on a thread of its own, concurrently with the other operations.
  virtual uint32_t probeDevices(bool justDeviceList, const char** logs, uint32_t flags) = 0;  // 35
  virtual void terminateProbes() = 0;                                       // 36
  virtual void reserved37() = 0;                                            // 37
  virtual int32_t switchOutputToBitmap(ImageFormat* output) = 0;            // 38
  virtual int32_t runWithAlpha(const ImageFormat* input, const uint8_t* plane0, const uint8_t* plane1,
                               const ImageFormat* alphaFormat, const uint8_t* alphaPlane,
                               ImageFormat* output) = 0;                    // 39
};

// ---------------------------------------------------------------------------
// Generative pipelines (root of CreateNeuvexCorvia)

// One inference device of the pipeline factory. In the same memory as the
// description, directly after its zero byte, follow zero or more pairs of a key
// text and a value text, each ended by a zero byte; the pairs end at an empty key.
struct MLDevice {
  int32_t runtime;       // -1 Invalid, 0 Internal, 1 Openvino, 2 OnnxCpu, 3 OnnxDirectMl, 4 OnnxTrtRtx, 5 TrtRtx, 6 CoreMl
  int32_t vendor;        // -1 Invalid, 0 Internal, 1 Intel, 2 NVidia, 3 AMD, 4 Apple
  int32_t hardware;      // -1 Invalid, 0 Cpu, 1 Gpu, 2 Npu
  int32_t deviceNumber;  // the library's device number
  const char* description;
};

// Timed character range of the speech-to-text pipelines.
struct TextRange {
  float time0;
  float time1;
  int32_t char0;
  int32_t char1;
};

struct TrackResult {
  int32_t x0;
  int32_t y0;
  int32_t w;
  int32_t h;
  bool ok;
  float score;
};

struct OcrResult {
  float x;
  float y;
  float xDirX;
  float xDirY;
  float yDirX;
  float yDirY;
  float probability;
  const char* utf8Text;  // may be null in records from the library
};

struct TextBounds {
  int32_t x;
  int32_t y;
  int32_t w;
  int32_t h;
};

// Opaque audio encoding context of a lip-sync pipeline.
using EncodingContext = void*;

// The operations every pipeline starts with.
class IPipeline {
 public:
  virtual ~IPipeline() = default;                                           // 1 (entries 0, 1)
  virtual int32_t getVersion() = 0;                                         // 2
  virtual const char* getLastError() = 0;                                   // 3
  virtual const MLDevice* getDevice() = 0;                                  // 4
  virtual const PropertyDescriptor* ListProperties(int32_t* count) = 0;     // 5
  virtual bool SetPropertyNumber(const char* name, double value) = 0;       // 6
  virtual bool SetPropertyText(const char* name, const char* value) = 0;    // 7
  virtual bool GetPropertyNumber(const char* name, double* value) = 0;      // 8
  // With a null buffer only *size (bytes needed, zero byte included) is reported.
  virtual bool GetPropertyText(const char* name, char* buffer, int32_t* size) = 0;  // 9
};

class ILipSyncPipeline : public IPipeline {
 public:
  virtual int32_t getFaceStateSize() = 0;                                   // 10
  // face: 256 x 256 x 3 bytes; state: getFaceStateSize bytes.
  virtual int32_t extractFace(const ImageFormat* format, const uint8_t* frame, uint8_t* face,
                              uint8_t* state) = 0;                          // 11
  virtual int32_t replaceFace(const ImageFormat* format, uint8_t* frame, const uint8_t* face,
                              const uint8_t* state) = 0;                    // 12
  virtual int32_t setNewAudio(const AudioFormat* format, const void* samples,
                              int32_t* validFrameCount) = 0;                // 13
  virtual int32_t createEncodingContext(const AudioFormat* format, const void* samples,
                                        int32_t* validFrameCount, EncodingContext* context) = 0;  // 14
  virtual void releaseEncodingContext(EncodingContext context) = 0;        // 15
  // Arrays of 16 formats and 16 frames, reworked in place.
  virtual int32_t processVideoBatch16(const ImageFormat* formats, uint8_t* const* frames,
                                      EncodingContext context) = 0;         // 16
  virtual int32_t setLatentMode(uint32_t mode, int32_t* outSrcBufferSize,
                                int32_t* outFaceStateSize) = 0;             // 17
  virtual int32_t extractFaceLatents(const ImageFormat* format, const uint8_t* frame, uint8_t* latents,
                                     uint8_t* state) = 0;                   // 18
  virtual int32_t getResultDataSize(const uint8_t* latents16, int32_t* size) = 0;  // 19
  virtual int32_t processBatchLatents(const uint8_t* latents16, uint8_t* result,
                                      EncodingContext context) = 0;         // 20
  virtual int32_t replaceFaceLatents(const ImageFormat* format, uint8_t* frame, const uint8_t* resultBlock,
                                     const uint8_t* state) = 0;             // 21
  virtual int32_t decodeFaceLatents(const uint8_t* resultBlock, uint8_t* face,
                                    const uint8_t* state) = 0;              // 22
};

class IVoiceGenPipeline : public IPipeline {
 public:
  // 16-bit mono samples at 24000 Hz.
  virtual int32_t setReferenceVoice(const AudioFormat* format, const int16_t* samples,
                                    const char* translation) = 0;           // 10
  virtual int32_t generateVoice(const char* targetText, double* seconds) = 0;  // 11
  // In: capacity in format->sampleCount; out: the sample count written.
  virtual int32_t getOutput(AudioFormat* format, int16_t* samples) = 0;     // 12
};

class IVadPipeline : public IPipeline {
 public:
  // One flag byte per 16 ms frame.
  virtual int32_t getVad16ms(const AudioFormat* format, const int16_t* samples, uint8_t* flags,
                             uint32_t frameCount) = 0;                      // 10
  virtual int32_t getVadProb16ms(const AudioFormat* format, const int16_t* samples, uint8_t* flags,
                                 float* probabilities, uint32_t frameCount) = 0;  // 11
};

class ISpeechToTextPipeline : public IPipeline {
 public:
  // Takes ownership of vad whatever it answers.
  virtual int32_t setVad(IVadPipeline* vad) = 0;                            // 10
  virtual int32_t run(const AudioFormat* format, const void* samples, int32_t* outCharacterCount,
                      int32_t* outTextRangeCount) = 0;                      // 11
  // text: outCharacterCount + 1 bytes; ranges: outTextRangeCount records.
  virtual int32_t getText(char* text, TextRange* ranges) = 0;               // 12
};

class IStreamingSpeechToTextPipeline : public IPipeline {
 public:
  virtual int32_t start(uint32_t sampleType, uint32_t sampleRate) = 0;     // 10
  virtual int32_t getBestSampleCount() = 0;                                 // 11
  // Texts are owned by the pipeline, never null.
  virtual const char* addSamples(const void* samples, uint32_t sampleCount) = 0;  // 12
  virtual const char* finish() = 0;                                         // 13
  // Answers the number of records; the array is owned by the pipeline.
  virtual int32_t getTextRanges(const TextRange** ranges) = 0;              // 14
};

class ITrackerPipeline : public IPipeline {
 public:
  virtual int32_t startTracking(const ImageFormat* format, const uint8_t* frame, int32_t x0, int32_t y0,
                                int32_t w, int32_t h) = 0;                  // 10
  virtual int32_t track(const ImageFormat* format, const uint8_t* frame, TrackResult* result) = 0;  // 11
};

class IOcrPipeline : public IPipeline {
 public:
  virtual int32_t runOcr(const ImageFormat* format, const uint8_t* frame) = 0;  // 10
  // With a null array *count receives the number of records available; with an
  // array, *count is its length.
  virtual int32_t getText(OcrResult* results, int32_t* count) = 0;          // 11
  virtual int32_t setTextTargets(const OcrResult* targets, uint64_t count) = 0;  // 12
  virtual int32_t runTrack(const ImageFormat* format, const uint8_t* frame, OcrResult* targets) = 0;  // 13
  virtual int32_t runTrackAndDetect(const ImageFormat* format, const uint8_t* frame, OcrResult* targets,
                                    const TextBounds* bounds, int32_t ocrFlags) = 0;  // 14
};

// The generative factory. Pipelines it creates belong to the caller and may
// outlive the factory.
class IPipelineFactory {
 public:
  virtual ~IPipelineFactory() = default;                                    // 1 (entries 0, 1)
  virtual int32_t getVersion() = 0;                                         // 2
  virtual int32_t setCacheDirectory(const char* path, uint32_t option) = 0;  // 3
  // Array of *count device pointers, or null for none; valid until the next call.
  virtual const MLDevice* const* getDeviceList(int32_t* count) = 0;         // 4
  virtual const char* getLastError() = 0;                                   // 5
  virtual ILipSyncPipeline* createLipSyncPipeline(const MLDevice* device, const char* modelPath) = 0;    // 6
  virtual IVoiceGenPipeline* createVoiceGenPipeline(const MLDevice* device, const char* modelPath) = 0;  // 7
  virtual IVadPipeline* createVadPipeline(const MLDevice* device, const char* modelPath) = 0;            // 8
  virtual ISpeechToTextPipeline* createSpeechToTextPipeline(const MLDevice* device,
                                                            const char* modelPath) = 0;                 // 9
  virtual ITrackerPipeline* createTrackerPipeline(const MLDevice* device, const char* modelPath) = 0;    // 10
  virtual IOcrPipeline* createOcrPipeline(const MLDevice* device, const char* modelPath,
                                          uint32_t option) = 0;                                         // 11
  virtual IStreamingSpeechToTextPipeline* createStreamingSpeechToTextPipeline(const MLDevice* device,
                                                                              const char* modelPath) = 0;  // 12
  // Takes ownership of vad in every case.
  virtual IStreamingSpeechToTextPipeline* createWhisperStreamingPipeline(const MLDevice* device,
                                                                         const char* modelPath,
                                                                         IVadPipeline* vad) = 0;        // 13
};

// ---------------------------------------------------------------------------
// Factory functions exported by the library

extern "C" {
using CreateNeuvexFunction = IEffectsEngine* (*)();
using CreateNeuvexCorviaFunction = IPipelineFactory* (*)();
}

inline constexpr const char kCreateNeuvexSymbol[] = "CreateNeuvex";
inline constexpr const char kCreateNeuvexCorviaSymbol[] = "CreateNeuvexCorvia";

// ---------------------------------------------------------------------------
// Layouts the library relies on

static_assert(sizeof(ImageFormat) == 20 && offsetof(ImageFormat, width) == 4 && offsetof(ImageFormat, height) == 8 &&
              offsetof(ImageFormat, stride) == 12 && offsetof(ImageFormat, chromaStride) == 16);
static_assert(sizeof(AudioFormat) == 12 && offsetof(AudioFormat, sampleRate) == 4 &&
              offsetof(AudioFormat, sampleCount) == 8);
static_assert(sizeof(PropertyEnumEntry) == 16 && offsetof(PropertyEnumEntry, value) == 8);
static_assert(sizeof(PropertyDescriptor) == 40 && offsetof(PropertyDescriptor, label) == 8 &&
              offsetof(PropertyDescriptor, type) == 16 && offsetof(PropertyDescriptor, maximum) == 24 &&
              offsetof(PropertyDescriptor, enumList) == 32);
static_assert(sizeof(DeviceInfo) == 24 && offsetof(DeviceInfo, acceleration) == 4 &&
              offsetof(DeviceInfo, reserved) == 8 && offsetof(DeviceInfo, name) == 16);
static_assert(sizeof(MLDevice) == 24 && offsetof(MLDevice, vendor) == 4 && offsetof(MLDevice, hardware) == 8 &&
              offsetof(MLDevice, deviceNumber) == 12 && offsetof(MLDevice, description) == 16);
static_assert(sizeof(TextRange) == 16 && offsetof(TextRange, time1) == 4 && offsetof(TextRange, char0) == 8 &&
              offsetof(TextRange, char1) == 12);
static_assert(sizeof(TrackResult) == 24 && offsetof(TrackResult, y0) == 4 && offsetof(TrackResult, w) == 8 &&
              offsetof(TrackResult, h) == 12 && offsetof(TrackResult, ok) == 16 &&
              offsetof(TrackResult, score) == 20 && sizeof(bool) == 1);
static_assert(sizeof(OcrResult) == 40 && offsetof(OcrResult, y) == 4 && offsetof(OcrResult, xDirX) == 8 &&
              offsetof(OcrResult, xDirY) == 12 && offsetof(OcrResult, yDirX) == 16 &&
              offsetof(OcrResult, yDirY) == 20 && offsetof(OcrResult, probability) == 24 &&
              offsetof(OcrResult, utf8Text) == 32);
static_assert(sizeof(TextBounds) == 16 && offsetof(TextBounds, y) == 4 && offsetof(TextBounds, w) == 8 &&
              offsetof(TextBounds, h) == 12);
static_assert(sizeof(void*) == 8 && sizeof(double) == 8 && sizeof(float) == 4, "x86_64 contract");

}  // namespace neuvex
