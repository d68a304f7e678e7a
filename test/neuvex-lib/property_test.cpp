// The property store of the stand-in library through the five property
// operations of the contract, on the effects engine and on a pipeline alike.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "test_support.h"

namespace {

using namespace neuvex;
using namespace neuvex_test;

// Properties with every case the addons meet: readable both ways or one way,
// enumerations with entries and with none, read-only, a type code the addons do
// not know, a text that cannot be fetched.
const char kProperties[] = R"([
  {"name": "strength", "label": "Strength", "type": 1, "maximum": 10, "number": 2.5, "text": "2.5"},
  {"name": "threads", "type": 2, "number": 4},
  {"name": "voice", "label": "Voice", "type": 0, "text": "alto"},
  {"name": "quality", "type": 3, "enum": [{"name": "fast", "value": 0}, {"name": "best", "value": 2}],
   "number": 0, "text": "fast"},
  {"name": "style", "type": 3, "enum": [], "number": 0},
  {"name": "mirror", "type": 4, "number": 0},
  {"name": "serial", "type": 0, "text": "NX-1", "readOnly": true},
  {"name": "report", "type": 0, "text": "frame statistics", "textFetchError": "Report is being rewritten"},
  {"name": "future", "type": 7, "number": 1}
])";

// Makes a fresh engine or pipeline holding kProperties.
template <class T>
struct Subject;

template <>
struct Subject<IEffectsEngine> {
  // Writes the properties into neuvex.json before init, because init reads its settings from the
  // directory it is given.
  static std::unique_ptr<IEffectsEngine> Make(const TempDir& dir) {
    WriteFile(dir / "neuvex.json", std::string(R"({"properties": )") + kProperties + "}");
    std::unique_ptr<IEffectsEngine> engine(Library::CreateEngine());
    // EXPECT rather than ASSERT, since gtest's fatal assertions return from the function and
    // cannot be used in one that returns a value; a failed init is reported and the engine is
    // still returned.
    EXPECT_EQ(engine->init(dir.path().c_str()), 0) << engine->getLastError();
    return engine;
  }
};

template <>
struct Subject<IVadPipeline> {
  // The pipeline gets the same property list through its model file, which names the pipeline kind
  // vad; the cache directory is set to the test folder before devices are listed.
  static std::unique_ptr<IVadPipeline> Make(const TempDir& dir) {
    WriteFile(dir / "vad.json", std::string(R"({"pipeline": "vad", "properties": )") + kProperties + "}");
    std::unique_ptr<IPipelineFactory> factory(Library::CreateFactory());
    EXPECT_EQ(factory->setCacheDirectory(dir.path().c_str(), 0), 0);
    int32_t count = 0;
    const MLDevice* const* devices = factory->getDeviceList(&count);
    // The pipeline is made on the first device the factory lists, from the model file just
    // written.
    std::unique_ptr<IVadPipeline> vad(factory->createVadPipeline(devices[0], (dir / "vad.json").c_str()));
    // A null pipeline is reported with the factory's last error, and the null is still returned.
    EXPECT_NE(vad, nullptr) << factory->getLastError();
    return vad;
  }
};

// Typed fixture: every TYPED_TEST below runs once with the engine and once with the pipeline, each
// run with its own temporary folder dir_.
template <class T>
class PropertyStoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<T> Make() { return Subject<T>::Make(dir_); }

  // Starts at NAN so a getter that answered true without writing could not pass for a stored
  // value; a false answer becomes nullopt, which is how the cases below express "no number value".
  static std::optional<double> Number(T& subject, const char* name) {
    double value = NAN;
    if (!subject.GetPropertyNumber(name, &value)) return std::nullopt;
    return value;
  }
  // The two-step fetch the addons do.
  static std::optional<std::string> Text(T& subject, const char* name) {
    // The first call passes no buffer and only learns the size, which counts the zero byte: 5 for
    // alto.
    int32_t size = 0;
    if (!subject.GetPropertyText(name, nullptr, &size)) return std::nullopt;
    // A buffer of exactly the reported size, because the library writes nothing into a shorter
    // one.
    std::string buffer(size, '\0');
    if (!subject.GetPropertyText(name, buffer.data(), &size)) return std::nullopt;
    // Built from c_str so the copy stops at the zero byte: alto comes back as four characters, not
    // five.
    return std::string(buffer.c_str());
  }

  TempDir dir_;
};

using Subjects = ::testing::Types<IEffectsEngine, IVadPipeline>;
TYPED_TEST_SUITE(PropertyStoreTest, Subjects);

