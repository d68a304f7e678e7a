// The entry point of an addon module, shared by every addon.
//
// Once a JavaScript environment is being torn down (a worker thread terminated
// while it loads the addon), Node-API calls fail, node-addon-api turns the
// failure into a thrown Napi::Error, and its own attempt to throw that error
// into JavaScript fails and throws again. A C++ exception that leaves the entry
// point ends the whole process. This entry catches every exception: the error
// reaches JavaScript when the environment can still take it; otherwise only
// that environment's load fails, and the rest of the process goes on.
//
// Use it in place of NODE_API_MODULE, once per addon:
//
//   static Napi::Object InitAll(Napi::Env env, Napi::Object exports);
//   PELLIX_ADDON_MODULE(InitAll)
//
// The module entry napi_register_module_v1 then calls InitAll and answers its
// exports object, or null with the error pending in JavaScript; the module
// reports the Node-API version it is built for (NAPI_VERSION).
//
// PELLIX_RESIDENT_ADDON_MODULE(InitAll) does the same for an addon whose code
// must stay loaded until the process ends (KeepModuleLoaded below).
#pragma once

#include <dlfcn.h>
#include <napi.h>

#include <exception>

namespace pellix {

// Throws error into JavaScript; does nothing when the environment can no
// longer run JavaScript. Never throws.
inline void ThrowUnlessTornDown(napi_env env, const Napi::Error& error) noexcept {
  try {
    napi_value value = error.Value();
    // In an environment being torn down this fails, and nothing is left to do.
    if (value != nullptr) napi_throw(env, value);
  } catch (...) {
  }
}

// Runs init for the module entry; no exception leaves it.
template <Napi::Object (*Init)(Napi::Env, Napi::Object)>
napi_value RegisterModule(napi_env env, napi_value exports) noexcept {
  try {
    return Init(Napi::Env(env), Napi::Object(env, exports));
  } catch (const Napi::Error& error) {
    ThrowUnlessTornDown(env, error);
  } catch (const std::exception& error) {
    napi_throw_error(env, nullptr, error.what());
  } catch (...) {
    napi_throw_error(env, nullptr, "Module registration failed");
  }
  return nullptr;
}

namespace {

// Keeps the library that holds this code (the addon module including this
// header) loaded until the process ends.
//
// Node closes an addon's library when a worker thread's environment that
// loaded it ends; the library is unloaded when no other environment of the
// process holds it. Threads that such an addon or a platform layer linked into
// it starts may run on after one environment ends: the audio layer's
// notification thread is one per process and ends on its own a little after
// the last listener is gone, and a thread that works for an object may still
// be running while the environment that owned the object is torn down. Their
// code must not be unmapped under them. And what an addon does once per process
// (opening the inference library, loading ggml's backends) must not be done
// again by a fresh copy of the module. So the library is opened once more,
// never to be unloaded (RTLD_NODELETE); the dynamic loader answers with the
// library already loaded. As with every other library the addons load, it
// then stays loaded for the life of the process. Never throws.
void KeepModuleLoaded() noexcept {
  static const bool kept = [] {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&KeepModuleLoaded), &info) == 0 || info.dli_fname == nullptr) return false;
    // The handle is never closed: the library stays whatever the flag does.
    return dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
  }();
  (void)kept;
}

}  // namespace

}  // namespace pellix

#define PELLIX_ADDON_MODULE(init) \
  NAPI_MODULE_INIT() { return ::pellix::RegisterModule<init>(env, exports); }

#define PELLIX_RESIDENT_ADDON_MODULE(init)               \
  NAPI_MODULE_INIT() {                                   \
    ::pellix::KeepModuleLoaded();                        \
    return ::pellix::RegisterModule<init>(env, exports); \
  }
