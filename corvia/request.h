// Reading the request objects of the corvia classes: the opening checks of a
// method taking one, and the keys of the request and of the objects it holds.
//
// A key counts as present when the object has it, own or inherited, whatever its
// value: a key present with the value undefined fails the type test that follows.
#pragma once

#include <napi.h>

#include <optional>
#include <string>

namespace corvia {

// "Closed" when not open, "Invalid number of arguments" without an argument,
// "Wrong argument (object expected)" when the first is no object; else params
// is the first argument.
bool Opening(const Napi::CallbackInfo& info, bool open, Napi::Object& params, std::string& error);

// The value of key when object has it.
std::optional<Napi::Value> Lookup(const Napi::Object& object, const char* key);

// What the value of a key must be, and the words naming it in refusals.
enum class KeyType {
  kObject,       // "an object" (functions count)
  kString,       // "a string"
  kNumber,       // "a number"
  kArray,        // "an array"
  kArrayBuffer,  // "an array buffer"
};

// A key that must be present and of type: refused with
// owner + " is missing '" + key + "' field" or
// owner + " '" + key + "' field is not " + the type's words.
bool ReadKey(const Napi::Object& object, const char* owner, const char* key, KeyType type, Napi::Value& value,
             std::string& error);

// A key that may be left out: value stays empty then. Present, it must be of
// type (the same refusal).
bool ReadOptionalKey(const Napi::Object& object, const char* owner, const char* key, KeyType type,
                     std::optional<Napi::Value>& value, std::string& error);

}  // namespace corvia
