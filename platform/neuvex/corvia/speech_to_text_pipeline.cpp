// Speech-to-text pipeline: hears text spoken in the tone alphabet.
//
// run takes u8, s16 or f32 mono samples at 8000 Hz or more. Without a voice
// activity pipeline the decoder's own energy gate finds the symbols; with one
// (setVad) only the utterances it hears are decoded. The text and one range per
// word (seconds from the first sample, byte offsets into the text) are kept for
// getText. Model key: "mergeSeconds" (silence that ends an utterance, default
// 0.3). Test-only "contractFaults": "characterCount" and "rangeCount", answered
// by run instead of the true counts (getText then fills exactly that much).
#include <algorithm>

#include "corvia/pipelines.h"
#include "corvia/speech_audio.h"

namespace neuvex::standin {

namespace {

class SpeechToTextPipeline final : public PipelineBase<ISpeechToTextPipeline> {
 public:
  SpeechToTextPipeline(PipelineSetup setup, double mergeSeconds)
      : PipelineBase(std::move(setup)), mergeSeconds_(mergeSeconds) {}

  // The voice activity pipeline is ours whatever we answer; a later one replaces
  // an earlier one.
  int32_t setVad(IVadPipeline* vad) override {
    std::unique_ptr<IVadPipeline> taken(vad);
    if (!taken) return Fail("No voice activity pipeline given");
    if (FailsByModel("setVad")) return -1;
    vad_ = std::move(taken);
    return 0;
  }

  int32_t run(const AudioFormat* format, const void* samples, int32_t* outCharacterCount,
              int32_t* outTextRangeCount) override {
    haveText_ = false;
    if (FailsByModel("run")) return -1;
    if (outCharacterCount == nullptr || outTextRangeCount == nullptr) return Fail("No place given for the counts");
    std::string error;
    if (!CheckAudio(format, samples, false, error)) return Fail(error);
    std::vector<float> audio;
    AppendFloats(format->sampleType, samples, static_cast<size_t>(format->sampleCount), audio);
    tonecodec::StreamDecoder decoder(format->sampleRate);
    if (vad_) {
      VoiceGate gate(*vad_, format->sampleRate, mergeSeconds_);
      gate.Feed(audio.data(), audio.size(), decoder);
      gate.Finish(decoder);
      if (!gate.error().empty()) return Fail("Voice activity: " + gate.error());
    } else {
      decoder.Feed(audio.data(), audio.size());
    }
    decoder.Finish();
    transcript_ = decoder.transcript();
    characters_ = static_cast<int32_t>(FaultNumber(model_, "characterCount").value_or(transcript_.text.size()));
    ranges_ = static_cast<int32_t>(FaultNumber(model_, "rangeCount").value_or(transcript_.words.size()));
    haveText_ = true;
    *outCharacterCount = characters_;
    *outTextRangeCount = ranges_;
    return 0;
  }

  // Fills what the last run reported: characters_ bytes and a zero byte, ranges_ records.
  int32_t getText(char* text, TextRange* ranges) override {
    if (FailsByModel("getText")) return -1;
    if (!haveText_) return Fail("No text: run has not succeeded");
    if (text == nullptr) return Fail("No text buffer given");
    if (ranges == nullptr && ranges_ > 0) return Fail("No range array given");
    const size_t characters = static_cast<size_t>(std::max(0, characters_));
    const size_t copied = std::min(characters, transcript_.text.size());
    std::copy_n(transcript_.text.data(), copied, text);
    std::fill(text + copied, text + characters + 1, '\0');
    for (int32_t i = 0; i < ranges_; ++i) {
      TextRange range{};
      if (static_cast<size_t>(i) < transcript_.words.size()) {
        const tonecodec::Word& word = transcript_.words[static_cast<size_t>(i)];
        range = TextRange{static_cast<float>(word.start), static_cast<float>(word.end), word.char0, word.char1};
      }
      ranges[i] = range;
    }
    return 0;
  }

 private:
  double mergeSeconds_;
  std::unique_ptr<IVadPipeline> vad_;
  tonecodec::Transcript transcript_;
  bool haveText_ = false;
  int32_t characters_ = 0;
  int32_t ranges_ = 0;
};

}  // namespace

std::unique_ptr<ISpeechToTextPipeline> CreateSpeechToTextPipeline(PipelineSetup setup, std::string& error) {
  double mergeSeconds = 0.3;
  if (!ModelNumber(setup.model, "mergeSeconds", mergeSeconds, error)) return nullptr;
  if (!(mergeSeconds >= 0 && mergeSeconds <= 10)) {
    error = "'mergeSeconds' must be between 0 and 10";
    return nullptr;
  }
  return std::make_unique<SpeechToTextPipeline>(std::move(setup), mergeSeconds);
}

}  // namespace neuvex::standin
