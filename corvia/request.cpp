/*
 * Validates the request objects that methods receive. Opening checks the object's state and first
 * argument, and Lookup fetches a key through jsread::Get. ReadKey and ReadOptionalKey add a
 * presence and type check whose refusal text is built from the owner, the key and the type's
 * words.
 */
#include "request.h"

#include "js_read.h"

namespace corvia {

namespace {

bool IsOfType(const Napi::Value& value, KeyType type) {
  switch (type) {
    case KeyType::kObject:
      return value.IsObject();
    case KeyType::kString:
      return value.IsString();
    case KeyType::kNumber:
      return value.IsNumber();
    case KeyType::kArray:
      return value.IsArray();
    case KeyType::kArrayBuffer:
      return value.IsArrayBuffer();
  }
  // Reached only for a value outside the enumerators, which then matches no type.
  return false;
}

const char* TypeWords(KeyType type) {
  switch (type) {
    case KeyType::kObject:
      return "an object";
    case KeyType::kString:
      return "a string";
    case KeyType::kNumber:
      return "a number";
    case KeyType::kArray:
      return "an array";
    case KeyType::kArrayBuffer:
      return "an array buffer";
  }
  return "";
}

bool CheckType(const Napi::Value& value, const char* owner, const char* key, KeyType type, std::string& error) {
  if (IsOfType(value, type)) return true;
  // For owner "Params object", key "format" and kString, the refusal reads "Params object 'format'
  // field is not a string".
  error = std::string(owner) + " '" + key + "' field is not " + TypeWords(type);
  return false;
}

}  // namespace

bool Opening(const Napi::CallbackInfo& info, bool open, Napi::Object& params, std::string& error) {
  if (!open) {
    error = "Closed";
    return false;
  }
  if (info.Length() < 1) {
    error = "Invalid number of arguments";
    return false;
  }
  if (!info[0].IsObject()) {
    error = "Wrong argument (object expected)";
    return false;
  }
  params = info[0].As<Napi::Object>();
  return true;
}

std::optional<Napi::Value> Lookup(const Napi::Object& object, const char* key) {
  napi_value value;
  // A false answer from jsread::Get is taken as the key being absent.
  if (!jsread::Get(object.Env(), object, key, value)) return std::nullopt;
  return Napi::Value(object.Env(), value);
}

bool ReadKey(const Napi::Object& object, const char* owner, const char* key, KeyType type, Napi::Value& value,
             std::string& error) {
  std::optional<Napi::Value> found = Lookup(object, key);
  if (!found) {
    error = std::string(owner) + " is missing '" + key + "' field";
    return false;
  }
  if (!CheckType(*found, owner, key, type, error)) return false;
  value = *found;
  return true;
}

bool ReadOptionalKey(const Napi::Object& object, const char* owner, const char* key, KeyType type,
                     std::optional<Napi::Value>& value, std::string& error) {
  value = Lookup(object, key);
  if (value && !CheckType(*value, owner, key, type, error)) {
    // A present value of the wrong type is dropped, so a caller that ignores the false result
    // still sees no value.
    value.reset();
    return false;
  }
  return true;
}

}  // namespace corvia
