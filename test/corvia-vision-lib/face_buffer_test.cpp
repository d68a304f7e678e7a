// The lip-sync face buffer handed to the scaler: converting the 256 x 256 packed
// RGB face into the pictures the addon hands out (extractFace in every face
// format, decodeFaceLatents as RGBA) reads nothing beyond the buffer. The buffer
// is placed so that it ends where a page nobody may touch begins: a read past
// its end ends the test.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include <new>
#include <string>

#include "FrameHelpers.h"
#include "face_buffer.h"

namespace {

using corvia::FaceBuffer;

// A face buffer whose last byte lies right before an inaccessible page.
class GuardedFace {
 public:
  GuardedFace() {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    used_ = (sizeof(FaceBuffer) + page - 1) / page * page;
    mapped_ = used_ + page;
    void* map = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return;
    map_ = static_cast<uint8_t*>(map);
    if (mprotect(map_ + used_, page, PROT_NONE) != 0) return;
    face_ = new (map_ + used_ - sizeof(FaceBuffer)) FaceBuffer;
  }
  ~GuardedFace() {
    if (face_) face_->~FaceBuffer();
    if (map_) munmap(map_, mapped_);
  }
  FaceBuffer* get() const { return face_; }

 private:
  uint8_t* map_ = nullptr;
  size_t used_ = 0, mapped_ = 0;
  FaceBuffer* face_ = nullptr;
};

TEST(FaceBuffer, TheScalerReadsNothingBeyondIt) {
  GuardedFace guarded;
  FaceBuffer* face = guarded.get();
  ASSERT_NE(face, nullptr) << "cannot set up a guarded face buffer";
  for (size_t i = 0; i < FaceBuffer::kBytes; ++i) face->data()[i] = static_cast<uint8_t>(i * 7);

  AVFrame* source = av_frame_alloc();
  ASSERT_NE(source, nullptr);
  source->format = AV_PIX_FMT_RGB24;
  source->width = source->height = FaceBuffer::kSide;
  source->data[0] = face->data();
  source->linesize[0] = FaceBuffer::kSide * 3;
  source->color_range = AVCOL_RANGE_JPEG;
  for (AVPixelFormat format : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUVA420P, AV_PIX_FMT_YUV422P, AV_PIX_FMT_YUV444P,
                               AV_PIX_FMT_NV12, AV_PIX_FMT_RGBA, AV_PIX_FMT_RGB0, AV_PIX_FMT_BGRA, AV_PIX_FMT_BGR0}) {
    SCOPED_TRACE(av_get_pix_fmt_name(format));
    AVFrame* target = av_frame_alloc();
    ASSERT_NE(target, nullptr);
    target->format = format;
    target->width = target->height = FaceBuffer::kSide;
    target->color_range = AVCOL_RANGE_JPEG;
    ASSERT_EQ(av_frame_get_buffer(target, 1), 0);
    SwsConversion conversion;
    std::string error;
    EXPECT_TRUE(conversion.Convert(source, target, error)) << error;
    av_frame_free(&target);
  }
  av_frame_free(&source);
}

}  // namespace
