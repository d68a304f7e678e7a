// Walking UTF-8 text one code point at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pellix {

// The code point at text[*i], moving *i past it. False for a byte sequence that is not
// UTF-8 (overlong forms, surrogates and values above U+10FFFF included); *i then moves
// by one byte.
inline bool NextCodePoint(std::string_view text, size_t* i, uint32_t* code) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  const unsigned char c = p[*i];
  size_t length = 0;
  uint32_t minimum = 0;
  if (c < 0x80) {
    length = 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
    minimum = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    minimum = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    minimum = 0x10000;
  }
  bool ok = length > 0 && *i + length <= n;
  uint32_t value = length == 1 ? c : (c & (0x7F >> length));
  for (size_t k = 1; ok && k < length; ++k) {
    ok = (p[*i + k] & 0xC0) == 0x80;
    value = (value << 6) | (p[*i + k] & 0x3F);
  }
  ok = ok && value >= minimum && value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF);
  *i += ok ? length : 1;
  *code = ok ? value : 0xFFFD;
  return ok;
}

}  // namespace pellix
