/*
 * Implements the five methods every pipeline class shares, along with the device and result
 * objects they answer with. Each method first checks that pipeline_ is set and answers "Closed" if
 * it is not. It then makes all its library calls and copies what they return into plain C++ values
 * (DeviceCopy, the Entry list, text buffers), and only after that builds the JavaScript answer.
 * Device codes become text through CodeText, whose name tables start at code -1, and library texts
 * pass through LibraryText, so a null pointer becomes an empty string.
 */
#include "pipeline_js.h"

#include <cstring>
#include <optional>

namespace corvia {

namespace {

// Device records from a pipeline whose getVersion answers this value or higher carry key and value
// pairs after their description; CopyDevice compares against it.
constexpr int32_t kPropertiesVersion = 1120;

// Tables start at code -1, so code c maps to names[c + 1] when -1 <= c < count - 1. With the eight
// runtime names, 0 gives "Internal" and 6 gives "CoreMl", while 7 or -2 fall through to the
// prefix, giving "Unknown runtime 7".
std::string CodeText(int32_t code, const char* const* names, int32_t count, const char* unknown) {
  if (code >= -1 && code < count - 1) return names[code + 1];
  return unknown + std::to_string(code);
}

// Texts of the property type codes; empty for an unknown code.
const char* TypeName(int32_t type) {
  // Both number codes share one text. GetAllProperties replaces the null default with an empty
  // type and reports the code.
  switch (type) {
    case neuvex::PropertyType_String:
      return "string";
    case neuvex::PropertyType_Number:
    case neuvex::PropertyType_Number2:
      return "number";
    case neuvex::PropertyType_Enum:
      return "enum";
    case neuvex::PropertyType_Bool:
      return "bool";
    default:
      return nullptr;
  }
}

// Outcome of the two-step text fetch of a property.
enum class TextFetch { kNone, kText, kFailed };

// Asks for the size of the text, then fetches it into a zero-filled buffer of that
// size. A size below 1 means the property has no text (the library owes room for
// the zero byte); the text is read up to its zero byte within the buffer.
TextFetch FetchText(neuvex::IPipeline& pipeline, const char* name, std::string& text) {
  int32_t size = 0;
  // The first call, with no buffer, only reports the size. A refusal here is taken as the property
  // having no text, not as a failure.
  if (!pipeline.GetPropertyText(name, nullptr, &size)) return TextFetch::kNone;
  if (size < 1) return TextFetch::kNone;
  std::vector<char> buffer(static_cast<size_t>(size), '\0');
  // A separate length is passed, so size, and with it the buffer's extent, stays as first reported
  // whatever the library writes back.
  int32_t length = size;
  if (!pipeline.GetPropertyText(name, buffer.data(), &length)) return TextFetch::kFailed;
  // strnlen stops at the buffer's end, so a text without a zero byte is cut there rather than read
  // past it.
  text.assign(buffer.data(), strnlen(buffer.data(), buffer.size()));
  return TextFetch::kText;
}

// The answer of every common method on an object whose pipeline was closed or never handed over.
Napi::Object Closed(Napi::Env env) { return ResultObject(env, false, "Closed"); }

}  // namespace

Napi::Object ResultObject(Napi::Env env, bool result, const std::string& description) {
  // Keys are set in this order, so JavaScript enumerates result before description.
  Napi::Object object = Napi::Object::New(env);
  object.Set("result", result);
  object.Set("description", description);
  return object;
}

std::string RuntimeText(int32_t code) {
  static const char* const names[] = {"Invalid", "Internal", "Openvino", "OnnxCpu", "OnnxDirectMl",
                                      "OnnxTrtRtx", "TrtRtx", "CoreMl"};
  return CodeText(code, names, static_cast<int32_t>(std::size(names)), "Unknown runtime ");
}

std::string VendorText(int32_t code) {
  static const char* const names[] = {"Invalid", "Internal", "Intel", "NVidia", "AMD", "Apple"};
  return CodeText(code, names, static_cast<int32_t>(std::size(names)), "Unknown vendor ");
}

std::string HardwareText(int32_t code) {
  static const char* const names[] = {"Invalid", "Cpu", "Gpu", "Npu"};
  return CodeText(code, names, static_cast<int32_t>(std::size(names)), "Unknown hardware ");
}

DeviceCopy CopyDevice(const neuvex::MLDevice* device, int32_t version) {
  DeviceCopy copy;
  // A null record leaves present false, which DeviceToJs turns into an empty object.
  if (device == nullptr) return copy;
  copy.present = true;
  copy.runtime = device->runtime;
  copy.vendor = device->vendor;
  copy.hardware = device->hardware;
  copy.deviceNumber = device->deviceNumber;
  // Set even when the description is null, so a new enough supplier still gets an empty properties
  // object from DeviceToJs.
  copy.withProperties = version >= kPropertiesVersion;
  const char* description = device->description;
  if (description == nullptr) return copy;
  copy.description = description;
  // Older suppliers put nothing after the description's zero byte, so nothing past it is read.
  if (!copy.withProperties) return copy;
  // Pairs of key and value texts follow the description's zero byte; an empty key ends them.
  const char* p = description + std::strlen(description) + 1;
  // For a description "GPU" followed by "id", "3" and then an empty key, the loop stores one pair
  // (id, 3) and stops at the empty key; the block must end with that extra zero byte.
  while (*p != '\0') {
    const char* key = p;
    const char* value = key + std::strlen(key) + 1;
    copy.properties.emplace_back(key, value);
    p = value + std::strlen(value) + 1;
  }
  return copy;
}

Napi::Object DeviceToJs(Napi::Env env, const DeviceCopy& device) {
  Napi::Object object = Napi::Object::New(env);
  // Every field is left out for an absent record, not only the properties.
  if (!device.present) return object;
  object.Set("runtime", RuntimeText(device.runtime));
  object.Set("vendor", VendorText(device.vendor));
  object.Set("hardware", HardwareText(device.hardware));
  object.Set("deviceNumber", device.deviceNumber);
  object.Set("description", device.description);
  // Pairs are defined one at a time, so a later pair with the same key overwrites the earlier
  // value.
  if (device.withProperties) {
    Napi::Object properties = Napi::Object::New(env);
    // Own properties, as in an object literal: a key such as "__proto__" names a
    // value like any other, never the object's prototype.
    for (const auto& [key, value] : device.properties)
      properties.DefineProperty(
          Napi::PropertyDescriptor::Value(key, Napi::String::New(env, value), napi_default_jsproperty));
    object.Set("properties", properties);
  }
  return object;
}

}  // namespace corvia

