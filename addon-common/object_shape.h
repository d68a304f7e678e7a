// Answer objects of one fixed shape, for methods called once per frame.
//
// An ObjectShape is a function compiled once (per environment, or per object
// that keeps it) from an object literal over its keys:
//   (v0, v1, ...) => ({"key0": v0, "key1": v1, ...})
// V8 makes every such object from one boilerplate: one hidden class, the keys
// in the given order. One call of it costs a fraction of an empty object and a
// Set per key, and, as a literal defines its properties, no setter that a
// script put on Object.prototype runs while the answer is made. A list shape
// makes arrays the same way (no setter of Array.prototype runs either).
#pragma once

#include <napi.h>

#include <cctype>
#include <initializer_list>
#include <string>

class ObjectShape {
 public:
  ObjectShape() = default;

  // keys: plain identifiers (letters, digits, '_', '$'). Throws Napi::Error
  // when the function cannot be made.
  ObjectShape(Napi::Env env, std::initializer_list<const char*> keys) : count_(keys.size()) {
    std::string parameters, properties;
    size_t i = 0;
    for (const char* key : keys) {
      for (const char* c = key; *c; ++c)
        if (!(std::isalnum(static_cast<unsigned char>(*c)) || *c == '_' || *c == '$'))
          throw Napi::Error::New(env, std::string("Object shape key is not an identifier: ") + key);
      const std::string parameter = "v" + std::to_string(i++);
      parameters += (parameters.empty() ? "" : ", ") + parameter;
      properties += (properties.empty() ? "\"" : ", \"") + std::string(key) + "\": " + parameter;
    }
    Compile(env, "((" + parameters + ") => ({" + properties + "}))");
  }

  // Arrays instead: (...values) => values, a new array of the values given.
  struct ListTag {};
  ObjectShape(Napi::Env env, ListTag) { Compile(env, "((...values) => values)"); }

  // A new object with values[i] under key i; values holds one value per key.
  Napi::Object New(napi_env env, const napi_value* values) const { return New(env, values, count_); }

  // A new array of count values (a list shape).
  Napi::Object New(napi_env env, const napi_value* values, size_t count) const {
    napi_value function, undefined, result;
    Check(env, napi_get_reference_value(env, make_, &function));
    Check(env, napi_get_undefined(env, &undefined));
    Check(env, napi_call_function(env, undefined, function, count, values, &result));
    return Napi::Object(env, result);
  }

  size_t size() const { return count_; }

 private:
  void Compile(Napi::Env env, const std::string& source) {
    napi_value function;
    if (napi_run_script(env, Napi::String::New(env, source), &function) != napi_ok) throw Napi::Error::New(env);
    make_ = Napi::Persistent(Napi::Function(env, function));
  }

  static void Check(napi_env env, napi_status status) {
    if (status != napi_ok) throw Napi::Error::New(env);
  }

  Napi::FunctionReference make_;
  size_t count_ = 0;
};
