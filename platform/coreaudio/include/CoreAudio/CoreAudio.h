// The audio stand-in's hardware layer: types, HAL objects and properties.
#pragma once

#include "AudioHardware.h"
#include "CoreAudioCF.h"
#include "CoreAudioTypes.h"
