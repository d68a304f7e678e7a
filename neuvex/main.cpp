// Entry of the video effects addon neuvex.node: registers NeuvexJs.
#include <napi.h>

#include "module_entry.h"
#include "neuvex_js.h"

static Napi::Object InitAll(Napi::Env env, Napi::Object exports) { return NeuvexJs::Init(env, exports); }

PELLIX_RESIDENT_ADDON_MODULE(InitAll)
