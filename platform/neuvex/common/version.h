// Version the library's objects report unless their settings say otherwise.
#pragma once

#include <cstdint>

namespace neuvex::standin {

inline constexpr int32_t kLibraryVersion = 1120;

}  // namespace neuvex::standin
