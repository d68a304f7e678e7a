// The qwen engine library, libqwen: its function table, bound once per process.
#pragma once

#include <string>

#include "tts_library.h"

namespace ggmlns {

using QwenApi = TtsLibraryApi<qt_tts_params, qt_voice_ref>;

// The bound table, or null with the failure's text. One attempt per process.
const QwenApi* qwenApi(std::string& error);

// The process-wide binding (backend selection and engine creation lock on it).
TtsLibraryBinding<QwenApi>& qwenBinding();

}  // namespace ggmlns
