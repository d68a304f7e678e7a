/*
 * Keeps one process-wide omnivoice binding, created on first use, and binds its function table
 * through it.
 */
#include "omnivoice_api.h"

namespace ggmlns {

TtsLibraryBinding<OmniVoiceApi>& omniVoiceBinding() {
  static TtsLibraryBinding<OmniVoiceApi> binding({"omnivoice", "ov_"});
  return binding;
}

const OmniVoiceApi* omniVoiceApi(std::string& error) { return omniVoiceBinding().bind(error); }

}  // namespace ggmlns
