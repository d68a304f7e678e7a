/*
 * Exposes the hostwiseJs JavaScript class, which answers the machine identifier and reaches the
 * host's capture-device functions. Each answer is an object with result and description, plus
 * payload fields on success. Argument errors are never thrown; they come back synchronously as a
 * failure object. Device listing runs on the worker pool through DeviceListWorker and answers a
 * promise. Property reading and writing call the host on the JavaScript thread. Every host call
 * goes through capture_backend, which catches exceptions, and only the listing turns a host
 * exception into a rejection.
 */
#include "hostwise_js.h"

#include <list>
#include <string>

#include "capture_backend.h"
#include "machine_id.h"
#include "module_entry.h"

namespace {

// The shape every synchronous failure takes; it has none of the payload fields that success adds.
Napi::Object Failure(Napi::Env env, const std::string& description) {
  Napi::Object result = Napi::Object::New(env);
  result.Set("result", false);
  result.Set("description", description);
  return result;
}

Napi::Object ProcessToJs(Napi::Env env, const CVideoCaptureDevice::Process& process) {
  Napi::Object object = Napi::Object::New(env);
  // Converted to double because that is the type a JavaScript Number holds.
  object.Set("processId", Napi::Number::New(env, static_cast<double>(process.processId)));
  object.Set("active", process.active);
  object.Set("path", process.path);
  return object;
}

Napi::Array ProcessesToJs(Napi::Env env, const std::list<CVideoCaptureDevice::Process>& processes) {
  // Sized up front and filled by a running index, since a std::list cannot be indexed.
  Napi::Array array = Napi::Array::New(env, processes.size());
  uint32_t index = 0;
  for (const auto& process : processes) array.Set(index++, ProcessToJs(env, process));
  return array;
}

Napi::Object DeviceToJs(Napi::Env env, const CVideoCaptureDevice& device) {
  Napi::Object object = Napi::Object::New(env);
  object.Set("id", device.id);
  object.Set("name", device.name);
  object.Set("processes", ProcessesToJs(env, device.processes));
  return object;
}

Napi::Object PropertyToJs(Napi::Env env, const CVideoCaptureDeviceProperty& property) {
  Napi::Object object = Napi::Object::New(env);
  object.Set("property", property.property);
  object.Set("value", property.value);
  object.Set("flags", property.flags);
  object.Set("min", property.min);
  object.Set("max", property.max);
  object.Set("steppingDelta", property.steppingDelta);
  // The member defaultValue is exposed under the key 'default'.
  object.Set("default", property.defaultValue);
  object.Set("capsFlags", property.capsFlags);
  return object;
}

// Lists the devices on the worker pool and settles the promise with the result
// object; an exception of the host function rejects it.
class DeviceListWorker : public Napi::AsyncWorker {
 public:
  // 'generic' is the async resource name and the fresh empty object its resource; the deferred is
  // kept so OnOK can settle it.
  DeviceListWorker(Napi::Env env, Napi::Promise::Deferred deferred, int32_t type)
      : Napi::AsyncWorker(env, "generic", Napi::Object::New(env)), deferred_(deferred), type_(type) {}

 protected:
  // Runs on a worker-pool thread, so it touches only C++ members and no JavaScript value.
  void Execute() override {
    // CallGetVideoCaptureDevices catches everything the host function throws.
    BackendCall call = CallGetVideoCaptureDevices(type_, devices_, error_);
    result_ = call.result;
    threw_ = call.threw;
  }

  // Runs on the JavaScript thread after Execute returns; Execute never calls SetError, so OnOK is
  // the path taken every time.
  void OnOK() override {
    Napi::Env env = Env();
    // Only a thrown host exception rejects; a missing function or a false answer still resolves,
    // with result false and the text in description.
    if (threw_) {
      deferred_.Reject(Napi::Error::New(env, error_).Value());
      return;
    }
    Napi::Object result = Napi::Object::New(env);
    result.Set("result", result_);
    result.Set("description", error_);
    // devices is present only on success; description is set either way and may be empty.
    if (result_) {
      Napi::Array devices = Napi::Array::New(env, devices_.size());
      uint32_t index = 0;
      for (const auto& device : devices_) devices.Set(index++, DeviceToJs(env, device));
      result.Set("devices", devices);
    }
    deferred_.Resolve(result);
  }

 private:
  Napi::Promise::Deferred deferred_;
  int32_t type_;
  std::list<CVideoCaptureDevice> devices_;
  std::string error_;
  bool result_ = false;
  bool threw_ = false;
};

// The message for element index of the properties array.
std::string ElementMessage(uint32_t index, const char* suffix) {
  // suffix supplies its own leading space, e.g. index 2 with " is not an object" gives "Properties
  // array element 2 is not an object".
  return "Properties array element " + std::to_string(index) + suffix;
}

}  // namespace

Napi::Object hostwiseJs::Init(Napi::Env env, Napi::Object exports) {
  Napi::Function constructor = DefineClass(
      env, "hostwiseJs",
      {
          InstanceMethod("Orvane_System_MachineUniqueId", &hostwiseJs::MachineUniqueId),
          InstanceMethod("getVideoCaptureDevices", &hostwiseJs::GetVideoCaptureDevices),
          InstanceMethod("getVideoCaptureDeviceProperties", &hostwiseJs::GetVideoCaptureDeviceProperties),
          InstanceMethod("setVideoCaptureDeviceProperties", &hostwiseJs::SetVideoCaptureDeviceProperties),
      });
  // The environment holds the persistent constructor reference as its instance data, which keeps
  // the constructor from being collected.
  env.SetInstanceData(new Napi::FunctionReference(Napi::Persistent(constructor)));
  exports.Set("hostwiseJs", constructor);
  return exports;
}

