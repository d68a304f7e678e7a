#include "ggml/ggml_js.h"

// Local speech synthesis is not part of this build yet: nothing to register.
void ggmlJs::Init(Napi::Env, Napi::Object) {}
