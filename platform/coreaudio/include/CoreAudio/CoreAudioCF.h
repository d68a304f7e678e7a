// The few string objects the audio HAL hands out: device names and text-valued
// properties. Created by the HAL, released by the caller with CFRelease.
#pragma once

#include "CoreAudioTypes.h"

struct CoreAudioStringObject;
typedef const CoreAudioStringObject* CFStringRef;
typedef const void* CFTypeRef;
typedef long CFIndex;
typedef UInt32 CFStringEncoding;
typedef const void* CFAllocatorRef;

constexpr CFStringEncoding kCFStringEncodingUTF8 = 0x08000100;
constexpr CFAllocatorRef kCFAllocatorDefault = nullptr;

// A new string holding a copy of text (UTF-8); nullptr for a null text.
CFStringRef CFStringCreateWithCString(CFAllocatorRef allocator, const char* text, CFStringEncoding encoding);

// Copies the string with its terminating NUL into buffer; false when it does not fit
// or the encoding is not UTF-8.
Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex bufferSize, CFStringEncoding encoding);

// Number of bytes of the string's UTF-8 text.
CFIndex CFStringGetLength(CFStringRef string);

void CFRelease(CFTypeRef object);
