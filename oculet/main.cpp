// Entry of the camera bridge addon oculet.node: registers OculetJs.
#include <napi.h>

#include "module_entry.h"
#include "oculet_js.h"

namespace {

Napi::Object InitAll(Napi::Env env, Napi::Object exports) { return OculetJs::Init(env, exports); }

}  // namespace

PELLIX_ADDON_MODULE(InitAll)
