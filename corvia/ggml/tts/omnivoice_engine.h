// The omnivoice engine: one context of libomnivoice behind ITtsEngine.
#pragma once

#include <memory>
#include <string>

#include "omnivoice_api.h"
#include "tts_library.h"

namespace ggmlns {

class OmniVoiceEngine final : public TtsLibraryEngine<OmniVoiceApi> {
 public:
  // A new engine on the named backend device (empty: the library's default), or
  // null with the failure's text.
  static std::unique_ptr<ITtsEngine> create(const std::string& id, const std::string& modelPath,
                                            const std::string& codecPath, bool useFa, const std::string& deviceName,
                                            std::string& error);

  int engine() const override { return kEngineOmniVoice; }
  int abiVersion() const override { return 5; }
  bool encodeReference(const float* samples, int32_t count, const std::string& refText, TtsVoice& voice,
                       std::string& error) override;
  bool synthesize(const TtsSynthParams& request, TtsAudio& audio, std::string& error) override;

 private:
  using TtsLibraryEngine::TtsLibraryEngine;
};

}  // namespace ggmlns
