// Type tags for the Node-API Externals that carry objects of the inference
// library from a factory method to the constructor of the class that takes them
// over. A constructor accepts an External only when it bears the tag of the
// interface it expects, so an External made anywhere else (by another addon, for
// another class, or a plain object) is refused instead of being cast.
#pragma once

#include <napi.h>

#include "neuvex_interface.h"

namespace neuvex {

// The tag of the Externals carrying a T. Specialised below for the pipeline
// interfaces; an addon may specialise it for its own hand-over records.
template <class T>
struct ExternalTag;

#define NEUVEX_EXTERNAL_TAG(Type, lower, upper)                  \
  template <>                                                    \
  struct ExternalTag<Type> {                                     \
    static constexpr napi_type_tag value{lower##ULL, upper##ULL}; \
  };

NEUVEX_EXTERNAL_TAG(ILipSyncPipeline, 0xb8c5cf12bf61bc51, 0x3583106d42b14274)
NEUVEX_EXTERNAL_TAG(IVoiceGenPipeline, 0x8781a60a3f2374ac, 0x5ce2cc92a7874a17)
NEUVEX_EXTERNAL_TAG(IVadPipeline, 0x96fb0f38d8d6214b, 0x475a5c1f4faf48fd)
NEUVEX_EXTERNAL_TAG(ISpeechToTextPipeline, 0xb2c7617afc80a098, 0xbd88e37ded5541fe)
NEUVEX_EXTERNAL_TAG(ITrackerPipeline, 0xa541e19176b70caa, 0xcad14698bb3d4a6e)
NEUVEX_EXTERNAL_TAG(IOcrPipeline, 0x948980b610e5c3e3, 0x8e4848cd03b44e08)
NEUVEX_EXTERNAL_TAG(IStreamingSpeechToTextPipeline, 0xbd03d33baa34c382, 0x3ca04c8f2d1f4b76)

#undef NEUVEX_EXTERNAL_TAG

// An External holding pointer (no finaliser: whoever takes it over owns the
// object), tagged with tag. Throws a JavaScript error when Node-API fails.
template <class T>
Napi::External<T> MakeTaggedExternal(Napi::Env env, T* pointer, const napi_type_tag& tag) {
  Napi::External<T> external = Napi::External<T>::New(env, pointer);
  external.TypeTag(&tag);
  return external;
}

template <class T>
Napi::External<T> MakeTaggedExternal(Napi::Env env, T* pointer) {
  return MakeTaggedExternal(env, pointer, ExternalTag<T>::value);
}

// The pointer held by value when it is an External tagged with tag; null for any
// other value, including Externals without a tag or with another one.
template <class T>
T* TaggedExternalData(const Napi::Value& value, const napi_type_tag& tag) {
  if (value.IsEmpty() || !value.IsExternal()) return nullptr;
  Napi::External<T> external = value.As<Napi::External<T>>();
  if (!external.CheckTypeTag(&tag)) return nullptr;
  return external.Data();
}

template <class T>
T* TaggedExternalData(const Napi::Value& value) {
  return TaggedExternalData<T>(value, ExternalTag<T>::value);
}

}  // namespace neuvex
