// Loading of the inference library libneuvex.
//
// The library lies next to the addon file that loads it and is opened once per
// process, whatever the number of JavaScript environments (worker threads) in it.
// The first call that gets as far as opening it decides for the life of the
// process: after a failed open or a missing factory symbol every later call fails
// at once, without trying again. The library is never closed.
//
// Messages:
//   "Could not find Neuvex dylib at " + path   the open failed (first call)
//   "Could not find Neuvex factory symbol"     the symbol is missing (first call)
//   "No Neuvex factory function available"     every call after either
//   the text of GetCurrModulePath              the addon's directory is unknown;
//                                              not final, a later call tries again
#pragma once

#include <mutex>
#include <string>

#include "neuvex_interface.h"

namespace neuvex {

// File name of the library in the addon's directory.
inline constexpr const char kLibraryFileName[] = "libneuvex.so";

// Process-wide load state of one addon file and one factory symbol, never reset.
// Each addon keeps one in static storage, shared by every environment of the
// process.
struct LibraryLoadState {
  std::mutex lock;
  bool attempted_link = false;  // the open has been attempted
  void* factory = nullptr;      // address of the resolved factory function, or null
};

// The loading steps; the caller holds state.lock. Answers the factory function's
// address, or null with error set.
void* ResolveFactoryLocked(LibraryLoadState& state, const char* symbol, std::string& error);

// Loads the library once (see above) and calls the factory function symbol, which
// takes no arguments and answers a Root. Every successful call calls it again and
// so answers a new root object, owned by the caller (deleted through its virtual
// destructor). Null with error set when the library or the symbol could not be
// had; when the factory itself answers null, error is left as it was. Calls from
// several threads are serialised. Each addon passes a state of its own:
//   static neuvex::LibraryLoadState state;
//   engine = neuvex::LoadAndCreate<neuvex::IEffectsEngine>(state, neuvex::kCreateNeuvexSymbol, error);
template <class Root>
Root* LoadAndCreate(LibraryLoadState& state, const char* symbol, std::string& error) {
  std::lock_guard<std::mutex> guard(state.lock);
  void* address = ResolveFactoryLocked(state, symbol, error);
  if (address == nullptr) return nullptr;
  return reinterpret_cast<Root* (*)()>(address)();
}

}  // namespace neuvex

// The generative factory (symbol CreateNeuvexCorvia) through this addon's own
// process-wide load state.
neuvex::IPipelineFactory* CreateInstance(std::string& error);
