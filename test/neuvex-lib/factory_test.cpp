// The stand-in library's pipeline factory through the binary contract: its
// settings, its device list, the pipelines it creates and what it takes over.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "test_support.h"

namespace {

using namespace neuvex;
using namespace neuvex_test;

// Deletes through the interface pointer, which reaches the object's own destructor because the
// interface's destructor is virtual.
struct FactoryDeleter {
  void operator()(IPipelineFactory* factory) const { delete factory; }
};
using Factory = std::unique_ptr<IPipelineFactory, FactoryDeleter>;

// Each test gets two fresh temporary folders: cache_ for the settings file and models_ for model
// documents.
class PipelineFactoryTest : public ::testing::Test {
 protected:
  // A factory whose cache directory holds settings (none when settings is empty).
  Factory MakeFactory(const std::string& settings = "") {
    // The settings file has to exist before setCacheDirectory, because that call is where the
    // factory reads it; a settings file written afterwards goes unseen until the next call.
    if (!settings.empty()) WriteFile(cache_ / "neuvex.json", settings);
    Factory factory(Library::CreateFactory());
    // EXPECT, not ASSERT, because gtest's ASSERT macros only work in functions returning void and
    // this helper returns the factory.
    EXPECT_NE(factory, nullptr);
    EXPECT_EQ(factory->setCacheDirectory(cache_.path().c_str(), 0), 0) << factory->getLastError();
    return factory;
  }

  // The first device of a fresh device list.
  static const MLDevice* FirstDevice(IPipelineFactory& factory) {
    // Starting at -1 separates a list the call reported empty from a count it never wrote.
    int32_t count = -1;
    const MLDevice* const* list = factory.getDeviceList(&count);
    // A null list or a count below one both give nullptr, which the callers check with ASSERT_NE
    // before use.
    if (list == nullptr || count < 1) return nullptr;
    return list[0];
  }

  // Writes the document under models_ and returns its full path, ready to pass as the model
  // argument.
  std::string Model(const std::string& name, const std::string& document) {
    WriteFile(models_ / name, document);
    return models_ / name;
  }

  TempDir cache_;
  TempDir models_;
};

TEST_F(PipelineFactoryTest, WithoutSettingsItCreatesTheCacheDirectoryAndOffersThisMachinesProcessor) {
  Factory factory(Library::CreateFactory());
  ASSERT_NE(factory, nullptr);
  // With no settings file read yet, the factory answers 1120; settings that name a version replace
  // it.
  EXPECT_EQ(factory->getVersion(), 1120);
  const std::string nested = cache_ / "a/b/cache";
  // The three missing levels a, b and cache are all created by this one call.
  ASSERT_EQ(factory->setCacheDirectory(nested.c_str(), 7), 0) << factory->getLastError();
  EXPECT_TRUE(fs::is_directory(nested));

  int32_t count = -1;
  const MLDevice* const* list = factory->getDeviceList(&count);
  ASSERT_EQ(count, 1);
  ASSERT_NE(list, nullptr);
  // Without settings the list holds one record describing this machine's processor.
  EXPECT_EQ(list[0]->hardware, 0);  // Cpu
  EXPECT_STRNE(list[0]->description, "");
  auto pairs = DevicePairs(*list[0]);
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].first, "threads");
  // The single key is "threads" and its value, parsed as a number, is at least one.
  EXPECT_GE(std::stoi(pairs[0].second), 1);
}

