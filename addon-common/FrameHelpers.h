// Frame objects: JavaScript {pixelFormat, width, height, data, layout[, timestamp, fullRange]}
// read into FFmpeg frames whose planes point straight into the ArrayBuffer, written
// back, and converted between pixel formats and colour ranges with reused state.
#pragma once

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Node-API types appear only in declarations here, so code that converts without
// JavaScript (native tests, worker threads) needs no JavaScript engine to link.
namespace Napi {
class Object;
class ArrayBuffer;
}  // namespace Napi
class HeldArrayBuffer;  // js_read.h

// One row of a pixel format name table.
struct PixelFormatMatch {
  const char* name;
  AVPixelFormat format;
};

// A pixel format name table: rows are searched in order. A row may name a format
// FFmpeg does not describe (AV_PIX_FMT_NONE, e.g. a bitmap file); the reader then
// leaves the frame's planes to the rules' plane check.
struct PixelFormatTable {
  const PixelFormatMatch* rows;
  size_t count;
};

// The system's pixel format names.
extern const PixelFormatMatch g_formatmatch_ff[10];
extern const PixelFormatTable g_formattable_ff;

// What a cached scaler context was built with: the arguments of
// sws_getCachedContext2 that decide whether it can be reused, with the colour
// ranges as configured. Kept beside the context, so that a steady stream of
// conversions compares these instead of reading the context's options back.
// (FFmpeg rewrites some formats while it initialises a context, e.g. RGB0 and
// BGR0 to their alpha forms, so options read back would not match them.)
struct SwsParameters {
  const SwsContext* context = nullptr;  // the context these describe; null: none
  int srcW = 0;
  int srcH = 0;
  int srcFormat = AV_PIX_FMT_NONE;
  bool srcFullRange = false;
  int dstW = 0;
  int dstH = 0;
  int dstFormat = AV_PIX_FMT_NONE;
  bool dstFullRange = false;
  int flags = 0;
  double param0 = 0;
  double param1 = 0;
  uint64_t contextsBuilt = 0;  // contexts made through this record so far

  // Same reuse rule as the read-back comparison: every field but the counter.
  bool Matches(const SwsParameters& other) const;
};

// Caller-owned conversion state, reused from call to call.
struct SwsConversion {
  SwsContext* context = nullptr;  // cached scaler context
  AVFrame* frame = nullptr;       // conversion target; owns one buffer holding all planes
  size_t size = 0;                // image bytes in that buffer (64 more are allocated)
  SwsParameters parameters;       // what context was built with

  SwsConversion() = default;
  SwsConversion(const SwsConversion&) = delete;
  SwsConversion& operator=(const SwsConversion&) = delete;
  ~SwsConversion();

  // Scales source into target, which already holds its buffer. The time is not copied.
  bool Convert(AVFrame* source, AVFrame* target, std::string& error);
};

// Checks that the planes a frame's pixel format needs were given and fit inside
// "data". planesRead is the number of layout entries read; base is the start of "data".
using FramePlaneCheck = bool (*)(const AVFrame& frame, int planesRead, const uint8_t* base, size_t size,
                                 std::string& error);

// What varies between the readers of frame objects in the system.
struct FrameReadRules {
  PixelFormatTable formats = g_formattable_ff;
  bool timestampRequired = false;
  bool readFullRange = true;  // false: "fullRange" is ignored and the frame stays full range
  bool readTimestamp = true;  // false: "timestamp" is not read and the frame has no time
  FramePlaneCheck checkPlanes = nullptr;  // null: CFrameHelpers::CheckPlanes
};

class CFrameHelpers {
 public:
  CFrameHelpers() = delete;

  static AVPixelFormat FormatToFF(const char* name);
  static const char* FormatToJS(AVPixelFormat format);
  static AVPixelFormat FormatToFF(const char* name, const PixelFormatTable& table);
  // Index of the row named name, or -1. Whole names are compared: a name with
  // more after an embedded NUL character names no row.
  static int FindFormatRow(const char* name, const PixelFormatTable& table);
  static int FindFormatRow(std::string_view name, const PixelFormatTable& table);
  static const char* FormatToJS(AVPixelFormat format, const PixelFormatTable& table);

  // Refusal of a frame whose "data" was detached (or resized) while it was read,
  // or, seen by HeldArrayBuffer::Unchanged, after it was read.
  static constexpr const char* kDataChanged = "Frame object 'data' field was detached or resized";

