// Lets a Node process that plays the host load this library with
// process.dlopen() and the RTLD_GLOBAL flag: the library registers as an empty
// module, and its capture-device functions become visible to lookups by name.
#include <node_api.h>

NAPI_MODULE_INIT() { return exports; }