TEST_F(PipelineFactoryTest, DeviceListComesFromTheSettingsWithItsKeyValueTexts) {
  Factory factory = MakeFactory(R"({
    "version": 1119,
    "devices": [
      {"runtime": 9, "vendor": 7, "hardware": 5, "deviceNumber": 3, "description": "Accelerator X",
       "properties": [["memory", "8 GB"], ["driver", ""], ["memory", "16 GB"]]},
      {"runtime": 2, "vendor": 1, "hardware": 0, "description": "Plain CPU"}
    ]})");
  // The settings' version replaces the 1120 the factory answers without settings.
  EXPECT_EQ(factory->getVersion(), 1119);

  int32_t count = 0;
  const MLDevice* const* list = factory->getDeviceList(&count);
  ASSERT_EQ(count, 2);
  const MLDevice& first = *list[0];
  EXPECT_EQ(first.runtime, 9);
  EXPECT_EQ(first.vendor, 7);
  EXPECT_EQ(first.hardware, 5);
  EXPECT_EQ(first.deviceNumber, 3);
  EXPECT_STREQ(first.description, "Accelerator X");
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Keys keep their order, a repeated key ("memory" twice) stays twice and an empty value stays
  // empty, so the pairs are a list, not a map.
  EXPECT_EQ(DevicePairs(first), (Pairs{{"memory", "8 GB"}, {"driver", ""}, {"memory", "16 GB"}}));
  EXPECT_STREQ(list[1]->description, "Plain CPU");
  // A device that names no deviceNumber reads 0, and one without properties has no pairs.
  EXPECT_EQ(list[1]->deviceNumber, 0);
  EXPECT_TRUE(DevicePairs(*list[1]).empty());
}

TEST_F(PipelineFactoryTest, AnEmptyDeviceListAnswersNoArray) {
  // An empty array in the settings gives no devices, and does not fall back to this machine's
  // processor.
  Factory factory = MakeFactory(R"({"devices": []})");
  int32_t count = -1;
  // An empty list answers nullptr, not a pointer to zero records, and still writes 0 into count.
  EXPECT_EQ(factory->getDeviceList(&count), nullptr);
  EXPECT_EQ(count, 0);
}

// Create operations take only records of the factory's current device list, so
// a record of another factory (or a stale one) is refused, not read.
TEST_F(PipelineFactoryTest, RecordsOfAnotherFactoryAreRefused) {
  Factory factory = MakeFactory();
  Factory other = MakeFactory();
  const std::string model = Model("vad.json", R"({"pipeline": "vad"})");
  // Both factories read the same empty cache, so the two records hold equal values and differ only
  // in where they live; the refusal is made by identity, not by content.
  const MLDevice* foreign = FirstDevice(*other);
  const MLDevice* own = FirstDevice(*factory);
  ASSERT_NE(foreign, nullptr);

  EXPECT_EQ(factory->createVadPipeline(foreign, model.c_str()), nullptr);
  EXPECT_STREQ(factory->getLastError(), "The device is not one of the current device list");
  // The record taken from this factory's own list is accepted for the same model.
  std::unique_ptr<IVadPipeline> vad(factory->createVadPipeline(own, model.c_str()));
  EXPECT_NE(vad, nullptr) << factory->getLastError();
}

TEST_F(PipelineFactoryTest, RefusedSettingsFailWithTheirReasonAndKeepTheEarlierSettings) {
  struct Case {
    const char* what;
    std::string settings;
    std::string error;  // expected text, or the end of it
  };
  const Case cases[] = {
      {"not JSON", "{version: 3", "is not valid: not valid JSON"},
      {"version of the wrong type", R"({"version": "new"})", "'version' must be a 32-bit integer"},
      {"version beyond 32 bits", R"({"version": 18446744073709551615})", "'version' must be a 32-bit integer"},
      {"empty device key", R"({"devices": [{"properties": [["", "x"]]}]})",
       "'devices[0].properties[0][0]' must not be empty"},
      {"property without a value", R"({"properties": [{"name": "a", "type": 1}]})",
       "'properties[0]' needs a \"number\" or a \"text\" value"},
      {"configured failure", R"({"failures": {"setCacheDirectory": "Cache volume is read-only"}})",
       "Cache volume is read-only"},
  };
  // Each case starts from a fresh folder and a fresh factory, so earlier cases leave nothing
  // behind.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir cache;
    // Valid settings with version 1119 are loaded first, giving the case earlier settings that the
    // refused ones must not disturb.
    WriteFile(cache / "neuvex.json", R"({"version": 1119})");
    Factory factory(Library::CreateFactory());
    ASSERT_EQ(factory->setCacheDirectory(cache.path().c_str(), 0), 0);
    WriteFile(cache / "neuvex.json", c.settings);
    // The second call reads the file again, now holding the case's settings, and must fail.
    EXPECT_NE(factory->setCacheDirectory(cache.path().c_str(), 0), 0);
    const std::string error = factory->getLastError();
    // A suffix match: the message may open with details such as the settings path, and only its
    // end is fixed. An error shorter than the expected text fails at once.
    EXPECT_TRUE(error.size() >= c.error.size() && error.compare(error.size() - c.error.size(), c.error.size(), c.error) == 0)
        << error;
    // 1119, not 1120, shows that the refused settings left the earlier ones in place rather than
    // resetting them.
    EXPECT_EQ(factory->getVersion(), 1119);
  }
}

