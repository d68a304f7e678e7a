// Entry of the camera bridge addon oculet.node: registers OculetJs.
#include <napi.h>

#include "oculet_js.h"

namespace {

Napi::Object InitAll(Napi::Env env, Napi::Object exports) { return OculetJs::Init(env, exports); }

}  // namespace

extern "C" NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1() { return 8; }

// A failure while registering is thrown into JavaScript and the module gives no exports.
// No C++ exception leaves this function, also when the environment is going away (a
// worker terminated while it loads the module) and the error cannot be thrown any more.
extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  try {
    return InitAll(Napi::Env(env), Napi::Object(env, exports));
  } catch (const Napi::Error& error) {
    try {
      Napi::Object value = error.Value();
      if (!value.IsEmpty()) napi_throw(env, value);
    } catch (...) {
    }
  } catch (...) {
  }
  return nullptr;
}
