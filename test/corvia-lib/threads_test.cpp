// Several factories and their pipelines at work at once, each on a thread of its
// own, as in several JavaScript environments of one process: the stand-in keeps
// no shared state that they could disturb.
#include <gtest/gtest.h>

#include <thread>

#include "pipelines.h"

namespace {

using namespace corvia_test;

TEST(StandInThreads, RoundTripsOnSeveralThreadsAtOnce) {
  const std::string texts[] = {"first thread", "second one", "third, here", "and fourth"};
  std::vector<std::string> heard(std::size(texts));
  std::vector<std::thread> threads;
  for (size_t t = 0; t < std::size(texts); ++t) {
    threads.emplace_back([&, t] {
      Pipelines pipelines;
      auto voiceGen = pipelines.VoiceGen("\"seed\": " + std::to_string(t + 1));
      auto stt = pipelines.SpeechToText();
      auto stream = pipelines.Whisper(pipelines.Vad());
      for (int round = 0; round < 3; ++round) {
        double seconds = 0;
        if (voiceGen->generateVoice(texts[t].c_str(), &seconds) != 0) return;
        std::vector<int16_t> samples(static_cast<size_t>(seconds * 24000 + 1));
        AudioFormat format{SampleType_S16, 24000, static_cast<int32_t>(samples.size())};
        if (voiceGen->getOutput(&format, samples.data()) != 0) return;
        const Heard whole = Hear(*stt, SampleType_S16, 24000, samples.data(), format.sampleCount);
        if (stream->start(SampleType_S16, 24000) != 0) return;
        for (size_t at = 0; at < static_cast<size_t>(format.sampleCount); at += 2400)
          stream->addSamples(samples.data() + at,
                             static_cast<uint32_t>(std::min<size_t>(2400, format.sampleCount - at)));
        const std::string streamed = stream->finish();
        heard[t] = whole.text == streamed ? whole.text : whole.text + " / " + streamed;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (size_t t = 0; t < std::size(texts); ++t) EXPECT_EQ(heard[t], texts[t]);
}

}  // namespace
