// The C interface of the two speech engine libraries, libqwen and libomnivoice.
// Both export ten functions with the same shape under the prefixes qt_ and ov_.
// The blocks below fix the offsets and widths of every field the addon writes or
// reads; the fields named reserved or left unnamed belong to the library, which
// fills them with its defaults. Shared by the addon's engines and by every build of
// the libraries, so that the offsets are checked once, here.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Answered by p_synthesize when the cancel callback asked it to stop.
constexpr int32_t kTtsStatusCancelled = -5;

// True means: stop.
typedef bool (*tts_cancel_callback)(void* data);
// Progress from 0 to 1, then the data address.
typedef void (*tts_progress_callback)(float progress, void* data);

// Engine initialisation (both libraries). The paths are read only during p_init.
struct tts_init_params {
  int32_t n_threads;  // library default: worker threads, 0 for the library's choice
  int32_t flags;      // library default
  const char* model_path;
  const char* codec_path;
  bool use_fa;
  uint8_t reserved[7];
};

// Synthesised audio (both libraries): mono float samples owned by the library until p_audio_free.
struct tts_audio {
  float* samples;
  int32_t n_samples;
  int32_t sample_rate;
  uint8_t reserved[8];
};

// A voice extracted from reference audio by qt_extract_voice_ref.
struct qt_voice_ref {
  float* embedding;
  int32_t n_embedding;
  int32_t reserved;
  int32_t* codes;  // T rows of K values
  int32_t T;
  int32_t K;
};

// A voice extracted from reference audio by ov_extract_voice_ref.
struct ov_voice_ref {
  int32_t* codes;  // T rows of K values
  int32_t T;
  int32_t K;
  float rms;
  int32_t reserved;
};

// One synthesis request to libqwen.
struct qt_tts_params {
  int32_t max_chunk_chars;  // library default: characters spoken per step
  int32_t reserved0;
  const char* text;
  const char* lang;
  float temperature;  // library default
  int32_t top_k;      // library default
  float top_p;        // library default
  float repetition_penalty;  // library default
  const float* ref_samples;
  int32_t n_ref_samples;
  int32_t reserved1;
  const char* ref_text;
  int64_t seed;
  uint8_t reserved2[48];
  tts_cancel_callback cancel_callback;
  void* cancel_data;
  uint8_t reserved3[24];
  const float* voice_embedding;
  int32_t n_voice_embedding;
  int32_t reserved4;
  const int32_t* voice_codes;  // voice_codes_T rows of voice_codes_K values
  int32_t voice_codes_T;
  int32_t voice_codes_K;  // must be the codec's K
  tts_progress_callback progress_callback;
  void* progress_data;
};

// One synthesis request to libomnivoice.
struct ov_tts_params {
  int32_t max_chunk_chars;  // library default: characters spoken per step
  int32_t reserved0;
  const char* text;
  const char* lang;
  float guidance;     // library default
  int32_t n_steps;    // library default
  int32_t reserved1;
  float speed;
  uint8_t reserved2[40];
  int64_t seed;
  const int32_t* voice_codes;  // voice_codes_T rows of voice_codes_K values
  int32_t voice_codes_T;
  int32_t voice_codes_K;  // must be the codec's K
  const float* ref_samples;
  int32_t n_ref_samples;
  int32_t reserved4;
  const char* ref_text;
  uint8_t reserved5[8];
  tts_cancel_callback cancel_callback;
  void* cancel_data;
  uint8_t reserved6[20];
  float voice_ref_rms;
  tts_progress_callback progress_callback;
  void* progress_data;
};

}  // extern "C"

static_assert(sizeof(void*) == 8 && sizeof(int) == 4, "the libraries are 64-bit with a 32-bit int");

static_assert(offsetof(tts_init_params, model_path) == 8 && offsetof(tts_init_params, codec_path) == 16);
static_assert(offsetof(tts_init_params, use_fa) == 24 && sizeof(tts_init_params) == 32);

static_assert(offsetof(tts_audio, samples) == 0 && offsetof(tts_audio, n_samples) == 8);
static_assert(offsetof(tts_audio, sample_rate) == 12 && sizeof(tts_audio) == 24);

static_assert(offsetof(qt_voice_ref, embedding) == 0 && offsetof(qt_voice_ref, n_embedding) == 8);
static_assert(offsetof(qt_voice_ref, codes) == 16 && offsetof(qt_voice_ref, T) == 24);
static_assert(offsetof(qt_voice_ref, K) == 28 && sizeof(qt_voice_ref) == 32);

static_assert(offsetof(ov_voice_ref, codes) == 0 && offsetof(ov_voice_ref, T) == 8);
static_assert(offsetof(ov_voice_ref, K) == 12 && offsetof(ov_voice_ref, rms) == 16);
static_assert(sizeof(ov_voice_ref) == 24);

static_assert(offsetof(qt_tts_params, text) == 8 && offsetof(qt_tts_params, lang) == 16);
static_assert(offsetof(qt_tts_params, ref_samples) == 40 && offsetof(qt_tts_params, n_ref_samples) == 48);
static_assert(offsetof(qt_tts_params, ref_text) == 56 && offsetof(qt_tts_params, seed) == 64);
static_assert(offsetof(qt_tts_params, cancel_callback) == 120 && offsetof(qt_tts_params, cancel_data) == 128);
static_assert(offsetof(qt_tts_params, voice_embedding) == 160);
static_assert(offsetof(qt_tts_params, n_voice_embedding) == 168);
static_assert(offsetof(qt_tts_params, voice_codes) == 176 && offsetof(qt_tts_params, voice_codes_T) == 184);
static_assert(offsetof(qt_tts_params, voice_codes_K) == 188);
static_assert(offsetof(qt_tts_params, progress_callback) == 192);
static_assert(offsetof(qt_tts_params, progress_data) == 200 && sizeof(qt_tts_params) == 208);

static_assert(offsetof(ov_tts_params, text) == 8 && offsetof(ov_tts_params, lang) == 16);
static_assert(offsetof(ov_tts_params, speed) == 36 && offsetof(ov_tts_params, seed) == 80);
static_assert(offsetof(ov_tts_params, voice_codes) == 88 && offsetof(ov_tts_params, voice_codes_T) == 96);
static_assert(offsetof(ov_tts_params, voice_codes_K) == 100);
static_assert(offsetof(ov_tts_params, ref_samples) == 104 && offsetof(ov_tts_params, n_ref_samples) == 112);
static_assert(offsetof(ov_tts_params, ref_text) == 120);
static_assert(offsetof(ov_tts_params, cancel_callback) == 136 && offsetof(ov_tts_params, cancel_data) == 144);
static_assert(offsetof(ov_tts_params, voice_ref_rms) == 172);
static_assert(offsetof(ov_tts_params, progress_callback) == 176);
static_assert(offsetof(ov_tts_params, progress_data) == 184 && sizeof(ov_tts_params) == 192);

// The ten functions of a library, for prefix p_ (qt_ or ov_), in binding order:
//   void   p_init_default_params(tts_init_params*);
//   void*  p_init(const tts_init_params*);
//   void   p_free(void* context);
//   int    p_set_backend(const char* device_name_or_null);
//   void   p_tts_default_params(<prefix>_tts_params*);
//   int    p_synthesize(void* context, const <prefix>_tts_params*, tts_audio*);
//   void   p_audio_free(tts_audio*);
//   const char* p_last_error(void);
//   int    p_extract_voice_ref(void* context, const float* samples, int n_samples, <prefix>_voice_ref*);
//   void   p_voice_ref_free(<prefix>_voice_ref*);
