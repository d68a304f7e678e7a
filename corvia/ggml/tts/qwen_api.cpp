/*
 * Keeps one process-wide qwen binding, created on first use, that binds the table.
 */
#include "qwen_api.h"

namespace ggmlns {

TtsLibraryBinding<QwenApi>& qwenBinding() {
  static TtsLibraryBinding<QwenApi> binding({"qwen", "qt_"});
  return binding;
}

const QwenApi* qwenApi(std::string& error) { return qwenBinding().bind(error); }

}  // namespace ggmlns
