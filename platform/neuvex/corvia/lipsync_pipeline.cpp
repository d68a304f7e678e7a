// Lip-sync pipeline.
#include "corvia/pipelines.h"

namespace neuvex::standin {

namespace {

class LipSyncPipeline final : public PipelineBase<ILipSyncPipeline> {
 public:
  using PipelineBase::PipelineBase;

  int32_t getFaceStateSize() override { return 0; }
  int32_t extractFace(const ImageFormat*, const uint8_t*, uint8_t*, uint8_t*) override {
    return NotAvailable("extractFace");
  }
  int32_t replaceFace(const ImageFormat*, uint8_t*, const uint8_t*, const uint8_t*) override {
    return NotAvailable("replaceFace");
  }
  int32_t setNewAudio(const AudioFormat*, const void*, int32_t*) override { return NotAvailable("setNewAudio"); }
  int32_t createEncodingContext(const AudioFormat*, const void*, int32_t*, EncodingContext*) override {
    return NotAvailable("createEncodingContext");
  }
  void releaseEncodingContext(EncodingContext) override {}
  int32_t processVideoBatch16(const ImageFormat*, uint8_t* const*, EncodingContext) override {
    return NotAvailable("processVideoBatch16");
  }
  int32_t setLatentMode(uint32_t, int32_t*, int32_t*) override { return NotAvailable("setLatentMode"); }
  int32_t extractFaceLatents(const ImageFormat*, const uint8_t*, uint8_t*, uint8_t*) override {
    return NotAvailable("extractFaceLatents");
  }
  int32_t getResultDataSize(const uint8_t*, int32_t*) override { return NotAvailable("getResultDataSize"); }
  int32_t processBatchLatents(const uint8_t*, uint8_t*, EncodingContext) override {
    return NotAvailable("processBatchLatents");
  }
  int32_t replaceFaceLatents(const ImageFormat*, uint8_t*, const uint8_t*, const uint8_t*) override {
    return NotAvailable("replaceFaceLatents");
  }
  int32_t decodeFaceLatents(const uint8_t*, uint8_t*, const uint8_t*) override {
    return NotAvailable("decodeFaceLatents");
  }
};

}  // namespace

std::unique_ptr<ILipSyncPipeline> CreateLipSyncPipeline(PipelineSetup setup, std::string&) {
  return std::make_unique<LipSyncPipeline>(std::move(setup));
}

}  // namespace neuvex::standin
