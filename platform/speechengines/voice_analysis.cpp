/*
 * Analyses reference audio into a VoiceProfile. The usable part, capped at the model's maximum
 * length, is cut into codec frames, and each frame becomes one row of codes: its level, its pitch
 * and the levels of K - 2 log-spaced bands relative to the frame. Frames with sound also feed the
 * median pitch and the per-band mean levels that, with the overall RMS, fill the embedding.
 * PitchOfCode and LevelOfCode turn pitch and level codes back into Hz and amplitude.
 */
#include "voice_analysis.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace speechengines {

namespace {

constexpr double kMinPitch = 60;
constexpr double kMaxPitch = 500;
constexpr double kMinDb = -80;  // level codes span -80..0 dBFS
constexpr double kBandFloorDb = -60;  // band codes span -60..0 dB below the frame
constexpr double kLowestBand = 150;
constexpr double kSilentRms = 1e-4;
constexpr double kVoicedCorrelation = 0.3;

// The floor keeps the logarithm finite: a silent frame gives -120 dB, which Quantise clamps to
// code 0.
double Db(double power) { return 10.0 * std::log10(std::max(power, 1e-12)); }

int32_t Quantise(double value, double low, double high, int levels) {
  const double t = std::clamp((value - low) / (high - low), 0.0, 1.0);
  return static_cast<int32_t>(std::lround(t * (levels - 1)));
}

// Power of one frequency in a frame (Goertzel), scaled to the frame's mean square.
double BandPower(const float* x, size_t n, double hz, int rate) {
  const double w = 2.0 * std::numbers::pi * hz / rate;
  const double coefficient = 2.0 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (size_t i = 0; i < n; ++i) {
    const double s0 = x[i] + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
  // The 2 / n² scaling makes a sine of amplitude A at hz give about A² / 2, its mean square, so
  // the result compares directly with a frame's power.
  return 2.0 * power / (static_cast<double>(n) * static_cast<double>(n));
}

// Pitch of a frame by normalised autocorrelation; 0 when the frame is not voiced.
double FramePitch(const float* x, size_t n, int rate) {
  // At 24000 Hz the lags run from 48 to 400 samples, and a frame must be longer than 449 samples
  // to be analysed at all.
  const size_t minLag = static_cast<size_t>(rate / kMaxPitch);
  const size_t maxLag = static_cast<size_t>(rate / kMinPitch);
  if (n <= maxLag + 1 + minLag) return 0;
  // The window stops maxLag + 1 short of the end so that x[i + lag] stays inside the frame for
  // every lag tried.
  const size_t window = n - maxLag - 1;
  double energy = 0;
  for (size_t i = 0; i < window; ++i) energy += static_cast<double>(x[i]) * x[i];
  if (energy <= 0) return 0;
  std::vector<double> correlation(maxLag + 2, 0.0);
  double best = 0;
  for (size_t lag = minLag; lag <= maxLag + 1; ++lag) {
    double sum = 0;
    for (size_t i = 0; i < window; ++i) sum += static_cast<double>(x[i]) * x[i + lag];
    correlation[lag] = sum;
    best = std::max(best, sum);
  }
  if (best / energy < kVoicedCorrelation) return 0;
  // The shortest period whose peak comes near the best one: multiples of the period
  // correlate as well, and taking one of them would halve the pitch.
  for (size_t lag = minLag + 1; lag <= maxLag; ++lag) {
    const double value = correlation[lag];
    // Checking correlation[lag + 1] reads up to maxLag + 1, which is why the loop above computes
    // one lag past maxLag.
    if (value >= 0.9 * best && value >= correlation[lag - 1] && value >= correlation[lag + 1]) {
      return static_cast<double>(rate) / lag;
    }
  }
  return 0;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  // For an even count this takes the upper of the two middle values; values is a copy, so the
  // caller's order is kept.
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

// Band centres, logarithmically spaced from kLowestBand to below the Nyquist rate.
std::vector<double> BandCentres(int count, int rate) {
  std::vector<double> centres;
  // At 16000 Hz the highest centre is 7900 Hz; with one band only kLowestBand is used.
  const double highest = std::min(8000.0, rate / 2.0 - 100.0);
  for (int b = 0; b < count; ++b) {
    const double t = count > 1 ? static_cast<double>(b) / (count - 1) : 0.0;
    centres.push_back(kLowestBand * std::pow(highest / kLowestBand, t));
  }
  return centres;
}

}  // namespace

double PitchOfCode(int32_t code, int levels) {
  // Code 0 stands for an unvoiced frame; the analysis raises voiced pitch codes to at least 1.
  if (code <= 0) return 0;
  const double t = static_cast<double>(code) / (levels - 1);
  return kMinPitch * std::pow(kMaxPitch / kMinPitch, t);
}

double LevelOfCode(int32_t code, int levels) {
  const double db = kMinDb + (0.0 - kMinDb) * static_cast<double>(code) / (levels - 1);
  return std::pow(10.0, db / 20.0);
}

bool AnalyseReference(const float* samples, int32_t count, int sampleRate, const ModelFile& model,
                      const CodecFile& codec, VoiceProfile& voice, std::string& error) {
  if (samples == nullptr || count <= 0) {
    error = "reference audio is empty";
    return false;
  }
  // For example, a frameMs of 20 at 24000 Hz gives frames of 480 samples.
  const size_t frame = static_cast<size_t>(std::lround(codec.frameMs * sampleRate / 1000.0));
  if (static_cast<size_t>(count) < frame) {
    error = "reference audio is too short: " + std::to_string(count) + " samples, at least " +
            std::to_string(frame);
    return false;
  }
  const size_t usable =
      std::min(static_cast<size_t>(count), static_cast<size_t>(model.maxReferenceSeconds * sampleRate));
  double sumSquares = 0;
  for (size_t i = 0; i < usable; ++i) sumSquares += static_cast<double>(samples[i]) * samples[i];
  const double rms = std::sqrt(sumSquares / usable);
  if (!(rms >= kSilentRms)) {  // also catches NaN
    error = "reference audio is silent";
    return false;
  }

  const int K = codec.codebooks;
  const int levels = codec.levels;
  // Samples after the last whole frame get no row, although they count in the RMS above.
  const size_t T = usable / frame;
  const std::vector<double> frameBands = BandCentres(K - 2, sampleRate);
  // The embedding holds three leading values and then one value per band; at least one band is
  // analysed so the balance below has input.
  const int embeddingBands = model.embeddingSize - 3;
  const std::vector<double> voiceBands = BandCentres(std::max(embeddingBands, 1), sampleRate);

  voice = VoiceProfile{};
  voice.rms = static_cast<float>(rms);
  voice.T = static_cast<int32_t>(T);
  voice.K = K;
  voice.codes.reserve(T * static_cast<size_t>(K));
  std::vector<double> pitches;
  std::vector<double> bandSums(voiceBands.size(), 0.0);
  size_t voicedFrames = 0;
  for (size_t t = 0; t < T; ++t) {
    const float* x = samples + t * frame;
    double power = 0;
    for (size_t i = 0; i < frame; ++i) power += static_cast<double>(x[i]) * x[i];
    power /= frame;
    // Comparing power with the squared threshold means a frame sounds when its own RMS reaches
    // kSilentRms.
    const bool sounding = power >= kSilentRms * kSilentRms;
    const double pitch = sounding ? FramePitch(x, frame, sampleRate) : 0;
    voice.codes.push_back(Quantise(Db(power), kMinDb, 0, levels));
    voice.codes.push_back(pitch > 0 ? std::max<int32_t>(1, Quantise(std::log(pitch / kMinPitch),
                                                                     0, std::log(kMaxPitch / kMinPitch), levels))
                                    : 0);
    for (double hz : frameBands) {
      const double relative = Db(BandPower(x, frame, hz, sampleRate)) - Db(power);
      voice.codes.push_back(sounding ? Quantise(relative, kBandFloorDb, 0, levels) : 0);
    }
    if (pitch > 0) pitches.push_back(pitch);
    if (sounding) {
      ++voicedFrames;
      for (size_t b = 0; b < voiceBands.size(); ++b) {
        bandSums[b] += Db(BandPower(x, frame, voiceBands[b], sampleRate)) - Db(power);
      }
    }
  }
  voice.pitchHz = static_cast<float>(Median(pitches));

  // Embedding: level, pitch, spectral balance, then the mean level of each band
  // (0 at kBandFloorDb below the frame, 1 at its level).
  voice.embedding.assign(static_cast<size_t>(model.embeddingSize), 0.0f);
  voice.embedding[0] = voice.rms;
  voice.embedding[1] = voice.pitchHz / 1000.0f;
  double weighted = 0, total = 0;
  for (size_t b = 0; b < voiceBands.size(); ++b) {
    // Without frames that sound, every band sits at the floor and its level becomes 0.
    const double mean = voicedFrames > 0 ? bandSums[b] / voicedFrames : kBandFloorDb;
    const double level = std::clamp((mean - kBandFloorDb) / -kBandFloorDb, 0.0, 1.0);
    if (static_cast<int>(b) < embeddingBands) voice.embedding[3 + b] = static_cast<float>(level);
    weighted += level * static_cast<double>(b);
    total += level;
  }
  // Level-weighted mean band index scaled to 0..1: three bands at levels 1, 0, 1 give 2 / 2 / 2 =
  // 0.5.
  voice.embedding[2] =
      total > 0 && voiceBands.size() > 1 ? static_cast<float>(weighted / total / (voiceBands.size() - 1)) : 0.0f;
  return true;
}

}  // namespace speechengines
