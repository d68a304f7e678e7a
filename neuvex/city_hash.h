// CityHash64 of the CityHash 1.0 family: the 64-bit hash that names a compute
// device identically in every run and every process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace neuvex {

uint64_t CityHash64(const char* data, size_t length);

inline uint64_t CityHash64(std::string_view text) { return CityHash64(text.data(), text.size()); }

}  // namespace neuvex