TEST_F(PipelineFactoryTest, ACacheDirectoryThatIsAFileIsRefused) {
  WriteFile(cache_ / "file", "x");
  Factory factory(Library::CreateFactory());
  EXPECT_NE(factory->setCacheDirectory((cache_ / "file").c_str(), 0), 0);
  // rfind(..., 0) == 0 is a starts-with test: the message opens with the fixed text and the path,
  // and anything after them is free.
  EXPECT_EQ(std::string(factory->getLastError()).rfind("Could not create cache directory " + (cache_ / "file"), 0), 0u)
      << factory->getLastError();
}

// Every kind of pipeline: created from a model of its kind, on its own copy of
// the device record, and usable after the factory is gone.
TEST_F(PipelineFactoryTest, EveryPipelineKindOutlivesItsFactory) {
  using Create = std::function<IPipeline*(IPipelineFactory&, const MLDevice*, const char*)>;
  struct Case {
    const char* kind;
    Create create;
  };
  // Each lambda adapts one create operation to a common signature; only createOcrPipeline takes a
  // third argument, given as 1 here.
  const Case cases[] = {
      {"lipSync", [](IPipelineFactory& f, const MLDevice* d, const char* m) { return f.createLipSyncPipeline(d, m); }},
      {"voiceGen", [](IPipelineFactory& f, const MLDevice* d, const char* m) { return f.createVoiceGenPipeline(d, m); }},
      {"vad", [](IPipelineFactory& f, const MLDevice* d, const char* m) { return f.createVadPipeline(d, m); }},
      {"speechToText",
       [](IPipelineFactory& f, const MLDevice* d, const char* m) { return f.createSpeechToTextPipeline(d, m); }},
      {"tracker", [](IPipelineFactory& f, const MLDevice* d, const char* m) { return f.createTrackerPipeline(d, m); }},
      {"ocr", [](IPipelineFactory& f, const MLDevice* d, const char* m) { return f.createOcrPipeline(d, m, 1); }},
      {"streamingSpeechToText",
       [](IPipelineFactory& f, const MLDevice* d, const char* m) {
         return f.createStreamingSpeechToTextPipeline(d, m);
       }},
  };
  // One device with distinct values in every field, so the pipeline's copy can be compared member
  // by member.
  const std::string settings = R"({"version": 1119, "devices": [
      {"runtime": 1, "vendor": 2, "hardware": 1, "deviceNumber": 4, "description": "GPU 4",
       "properties": [["memory", "8 GB"]]}]})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // For kind "vad" the model file is vad.json holding {"pipeline": "vad"}.
    const std::string model = Model(std::string(c.kind) + ".json", std::string(R"({"pipeline": ")") + c.kind + "\"}");
    // A fresh factory each time, because it is destroyed inside the loop.
    Factory factory = MakeFactory(settings);
    const MLDevice* device = FirstDevice(*factory);
    ASSERT_NE(device, nullptr);
    std::unique_ptr<IPipeline> pipeline(c.create(*factory, device, model.c_str()));
    ASSERT_NE(pipeline, nullptr) << factory->getLastError();
    // The factory, and with it its device list, is gone before the pipeline is used, so every
    // later check reads state the pipeline owns.
    factory.reset();

    EXPECT_EQ(pipeline->getVersion(), 1119);  // the factory's, the model names none
    // This record is not the one passed to create, which lived in the destroyed factory's list;
    // the values below show the pipeline copied it, pairs included.
    const MLDevice* own = pipeline->getDevice();
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->runtime, 1);
    EXPECT_EQ(own->vendor, 2);
    EXPECT_EQ(own->hardware, 1);
    EXPECT_EQ(own->deviceNumber, 4);
    EXPECT_STREQ(own->description, "GPU 4");
    EXPECT_EQ(DevicePairs(*own), (std::vector<std::pair<std::string, std::string>>{{"memory", "8 GB"}}));
    // The model names none; the vision pipelines offer their own.
    int32_t count = -1;
    const PropertyDescriptor* list = pipeline->ListProperties(&count);
    ASSERT_GE(count, 0);
    // Whatever count a pipeline kind reports, each descriptor it lists must carry a name.
    for (int32_t i = 0; i < count; ++i) EXPECT_NE(list[i].name, nullptr);
  }
}

