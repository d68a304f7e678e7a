// The camera's custom text properties and its client count, read and written through a
// camera system. Every function here makes blocking calls of the platform.
#pragma once

#include <cstdint>
#include <string>

#include "camera_client.h"

namespace oculet {

// "Property '<selector in decimal>'", the start of every property message.
std::string PropertyText(platform::camera::Selector selector);

// A decimal int32 at text[at]: leading white space and a sign allowed, reading stops at
// the first non-digit. False when no digit comes or the value is out of range.
bool ReadInt32(const std::string& text, size_t& at, int32_t& value);

// The property's text; the empty text with error set when the object has no such
// property or its value is not a text (error is left as it was otherwise).
std::string GetStringProperty(platform::camera::CameraSystem& system, platform::camera::ObjectID object,
                              platform::camera::Selector selector, std::string& error);
// Writes the text; false with error when the property is missing, not settable or the
// write is refused.
bool SetStringProperty(platform::camera::CameraSystem& system, platform::camera::ObjectID object,
                       platform::camera::Selector selector, const std::string& text, std::string& error);
// How a write of SetStringProperty went: taken, refused (the camera keeps what it had, or
// the write was never sent), or unanswered: sent, with no answer within the platform's
// wait, so that the camera may still take it when it runs again. Requests of one
// connection are served in order: a write sent after it is taken after it.
enum class WriteOutcome { kTaken, kRefused, kUnanswered };
WriteOutcome WriteStringProperty(platform::camera::CameraSystem& system, platform::camera::ObjectID object,
                                 platform::camera::Selector selector, const std::string& text, std::string& error);
// The number of streaming clients from the source stream's 'clnt' property, given as a
// decimal text or as a number.
bool GetClientCount(platform::camera::CameraSystem& system, platform::camera::ObjectID source, int32_t& count,
                    std::string& error);

}  // namespace oculet
