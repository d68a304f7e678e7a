// The library's two factory functions.
#include <new>

#include "corvia/pipeline_factory.h"
#include "effects/effects_engine.h"

// Exports two C-linkage factories with default visibility; each uses nothrow new, so the caller
// gets null rather than an exception when allocation fails.
#define NEUVEX_EXPORT extern "C" __attribute__((visibility("default")))

NEUVEX_EXPORT neuvex::IEffectsEngine* CreateNeuvex() {
  return new (std::nothrow) neuvex::standin::EffectsEngine();
}

NEUVEX_EXPORT neuvex::IPipelineFactory* CreateNeuvexCorvia() {
  return new (std::nothrow) neuvex::standin::PipelineFactory();
}
