// Draws Lensward's test picture "cham-index" and writes it as PNG: a 320x180 card with a
// colour gradient, a band of grey steps, and a marker in each corner (top left red, top
// right green, bottom left blue, bottom right half-transparent white), so that a picture
// drawn upside down, mirrored or without premultiplied alpha is seen at once.
//
//   make_test_picture <output.png>
#include <cstdio>
#include <fstream>
#include <vector>

#include "imaging.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_test_picture <output.png>\n");
    return 64;
  }
  namespace imaging = platform::imaging;
  imaging::BitmapImage card;
  card.width = 320;
  card.height = 180;
  card.rgba.resize(card.BytesPerRow() * card.height);
  constexpr int kMarker = 20;
  for (int y = 0; y < card.height; ++y) {
    for (int x = 0; x < card.width; ++x) {
      uint8_t* p = card.rgba.data() + (static_cast<size_t>(y) * card.width + x) * 4;
      const bool left = x < kMarker, right = x >= card.width - kMarker;
      const bool top = y < kMarker, bottom = y >= card.height - kMarker;
      uint8_t r = static_cast<uint8_t>(40 + x * 150 / card.width), g = static_cast<uint8_t>(90 + y * 120 / card.height),
              b = 150, a = 255;
      if (y >= 70 && y < 110) r = g = b = static_cast<uint8_t>((x * 8 / card.width) * 255 / 7);  // grey steps
      if (top && left) r = 255, g = 0, b = 0;
      if (top && right) r = 0, g = 255, b = 0;
      if (bottom && left) r = 0, g = 0, b = 255;
      if (bottom && right) r = g = b = 255, a = 128;
      p[0] = r;
      p[1] = g;
      p[2] = b;
      p[3] = a;
    }
  }
  std::vector<uint8_t> png;
  if (!imaging::EncodePNG(card, &png)) {
    std::fprintf(stderr, "make_test_picture: can't encode the picture\n");
    return 1;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  return out ? 0 : 1;
}
