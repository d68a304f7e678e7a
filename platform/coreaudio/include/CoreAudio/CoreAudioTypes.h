// Audio data types of the audio stand-in: stream descriptions, buffers and
// buffer lists, time stamps. Plain C layouts, shared by the HAL, the output
// unit and their callers.
#pragma once

#include <cstdint>

typedef int32_t OSStatus;
typedef uint32_t OSType;
typedef uint8_t Boolean;
typedef uint32_t UInt32;
typedef int32_t SInt32;
typedef uint64_t UInt64;
typedef int64_t SInt64;
typedef double Float64;

enum : OSStatus { noErr = 0 };

// One linear PCM stream format. For non-interleaved formats the byte counts
// describe one channel buffer.
struct AudioStreamBasicDescription {
  Float64 mSampleRate;
  UInt32 mFormatID;
  UInt32 mFormatFlags;
  UInt32 mBytesPerPacket;
  UInt32 mFramesPerPacket;
  UInt32 mBytesPerFrame;
  UInt32 mChannelsPerFrame;
  UInt32 mBitsPerChannel;
  UInt32 mReserved;
};
static_assert(sizeof(AudioStreamBasicDescription) == 40, "stream descriptions are 40 bytes");

constexpr UInt32 kAudioFormatLinearPCM = 0x6C70636D;  // 'lpcm'

constexpr UInt32 kAudioFormatFlagIsFloat = 1u << 0;
constexpr UInt32 kAudioFormatFlagIsBigEndian = 1u << 1;
constexpr UInt32 kAudioFormatFlagIsSignedInteger = 1u << 2;
constexpr UInt32 kAudioFormatFlagIsPacked = 1u << 3;
constexpr UInt32 kAudioFormatFlagIsNonInterleaved = 1u << 5;

// One buffer of audio: interleaved channels, or one channel of a
// non-interleaved stream.
struct AudioBuffer {
  UInt32 mNumberChannels;
  UInt32 mDataByteSize;
  void* mData;
};

// A counted list of buffers; lists with more than one buffer are allocated
// with room for mNumberBuffers entries.
struct AudioBufferList {
  UInt32 mNumberBuffers;
  AudioBuffer mBuffers[1];
};

// An AudioBufferList with room for N buffers, usable wherever a list is wanted.
template <UInt32 N>
struct AudioBufferListN {
  UInt32 mNumberBuffers = 0;
  AudioBuffer mBuffers[N] = {};
  AudioBufferList* list() { return reinterpret_cast<AudioBufferList*>(this); }
};

struct AudioTimeStamp {
  Float64 mSampleTime;
  UInt64 mHostTime;
  Float64 mRateScalar;
  UInt64 mWordClockTime;
  UInt32 mFlags;
  UInt32 mReserved;
};

constexpr UInt32 kAudioTimeStampSampleTimeValid = 1u << 0;
constexpr UInt32 kAudioTimeStampHostTimeValid = 1u << 1;