using corvia::ResultObject;

Napi::Value PipelineJs::GetVersion(const Napi::CallbackInfo& info) {
  // A closed object answers -1 rather than the "Closed" result object, so this method always
  // returns a number.
  return Napi::Number::New(info.Env(), pipeline_ != nullptr ? pipeline_->getVersion() : -1);
}

Napi::Value PipelineJs::GetDevice(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (pipeline_ == nullptr) return corvia::Closed(env);
  // Record and version are both read and copied before any JavaScript object is made.
  const neuvex::MLDevice* record = pipeline_->getDevice();
  const int32_t version = pipeline_->getVersion();
  const corvia::DeviceCopy device = corvia::CopyDevice(record, version);
  Napi::Object answer = ResultObject(env, true, "");
  answer.Set("Device", corvia::DeviceToJs(env, device));
  return answer;
}

Napi::Value PipelineJs::GetAllProperties(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (pipeline_ == nullptr) return corvia::Closed(env);

  // Everything is read from the library first: building the answer may run
  // JavaScript (setters inherited by plain objects), which may close this object.
  struct Entry {
    std::string name;
    std::string label;
    // Points at a literal from TypeName, or at an empty literal for an unknown code.
    const char* type = nullptr;
    double maximum = 0;
    // Unset when the library refuses a numeric read; such a property then gets no currNumericValue
    // key.
    std::optional<double> number;
    std::optional<std::string> text;
    std::vector<std::pair<std::string, int32_t>> enumList;
  };
  int32_t count = 0;
  const neuvex::PropertyDescriptor* list = pipeline_->ListProperties(&count);
  // count is used only when the array is present and count is non-negative; otherwise the listing
  // is empty.
  if (list == nullptr || count < 0) count = 0;  // a missing array counts as none
  std::vector<Entry> entries;
  entries.reserve(static_cast<size_t>(count));
  // Each unknown code overwrites this text, so only the last one is reported. The answer then has
  // result false but still lists every property.
  std::string unknownType;  // the description of the last unknown type code
  for (int32_t i = 0; i < count; ++i) {
    const neuvex::PropertyDescriptor& descriptor = list[i];
    Entry entry;
    entry.name = corvia::LibraryText(descriptor.name);
    entry.label = corvia::LibraryText(descriptor.label);
    entry.type = corvia::TypeName(descriptor.type);
    if (entry.type == nullptr) {
      unknownType = "Unknow property " + entry.name + " type " + std::to_string(descriptor.type);
      entry.type = "";
    }
    entry.maximum = descriptor.maximum;
    double number = 0;
    // A property may have both a number and a text. Each is asked for independently and kept when
    // the library answers.
    if (pipeline_->GetPropertyNumber(entry.name.c_str(), &number)) entry.number = number;
    std::string text;
    switch (corvia::FetchText(*pipeline_, entry.name.c_str(), text)) {
      case corvia::TextFetch::kFailed:
        // A text read that fails after its size was known abandons the whole listing, unlike a
        // property with no text.
        return ResultObject(env, false, "Failed to fetch string property " + entry.name);
      case corvia::TextFetch::kText:
        entry.text = std::move(text);
        break;
      case corvia::TextFetch::kNone:
        break;
    }
    // The enumeration list ends at the first entry with a null name; a null list gives no enumList
    // key.
    if (descriptor.enumList != nullptr)
      for (const neuvex::PropertyEnumEntry* e = descriptor.enumList; e->name != nullptr; ++e)
        entry.enumList.emplace_back(e->name, e->value);
    entries.push_back(std::move(entry));
  }

  // From here on JavaScript may run, but nothing reads pipeline_ any more.
  Napi::Object answer = unknownType.empty() ? ResultObject(env, true, "") : ResultObject(env, false, unknownType);
  Napi::Array all = Napi::Array::New(env, entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& entry = entries[i];
    Napi::Object object = Napi::Object::New(env);
    object.Set("name", entry.name);
    object.Set("label", entry.label);
    object.Set("type", entry.type);
    object.Set("maxValue", entry.maximum);
    // Values the library did not give are left out rather than set to undefined.
    if (entry.number) object.Set("currNumericValue", *entry.number);
    if (entry.text) object.Set("currStringValue", *entry.text);
    if (!entry.enumList.empty()) {
      Napi::Array enumList = Napi::Array::New(env, entry.enumList.size());
      for (size_t k = 0; k < entry.enumList.size(); ++k) {
        Napi::Object item = Napi::Object::New(env);
        item.Set("name", entry.enumList[k].first);
        item.Set("value", entry.enumList[k].second);
        enumList.Set(static_cast<uint32_t>(k), item);
      }
      object.Set("enumList", enumList);
    }
    all.Set(static_cast<uint32_t>(i), object);
  }
  answer.Set("AllProperties", all);
  return answer;
}

