// Types shared by both sides of the camera platform: object ids, property addresses,
// selectors, status codes and property values.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "media.h"
#include "pixel_buffer.h"

namespace platform::camera {

using video::FourCC;
using video::FourCharCode;

// Clients see the system, its camera devices and their streams as objects with ids.
using ObjectID = uint32_t;
constexpr ObjectID kObjectUnknown = 0;
constexpr ObjectID kSystemObject = 1;

using Status = int32_t;
enum : Status {
  kNoError = 0,
  kErrUnspecified = static_cast<Status>(FourCC("what")),
  kErrBadObject = static_cast<Status>(FourCC("!obj")),
  kErrUnknownProperty = static_cast<Status>(FourCC("who?")),
  kErrIllegalOperation = static_cast<Status>(FourCC("nope")),
  kErrUnsupportedFormat = static_cast<Status>(FourCC("!dat")),
  kErrNotAuthorized = static_cast<Status>(FourCC("auth")),
  kErrDeviceUnavailable = static_cast<Status>(FourCC("gone")),
  kErrTimeout = static_cast<Status>(FourCC("time")),
};

using Selector = FourCharCode;
constexpr uint32_t kScopeGlobal = FourCC("glob");
constexpr uint32_t kElementMain = 0;

struct PropertyAddress {
  Selector selector = 0;
  uint32_t scope = kScopeGlobal;
  uint32_t element = kElementMain;
  bool operator==(const PropertyAddress& o) const {
    return selector == o.selector && scope == o.scope && element == o.element;
  }
  bool operator<(const PropertyAddress& o) const {
    if (selector != o.selector) return selector < o.selector;
    if (scope != o.scope) return scope < o.scope;
    return element < o.element;
  }
};

// Properties the platform answers for every object of the kind named.
constexpr Selector kPropertyDevices = FourCC("dev#");            // system: device ids
constexpr Selector kPropertyAllowScreenCaptureDevices = FourCC("yes ");  // system: 32-bit flag, this process's
constexpr Selector kPropertyName = FourCC("lnam");               // device, stream: localized name
constexpr Selector kPropertyManufacturer = FourCC("lmak");       // device: the provider's manufacturer
constexpr Selector kPropertyDeviceUID = FourCC("uid ");          // device: unique identifier text
constexpr Selector kPropertyModel = FourCC("lmod");              // device: model text
constexpr Selector kPropertyTransportType = FourCC("tran");      // device: transport type code
constexpr Selector kPropertyStreams = FourCC("stm#");            // device: stream ids, in order
// device: 1 while its camera can be reached, read from the camera's process, which
// answers it apart from its camera calls (no answer: the process does not run); its
// listeners hear when the camera goes away.
constexpr Selector kPropertyDeviceIsAlive = FourCC("livn");
constexpr Selector kPropertyDirection = FourCC("sdir");          // stream: 0 source, 1 sink
constexpr Selector kPropertyFormatDescriptions = FourCC("pfta");  // stream: its formats
constexpr Selector kPropertyFormatDescription = FourCC("pft ");  // stream: its active format
constexpr Selector kPropertyFrameRate = FourCC("nfrt");          // stream: frames per second
constexpr Selector kPropertyBufferQueueSize = FourCC("sbqs");    // stream: capacity of its buffer queue

// A property value as clients read and write it.
struct PropertyValue {
  std::variant<std::monostate, std::string, int64_t, double, std::vector<ObjectID>,
               media::FormatDescriptionRef, std::vector<media::FormatDescriptionRef>>
      value;

  PropertyValue() = default;
  PropertyValue(std::string text) : value(std::move(text)) {}
  PropertyValue(const char* text) : value(std::string(text)) {}
  PropertyValue(int64_t number) : value(number) {}
  PropertyValue(double number) : value(number) {}

  const std::string* AsString() const { return std::get_if<std::string>(&value); }
  const int64_t* AsInteger() const { return std::get_if<int64_t>(&value); }
  const double* AsReal() const { return std::get_if<double>(&value); }
  const std::vector<ObjectID>* AsObjectList() const { return std::get_if<std::vector<ObjectID>>(&value); }
  const media::FormatDescriptionRef* AsFormat() const { return std::get_if<media::FormatDescriptionRef>(&value); }
  const std::vector<media::FormatDescriptionRef>* AsFormatList() const {
    return std::get_if<std::vector<media::FormatDescriptionRef>>(&value);
  }
  // The size in bytes a client reserves for the value: 8 for an object reference
  // (text, format), 8 for a number, 4 per id, 8 per format in a list.
  uint32_t DataSize() const;
};

// ---- the extension side's names for properties ------------------------------------------------

using PropertyName = std::string;
using PropertySet = std::set<PropertyName>;

inline const PropertyName kProviderPropertyManufacturer = "provider.manufacturer";
inline const PropertyName kDevicePropertyTransportType = "device.transportType";
inline const PropertyName kDevicePropertyModel = "device.model";
inline const PropertyName kStreamPropertyActiveFormatIndex = "stream.activeFormatIndex";
inline const PropertyName kStreamPropertyFrameDuration = "stream.frameDuration";
inline const PropertyName kStreamPropertySinkBufferQueueSize = "stream.sinkBufferQueueSize";
inline const PropertyName kStreamPropertySinkBuffersRequiredForStartup = "stream.sinkBuffersRequiredForStartup";
inline const PropertyName kStreamPropertySinkBufferUnderrunCount = "stream.sinkBufferUnderrunCount";
inline const PropertyName kStreamPropertySinkEndOfData = "stream.sinkEndOfData";

// A custom property's name: "4cc_" + selector + "_" + scope + "_" + element as four hex
// digits, for example "4cc_ofim_glob_0000".
PropertyName CustomPropertyName(Selector selector, uint32_t scope = kScopeGlobal, uint32_t element = kElementMain);
bool ParseCustomPropertyName(const PropertyName& name, PropertyAddress* address);

// A property's value and attributes as an extension answers it. A text may be shared
// rather than owned (as an immutable string object would be): states made from one
// shared text do not copy it.
struct PropertyState {
  using SharedText = std::shared_ptr<const std::string>;
  std::variant<std::monostate, std::string, int64_t, double, media::Time, SharedText> value;
  bool readOnly = false;

  PropertyState() = default;
  PropertyState(std::string text) : value(std::move(text)) {}
  PropertyState(const char* text) : value(std::string(text)) {}
  PropertyState(SharedText text) {
    if (text) value = std::move(text);
    else value = std::string();
  }
  PropertyState(int64_t number) : value(number) {}
  PropertyState(double number) : value(number) {}
  PropertyState(media::Time time) : value(time) {}

  bool HasValue() const { return !std::holds_alternative<std::monostate>(value); }
  // The text, owned or shared; null for other values.
  const std::string* AsString() const {
    if (auto shared = std::get_if<SharedText>(&value)) return shared->get();
    return std::get_if<std::string>(&value);
  }
  const int64_t* AsInteger() const { return std::get_if<int64_t>(&value); }
};
using PropertyStates = std::map<PropertyName, PropertyState>;

}  // namespace platform::camera
