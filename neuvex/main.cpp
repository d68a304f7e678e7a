// Entry of the video effects addon neuvex.node: registers NeuvexJs.
#include <napi.h>

#include "neuvex_js.h"

static Napi::Object InitAll(Napi::Env env, Napi::Object exports) { return NeuvexJs::Init(env, exports); }

NODE_API_MODULE(neuvex, InitAll)
