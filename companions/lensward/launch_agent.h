// The work of the switches "-enableBackgroundAgent" and "-disableBackgroundAgent":
// installing and removing the per-user launch agent oculet-backgroundagent, whose
// program lies in Lensward's bundle at "Contents/MacOS/oculet-backgroundagent".
#pragma once

#include "console.h"

namespace lensward {

// Each ends the run through the console.
void enableBackgroundAgent(Console& console);
void disableBackgroundAgent(Console& console);

}  // namespace lensward
