/*
 * Opens the inference library at most once per load state, resolves one factory symbol in it, and
 * builds this addon's generative factory through a process-wide state.
 */
#include "neuvex_loader.h"

#include <dlfcn.h>

#include "module_path.h"

namespace neuvex {

void* ResolveFactoryLocked(LibraryLoadState& state, const char* symbol, std::string& error) {
  std::string directory;
  if (!GetCurrModulePath(directory, error)) return nullptr;  // not marked: a later call tries again
  const std::string path = directory + kLibraryFileName;

  // Once an open has been attempted, its stored outcome is answered without touching the loader
  // again.
  if (state.attempted_link) {
    if (state.factory == nullptr) error = "No Neuvex factory function available";
    return state.factory;
  }
  // Marked before opening, so a failed open or a missing symbol is final.
  state.attempted_link = true;
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);  // never closed
  if (handle == nullptr) {
    error = "Could not find Neuvex dylib at " + path;
    return nullptr;
  }
  state.factory = dlsym(handle, symbol);
  if (state.factory == nullptr) error = "Could not find Neuvex factory symbol";
  return state.factory;
}

}  // namespace neuvex

neuvex::IPipelineFactory* CreateInstance(std::string& error) {
  // Function-local static: initialised once, shared by every environment of the process.
  static neuvex::LibraryLoadState state;
  return neuvex::LoadAndCreate<neuvex::IPipelineFactory>(state, neuvex::kCreateNeuvexCorviaSymbol, error);
}