TEST_F(PipelineFactoryTest, AModelsVersionIsThePipelinesVersion) {
  Factory factory = MakeFactory();
  const std::string model = Model("tracker.json", R"({"pipeline": "tracker", "version": 1119})");
  std::unique_ptr<ITrackerPipeline> tracker(factory->createTrackerPipeline(FirstDevice(*factory), model.c_str()));
  ASSERT_NE(tracker, nullptr) << factory->getLastError();
  // The model's version changes only the pipeline; the factory keeps the 1120 it answers without
  // settings.
  EXPECT_EQ(factory->getVersion(), 1120);
  EXPECT_EQ(tracker->getVersion(), 1119);
}

TEST_F(PipelineFactoryTest, RefusedCreationsAnswerNullWithTheReason) {
  // The settings name a failure for createOcrPipeline, so that creation is refused with this
  // message although its model is valid.
  Factory factory = MakeFactory(R"({"failures": {"createOcrPipeline": "Out of device memory"}})");
  const MLDevice* device = FirstDevice(*factory);
  const std::string tracker = Model("tracker.json", R"({"pipeline": "tracker"})");
  const std::string ocr = Model("ocr.json", R"({"pipeline": "ocr"})");
  const std::string untyped = Model("untyped.json", R"({"version": 3})");
  // Content that is not a JSON document, to reach the parse error.
  const std::string broken = Model("broken.json", "\x01\x02 weights");
  // Never written, so opening it fails with the system's own message.
  const std::string missing = models_ / "missing.json";
  struct Case {
    const char* what;
    std::function<IPipeline*()> create;
    std::string error;
  };
  // The no-device case passes a model of the wrong kind and still expects "No device given", so
  // the device is checked before the model is opened.
  const Case cases[] = {
      {"no device", [&] { return factory->createVadPipeline(nullptr, tracker.c_str()); }, "No device given"},
      {"no model", [&] { return factory->createVadPipeline(device, ""); }, "No model given"},
      {"missing model", [&] { return factory->createVadPipeline(device, missing.c_str()); },
       "Could not open " + missing + ": No such file or directory"},
      {"model of another kind", [&] { return factory->createVadPipeline(device, tracker.c_str()); },
       "Model " + tracker + " is not a vad model but a tracker model"},
      {"model of no kind", [&] { return factory->createVadPipeline(device, untyped.c_str()); },
       "Model " + untyped + " is not a vad model"},
      {"model that is no document", [&] { return factory->createVadPipeline(device, broken.c_str()); },
       broken + " is not valid: not valid JSON"},
      {"configured failure", [&] { return factory->createOcrPipeline(device, ocr.c_str(), 0); },
       "Out of device memory"},
  };
  // All cases share one factory: each refusal replaces getLastError with its own exact text, and
  // the pipeline must be null.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<IPipeline> pipeline(c.create());
    EXPECT_EQ(pipeline, nullptr);
    EXPECT_EQ(factory->getLastError(), c.error);
  }
}