Napi::Value PipelineJs::SetProperty(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (pipeline_ == nullptr) return corvia::Closed(env);
  if (info.Length() < 2) return ResultObject(env, false, "Invalid number of arguments");
  if (!info[0].IsString()) return ResultObject(env, false, "Wrong argument 0 (string expected)");
  const std::string name = info[0].As<Napi::String>().Utf8Value();
  bool done = false;
  // The JavaScript type of the value picks the setter. Strings go to SetPropertyText; numbers and
  // booleans go to SetPropertyNumber, with true as 1 and false as 0.
  if (info[1].IsString()) {
    const std::string text = info[1].As<Napi::String>().Utf8Value();
    done = pipeline_->SetPropertyText(name.c_str(), text.c_str());
  } else if (info[1].IsNumber()) {
    done = pipeline_->SetPropertyNumber(name.c_str(), info[1].As<Napi::Number>().DoubleValue());
  } else if (info[1].IsBoolean()) {
    done = pipeline_->SetPropertyNumber(name.c_str(), info[1].As<Napi::Boolean>().Value() ? 1.0 : 0.0);
  } else {
    return ResultObject(env, false, "Wrong argument 1 (string or number expected)");
  }
  if (done) return ResultObject(env, true, "");
  // The library's last error text is appended to the refusal.
  return ResultObject(env, false, std::string("Failed to set property ") + corvia::LibraryText(pipeline_->getLastError()));
}

Napi::Value PipelineJs::GetProperty(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (pipeline_ == nullptr) return corvia::Closed(env);
  if (info.Length() < 1) return ResultObject(env, false, "Invalid number of arguments");
  if (!info[0].IsString()) return ResultObject(env, false, "Wrong argument (string expected)");
  const std::string name = info[0].As<Napi::String>().Utf8Value();
  double number = 0;
  Napi::Value value;
  // A number is tried first, and the text is read only when the library refuses it, so a property
  // with both always answers its number.
  if (pipeline_->GetPropertyNumber(name.c_str(), &number)) {
    value = Napi::Number::New(env, number);
  } else {
    std::string text;
    switch (corvia::FetchText(*pipeline_, name.c_str(), text)) {
      case corvia::TextFetch::kFailed:
        return ResultObject(env, false, "Failed to fetch string property " + name);
      case corvia::TextFetch::kNone:
        // Neither a number nor a text is available for this name.
        return ResultObject(env, false, "Failed to fetch property " + name);
      case corvia::TextFetch::kText:
        value = Napi::String::New(env, text);
        break;
    }
  }
  // Keys are set as result, Property, description. The value is a Number or a String according to
  // which read succeeded.
  Napi::Object answer = Napi::Object::New(env);
  answer.Set("result", true);
  answer.Set("Property", value);
  answer.Set("description", "");
  return answer;
}
