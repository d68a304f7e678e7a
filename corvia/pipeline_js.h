// What every pipeline class of the corvia addon shares:
//   - PipelineJs, the second base of each class: the pipeline as IPipeline and the
//     five common methods getVersion, getDevice, getAllProperties, setProperty and
//     getProperty;
//   - PipelineClass<Derived>, the first base: defines the class with the common
//     methods, close and its own methods, keeps its constructor in AddonData,
//     tags every object so that only objects of this class are ever unwrapped as
//     one, and takes the library pipeline over from the hand-over record a
//     factory method passes to the constructor;
//   - the device object (MLDeviceToJs) and the result objects.
//
// Re-entrancy: reading request objects runs JavaScript (getters, Proxies), which
// may close the object being called. Methods therefore read every JavaScript
// value first, then check again that the object still holds its pipeline, and
// only then call the library; no JavaScript runs between those calls, and the
// answer is built only after the last library call.
#pragma once

#include <napi.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "addon_data.h"
#include "napi_tags.h"
#include "neuvex_interface.h"

namespace corvia {

// {"result", "description"} in this order.
Napi::Object ResultObject(Napi::Env env, bool result, const std::string& description);

// The texts of the three codes of a device record.
std::string RuntimeText(int32_t code);
std::string VendorText(int32_t code);
std::string HardwareText(int32_t code);

// A device record copied out of the library, so that the JavaScript object can
// be built after the library was last called.
struct DeviceCopy {
  bool present = false;
  int32_t runtime = 0;
  int32_t vendor = 0;
  int32_t hardware = 0;
  int32_t deviceNumber = 0;
  std::string description;
  bool withProperties = false;  // the supplier's version is 1120 or higher
  std::vector<std::pair<std::string, std::string>> properties;
};

// Copies a record; a null record stays absent, a null description counts as
// empty (no text, no pairs).
DeviceCopy CopyDevice(const neuvex::MLDevice* device, int32_t version);
// The device object: "runtime", "vendor", "hardware", "deviceNumber",
// "description" and, with a version of 1120 or higher, "properties" (a later pair
// replaces an earlier one of the same key). An absent record gives {}.
Napi::Object DeviceToJs(Napi::Env env, const DeviceCopy& device);
inline Napi::Object MLDeviceToJs(Napi::Env env, const neuvex::MLDevice* device, int32_t version) {
  return DeviceToJs(env, CopyDevice(device, version));
}

// A library text that the contract says is never null.
inline const char* LibraryText(const char* text) { return text != nullptr ? text : ""; }

// What a factory method hands to a pipeline class's constructor (inside a tagged
// External): the constructor takes the pipeline and empties the record; the
// factory method deletes whatever is still in it afterwards, so a failed
// construction leaks nothing.
template <class Interface>
struct PipelineHandOver {
  Interface* pipeline = nullptr;
};

// Creates an object of the class whose constructor constructor is, holding
// pipeline. Whatever the outcome, pipeline ends up owned by the new object or
// deleted. Throws when Node-API fails or constructor is empty.
template <class Interface>
Napi::Object MakePipelineObject(Napi::Env env, Napi::FunctionReference& constructor, Interface* pipeline);

}  // namespace corvia

namespace neuvex {
// A hand-over record bears its interface's tag with both halves changed: an
// External of the interface itself, or another interface's record, is never
// taken for it.
template <class Interface>
struct ExternalTag<corvia::PipelineHandOver<Interface>> {
  static constexpr napi_type_tag value{ExternalTag<Interface>::value.lower ^ 0x1a81630cacb464d8ULL,
                                       ExternalTag<Interface>::value.upper ^ 0xac1bc476693166ffULL};
};
}  // namespace neuvex

// The second base of every pipeline class.
class PipelineJs {
 public:
  Napi::Value GetVersion(const Napi::CallbackInfo& info);
  Napi::Value GetDevice(const Napi::CallbackInfo& info);
  Napi::Value GetAllProperties(const Napi::CallbackInfo& info);
  Napi::Value SetProperty(const Napi::CallbackInfo& info);
  Napi::Value GetProperty(const Napi::CallbackInfo& info);

 protected:
  PipelineJs() = default;
  ~PipelineJs() = default;

  // The pipeline through its common operations, or null. Not owning: the class
  // keeps the owning pointer to the same object and clears both together.
  neuvex::IPipeline* pipeline_ = nullptr;
};