  // Reads a frame object; no pixel is copied: the frame's planes point into
  // "data". size receives the ArrayBuffer's byteLength.
  //
  // Safe use (the object's getters, Proxies and coerced values run JavaScript,
  // which may detach or resize "data" and free the memory the planes point to):
  // the reader reads every JavaScript value of the object first and makes the
  // plane pointers last, refusing a detached buffer with kDataChanged. The
  // planes are safe to use as long as no more JavaScript runs. A caller that
  // runs JavaScript after the reader (another argument or key, a Set on a
  // caller's object, a callback) before its last use of the planes takes the
  // overload with a HeldArrayBuffer, calls data.Unchanged() after that
  // JavaScript and refuses the frame (kDataChanged) when it answers false.
  static bool ReadFrame(AVFrame& frame, Napi::Object object, size_t& size, bool timestampRequired,
                        std::string& error);
  static bool ReadFrame(AVFrame& frame, Napi::Object object, size_t& size, const FrameReadRules& rules,
                        std::string& error);
  // The same; row receives the index in rules.formats of the name read.
  static bool ReadFrame(AVFrame& frame, Napi::Object object, size_t& size, const FrameReadRules& rules,
                        size_t& row, std::string& error);
  // The same; data receives the ArrayBuffer the planes point into.
  static bool ReadFrame(AVFrame& frame, Napi::Object object, size_t& size, const FrameReadRules& rules,
                        size_t& row, HeldArrayBuffer& data, std::string& error);

  // Writes a frame whose planes lie inside buffer onto target. A detached
  // buffer is refused ("Output buffer is detached").
  static bool StoreFrame(AVFrame& frame, Napi::Object& target, Napi::ArrayBuffer& buffer, std::string& error);
  static bool StoreFrame(AVFrame& frame, Napi::Object& target, Napi::ArrayBuffer& buffer,
                         const PixelFormatTable& table, std::string& error);

  // Converts frame to format and range through conversion. On success frame points
  // to the conversion frame and size holds its image size; the source is not touched.
  // keepRanges as for sws_getCachedContext2.
  static bool ConvFrame(AVFrame*& frame, size_t& size, AVPixelFormat format, AVColorRange range,
                        SwsConversion& conversion, std::string& error, bool keepRanges = false);

  // Makes conversion.frame (created on first use) a frame of format, width and
  // height owning one buffer of the image size plus 64 bytes; a frame that already
  // is one keeps its buffer. conversion.size receives the image size. The messages
  // are ConvFrame's.
  static bool PrepareConversionFrame(SwsConversion& conversion, AVPixelFormat format, int width, int height,
                                     std::string& error);
  // The same for any cached frame: frame (allocated on first use) and size (its
  // image size); name names it in the messages: "Unable to allocate " + name,
  // "Unable to get " + name + " buffer size " + code, "Unable to allocate " +
  // name + " buffer " + size, "Unable to set " + name + " buffer " + code.
  static bool PrepareFrame(AVFrame*& frame, size_t& size, AVPixelFormat format, int width, int height,
                           const std::string& name, std::string& error);

  // FFmpeg's cached-context rule, with colour ranges. Answers context when it can
  // be reused, else frees it and answers a new one; null on failure. Formats
  // without a range of their own (gray, NV12, RGB) are configured as limited range
  // unless keepRanges is set, in which case both flags are used as given.
  static SwsContext* sws_getCachedContext2(SwsContext* context, int srcW, int srcH, AVPixelFormat srcFormat,
                                           bool srcFullRange, int dstW, int dstH, AVPixelFormat dstFormat,
                                           bool dstFullRange, int flags, SwsFilter* srcFilter,
                                           SwsFilter* dstFilter, const double* param, bool keepRanges = false);
  // The same rule, comparing with parameters (what context was built with)
  // instead of reading the context's options back; parameters is updated when a
  // new context is made. A context that parameters does not describe is
  // compared by its options as above.
  static SwsContext* sws_getCachedContext2(SwsContext* context, SwsParameters& parameters, int srcW, int srcH,
                                           AVPixelFormat srcFormat, bool srcFullRange, int dstW, int dstH,
                                           AVPixelFormat dstFormat, bool dstFullRange, int flags, SwsFilter* srcFilter,
                                           SwsFilter* dstFilter, const double* param, bool keepRanges = false);

  // The plane check for formats FFmpeg describes: positive size, a layout entry per
  // plane, strides of at least a row, every plane inside "data".
  static bool CheckPlanes(const AVFrame& frame, int planesRead, const uint8_t* base, size_t size,
                          std::string& error);

  // Rows of plane p of a frame of the given format and height (chroma planes subsampled).
  static int PlaneRows(AVPixelFormat format, int plane, int height);
};
