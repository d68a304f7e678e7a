// A frame for the bridge's native tests and benchmark: its own memory, planes one after
// another without padding, filled with a pattern, described as newFrame hands it on.
#pragma once

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include <cstdint>
#include <string>
#include <vector>

#include "frame_submitter.h"

namespace oculet_test {

// ok: its planes passed the checks newFrame makes.
struct PackedFrame {
  std::vector<uint8_t> bytes;
  oculet::SourceFrame source;
  bool ok = false;
  PackedFrame(AVPixelFormat format, int32_t width, int32_t height) {
    int rowBytes[4] = {};
    av_image_fill_linesizes(rowBytes, format, width);
    const ptrdiff_t strides[4] = {rowBytes[0], rowBytes[1], rowBytes[2], rowBytes[3]};
    size_t sizes[4] = {};
    av_image_fill_plane_sizes(sizes, format, height, strides);
    oculet::FrameLayout layout;
    uint64_t offset = 0;
    for (int i = 0; i < av_pix_fmt_count_planes(format); ++i) {
      layout.offsets[i] = static_cast<uint32_t>(offset);
      layout.strides[i] = rowBytes[i];
      layout.entries = i + 1;
      offset += sizes[i];
    }
    bytes.resize(offset);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 31 + (i >> 12));
    source.format = format;
    source.width = width;
    source.height = height;
    source.base = bytes.data();
    std::string error;
    ok = oculet::CheckFramePlanes(format, width, height, layout, bytes.size(), &source.planes, error);
  }
  uint8_t At(int plane, int x, int y) const {
    return bytes[source.planes.offsets[plane] + static_cast<size_t>(y) * source.planes.strides[plane] + x];
  }
};

}  // namespace oculet_test