// Descriptors keep the JSON order; a property without a label gets its name as label, and one
// without a maximum reads 0.
TYPED_TEST(PropertyStoreTest, ListsEveryDescriptorInOrder) {
  auto subject = this->Make();
  int32_t count = 0;
  const PropertyDescriptor* list = subject->ListProperties(&count);
  ASSERT_EQ(count, 9);
  struct Expected {
    const char* name;
    const char* label;
    int32_t type;
    double maximum;
  };
  const Expected expected[] = {{"strength", "Strength", 1, 10}, {"threads", "threads", 2, 0}, {"voice", "Voice", 0, 0},
                               {"quality", "quality", 3, 0},    {"style", "style", 3, 0},     {"mirror", "mirror", 4, 0},
                               {"serial", "serial", 0, 0},      {"report", "report", 0, 0},   {"future", "future", 7, 0}};
  for (int i = 0; i < count; ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_STREQ(list[i].name, expected[i].name);
    EXPECT_STREQ(list[i].label, expected[i].label);
    EXPECT_EQ(list[i].type, expected[i].type);
    EXPECT_EQ(list[i].maximum, expected[i].maximum);
  }
  // A property that is no enumeration has no entry list; an enumeration's list ends with an entry
  // whose name is null, so quality's two entries are followed by the terminator at index 2.
  EXPECT_EQ(list[0].enumList, nullptr);
  const PropertyEnumEntry* quality = list[3].enumList;
  ASSERT_NE(quality, nullptr);
  EXPECT_STREQ(quality[0].name, "fast");
  EXPECT_EQ(quality[0].value, 0);
  EXPECT_STREQ(quality[1].name, "best");
  EXPECT_EQ(quality[1].value, 2);
  EXPECT_EQ(quality[2].name, nullptr);
  // style has an empty enum array yet still a non-null list, so an empty enumeration stays
  // distinguishable from a property that is not an enumeration.
  ASSERT_NE(list[4].enumList, nullptr);
  EXPECT_EQ(list[4].enumList[0].name, nullptr) << "a list without entries starts with its end";
}

