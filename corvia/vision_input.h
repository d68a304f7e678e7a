// What the vision pipeline classes (lip-sync, tracker, text recognition) share:
// the input format map, the frame input step, writing a converted frame back
// into the caller's frame, and reading keys of request objects.
//
// Re-entrancy: reading a request runs JavaScript (getters, Proxies), which may
// close the object being called, call its other methods (which reuse its
// conversion state) or detach ArrayBuffers. The classes therefore read every
// JavaScript value of a request first, remembering the first refusal in the
// order the checks are specified; then check that the object is still open and
// its buffers unchanged; and only then convert, call the library and write
// back, with no JavaScript in between. The answer is built last.
#pragma once

#include <napi.h>

extern "C" {
#include <libavutil/frame.h>
}

#include <cstdint>
#include <optional>
#include <string>

#include "FrameHelpers.h"
#include "audio_request.h"
#include "js_read.h"
#include "neuvex_interface.h"
#include "request.h"

namespace corvia {

// One row of the input format map: the frame object's format, the library's
// code for the converted frame and the format it is converted to.
struct FormatMapInput {
  const char* name;
  AVPixelFormat input;
  int32_t libraryCode;
  AVPixelFormat converted;
};

extern const FormatMapInput g_LipSyncPipelineJs_formatmap_input[9];

// The first row for an FFmpeg format, or null.
const FormatMapInput* GetFormatMapInput(AVPixelFormat format);
// Field by field.
bool IsImageFormatMatching(const neuvex::ImageFormat& a, const neuvex::ImageFormat& b);

// A video frame of a request: read in place, then converted for the library.
struct VideoInput {
  FramePtr frame;        // planes in the caller's ArrayBuffer
  HeldArrayBuffer data;  // that ArrayBuffer
  const FormatMapInput* row = nullptr;
  AVFrame* converted = nullptr;  // the conversion's frame, or frame itself
  neuvex::ImageFormat format{};

  // The library's pixels: the converted frame's first plane.
  uint8_t* pixels() const { return converted->data[0]; }
};

// CFrameHelpers::ReadFrame (no timestamp required) that also hands out the
// ArrayBuffer the planes point into. False with the reader's text.
bool ReadHeldFrame(AVFrame& frame, Napi::Object object, HeldArrayBuffer& data, std::string& error);

// Reads frame object value into in: ReadFrame ("Parsing video frame - " + its
// text), then the format map ("No matching format for input pixel format " +
// FFmpeg's name). False with error.
bool ReadVideo(Napi::Env env, const Napi::Value& value, VideoInput& in, const char* parsingPrefix, std::string& error);

// The first steps of the frame input step on a request: "video" missing or not
// an object, then ReadVideo.
bool ReadVideoParam(Napi::Object params, VideoInput& in, std::string& error);

// After the request was read: the caller's buffer must be unchanged
// ("Parsing video frame - " + CFrameHelpers::kDataChanged). Then converts the frame to its
// row's format, full range ("Convert video frame - " + the converter's text;
// prefix replaces "Convert video frame - "), and fills in.format.
bool ConvertVideo(VideoInput& in, SwsConversion& conversion, std::string& error,
                  const std::string& prefix = "Convert video frame - ");

// When the converted frame is not the caller's: converts it back into the
// caller's frame (prefix + the converter's text). The caller's buffer must
// still be unchanged.
bool WriteBack(VideoInput& in, SwsConversion& conversion, const std::string& prefix, std::string& error);

// The opening of a method (Opening, request.h), then the first steps of the frame
// input step (ReadVideoParam).
bool OpenVideoRequest(const Napi::CallbackInfo& info, bool open, Napi::Object& params, VideoInput& video,
                      std::string& error);

// prefix + the library's text of its last failure.
std::string LibraryFailure(const std::string& prefix, neuvex::IPipeline& pipeline);

// Reads the four int32 keys of a rectangle object in order: a missing key is
// refused with owner + " is missing '" + key + "' field", a value that is not a
// number with owner + " '" + key + "' field is not a number"; a number is taken
// as int32 (fractions dropped).
bool ReadRectFields(const Napi::Object& object, const char* owner, const char* const (&keys)[4],
                    int32_t* const (&values)[4], std::string& error);

// A result object {"result": false, "description": text}.
Napi::Value Refusal(Napi::Env env, const std::string& text);

// Frees conversion state, as at construction.
void ResetConversion(SwsConversion& conversion);

// The byte at offset of a record, whatever type the record declares there.
template <class Record>
uint8_t ByteAt(const Record& record, size_t offset) {
  return reinterpret_cast<const uint8_t*>(&record)[offset];
}

}  // namespace corvia
