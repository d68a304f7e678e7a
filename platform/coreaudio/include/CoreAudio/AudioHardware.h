// The audio hardware layer (HAL) of the stand-in: audio objects (the system
// object and its devices), their properties and property listeners.
//
// Devices are described by the file <runtime>/coreaudio/devices.conf (see
// coreaudio_standin.h); the HAL re-reads it and notifies the listeners of a
// device when that device's description changes.
#pragma once

#include "CoreAudioCF.h"
#include "CoreAudioTypes.h"

typedef UInt32 AudioObjectID;
typedef AudioObjectID AudioDeviceID;
typedef UInt32 AudioObjectPropertySelector;
typedef UInt32 AudioObjectPropertyScope;
typedef UInt32 AudioObjectPropertyElement;

struct AudioObjectPropertyAddress {
  AudioObjectPropertySelector mSelector;
  AudioObjectPropertyScope mScope;
  AudioObjectPropertyElement mElement;
};

// Called on the HAL's notification thread with the addresses that changed.
typedef OSStatus (*AudioObjectPropertyListenerProc)(AudioObjectID inObjectID, UInt32 inNumberAddresses,
                                                    const AudioObjectPropertyAddress* inAddresses,
                                                    void* inClientData);

constexpr AudioObjectID kAudioObjectUnknown = 0;
constexpr AudioObjectID kAudioObjectSystemObject = 1;

constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeGlobal = 0x676C6F62;  // 'glob'
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeInput = 0x696E7074;   // 'inpt'
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeOutput = 0x6F757470;  // 'outp'
constexpr AudioObjectPropertyElement kAudioObjectPropertyElementMain = 0;

// System object: the list of AudioObjectIDs of every device.
constexpr AudioObjectPropertySelector kAudioHardwarePropertyDevices = 0x64657623;  // 'dev#'
// Any object: its name, a CFStringRef the caller releases.
constexpr AudioObjectPropertySelector kAudioObjectPropertyName = 0x6C6E616D;  // 'lnam'
// Device: notified whenever anything about the device changed; not readable.
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceHasChanged = 0x64696666;  // 'diff'
// Device: its stream format, an AudioStreamBasicDescription.
constexpr AudioObjectPropertySelector kAudioDevicePropertyStreamFormat = 0x73666D74;  // 'sfmt'
// Device: its nominal sample rate, a Float64.
constexpr AudioObjectPropertySelector kAudioDevicePropertyNominalSampleRate = 0x6E737274;  // 'nsrt'
// Device: whether it renders in this process (a started output unit is bound to
// it and what it renders reaches its readers), a UInt32 of 0 or 1. Its listeners
// are told whenever that changes.
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsRunning = 0x676F696E;  // 'goin'

constexpr OSStatus kAudioHardwareNoError = 0;
constexpr OSStatus kAudioHardwareNotRunningError = 0x73746F70;       // 'stop'
constexpr OSStatus kAudioHardwareUnspecifiedError = 0x77686174;      // 'what'
constexpr OSStatus kAudioHardwareUnknownPropertyError = 0x77686F3F;  // 'who?'
constexpr OSStatus kAudioHardwareBadPropertySizeError = 0x2173697A;  // '!siz'
constexpr OSStatus kAudioHardwareIllegalOperationError = 0x6E6F7065; // 'nope'
constexpr OSStatus kAudioHardwareBadObjectError = 0x216F626A;        // '!obj'

Boolean AudioObjectHasProperty(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress);

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        UInt32 inQualifierDataSize, const void* inQualifierData,
                                        UInt32* outDataSize);

// ioDataSize: room in outData on entry, bytes written on return.
OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData,
                                    UInt32* ioDataSize, void* outData);

OSStatus AudioObjectAddPropertyListener(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        AudioObjectPropertyListenerProc inListener, void* inClientData);

// Synchronous: once it returns, the listener is not running and will not run
// again (unless called from inside that listener, which cannot wait for itself).
OSStatus AudioObjectRemovePropertyListener(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                           AudioObjectPropertyListenerProc inListener, void* inClientData);
