// The stand-in's voice activity and voice generation pipelines.
#include <gtest/gtest.h>

#include <cmath>

#include "pipelines.h"

namespace {

using namespace corvia_test;

struct Detection {
  int32_t status = -1;
  std::vector<uint8_t> flags;
  std::vector<float> probabilities;
};

// Flags are prefilled with 7 and probabilities with -1, so entries the pipeline leaves unwritten
// stand out. There is one entry per 16 ms block, and the audio is always 16-bit.
Detection Detect(IVadPipeline& vad, const std::vector<int16_t>& samples, int rate, uint32_t blocks) {
  Detection d;
  d.flags.assign(blocks, 7);
  d.probabilities.assign(blocks, -1.0f);
  const AudioFormat format{SampleType_S16, rate, static_cast<int32_t>(samples.size())};
  d.status = vad.getVadProb16ms(&format, samples.data(), d.flags.data(), d.probabilities.data(), blocks);
  return d;
}

// The recording length divided by 16 ms, rounded up. For example, 8000 samples at 8000 Hz give
// 62.5, so 63 blocks, and 320 samples at 16000 Hz give 1.25, so 2 blocks.
uint32_t Blocks(size_t samples, int rate) {
  return static_cast<uint32_t>(std::ceil(static_cast<double>(samples) / rate / 0.016));
}

// Half a second of silence and then half a second of a 1 kHz tone, at rates that do and do not
// divide evenly into 16 ms blocks.
TEST(StandInVad, SilenceThenToneFlipsWithinABlockOfTheStep) {
  Pipelines pipelines;
  auto vad = pipelines.Vad();
  for (int rate : {8000, 16000, 44100, 48000}) {
    SCOPED_TRACE(rate);
    const std::vector<int16_t> audio = ToS16(Join(Silence(0.5, rate), Tone(0.5, rate, 1000, 0.1)));
    const uint32_t blocks = Blocks(audio.size(), rate);
    const Detection d = Detect(*vad, audio, rate, blocks);
    ASSERT_EQ(d.status, 0) << vad->getLastError();
    const double step = 0.5 / 0.016;  // 31.25: the step lies inside block 31
    for (uint32_t i = 0; i < blocks; ++i) {
      // With the step at 31.25, blocks 0..30 must be silent and blocks 33 onward voiced. Blocks 31
      // and 32 straddle the step and are left unchecked.
      if (i < std::floor(step)) {
        EXPECT_EQ(d.flags[i], 0) << i;
      } else if (i > std::ceil(step)) {
        EXPECT_EQ(d.flags[i], 1) << i;
      }
      EXPECT_GE(d.probabilities[i], 0.0f);
      EXPECT_LE(d.probabilities[i], 1.0f);
      // A flag is set exactly when its probability reaches 0.5.
      EXPECT_EQ(d.flags[i] == 1, d.probabilities[i] >= 0.5f) << i;
    }
    // A block of pure digital silence gives a probability of exactly zero.
    EXPECT_EQ(d.probabilities[0], 0.0f);
    EXPECT_GT(d.probabilities[blocks - 1], 0.99f);
    // Plain flags agree with the flags beside the probabilities.
    std::vector<uint8_t> flags(blocks, 9);
    const AudioFormat format{SampleType_S16, rate, static_cast<int32_t>(audio.size())};
    // The 9s are overwritten, and the plain call must give the same flags as the call with
    // probabilities.
    ASSERT_EQ(vad->getVad16ms(&format, audio.data(), flags.data(), blocks), 0);
    EXPECT_EQ(flags, d.flags);
  }
}

TEST(StandInVad, ProbabilityRisesWithLevelAroundTheThreshold) {
  Pipelines pipelines;
  // Threshold -30 dBFS with a 2 dB slope, set from the model file.
  auto vad = pipelines.Vad(R"("thresholdDb": -30, "slopeDb": 2)");
  float previous = -1;
  for (double db : {-60.0, -40.0, -32.0, -30.5, -29.5, -28.0, -20.0}) {
    SCOPED_TRACE(db);
    // A sine of peak amplitude A has an RMS of A / sqrt(2). For example, -20 dB gives an RMS of
    // 0.1 and a peak of 0.1414.
    const double amplitude = std::pow(10.0, db / 20.0) * std::sqrt(2.0);  // a sine of that RMS
    // 0.016 s at 16000 Hz is 256 samples, exactly one block.
    const Detection d = Detect(*vad, ToS16(Tone(0.016, 16000, 440, amplitude)), 16000, 1);
    ASSERT_EQ(d.status, 0);
    // Probabilities must rise strictly from level to level. The flag turns on at -30 dB and above.
    EXPECT_GT(d.probabilities[0], previous);
    EXPECT_EQ(d.flags[0], db >= -30.0 ? 1 : 0);
    previous = d.probabilities[0];
  }
}

TEST(StandInVad, AThresholdPropertyIsUsedWhileThePipelineRuns) {
  Pipelines pipelines;
  // A threshold of -50 from the model file's property list. A quiet tone at about -43 dBFS is
  // above it, so both blocks are voiced.
  auto vad = pipelines.Vad(R"("properties": [{"name": "threshold", "type": 1, "number": -50}])");
  const std::vector<int16_t> quiet = ToS16(Tone(0.032, 16000, 440, 0.01));  // about -43 dBFS
  EXPECT_EQ(Detect(*vad, quiet, 16000, 2).flags, (std::vector<uint8_t>{1, 1}));
  // Changing the property on the live pipeline applies to the next call: at -40 the same tone
  // falls below the threshold.
  ASSERT_TRUE(vad->SetPropertyNumber("threshold", -40));
  EXPECT_EQ(Detect(*vad, quiet, 16000, 2).flags, (std::vector<uint8_t>{0, 0}));
}

TEST(StandInVad, BlocksBeyondTheSamplesAreSilentAndAPartialBlockCounts) {
  Pipelines pipelines;
  auto vad = pipelines.Vad();
  // 320 samples at 16000 Hz: block 0 is full at 256 samples, and block 1 holds the remaining 64.
  const std::vector<int16_t> audio = ToS16(Tone(0.020, 16000, 440, 0.3));  // 1.25 blocks
  const Detection d = Detect(*vad, audio, 16000, 4);
  ASSERT_EQ(d.status, 0);
  // The partial block is still judged voiced. Blocks 2 and 3 have no samples and are silent, with
  // probability 0.
  EXPECT_EQ(d.flags, (std::vector<uint8_t>{1, 1, 0, 0}));
  EXPECT_EQ(d.probabilities[3], 0.0f);
  // Zero blocks with no samples is a valid call.
  EXPECT_EQ(Detect(*vad, {}, 16000, 0).status, 0);
}

TEST(StandInVad, RefusesWhatItCannotJudge) {
  Pipelines pipelines;
  auto vad = pipelines.Vad();
  auto failing = pipelines.Vad(R"("failures": {"getVad16ms": "VAD engine stalled"})");
  const int16_t samples[4] = {};
  uint8_t flags[1] = {};
  struct Case {
    const char* what;
    IVadPipeline* vad;
    AudioFormat format;
    const int16_t* samples;
    uint8_t* flags;
    std::string error;
  };
  // Each case breaks one input. The voice activity pipeline accepts only 16-bit samples, and a
  // configured failure's message comes back here without the prefix the speech-to-text pipeline
  // adds.
  const Case cases[] = {
      {"8-bit samples", vad.get(), {SampleType_U8, 16000, 4}, samples, flags,
       "Unsupported sample type 0 (1 s16 expected)"},
      {"float samples", vad.get(), {SampleType_F32, 16000, 4}, samples, flags,
       "Unsupported sample type 2 (1 s16 expected)"},
      {"rate below 8 kHz", vad.get(), {SampleType_S16, 7999, 4}, samples, flags,
       "Sample rate 7999 Hz is below 8000 Hz"},
      {"null samples with a count", vad.get(), {SampleType_S16, 16000, 4}, nullptr, flags,
       "No samples given for a count of 4"},
      {"negative count", vad.get(), {SampleType_S16, 16000, -1}, samples, flags, "Sample count -1 is below 0"},
      {"no flags", vad.get(), {SampleType_S16, 16000, 4}, samples, nullptr, "No flag array given"},
      {"configured failure", failing.get(), {SampleType_S16, 16000, 4}, samples, flags, "VAD engine stalled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NE(c.vad->getVad16ms(&c.format, c.samples, c.flags, 1), 0);
    EXPECT_EQ(c.vad->getLastError(), c.error);
  }
  const AudioFormat format{SampleType_S16, 16000, 4};
  // The probability form also needs its probability array, and both forms need a format.
  EXPECT_NE(vad->getVadProb16ms(&format, samples, flags, nullptr, 1), 0);
  EXPECT_STREQ(vad->getLastError(), "No probability array given");
  EXPECT_NE(vad->getVad16ms(nullptr, samples, flags, 1), 0);
  EXPECT_STREQ(vad->getLastError(), "No audio format given");
}

// ---------------------------------------------------------------------------
// Voice generation

struct Voice {
  int32_t status = -1;
  double seconds = -1;
  std::vector<int16_t> samples;
};

Voice Generate(IVoiceGenPipeline& voiceGen, const std::string& text) {
  Voice voice;
  voice.status = voiceGen.generateVoice(text.c_str(), &voice.seconds);
  if (voice.status != 0) return voice;
  const int32_t capacity = static_cast<int32_t>(std::trunc(24000 * voice.seconds + 1.0));
  voice.samples.assign(static_cast<size_t>(capacity), 0);
  AudioFormat format{SampleType_S16, 24000, capacity};
  voice.status = voiceGen.getOutput(&format, voice.samples.data());
  voice.samples.resize(static_cast<size_t>(format.sampleCount));
  return voice;
}

// Passes the samples as 16-bit at 24000 Hz, the only form the refusals below accept.
int32_t SetReference(IVoiceGenPipeline& voiceGen, const std::vector<int16_t>& samples, const char* translation) {
  const AudioFormat format{SampleType_S16, 24000, static_cast<int32_t>(samples.size())};
  return voiceGen.setReferenceVoice(&format, samples.data(), translation);
}

// Averages energy over nonzero samples only, so silence before, between and after words does not
// lower the level. The result is scaled to full scale as 1, and all-zero input gives 0.
double Rms(const std::vector<int16_t>& samples) {
  double energy = 0;
  size_t voiced = 0;
  for (int16_t s : samples)
    if (s != 0) energy += static_cast<double>(s) * s, ++voiced;
  return voiced ? std::sqrt(energy / voiced) / 32768.0 : 0;
}

TEST(StandInVoiceGen, SpeaksTheTargetTextInSizesTheCallerExpects) {
  Pipelines pipelines;
  auto voiceGen = pipelines.VoiceGen();
  auto stt = pipelines.SpeechToText();
  const Voice voice = Generate(*voiceGen, "hello world");
  ASSERT_EQ(voice.status, 0) << voiceGen->getLastError();
  // The reported count equals the reported seconds times 24000, rounded.
  EXPECT_EQ(voice.samples.size(), static_cast<size_t>(std::llround(voice.seconds * 24000)));
  const Heard heard = Hear(*stt, SampleType_S16, 24000, voice.samples.data(), static_cast<int32_t>(voice.samples.size()));
  EXPECT_EQ(heard.text, "hello world");
  ASSERT_EQ(heard.ranges.size(), 2u);
  EXPECT_LT(heard.ranges[0].time1, heard.ranges[1].time0);

  // Empty text is not an error. It gives less than 50 ms of audio.
  const Voice empty = Generate(*voiceGen, "");
  EXPECT_EQ(empty.status, 0);
  EXPECT_LT(empty.seconds, 0.05);
}

TEST(StandInVoiceGen, TheReferenceVoiceSetsLoudnessAndPace) {
  Pipelines pipelines;
  auto voiceGen = pipelines.VoiceGen();
  auto stt = pipelines.SpeechToText();
  // A quiet, slow speaker: 1.2 s of voice for 6 characters, RMS 0.03.
  const std::vector<int16_t> slow =
      ToS16(Join(Join(Silence(0.2, 24000), Tone(1.2, 24000, 300, 0.03 * std::sqrt(2.0))), Silence(0.3, 24000)));
  // The translation is the text the reference speaker is taken to say, and pace is judged from it.
  ASSERT_EQ(SetReference(*voiceGen, slow, "ab cdef"), 0) << voiceGen->getLastError();
  const Voice slowVoice = Generate(*voiceGen, "pace test");
  ASSERT_EQ(slowVoice.status, 0);
  // The generated voice takes the reference's loudness, within 20% of 0.03.
  EXPECT_NEAR(Rms(slowVoice.samples), 0.03, 0.006);
  // A loud, quick one: 0.4 s for 8 characters (clamped to the shortest symbol).
  const std::vector<int16_t> quick = ToS16(Tone(0.4, 24000, 300, 0.3 * std::sqrt(2.0)));
  ASSERT_EQ(SetReference(*voiceGen, quick, "abcdefgh"), 0);
  const Voice quickVoice = Generate(*voiceGen, "pace test");
  EXPECT_NEAR(Rms(quickVoice.samples), 0.3, 0.06);
  // By the comments' figures the slow speaker spends 0.2 s per character and the quick one 0.05 s.
  // The test asks only that the slow voice last more than three times as long.
  EXPECT_GT(slowVoice.seconds, 3 * quickVoice.seconds);
  for (const Voice* v : {&slowVoice, &quickVoice})
    EXPECT_EQ(Hear(*stt, SampleType_S16, 24000, v->samples.data(), static_cast<int32_t>(v->samples.size())).text,
              "pace test");
}

TEST(StandInVoiceGen, RefusalsAndTheCapacityOfTheCaller) {
  Pipelines pipelines;
  auto voiceGen = pipelines.VoiceGen();
  AudioFormat format{SampleType_S16, 24000, 10};
  int16_t buffer[10] = {};
  // Output before any generation is refused.
  EXPECT_NE(voiceGen->getOutput(&format, buffer), 0);
  EXPECT_STREQ(voiceGen->getLastError(), "No voice generated yet");

  const std::vector<int16_t> silent(24000, 0);
  // A reference of all zero samples is refused, as are rates other than 24000 Hz and float
  // samples.
  EXPECT_NE(SetReference(*voiceGen, silent, "hi"), 0);
  EXPECT_STREQ(voiceGen->getLastError(), "The reference voice is silent");
  const AudioFormat at16k{SampleType_S16, 16000, 10};
  EXPECT_NE(voiceGen->setReferenceVoice(&at16k, buffer, "hi"), 0);
  EXPECT_STREQ(voiceGen->getLastError(), "Reference voice at 16000 Hz (24000 Hz expected)");
  const AudioFormat floats{SampleType_F32, 24000, 10};
  EXPECT_NE(voiceGen->setReferenceVoice(&floats, buffer, "hi"), 0);
  EXPECT_STREQ(voiceGen->getLastError(), "Unsupported sample type 2 (1 s16 expected)");

  double seconds = 0;
  ASSERT_EQ(voiceGen->generateVoice("abc", &seconds), 0);
  // A capacity below the voice: only that much is written and reported.
  std::vector<int16_t> small(100, 0x5555);
  small.push_back(0x7777);
  AudioFormat capacity{SampleType_S16, 24000, 100};
  ASSERT_EQ(voiceGen->getOutput(&capacity, small.data()), 0);
  EXPECT_EQ(capacity.sampleCount, 100);
  EXPECT_EQ(small[100], 0x7777);
  AudioFormat at48k{SampleType_S16, 48000, 100};
  // Output is given only as 16-bit at 24000 Hz. Asking for 48000 Hz is refused.
  EXPECT_NE(voiceGen->getOutput(&at48k, small.data()), 0);
  EXPECT_STREQ(voiceGen->getLastError(), "Output as sample type 1 at 48000 Hz (sample type 1 at 24000 Hz expected)");
}

TEST(StandInVoiceGen, ModelKeysAndContractFaults) {
  Pipelines pipelines;
  // contractFaults make generateVoice report a NaN duration and getOutput report 1000000 samples.
  // The test checks only the reported values.
  auto broken = pipelines.VoiceGen(R"("contractFaults": {"duration": "nan", "outputCount": 1000000})");
  double seconds = 0;
  ASSERT_EQ(broken->generateVoice("ab", &seconds), 0);
  EXPECT_TRUE(std::isnan(seconds));
  std::vector<int16_t> buffer(50);
  AudioFormat format{SampleType_S16, 24000, 50};
  ASSERT_EQ(broken->getOutput(&format, buffer.data()), 0);
  EXPECT_EQ(format.sampleCount, 1000000);

  // A symbol length outside 0.05..0.25 s makes the factory refuse the model. It returns null and
  // keeps the reason as its own last error.
  const std::string refused = pipelines.Model("voiceGen", R"("symbolSeconds": 1)");
  IPipelineFactory& factory = pipelines.factory();
  int32_t count = 0;
  // The first device the factory lists is used to create the pipeline directly, bypassing Checked.
  const MLDevice* device = factory.getDeviceList(&count)[0];
  EXPECT_EQ(factory.createVoiceGenPipeline(device, refused.c_str()), nullptr);
  EXPECT_STREQ(factory.getLastError(), "'symbolSeconds' must be between 0.05 and 0.25");
}

}  // namespace