hostwiseJs::hostwiseJs(const Napi::CallbackInfo& info) : Napi::ObjectWrap<hostwiseJs>(info) {}

// Blocks the JavaScript thread until CData::Run has joined its worker thread; on failure
// machine_id is whatever CData holds, the empty string unless Execute set it.
Napi::Value hostwiseJs::MachineUniqueId(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Object result = Napi::Object::New(env);
  CData data;
  data.Run();
  result.Set("result", data.Success());
  result.Set("description", data.Description());
  result.Set("machine_id", data.MachineId());
  return result;
}

Napi::Value hostwiseJs::GetVideoCaptureDevices(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  // With no argument the type is 1; a non-number first argument returns a failure object at once
  // instead of a promise, so callers must handle both kinds of answer.
  int32_t type = 1;
  if (info.Length() > 0) {
    if (!info[0].IsNumber()) return Failure(env, "Wrong argument (number expected)");
    // Int32Value truncates, so 2.9 becomes 2.
    type = info[0].As<Napi::Number>().Int32Value();
  }
  Napi::Promise::Deferred deferred = Napi::Promise::Deferred::New(env);
  // Not deleted here: a queued AsyncWorker deletes itself after its completion callback.
  auto* worker = new DeviceListWorker(env, deferred, type);
  worker->Queue();
  return deferred.Promise();
}

Napi::Value hostwiseJs::GetVideoCaptureDeviceProperties(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1) return Failure(env, "Invalid number of arguments");
  if (!info[0].IsString()) return Failure(env, "Wrong argument (string expected)");
  std::string deviceId = info[0].As<Napi::String>().Utf8Value();

  std::list<CVideoCaptureDeviceProperty> properties;
  CVideoCaptureDevice device;
  std::string error;
  // Called synchronously on the JavaScript thread, so a slow host function stalls it.
  BackendCall call = CallGetVideoCaptureDeviceProperties(deviceId, properties, device, error);

  Napi::Object result = Napi::Object::New(env);
  result.Set("result", call.result);
  result.Set("description", error);
  // properties and processes are added only on success; the device's id and name are not returned.
  if (call.result) {
    Napi::Array array = Napi::Array::New(env, properties.size());
    uint32_t index = 0;
    for (const auto& property : properties) array.Set(index++, PropertyToJs(env, property));
    result.Set("properties", array);
    result.Set("processes", ProcessesToJs(env, device.processes));
  }
  return result;
}

Napi::Value hostwiseJs::SetVideoCaptureDeviceProperties(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 2) return Failure(env, "Invalid number of arguments");
  if (!info[0].IsString()) return Failure(env, "Wrong argument 0 (string expected)");
  if (!info[1].IsArray()) return Failure(env, "Wrong argument 1 (array expected)");
  std::string deviceId = info[0].As<Napi::String>().Utf8Value();
  Napi::Array array = info[1].As<Napi::Array>();

  // Every element is checked before the host is called, so one bad element sends nothing, e.g.
  // [{property:'x', value:3}] answers "Properties array element 0 object does not have 'flags'
  // field".
  std::list<CVideoCaptureDeviceProperty> properties;
  // The length is read anew on every step: reading an element may change it.
  for (uint32_t i = 0; i < array.Length(); ++i) {
    Napi::Value element = array.Get(i);
    if (!element.IsObject()) return Failure(env, ElementMessage(i, " is not an object"));
    Napi::Object object = element.As<Napi::Object>();
    if (!object.Has("property")) return Failure(env, ElementMessage(i, " object does not have 'property' field"));
    Napi::Value name = object.Get("property");
    if (!name.IsString()) return Failure(env, ElementMessage(i, " object 'property' field is not a string"));
    if (!object.Has("value")) return Failure(env, ElementMessage(i, " object does not have 'value' field"));
    Napi::Value value = object.Get("value");
    if (!value.IsNumber()) return Failure(env, ElementMessage(i, " object 'value' field is not a number"));
    if (!object.Has("flags")) return Failure(env, ElementMessage(i, " object does not have 'flags' field"));
    Napi::Value flags = object.Get("flags");
    if (!flags.IsNumber()) return Failure(env, ElementMessage(i, " object 'flags' field is not a number"));

    CVideoCaptureDeviceProperty property;
    property.property = name.As<Napi::String>().Utf8Value();
    // value and flags are truncated to 32-bit integers, as the listing type argument is.
    property.value = value.As<Napi::Number>().Int32Value();
    property.flags = flags.As<Napi::Number>().Int32Value();
    properties.push_back(std::move(property));
  }

  std::string error;
  BackendCall call = CallSetVideoCaptureDeviceProperties(deviceId, properties, error);
  Napi::Object result = Napi::Object::New(env);
  result.Set("result", call.result);
  result.Set("description", error);
  return result;
}

// Passed to the module registration macro as the function that fills exports.
static Napi::Object InitAll(Napi::Env env, Napi::Object exports) { return hostwiseJs::Init(env, exports); }

PELLIX_RESIDENT_ADDON_MODULE(InitAll)