// The first base of every pipeline class (Derived names itself). Derived provides
//   static constexpr const char* kName;          the class name
//   static constexpr napi_type_tag kObjectTag;    tag of its objects
//   using Interface = neuvex::I...Pipeline;       the library interface
//   static Napi::FunctionReference AddonData::* const kSlot;
//   void Release();                               what close does
template <class Derived>
class PipelineClass : public Napi::ObjectWrap<Derived>, public PipelineJs {
 public:
  using Method = Napi::Value (Derived::*)(const Napi::CallbackInfo&);
  struct OwnMethod {
    const char* name;
    Method method;
  };

  // Defines the class (the five common methods, close, then ownMethods in order),
  // keeps its constructor in its AddonData slot and exports it.
  static void Register(Napi::Env env, Napi::Object exports, std::initializer_list<OwnMethod> ownMethods) {
    std::vector<typename Napi::ObjectWrap<Derived>::PropertyDescriptor> methods;
    using Wrap = Napi::ObjectWrap<Derived>;
    methods.push_back(Wrap::InstanceMethod("getVersion", static_cast<Method>(&PipelineJs::GetVersion)));
    methods.push_back(Wrap::InstanceMethod("getDevice", static_cast<Method>(&PipelineJs::GetDevice)));
    methods.push_back(Wrap::InstanceMethod("getAllProperties", static_cast<Method>(&PipelineJs::GetAllProperties)));
    methods.push_back(Wrap::InstanceMethod("setProperty", static_cast<Method>(&PipelineJs::SetProperty)));
    methods.push_back(Wrap::InstanceMethod("getProperty", static_cast<Method>(&PipelineJs::GetProperty)));
    methods.push_back(Wrap::InstanceMethod("close", &PipelineClass::Close));
    for (const OwnMethod& own : ownMethods) methods.push_back(Wrap::InstanceMethod(own.name, own.method));
    Napi::Function constructor = Wrap::DefineClass(env, Derived::kName, methods);
    AddonData::Store(AddonData::Of(env).*Derived::kSlot, constructor);
    exports.Set(Derived::kName, constructor);
  }

  // The object behind value when it is an object of this class made by this
  // addon (constructed, with or without a pipeline); null for anything else,
  // which is never unwrapped: other classes' objects, objects made from the
  // prototype, foreign wrapped objects, non-objects.
  static Derived* FromValue(const Napi::Value& value) {
    if (value.IsEmpty() || !value.IsObject()) return nullptr;
    bool tagged = false;
    const napi_status status = napi_check_object_type_tag(value.Env(), value, &Derived::kObjectTag, &tagged);
    if (status != napi_ok || !tagged) return nullptr;
    return Napi::ObjectWrap<Derived>::Unwrap(value.As<Napi::Object>());
  }

 protected:
  // Tags the object; with a hand-over record of this addon as first argument,
  // answers its pipeline (taken over: the record is emptied), else null.
  explicit PipelineClass(const Napi::CallbackInfo& info) : Napi::ObjectWrap<Derived>(info) {
    if (napi_type_tag_object(info.Env(), info.This(), &Derived::kObjectTag) != napi_ok)
      throw Napi::Error::New(info.Env());
  }

  static auto TakeOver(const Napi::CallbackInfo& info) {
    using Interface = typename Derived::Interface;
    auto* handOver =
        info.Length() < 1 ? nullptr : neuvex::TaggedExternalData<corvia::PipelineHandOver<Interface>>(info[0]);
    return handOver == nullptr ? static_cast<Interface*>(nullptr) : std::exchange(handOver->pipeline, nullptr);
  }

 private:
  Napi::Value Close(const Napi::CallbackInfo& info) {
    static_cast<Derived*>(this)->Release();
    return info.Env().Undefined();
  }
};

template <class Interface>
Napi::Object corvia::MakePipelineObject(Napi::Env env, Napi::FunctionReference& constructor, Interface* pipeline) {
  PipelineHandOver<Interface> handOver{pipeline};
  struct Leftover {
    PipelineHandOver<Interface>& record;
    ~Leftover() { delete record.pipeline; }
  } leftover{handOver};
  if (constructor.IsEmpty()) throw Napi::Error::New(env, "The class of this pipeline is not registered");
  return constructor.New({neuvex::MakeTaggedExternal(env, &handOver)});
}
