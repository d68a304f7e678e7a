// The stand-in's speech-to-text pipelines: whole blocks and streams, with and
// without a voice activity pipeline.
#include <gtest/gtest.h>

#include "pipelines.h"

namespace {

using namespace corvia_test;

// At each rate the same words are heard from the float, 16-bit and 8-bit forms of one recording.
// char1 is an exclusive end: "hello" is 0..5 and "world" is 6..11.
TEST(StandInSpeechToText, HearsToneSpeechInEverySampleTypeAndRate) {
  Pipelines pipelines;
  auto stt = pipelines.SpeechToText();
  for (int rate : {8000, 16000, 24000, 48000}) {
    const std::vector<float> spoken = Speak("hello world", rate, 0.1, 3);
    const std::vector<int16_t> s16 = ToS16(spoken);
    const std::vector<uint8_t> u8 = ToU8(spoken);
    const int32_t count = static_cast<int32_t>(spoken.size());
    // One pipeline serves all three runs. Each run replaces the result of the one before, so the
    // Heard values are captured one at a time.
    const Heard heard[] = {Hear(*stt, SampleType_F32, rate, spoken.data(), count),
                           Hear(*stt, SampleType_S16, rate, s16.data(), count),
                           Hear(*stt, SampleType_U8, rate, u8.data(), count)};
    for (const Heard& h : heard) {
      SCOPED_TRACE(rate);
      EXPECT_EQ(h.status, 0) << h.error;
      EXPECT_EQ(h.text, "hello world");
      ASSERT_EQ(h.ranges.size(), 2u);
      EXPECT_EQ(h.ranges[0].char0, 0);
      EXPECT_EQ(h.ranges[0].char1, 5);
      EXPECT_EQ(h.ranges[1].char0, 6);
      EXPECT_EQ(h.ranges[1].char1, 11);
      EXPECT_LT(h.ranges[0].time0, h.ranges[0].time1);
      EXPECT_LT(h.ranges[0].time1, h.ranges[1].time0);
      // Word times are in seconds from the start of the block and cannot pass its length, count /
      // rate.
      EXPECT_LE(h.ranges[1].time1, static_cast<float>(count) / rate);
    }
  }
  // A null pointer is accepted when the count is zero. It gives an empty text and no ranges,
  // unlike the null-with-count case refused below.
  const Heard none = Hear(*stt, SampleType_S16, 16000, nullptr, 0);
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.text, "");
  EXPECT_TRUE(none.ranges.empty());
}

TEST(StandInSpeechToText, WithAVoiceActivityPipelineOnlyUtterancesItHearsAreDecoded) {
  Pipelines pipelines;
  auto plain = pipelines.SpeechToText();
  auto gated = pipelines.SpeechToText();
  // The gated pipeline takes the released voice activity pipeline. The plain one has none, so the
  // two runs differ only in gating.
  ASSERT_EQ(gated->setVad(pipelines.Vad().release()), 0);
  // Loud words, a second of silence, words below the -50 dBFS voice threshold
  // (but above what the decoder hears), silence, loud words again.
  const int rate = 16000;
  const std::vector<float> audio = Join(Join(Join(Join(Speak("loud one", rate, 0.1), Silence(1, rate)),
                                                  Speak("whisper", rate, 0.002)),
                                             Silence(1, rate)),
                                        Speak("loud two", rate, 0.1));
  // Both pipelines get the same recording. The plain one decodes the quiet word as well.
  const Heard all = Hear(*plain, audio, rate);
  const Heard voiced = Hear(*gated, audio, rate);
  EXPECT_EQ(all.text, "loud one whisper loud two");
  EXPECT_EQ(voiced.text, "loud one loud two");
  // The time line is the whole recording's in both.
  ASSERT_EQ(voiced.ranges.size(), 4u);
  // The plain run has five words and the gated run four. The gated run's "two" at index 3 matches
  // the plain run's index 4, which shows the gated times are not compacted over the skipped parts.
  EXPECT_FLOAT_EQ(voiced.ranges[3].time0, all.ranges[4].time0);
  EXPECT_FLOAT_EQ(voiced.ranges[0].time1, all.ranges[0].time1);
}

TEST(StandInSpeechToText, AFailingVoiceActivityPipelineFailsTheRun) {
  Pipelines pipelines;
  auto stt = pipelines.SpeechToText();
  // The "failures" member maps a method name to the message it fails with. The speech-to-text
  // pipeline reports that message with a "Voice activity: " prefix.
  ASSERT_EQ(stt->setVad(pipelines.Vad(R"("failures": {"getVad16ms": "VAD engine stalled"})").release()), 0);
  const Heard heard = Hear(*stt, Speak("hi", 16000), 16000);
  EXPECT_NE(heard.status, 0);
  EXPECT_EQ(heard.error, "Voice activity: VAD engine stalled");
}

