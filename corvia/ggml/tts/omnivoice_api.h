// The omnivoice engine library, libomnivoice: its function table, bound once per process.
#pragma once

#include <string>

#include "tts_library.h"

namespace ggmlns {

using OmniVoiceApi = TtsLibraryApi<ov_tts_params, ov_voice_ref>;

// The bound table, or null with the failure's text. One attempt per process.
const OmniVoiceApi* omniVoiceApi(std::string& error);

// The process-wide binding (backend selection and engine creation lock on it).
TtsLibraryBinding<OmniVoiceApi>& omniVoiceBinding();

}  // namespace ggmlns
