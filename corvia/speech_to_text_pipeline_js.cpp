/*
 * Exposes the speech-to-text pipeline as a class with setVad and run besides the common methods.
 * The constructor takes the pipeline from the hand-over record and points pipeline_ at the same
 * object; Release clears both and replaces the audio conversion state. run reads the audio request
 * and checks again that the object is open. It brings the samples to mono interleaved float unless
 * they are already mono in a supported format, then calls the library's run for the counts and
 * getText for the text and ranges.
 */
#include "speech_to_text_pipeline_js.h"

#include <vector>

#include "audio_request.h"
#include "vad_pipeline_js.h"

using corvia::ResultObject;

void SpeechToTextPipelineJs::Init(Napi::Env env, Napi::Object exports) {
  Register(env, exports, {{"setVad", &SpeechToTextPipelineJs::SetVad}, {"run", &SpeechToTextPipelineJs::Run}});
}

SpeechToTextPipelineJs::SpeechToTextPipelineJs(const Napi::CallbackInfo& info)
    : PipelineClass(info), speechToText_(TakeOver(info)), conversion_(std::make_unique<CSoundHelpers::SwrConversion>()) {
  // pipeline_ gives the common methods access to the same object the shared pointer owns.
  pipeline_ = speechToText_.get();
}

SpeechToTextPipelineJs::~SpeechToTextPipelineJs() = default;

void SpeechToTextPipelineJs::Release() {
  pipeline_ = nullptr;
  speechToText_.reset();
  conversion_ = std::make_unique<CSoundHelpers::SwrConversion>();  // the old state is freed
}

Napi::Value SpeechToTextPipelineJs::SetVad(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!speechToText_) return ResultObject(env, false, "Closed");
  if (info.Length() < 1) return ResultObject(env, false, "Invalid number of arguments");
  if (!info[0].IsObject()) return ResultObject(env, false, "Wrong argument (object expected)");
  VadPipelineJs* vad = VadPipelineJs::FromValue(info[0]);
  if (vad == nullptr) return ResultObject(env, false, "Wrong argument (vad pipeline expected)");
  // A closed voice activity object is refused before anything is detached from it.
  if (!vad->HasPipeline()) return ResultObject(env, false, "Wrong argument (vad pipeline is closed)");
  // The library takes the voice activity pipeline over whatever it answers.
  std::unique_ptr<neuvex::IVadPipeline> handed = vad->Detach();
  const int32_t status = speechToText_->setVad(handed.release());
  // The JavaScript object is closed even when setVad fails, since its pipeline was already
  // detached and handed over.
  vad->CloseInternal();
  if (status != 0)
    return ResultObject(env, false, std::string("setVad - ") + corvia::LibraryText(speechToText_->getLastError()));
  return ResultObject(env, true, "");
}

Napi::Value SpeechToTextPipelineJs::Run(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!speechToText_) return ResultObject(env, false, "Closed");
  corvia::FramePtr input = corvia::NewFrame(env);
  std::string error;
  if (!corvia::ReadAudioRequest(info, *input, error)) return ResultObject(env, false, error);
  // The request has been read (and with it any getter that could close this object).
  if (!speechToText_) return ResultObject(env, false, "Closed");
  const std::shared_ptr<neuvex::ISpeechToTextPipeline> pipeline = speechToText_;  // alive for the whole call

  AVFrame* frame = input.get();
  size_t size = 0;
  switch (frame->format) {
    case AV_SAMPLE_FMT_U8:
    case AV_SAMPLE_FMT_S16:
    case AV_SAMPLE_FMT_FLT:
    case AV_SAMPLE_FMT_U8P:
    case AV_SAMPLE_FMT_S16P:
    case AV_SAMPLE_FMT_FLTP:
      // Mono data in one of these six formats is passed as it is. Any other format, or more than
      // one channel, goes to ConvAudio for mono interleaved float at the same rate.
      if (corvia::IsMono(*frame)) break;
      [[fallthrough]];
    default:
      if (!CSoundHelpers::ConvAudio(frame, size, AV_SAMPLE_FMT_FLT, corvia::MonoLayout(), frame->sample_rate,
                                    *conversion_, error))
        return ResultObject(env, false, "Convert audio frame - " + error);
  }
  neuvex::AudioFormat format{};
  if (!CSoundHelpers::FillNeuvexAudioFormat(format, frame, error))
    return ResultObject(env, false, "Fill audio format - " + error);

  int32_t characters = 0, rangeCount = 0;
  // run reports how many characters and ranges the text has; getText then fills buffers of exactly
  // those sizes.
  if (pipeline->run(&format, frame->data[0], &characters, &rangeCount) != 0)
    return ResultObject(env, false, std::string("run - ") + corvia::LibraryText(pipeline->getLastError()));
  if (characters < 0)
    return ResultObject(env, false, "run - outCharacterCount < 0 (" + std::to_string(characters) + ")");
  if (rangeCount < 0)
    return ResultObject(env, false, "run - outTextRangeCount < 0 (" + std::to_string(rangeCount) + ")");
  // Sized in size_t: count + 1 cannot overflow.
  std::vector<char> text(static_cast<size_t>(characters) + 1, '\0');
  std::vector<neuvex::TextRange> ranges(static_cast<size_t>(rangeCount));
  if (pipeline->getText(text.data(), ranges.data()) != 0)
    return ResultObject(env, false, std::string("getText - ") + corvia::LibraryText(pipeline->getLastError()));
  // The terminator is written again, so the text ends there even if the library put no zero byte.
  text[static_cast<size_t>(characters)] = '\0';

  Napi::Object answer = Napi::Object::New(env);
  answer.Set("text", Napi::String::New(env, text.data()));
  answer.Set("textRange", corvia::TextRangesToJs(env, ranges));
  answer.Set("result", true);
  answer.Set("description", "");
  return answer;
}