TEST(StandInSpeechToText, RefusesWhatItCannotHear) {
  Pipelines pipelines;
  auto stt = pipelines.SpeechToText();
  std::vector<char> text(4);
  // Before any run there is nothing to fetch, and getText refuses even with a null range array.
  EXPECT_NE(stt->getText(text.data(), nullptr), 0);
  EXPECT_STREQ(stt->getLastError(), "No text: run has not succeeded");
  const int16_t samples[8] = {};
  struct Case {
    const char* what;
    AudioFormat format;
    const void* samples;
    std::string error;
  };
  // Each case breaks one field: sample types 0, 1 and 2 are accepted, rates must lie in
  // 8000..768000 Hz, and a nonzero count needs samples.
  const Case cases[] = {
      {"unsupported sample type", {3, 16000, 8}, samples, "Unsupported sample type 3 (0 u8, 1 s16 or 2 f32 expected)"},
      {"rate below 8 kHz", {SampleType_S16, 4000, 8}, samples, "Sample rate 4000 Hz is below 8000 Hz"},
      {"rate above 768 kHz", {SampleType_S16, 1000000, 8}, samples, "Sample rate 1000000 Hz is above 768000 Hz"},
      {"null samples with a count", {SampleType_F32, 16000, 8}, nullptr, "No samples given for a count of 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int32_t characters = 0, ranges = 0;
    EXPECT_NE(stt->run(&c.format, c.samples, &characters, &ranges), 0);
    EXPECT_EQ(stt->getLastError(), c.error);
  }
  // A failed run leaves nothing to fetch.
  EXPECT_NE(stt->getText(text.data(), nullptr), 0);
}

// contractFaults makes run report 3 characters and 4 ranges, although the text is 11 characters in
// 2 words. getText then writes exactly those counts.
TEST(StandInSpeechToText, ReportedCountsCanBeBrokenOnPurposeAndGetTextFillsExactlyThem) {
  Pipelines pipelines;
  auto stt = pipelines.SpeechToText(R"("contractFaults": {"characterCount": 3, "rangeCount": 4})");
  const std::vector<float> audio = Speak("hello world", 16000);
  const AudioFormat format{SampleType_F32, 16000, static_cast<int32_t>(audio.size())};
  int32_t characters = 0, count = 0;
  ASSERT_EQ(stt->run(&format, audio.data(), &characters, &count), 0);
  EXPECT_EQ(characters, 3);
  EXPECT_EQ(count, 4);
  std::vector<char> text(5, 'x');
  // The 9s mark records that getText must not touch.
  std::vector<TextRange> ranges(5, TextRange{9, 9, 9, 9});
  ASSERT_EQ(stt->getText(text.data(), ranges.data()), 0);
  // Three characters and then the terminator are written, and the 'x' after them stays.
  EXPECT_EQ(std::string(text.data(), 4), std::string("hel\0", 4));
  EXPECT_EQ(text[4], 'x');
  // The real ranges are still whole: the second word ends at character 11 even though only 3
  // characters were reported.
  EXPECT_EQ(ranges[1].char1, 11);
  EXPECT_EQ(ranges[3].char1, 0);  // beyond the words: zero records
  EXPECT_EQ(ranges[4].char1, 9);  // beyond the count: untouched
}

// ---------------------------------------------------------------------------
// Streaming

struct StreamResult {
  // One entry per addSamples call, copied at once.
  std::vector<std::string> texts;  // after every piece
  std::string final;
  std::vector<TextRange> ranges;
};

// Feeds the audio in pieces of piece samples, with a shorter last piece. For example, 20000
// samples in pieces of 1600 give 12 full pieces and one of 800. Then it finishes the stream and
// copies the ranges only when the pipeline gave a non-null array.
StreamResult Stream(IStreamingSpeechToTextPipeline& stream, const std::vector<float>& audio, size_t piece) {
  StreamResult result;
  for (size_t at = 0; at < audio.size(); at += piece) {
    const uint32_t n = static_cast<uint32_t>(std::min(piece, audio.size() - at));
    // The returned text is copied into a std::string straight away, so each snapshot keeps its
    // value whatever later calls do.
    result.texts.emplace_back(stream.addSamples(audio.data() + at, n));
  }
  result.final = stream.finish();
  const TextRange* ranges = nullptr;
  const int32_t count = stream.getTextRanges(&ranges);
  if (ranges != nullptr) result.ranges.assign(ranges, ranges + count);
  return result;
}

// Runs the plain streaming pipeline and the whisper one with voice activity through the same
// checks. The text has five words and ends at character 31. The half second of leading silence
// puts the first word after 0.5 s.
TEST(StandInStreaming, PiecesOfTheAdvisedSizeGrowTheTextByPrefixes) {
  Pipelines pipelines;
  auto plain = pipelines.Streaming();
  auto whisper = pipelines.Whisper(pipelines.Vad());
  const std::string text = "streaming works, piece by piece";
  const std::vector<float> audio = Join(Join(Silence(0.5, 16000), Speak(text, 16000, 0.1, 9)), Silence(0.5, 16000));
  for (IStreamingSpeechToTextPipeline* stream : {plain.get(), whisper.get()}) {
    // Before start there is no advised size. After start at 16000 Hz it is 1600 samples, a tenth
    // of a second, which matches 4800 at 48000 Hz in the next test.
    EXPECT_EQ(stream->getBestSampleCount(), 0);
    ASSERT_EQ(stream->start(SampleType_F32, 16000), 0) << stream->getLastError();
    const int32_t best = stream->getBestSampleCount();
    EXPECT_EQ(best, 1600);
    const StreamResult result = Stream(*stream, audio, static_cast<size_t>(best));
    std::string previous;
    for (const std::string& now : result.texts) {
      // A zero result means now is a prefix of the full text.
      EXPECT_EQ(text.compare(0, now.size(), now), 0) << now;
      EXPECT_GE(now.size(), previous.size());
      previous = now;
    }
    // The middle snapshot must already hold text, so words arrive during the stream and not only
    // at finish.
    EXPECT_GT(result.texts[result.texts.size() / 2].size(), 0u);
    EXPECT_EQ(result.final, text);
    ASSERT_EQ(result.ranges.size(), 5u);
    EXPECT_EQ(result.ranges[4].char1, static_cast<int32_t>(text.size()));
    EXPECT_GT(result.ranges[0].time0, 0.5f);
  }
}

// Two streams on one pipeline: 8-bit at 8000 Hz, then 16-bit at 48000 Hz. Each start resets the
// text, sample type and time line.
TEST(StandInStreaming, EachStartBeginsANewStreamInItsOwnSampleType) {
  Pipelines pipelines;
  auto stream = pipelines.Streaming();
  const std::vector<float> first = Speak("one", 8000);
  ASSERT_EQ(stream->start(SampleType_U8, 8000), 0);
  const std::vector<uint8_t> u8 = ToU8(first);
  stream->addSamples(u8.data(), static_cast<uint32_t>(u8.size()));
  EXPECT_STREQ(stream->finish(), "one");
  const std::vector<int16_t> second = ToS16(Speak("two", 48000));
  ASSERT_EQ(stream->start(SampleType_S16, 48000), 0);
  EXPECT_EQ(stream->getBestSampleCount(), 4800);
  // The whole of "two" in one call is already heard before finish.
  EXPECT_STREQ(stream->addSamples(second.data(), static_cast<uint32_t>(second.size())), "two");
  EXPECT_STREQ(stream->finish(), "two");
  const TextRange* ranges = nullptr;
  ASSERT_EQ(stream->getTextRanges(&ranges), 1);
  // A start time below 0.1 s shows the new stream's clock restarted rather than carrying on after
  // "one".
  EXPECT_LT(ranges[0].time0, 0.1f);  // times of the new stream
}

TEST(StandInStreaming, FailuresLeaveTheTextAsItWasWithTheirReason) {
  Pipelines pipelines;
  // The nullRanges fault makes getTextRanges report a count but hand back a null array.
  auto stream = pipelines.Streaming(R"("contractFaults": {"nullRanges": true})");
  // Before start, addSamples returns an empty text and sets an error.
  EXPECT_STREQ(stream->addSamples(nullptr, 0), "");
  EXPECT_STREQ(stream->getLastError(), "The stream has not been started");
  EXPECT_NE(stream->start(3, 16000), 0);
  EXPECT_STREQ(stream->getLastError(), "Unsupported sample type 3 (0 u8, 1 s16 or 2 f32 expected)");
  EXPECT_NE(stream->start(SampleType_S16, 7999), 0);
  EXPECT_STREQ(stream->getLastError(), "Sample rate 7999 Hz is below 8000 Hz");
  ASSERT_EQ(stream->start(SampleType_F32, 16000), 0);
  const std::vector<float> audio = Speak("ok", 16000);
  EXPECT_STREQ(stream->addSamples(audio.data(), static_cast<uint32_t>(audio.size())), "ok");
  // A refused call returns the text as it was ("ok") while getLastError gives the reason.
  EXPECT_STREQ(stream->addSamples(nullptr, 10), "ok");
  EXPECT_STREQ(stream->getLastError(), "No samples given for a count of 10");
  // The pointer is preset to a non-null value it is never read through, so the null seen
  // afterwards shows the pipeline wrote it.
  const TextRange* ranges = reinterpret_cast<const TextRange*>(&audio);
  EXPECT_EQ(stream->getTextRanges(&ranges), 1);
  EXPECT_EQ(ranges, nullptr);
}

}  // namespace