// A voice activity pipeline of the caller's own, to see when the library
// deletes it.
class CountedVad final : public IVadPipeline {
 public:
  explicit CountedVad(int& deletions) : deletions_(deletions) {}
  // Counts every deletion in the test's own counter, so the test can see when the library deletes
  // the object and how often.
  ~CountedVad() override { ++deletions_; }
  int32_t getVersion() override { return 1; }
  const char* getLastError() override { return ""; }
  const MLDevice* getDevice() override { return nullptr; }
  const PropertyDescriptor* ListProperties(int32_t* count) override {
    *count = 0;
    return nullptr;
  }
  bool SetPropertyNumber(const char*, double) override { return false; }
  bool SetPropertyText(const char*, const char*) override { return false; }
  bool GetPropertyNumber(const char*, double*) override { return false; }
  bool GetPropertyText(const char*, char*, int32_t*) override { return false; }
  int32_t getVad16ms(const AudioFormat*, const int16_t*, uint8_t*, uint32_t) override { return -1; }
  int32_t getVadProb16ms(const AudioFormat*, const int16_t*, uint8_t*, float*, uint32_t) override { return -1; }

 private:
  // Refers to a counter in the test, which must outlive every CountedVad made with it.
  int& deletions_;
};

TEST_F(PipelineFactoryTest, WhisperStreamingTakesTheVoiceActivityPipelineInEveryCase) {
  Factory factory = MakeFactory();
  const MLDevice* device = FirstDevice(*factory);
  const std::string model = Model("stream.json", R"({"pipeline": "streamingSpeechToText"})");
  const std::string wrong = Model("vad.json", R"({"pipeline": "vad"})");

  int deletions = 0;
  // The model is of the wrong kind, yet the handed-over pipeline is deleted once: ownership passes
  // on the call, not only on success.
  EXPECT_EQ(factory->createWhisperStreamingPipeline(device, wrong.c_str(), new CountedVad(deletions)), nullptr);
  EXPECT_EQ(deletions, 1) << "a failed creation deletes what it took over";
  // A null voice activity pipeline is refused with its own message, even with a valid model.
  EXPECT_EQ(factory->createWhisperStreamingPipeline(device, model.c_str(), nullptr), nullptr);
  EXPECT_STREQ(factory->getLastError(), "No voice activity pipeline given");

  deletions = 0;
  std::unique_ptr<IStreamingSpeechToTextPipeline> stream(
      factory->createWhisperStreamingPipeline(device, model.c_str(), new CountedVad(deletions)));
  ASSERT_NE(stream, nullptr) << factory->getLastError();
  // Destroying the factory leaves the pipeline's voice activity object alone: the stream holds it,
  // not the factory.
  factory.reset();
  EXPECT_EQ(deletions, 0);
  stream.reset();
  // Destroying the stream deletes the object it was given, exactly once.
  EXPECT_EQ(deletions, 1);
}

TEST_F(PipelineFactoryTest, SetVadTakesTheVoiceActivityPipelineWhateverItAnswers) {
  Factory factory = MakeFactory();
  const MLDevice* device = FirstDevice(*factory);
  const std::string accepting = Model("stt.json", R"({"pipeline": "speechToText"})");
  // The failures map inside a model makes that pipeline's setVad refuse with the given text.
  const std::string refusing =
      Model("stt-refusing.json", R"({"pipeline": "speechToText", "failures": {"setVad": "VAD model mismatch"}})");

  int deletions = 0;
  {
    std::unique_ptr<ISpeechToTextPipeline> stt(factory->createSpeechToTextPipeline(device, refusing.c_str()));
    ASSERT_NE(stt, nullptr) << factory->getLastError();
    // A refused setVad still deletes what it was given, so the caller never deletes it.
    EXPECT_NE(stt->setVad(new CountedVad(deletions)), 0);
    EXPECT_STREQ(stt->getLastError(), "VAD model mismatch");
    EXPECT_EQ(deletions, 1);
  }
  deletions = 0;
  std::unique_ptr<ISpeechToTextPipeline> stt(factory->createSpeechToTextPipeline(device, accepting.c_str()));
  ASSERT_NE(stt, nullptr);
  EXPECT_EQ(stt->setVad(new CountedVad(deletions)), 0);
  // An accepted object is held, not deleted.
  EXPECT_EQ(deletions, 0);
  EXPECT_EQ(stt->setVad(new CountedVad(deletions)), 0);
  // A second setVad deletes the one held before and keeps the new one.
  EXPECT_EQ(deletions, 1) << "a second one replaces the first";
  stt.reset();
  // Destroying the pipeline deletes the one still held, bringing the count to two.
  EXPECT_EQ(deletions, 2);
}

}  // namespace