TYPED_TEST(PropertyStoreTest, ReadsEachPropertyTheWaysItOffers) {
  auto subject = this->Make();
  struct Case {
    const char* name;
    std::optional<double> number;
    std::optional<std::string> text;
  };
  // A nullopt means that read answers false: quality reads 0 and its entry fast, future with the
  // unknown type 7 still gives its number, and an unknown name answers neither way.
  const Case cases[] = {
      {"strength", 2.5, "2.5"},         {"threads", 4, std::nullopt},   {"voice", std::nullopt, "alto"},
      {"quality", 0, "fast"},           {"style", 0, std::nullopt},     {"serial", std::nullopt, "NX-1"},
      {"future", 1, std::nullopt},      {"missing", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(this->Number(*subject, c.name), c.number);
    EXPECT_EQ(this->Text(*subject, c.name), c.text);
  }
  // With a null out pointer the call still fails on the property itself: the error left says voice
  // has no number value.
  EXPECT_FALSE(subject->GetPropertyNumber("voice", nullptr));
  EXPECT_STREQ(subject->getLastError(), "Property 'voice' has no number value");
}

// Each case on a fresh object: what a set answers, the error it leaves, and both
// faces of the property afterwards.
TYPED_TEST(PropertyStoreTest, SetsAreCheckedAndKeepBothFacesInStep) {
  // Each case sets one property once, as a number when number holds a value and otherwise as text,
  // expects success exactly when error is null, and reads both faces back.
  struct Case {
    const char* name;
    std::optional<double> number;  // set as a number, else as text
    const char* text;
    const char* error;  // null: the set succeeds
    std::optional<double> numberAfter;
    std::optional<std::string> textAfter;
  };
  // Refused sets leave the stored value (strength stays 2.5 and "2.5"); accepted ones update both
  // faces, so the number 7.5 reads back as the text 7.5 and the text 3.25 as the number 3.25. For
  // quality the number 2 and the entry best are the same value, and style's empty enumeration
  // refuses even 0, its stored number.
  const Case cases[] = {
      {"strength", 7.5, nullptr, nullptr, 7.5, "7.5"},
      {"strength", std::nullopt, "3.25", nullptr, 3.25, "3.25"},
      {"strength", 11, nullptr, "Value 11 is above the maximum 10 of property 'strength'", 2.5, "2.5"},
      {"strength", std::nullopt, "3 apples", "'3 apples' is not a number for property 'strength'", 2.5, "2.5"},
      {"strength", NAN, nullptr, "Value of property 'strength' is not a number", 2.5, "2.5"},
      {"threads", 12, nullptr, nullptr, 12, std::nullopt},
      {"threads", std::nullopt, "8", "Property 'threads' takes no text", 4, std::nullopt},
      {"voice", std::nullopt, "tenor", nullptr, std::nullopt, "tenor"},
      {"voice", 1, nullptr, "Property 'voice' takes no number", std::nullopt, "alto"},
      {"quality", 2, nullptr, nullptr, 2, "best"},
      {"quality", std::nullopt, "best", nullptr, 2, "best"},
      {"quality", 1, nullptr, "Value 1 is not one of the values of property 'quality'", 0, "fast"},
      {"quality", std::nullopt, "slow", "'slow' is not one of the entries of property 'quality'", 0, "fast"},
      {"style", 0, nullptr, "Value 0 is not one of the values of property 'style'", 0, std::nullopt},
      {"mirror", 1, nullptr, nullptr, 1, std::nullopt},
      {"mirror", 2, nullptr, "Property 'mirror' takes 0 or 1", 0, std::nullopt},
      {"serial", std::nullopt, "NX-2", "Property 'serial' is read-only", std::nullopt, "NX-1"},
      {"missing", 1, nullptr, "Unknown property 'missing'", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // std::to_string prints six decimals, so the trace reads strength <- 7.500000.
    SCOPED_TRACE(std::string(c.name) + " <- " + (c.number ? std::to_string(*c.number) : c.text));
    // A fresh object for each case, because an accepted set would otherwise change the starting
    // value the next case expects.
    auto subject = this->Make();
    const bool set = c.number ? subject->SetPropertyNumber(c.name, *c.number) : subject->SetPropertyText(c.name, c.text);
    EXPECT_EQ(set, c.error == nullptr);
    if (c.error != nullptr) {
      EXPECT_STREQ(subject->getLastError(), c.error);
    }
    // Both faces are read after refused sets too, to show a refused value changed neither.
    EXPECT_EQ(this->Number(*subject, c.name), c.numberAfter);
    EXPECT_EQ(this->Text(*subject, c.name), c.textAfter);
  }
}

TYPED_TEST(PropertyStoreTest, TextIsWrittenOnlyIntoABufferOfTheReportedSize) {
  auto subject = this->Make();
  int32_t size = 0;
  ASSERT_TRUE(subject->GetPropertyText("voice", nullptr, &size));
  EXPECT_EQ(size, 5);  // "alto" and its zero byte

  // Filled with # so any byte the library writes shows in the comparisons below.
  char buffer[8];
  std::memset(buffer, '#', sizeof buffer);
  // One byte short of the 5 needed: the call must fail and write nothing.
  int32_t small = 4;
  EXPECT_FALSE(subject->GetPropertyText("voice", buffer, &small));
  EXPECT_STREQ(subject->getLastError(), "A buffer of 4 bytes is too small for property 'voice' (5 needed)");
  EXPECT_EQ(std::string(buffer, sizeof buffer), "########") << "nothing written into a short buffer";

  // size still holds 5 from the first query, so exactly alto and its zero byte are written and the
  // last three # remain.
  ASSERT_TRUE(subject->GetPropertyText("voice", buffer, &size));
  EXPECT_EQ(std::string(buffer, sizeof buffer), std::string("alto\0###", 8));

  // Without a size pointer the fetch is refused even when a buffer is given.
  EXPECT_FALSE(subject->GetPropertyText("voice", buffer, nullptr));
}

TYPED_TEST(PropertyStoreTest, ATextThatCannotBeFetchedStillReportsItsSize) {
  auto subject = this->Make();
  int32_t size = 0;
  ASSERT_TRUE(subject->GetPropertyText("report", nullptr, &size));
  // 17 is the 16 characters of frame statistics plus the zero byte; the size query succeeds even
  // though the text cannot be fetched.
  EXPECT_EQ(size, 17);
  std::string buffer(size, '\0');
  // The fetch itself fails with the textFetchError from the settings, which is why report has no
  // case among the readable properties.
  EXPECT_FALSE(subject->GetPropertyText("report", buffer.data(), &size));
  EXPECT_STREQ(subject->getLastError(), "Report is being rewritten");
}

// The engine's own settings and lifecycle.
class EffectsEngineTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(EffectsEngineTest, InitReadsTheResourceDirectoryOnce) {
  WriteFile(dir_ / "neuvex.json", R"({"version": 1119})");
  std::unique_ptr<IEffectsEngine> engine(Library::CreateEngine());
  // Before init the engine reports its built-in version 1120; after init it reports the version
  // from neuvex.json.
  EXPECT_EQ(engine->getVersion(), 1120);
  ASSERT_EQ(engine->init(dir_.path().c_str()), 0) << engine->getLastError();
  EXPECT_EQ(engine->getVersion(), 1119);
  // A second init on the same engine is refused, even with the same directory.
  EXPECT_NE(engine->init(dir_.path().c_str()), 0);
  EXPECT_STREQ(engine->getLastError(), "Already initialized");
}

TEST_F(EffectsEngineTest, InitRefusesAMissingDirectoryAndConfiguredFailures) {
  std::unique_ptr<IEffectsEngine> engine(Library::CreateEngine());
  const std::string missing = dir_ / "missing";
  EXPECT_NE(engine->init(missing.c_str()), 0);
  EXPECT_EQ(engine->getLastError(), "Resource directory " + missing + " does not exist");

  // The same engine accepts another init after the failed one, so a failed init does not count as
  // initialised; here the failures.init setting makes init fail with that text.
  WriteFile(dir_ / "neuvex.json", R"({"failures": {"init": "Resources are incomplete"}})");
  EXPECT_NE(engine->init(dir_.path().c_str()), 0);
  EXPECT_STREQ(engine->getLastError(), "Resources are incomplete");
}

TEST_F(EffectsEngineTest, WithoutSettingsThereAreNoProperties) {
  std::unique_ptr<IEffectsEngine> engine(Library::CreateEngine());
  ASSERT_EQ(engine->init(dir_.path().c_str()), 0);
  // Starts at -1 so a call that did not write the count would fail the check.
  int32_t count = -1;
  engine->ListProperties(&count);
  EXPECT_EQ(count, 0);
}

}  // namespace
