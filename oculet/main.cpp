// Entry of the camera bridge addon oculet.node: registers OculetJs.
#include <napi.h>

#include "module_entry.h"
#include "oculet_js.h"

namespace {

Napi::Object InitAll(Napi::Env env, Napi::Object exports) { return OculetJs::Init(env, exports); }

}  // namespace

// The module stays loaded for the life of the process: the camera platform linked into
// it runs threads of its own for as long as the process lives, and a camera call that
// hangs keeps its thread inside the module until the camera lets it go.
PELLIX_RESIDENT_ADDON_MODULE(InitAll)
