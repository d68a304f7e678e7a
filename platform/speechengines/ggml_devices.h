// The engines' side of ggml: they run on a backend device of the ggml that the
// process has already loaded (the program opens it with global visibility before
// any engine), found by name.
#pragma once

#include <string>

namespace speechengines {

// Checks that the process's ggml lists a device called name. False with error
// when ggml is not loaded or lists no such device.
bool FindDevice(const std::string& name, std::string& error);

// Starts a backend on the named device (empty: ggml's first device). On success
// backend holds ggml's backend and deviceName the device's own name; with no name
// and no device in ggml, the library runs on its own (backend null, no name).
bool StartBackend(const std::string& name, void*& backend, std::string& deviceName, std::string& error);
void StopBackend(void* backend);

}  // namespace speechengines
