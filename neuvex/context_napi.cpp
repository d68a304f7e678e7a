// The JavaScript face of Context::SetProperty: a JavaScript value read by its type.
#include <napi.h>

#include "context.h"

namespace neuvex {

bool Context::SetProperty(const std::string& name, const Napi::Value& value, std::string& error) {
  PropertyValue typed;
  if (value.IsString()) {
    typed.type = PropertyValue::Type::String;
    typed.text = value.As<Napi::String>().Utf8Value();
  } else if (value.IsNumber()) {
    typed.type = PropertyValue::Type::Number;
    typed.number = value.As<Napi::Number>().DoubleValue();
  } else if (value.IsBoolean()) {
    typed.type = PropertyValue::Type::Boolean;
    typed.boolean = value.As<Napi::Boolean>().Value();
  }
  return SetProperty(name, typed, error);
}

}  // namespace neuvex
