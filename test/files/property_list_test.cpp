// Property lists beyond the limits are refused: binary ones before libplist, which
// descends by recursion, parses them, XML ones as they are read; and the readers every
// program uses (user defaults, bundles, the system extension database) refuse what goes
// beyond, naming the file, instead of dying or growing without bound.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include "extension_store.h"
#include "foundation.h"
#include "hostile_files.h"
#include "test_files.h"

namespace {

namespace foundation = platform::foundation;
using namespace std::string_literals;
using pellix_test::BinaryMarker;
using pellix_test::BinaryObjects;
using pellix_test::NestedBinaryList;
using pellix_test::NestedXmlList;
using pellix_test::TempDir;

const std::string kTooDeep = "the property list is nested more than 64 levels deep";
const std::string kTooMany = "the property list holds more than 1048576 values";
const std::string kHoldsNul = "the property list holds a NUL character";
const std::string kNoList = "not a property list";
const std::string kBadDocumentType = "the property list's document type cannot be read";
const std::string kInternalSubset = "the property list's document type has declarations of its own (an internal subset)";
std::string TooLarge(const std::string& limit) {
  return "the property list expands to more than " + limit + " when read (its shared objects counted at every reference)";
}

// levels arrays, each holding the next, around the value true.
std::string Arrays(size_t levels) {
  std::string text;
  for (size_t i = 0; i < levels; ++i) text += "<array>";
  text += "<true/>";
  for (size_t i = 0; i < levels; ++i) text += "</array>";
  return text;
}

// Collects what is logged while it lives.
class LogLines {
 public:
  LogLines() {
    foundation::SetLogCaptureHook([this](foundation::LogLevel, const std::string& text) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(text);
    });
  }
  ~LogLines() { foundation::SetLogCaptureHook(nullptr); }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The depth of a list of single-item arrays around the value true (0 for anything else).
size_t DepthOfNested(const foundation::PlistValue& value) {
  size_t depth = 1;
  const foundation::PlistValue* at = &value;
  while (auto array = std::get_if<std::shared_ptr<foundation::PlistArray>>(&at->value)) {
    if (!*array || (*array)->size() != 1) return 0;
    at = &(*array)->front();
    ++depth;
  }
  const bool* flag = std::get_if<bool>(&at->value);
  return flag && *flag ? depth : 0;
}

TEST(PropertyLists, BeyondTheLimitsTheyAreRefusedWithTheFilesName) {
  const struct Case {
    const char* what;
    std::string bytes;  // empty: a sparse file of 16 MiB
    std::string reason;
  } cases[] = {
      {"XML a million levels deep, never closed (7 MB)", NestedXmlList(1'000'000, false), kTooDeep},
      {"binary a million levels deep (7 MB)", NestedBinaryList(1'000'000), kTooDeep},
      {"XML one level deeper than allowed", NestedXmlList(65), kTooDeep},
      {"binary one level deeper than allowed", NestedBinaryList(65), kTooDeep},
      {"binary of 41 levels whose arrays each hold the next one twice",
       pellix_test::BinaryPropertyList(41,
                                       [](size_t i, std::vector<uint32_t>& refs) {
                                         if (i == 40) return false;
                                         refs = {uint32_t(i + 1), uint32_t(i + 1)};
                                         return true;
                                       }),
       kTooMany},
      {"binary whose two arrays hold each other",
       pellix_test::BinaryPropertyList(2,
                                       [](size_t i, std::vector<uint32_t>& refs) {
                                         refs = {uint32_t(1 - i)};
                                         return true;
                                       }),
       "the property list refers to itself"},
      {"larger than 8 MiB", "", "it is larger than 8 MiB (16777216 bytes)"},
      {"no property list", "<plist><dict><key>Label</key>", "not a property list"},
      // The markup's quotes, which an earlier reader of XML read otherwise: double-quoted
      // text in tags, processing instructions and the document type, and comments.
      {"XML of 200,000 levels behind a document type with a quoted \"[\" (a public identifier holds none)",
       pellix_test::XmlListBehindQuotedBracket(200'000), kBadDocumentType},
      {"XML of 65 levels behind a document type with a quoted \"[\" and a comment holding \"]>\"",
       "<?xml version=\"1.0\"?><!DOCTYPE plist SYSTEM \"[x\"><plist>" + Arrays(64) + "</plist><!-- ]> -->", kTooDeep},
      {"XML of 65 levels whose document type single-quotes a \"[\"",
       "<!DOCTYPE plist SYSTEM '[x'><plist>" + Arrays(64) + "</plist><!-- ]> -->", kTooDeep},
      {"XML whose document type declares an entity", "<!DOCTYPE plist [<!ENTITY a \"]>\">]><plist><true/></plist>",
       kInternalSubset},
      {"XML whose document type is not closed", "<!DOCTYPE plist SYSTEM \"x\" <plist><true/></plist>", kBadDocumentType},
      {"XML of 65 levels after the processing instruction \"<?>\"", "<?><plist>" + Arrays(64) + "</plist>?>", kNoList},
      {"XML of 65 levels after a processing instruction that quotes \"?>\"",
       "<?xml a=\"?><!--\" ?><plist>" + Arrays(64) + "</plist><!-- -->", kNoList},
      {"XML of 65 levels in a plist element whose attribute quotes \"-->\"",
       "<plist a=\"-->\">" + Arrays(64) + "</plist><!-- -->", kTooDeep},
      {"XML whose attribute quotes \"><!--\" (no \"<\" in an attribute value)",
       "<plist a='><!--'>" + Arrays(64) + "</plist><!-- -->", kNoList},
      {"XML of 65 levels after a comment holding a quote", "<plist><!-- \" -->" + Arrays(64) + "<!-- \" --></plist>",
       kTooDeep},
      // XML allows no NUL character; libplist keeps a binary string's whole length beside
      // a C string that ends at a NUL, and stops the program when such a string is read.
      {"XML with a NUL in a string", "<plist><string>x\0y</string></plist>"s, kHoldsNul},
      {"XML with a NUL in a key", "<plist><dict><key>x\0y</key><true/></dict></plist>"s, kHoldsNul},
      {"XML with the character reference &#0;", "<plist><string>x&#0;y</string></plist>", kNoList},
      {"XML with the character reference &#x00;", "<plist><dict><key>x&#x00;</key><true/></dict></plist>", kNoList},
      {"binary with the UTF-16 string \"x\\0\u00e9\"", pellix_test::BinaryListOfUtf16String({u'x', 0, u'\u00e9'}),
       kHoldsNul},
      {"binary with an ASCII string holding a NUL", BinaryObjects({BinaryMarker(0xA, 1) + '\x01', BinaryMarker(0x5, 3) + "x\0y"s}, 1),
       kHoldsNul},
      {"binary with a key holding a NUL",
       BinaryObjects({BinaryMarker(0xD, 1) + "\x01\x02", BinaryMarker(0x5, 2) + "k\0"s, "\x09"}, 1), kHoldsNul},
      // A shared object is copied at every reference.
      {"binary of 8 MB: one array referring 1,000,000 times to one data object of 7 MB",
       pellix_test::BinaryListSharingData(1'000'000, 7'000'000), TooLarge("32 MiB")},
      {"binary referring 1,000,000 times to one string of 20 bytes",
       BinaryObjects({BinaryMarker(0xA, 1'000'000) + std::string(1'000'000, '\x01'), BinaryMarker(0x5, 20) + std::string(20, 's')},
                     1),
       TooLarge("32 MiB")},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir / "list.plist";
    std::filesystem::remove(path);
    pellix_test::WriteFile(path, c.bytes);
    if (c.bytes.empty()) {
      ASSERT_EQ(truncate(path.c_str(), 16 << 20), 0);
    }
    foundation::PlistValue value;
    pellix::FileError error;
    EXPECT_FALSE(foundation::ReadPropertyListFile(path, &value, &error));
    EXPECT_EQ(error.message, "cannot read " + path + ": " + c.reason);
  }
}

TEST(PropertyLists, ListsWithinTheLimitsAreReadWhole) {
  TempDir dir;
  for (const auto& [name, bytes] : {std::pair{"xml", NestedXmlList(64)}, std::pair{"binary", NestedBinaryList(64)}}) {
    SCOPED_TRACE(name);
    pellix_test::WriteFile(dir / name, bytes);
    foundation::PlistValue value;
    pellix::FileError error;
    ASSERT_TRUE(foundation::ReadPropertyListFile(dir / name, &value, &error)) << error.message;
    EXPECT_EQ(DepthOfNested(value), 64u);  // nothing cut off at the bottom
  }
  // An array of a million values: read item by item, not found by index each time
  // (which took more than ten minutes).
  {
    const std::string path = dir / "million.plist";
    std::string array = BinaryMarker(0xA, 1'000'000);
    array.append(1'000'000, '\x01');
    pellix_test::WriteFile(path, BinaryObjects({array, "\x09"}, 1));
    foundation::PlistValue value;
    pellix::FileError error;
    ASSERT_TRUE(foundation::ReadPropertyListFile(path, &value, &error)) << error.message;
    auto read = std::get_if<std::shared_ptr<foundation::PlistArray>>(&value.value);
    ASSERT_TRUE(read && *read);
    ASSERT_EQ((*read)->size(), 1'000'000u);
    EXPECT_TRUE(std::get<bool>((*read)->back().value));
  }
  // What the writers make reads back, XML and binary alike.
  const foundation::Data image{0x89, 'P', 'N', 'G', 0};
  foundation::PlistDictionary dict;
  dict["Label"] = "com.example.job";
  dict["Image"] = image;
  dict["Count"] = int64_t(3);
  foundation::PlistValue root;
  root.value = std::make_shared<foundation::PlistDictionary>(dict);
  for (bool binary : {false, true}) {
    const std::string path = dir / (binary ? "written-binary.plist" : "written.plist");
    ASSERT_TRUE(foundation::WritePropertyListFile(path, root, binary));
    foundation::PlistValue read;
    ASSERT_TRUE(foundation::ReadPropertyListFile(path, &read));
    ASSERT_TRUE(read.AsDictionary());
    EXPECT_EQ(*read.AsDictionary()->at("Label").AsString(), "com.example.job");
    EXPECT_EQ(*read.AsDictionary()->at("Image").AsData(), image);
    EXPECT_EQ(std::get<int64_t>(read.AsDictionary()->at("Count").value), 3);
  }
}

// Quotes, comments, character data and document types are read as XML reads them.
TEST(PropertyLists, XmlMarkupIsReadAsXmlReadsIt) {
  const struct Case {
    const char* what;
    std::string text;
    std::string value;  // of the one string in the list
  } cases[] = {
      {"the document type the writer writes",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
       "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\"><string>v</string></plist>\n",
       "v"},
      {"a document type with a \">\" in its quoted system literal",
       "<!DOCTYPE plist SYSTEM \"a>b.dtd\"><plist><string>v</string></plist>", "v"},
      {"a document type with a name only, then a line break", "<!DOCTYPE plist\n><plist><string>v</string></plist>", "v"},
      {"a processing instruction with a quoted \">\"",
       "<?xml version=\"1.0\"?><?app a=\"x>y\"?><plist><string>v</string></plist>", "v"},
      {"an attribute with a quoted \">\"", "<plist version=\"1>0\"><string>v</string></plist>", "v"},
      {"a comment with quotes of both kinds", "<plist><!-- \"it's\" --><string>v</string><!-- ' --></plist>", "v"},
      {"character data with markup and a quote", "<plist><string><![CDATA[<array>\"]]></string></plist>", "<array>\""},
      {"quotes in a string", "<plist><string>\"a' &amp; &#x3c;</string></plist>", "\"a' & <"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    foundation::PlistValue value;
    std::string why;
    ASSERT_TRUE(foundation::ParsePropertyList(foundation::Data(c.text.begin(), c.text.end()), &value, &why)) << why;
    ASSERT_TRUE(value.AsString());
    EXPECT_EQ(*value.AsString(), c.value);
  }
}

// What a shared object expands to is bounded by a multiple of the reader's file limit
// too: 20 references to 1 MB of data are refused by a reader that allows 4 MiB, and
// read whole within the usual 8 MiB.
TEST(PropertyLists, SharedObjectsExpandWithinAMultipleOfTheFileLimit) {
  TempDir dir;
  const std::string path = dir / "shared.plist";
  pellix_test::WriteFile(path, pellix_test::BinaryListSharingData(20, 1'000'000));
  foundation::PlistValue value;
  pellix::FileError error;
  EXPECT_FALSE(foundation::ReadPropertyListFile(path, &value, &error, uint64_t(4) << 20));
  EXPECT_EQ(error.message, "cannot read " + path + ": " + TooLarge("16 MiB"));
  ASSERT_TRUE(foundation::ReadPropertyListFile(path, &value, &error)) << error.message;
  auto array = std::get_if<std::shared_ptr<foundation::PlistArray>>(&value.value);
  ASSERT_TRUE(array && *array);
  ASSERT_EQ((*array)->size(), 20u);
  EXPECT_EQ(*(*array)->back().AsData(), foundation::Data(1'000'000, 'd'));
}

// A binary list whose top object is the first of `levels` arrays, each referring twice to
// the next, the last twice to one data object of dataBytes bytes: 2^levels references to
// it in a file of little more than its size.
std::string DoublingArrays(int levels, uint64_t dataBytes) {
  std::vector<std::string> objects;
  for (int i = 0; i < levels; ++i) objects.push_back(BinaryMarker(0xA, 2) + std::string(2, static_cast<char>(i + 1)));
  std::string data = BinaryMarker(0x4, dataBytes);
  data.append(dataBytes, 'd');
  objects.push_back(data);
  return BinaryObjects(objects, 1);
}

// The expansion budget follows the size of the list read, not only the reader's limit: a
// reader that admits 512 MiB (user defaults) refuses a small file of shared references
// that expands beyond 4 times the usual 8 MiB (one such file of 2 MB took 112 s and
// 3.9 GiB to read), and a list larger than 8 MiB may expand to 4 times its own size.
TEST(PropertyLists, SharedObjectsExpandWithinAMultipleOfTheListsOwnSize) {
  const uint64_t defaultsLimit = foundation::UserDefaults::kMaxUserDefaultsFileBytes;
  const struct Case {
    const char* what;
    std::string bytes;
    uint64_t references, dataBytes;  // of the one data object, when it is read
    std::string reason;              // of the refusal; empty: read whole
  } cases[] = {
      {"64 KiB referred to 4096 times through 12 levels of arrays (256 MiB)", DoublingArrays(12, 64 << 10), 0, 0,
       TooLarge("32 MiB")},
      {"1 MB referred to 2048 times through 11 levels of arrays (2 GB)", DoublingArrays(11, 1'000'000), 0, 0,
       TooLarge("32 MiB")},
      {"64 KiB referred to 256 times through 8 levels of arrays (16 MiB)", DoublingArrays(8, 64 << 10), 256, 64 << 10,
       ""},
      {"10 MB referred to 3 times", pellix_test::BinaryListSharingData(3, 10'000'000), 3, 10'000'000, ""},
      {"10 MB referred to 5 times", pellix_test::BinaryListSharingData(5, 10'000'000), 0, 0,
       TooLarge(pellix::SizeText(4 * pellix_test::BinaryListSharingData(5, 10'000'000).size()))},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir / "shared.plist";
    pellix_test::WriteFile(path, c.bytes);
    foundation::PlistValue value;
    pellix::FileError error;
    const bool read = foundation::ReadPropertyListFile(path, &value, &error, defaultsLimit);
    if (!c.reason.empty()) {
      EXPECT_FALSE(read);
      EXPECT_EQ(error.message, "cannot read " + path + ": " + c.reason);
      continue;
    }
    ASSERT_TRUE(read) << error.message;
    // Every reference holds the whole data.
    uint64_t found = 0;
    std::vector<const foundation::PlistValue*> pending{&value};
    while (!pending.empty()) {
      const foundation::PlistValue* at = pending.back();
      pending.pop_back();
      if (auto array = std::get_if<std::shared_ptr<foundation::PlistArray>>(&at->value)) {
        for (const auto& item : **array) pending.push_back(&item);
      } else {
        ASSERT_TRUE(at->AsData());
        EXPECT_EQ(at->AsData()->size(), c.dataBytes);
        ++found;
      }
    }
    EXPECT_EQ(found, c.references);
  }
  // Through user defaults: logged, and taken as no settings.
  pellix_test::ScopedPlatformDirs dirs;
  LogLines log;
  foundation::UserDefaults defaults("com.example.shared");
  pellix_test::MakeDirs(std::filesystem::path(defaults.Path()).parent_path());
  pellix_test::WriteFile(defaults.Path(), DoublingArrays(11, 1'000'000));
  EXPECT_FALSE(defaults.DataForKey("offline_image"));
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"Can't read user defaults: cannot read " + defaults.Path() + ": " +
                                                   TooLarge("32 MiB")}));
}

// Integers of 16 bytes in a binary list: libplist keeps their low 8 bytes (2^64 - 1 was
// read as -1, 2^100 as 0). What does not fit in 64 bits with a sign is refused.
TEST(PropertyLists, BinaryIntegersThatDoNotFitIn64BitsAreRefused) {
  auto integer16 = [](uint64_t high, uint64_t low) {
    std::string object = "\x14";
    for (uint64_t part : {high, low})
      for (int shift = 56; shift >= 0; shift -= 8) object += static_cast<char>(part >> shift);
    return BinaryObjects({object}, 1);
  };
  const std::string kOutOfRange =
      "the property list holds an integer outside -9223372036854775808 ... 9223372036854775807";
  const struct Case {
    const char* what;
    std::string bytes;
    std::optional<int64_t> value;  // none: refused
  } cases[] = {
      {"2^64 - 1", integer16(0, UINT64_MAX), std::nullopt},
      {"2^63", integer16(0, uint64_t(1) << 63), std::nullopt},
      {"2^100", integer16(uint64_t(1) << 36, 0), std::nullopt},
      {"-2^64", integer16(UINT64_MAX, 0), std::nullopt},
      {"2^63 - 1", integer16(0, INT64_MAX), INT64_MAX},
      {"-5", integer16(UINT64_MAX, static_cast<uint64_t>(-5)), -5},
      {"-2^63", integer16(UINT64_MAX, uint64_t(1) << 63), INT64_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    foundation::PlistValue value;
    std::string why;
    const bool read = foundation::ParsePropertyList(foundation::Data(c.bytes.begin(), c.bytes.end()), &value, &why);
    if (c.value) {
      ASSERT_TRUE(read) << why;
      EXPECT_EQ(std::get<int64_t>(value.value), *c.value);
    } else {
      EXPECT_FALSE(read);
      EXPECT_EQ(why, kOutOfRange);
    }
  }
}

// A fuzz of truncations and changed bytes of small lists once found a string with a
// NUL, which stopped the reader. Changes of every part of a small binary list, and of
// its XML form, are each refused or read; none stops the reader.
TEST(PropertyLists, DamagedListsAreRefusedOrRead) {
  foundation::PlistDictionary dict;
  dict["Label"] = "com.example.job";
  dict["Wide"] = "x\u00e9y";  // a UTF-16 string in the binary form
  dict["Image"] = foundation::Data{0x89, 'P', 0, 'G'};
  dict["Count"] = int64_t(300);
  dict["Scale"] = 2.5;
  auto list = std::make_shared<foundation::PlistArray>();
  list->push_back("a");
  list->push_back(true);
  dict["List"].value = list;
  foundation::PlistValue root;
  root.value = std::make_shared<foundation::PlistDictionary>(dict);
  TempDir dir;
  std::string written[2];
  for (bool binary : {false, true}) {
    const std::string path = dir / (binary ? "binary.plist" : "xml.plist");
    ASSERT_TRUE(foundation::WritePropertyListFile(path, root, binary));
    written[binary] = pellix_test::ReadFile(path);
  }
  const std::string& binary = written[1];
  const size_t size = binary.size(), trailer = size - 32;
  const unsigned offsetSize = static_cast<uint8_t>(binary[trailer + 6]);
  const size_t count = static_cast<uint8_t>(binary[trailer + 15]), table = static_cast<uint8_t>(binary[trailer + 31]);
  ASSERT_EQ(binary.compare(trailer + 8, 7, std::string(7, '\0')), 0);  // a small list: one-byte count and table
  auto objectAt = [&](size_t index) {
    size_t at = 0;
    for (unsigned i = 0; i < offsetSize; ++i) at = at << 8 | static_cast<uint8_t>(binary[table + index * offsetSize + i]);
    return at;
  };
  auto changed = [](std::string bytes, size_t at, char to) {
    bytes[at] = to;
    return bytes;
  };
  const size_t wide = binary.find("\x63\0x"s);  // the UTF-16 string "x\u00e9y"
  ASSERT_NE(wide, std::string::npos);

  const struct Case {
    const char* what;
    std::vector<std::string> lists;
    std::string reason;  // empty: refused or read
  } cases[] = {
      {"every truncation of the binary list",
       [&] {
         std::vector<std::string> lists;
         for (size_t n = 0; n < size; ++n) lists.push_back(binary.substr(0, n));
         return lists;
       }(),
       kNoList},
      {"every truncation of the XML list",
       [&] {
         std::vector<std::string> lists;
         for (size_t n = 0; n + 1 < written[0].size(); ++n) lists.push_back(written[0].substr(0, n));
         return lists;
       }(),
       ""},
      {"every byte of either list with its bits flipped",
       [&] {
         std::vector<std::string> lists;
         for (const std::string& list : written)
           for (size_t i = 0; i < list.size(); ++i) lists.push_back(changed(list, i, static_cast<char>(~list[i])));
         return lists;
       }(),
       ""},
      {"every offset pointing elsewhere",
       [&] {
         std::vector<std::string> lists;
         for (size_t i = table; i < trailer; ++i)
           for (char to : {'\0', '\x07', '\x08', static_cast<char>(table - 1), static_cast<char>(table), '\xFF'})
             lists.push_back(changed(binary, i, to));
         return lists;
       }(),
       ""},
      {"the trailer's sizes, count, top object and table changed",
       [&] {
         std::vector<std::string> lists;
         for (size_t i : {trailer + 6, trailer + 7, trailer + 15, trailer + 23, trailer + 31, trailer + 8, trailer + 16})
           for (char to : {'\0', '\x01', '\x02', '\x09', static_cast<char>(count), static_cast<char>(count + 1), '\xFF'})
             lists.push_back(changed(binary, i, to));
         return lists;
       }(),
       ""},
      {"every object's type changed, its length kept",
       [&] {
         std::vector<std::string> lists;
         for (size_t index = 0; index < count; ++index) {
           const size_t at = objectAt(index);
           for (int type = 0; type < 16; ++type)
             lists.push_back(changed(binary, at, static_cast<char>(type << 4 | (binary[at] & 0xF))));
         }
         return lists;
       }(),
       ""},
      {"every length changed",
       [&] {
         std::vector<std::string> lists;
         for (size_t index = 0; index < count; ++index) {
           const size_t at = objectAt(index);
           for (int length : {0, 1, 14, 15})
             lists.push_back(changed(binary, at, static_cast<char>((binary[at] & 0xF0) | length)));
         }
         return lists;
       }(),
       ""},
      {"a NUL in place of a UTF-16 unit",
       {changed(changed(binary, wide + 1, '\0'), wide + 2, '\0'), changed(binary, wide + 6, '\0')},
       kHoldsNul},
      {"a NUL in an ASCII string", {changed(binary, binary.find("com.example") + 3, '\0')}, kHoldsNul},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& list : c.lists) {
      foundation::PlistValue value;
      std::string why;
      const bool read = foundation::ParsePropertyList(foundation::Data(list.begin(), list.end()), &value, &why);
      if (!c.reason.empty()) {
        EXPECT_FALSE(read);
        EXPECT_EQ(why, c.reason);
      }
    }
  }
  // Unchanged, both read whole.
  for (const std::string& list : written) {
    foundation::PlistValue value;
    ASSERT_TRUE(foundation::ParsePropertyList(foundation::Data(list.begin(), list.end()), &value));
    ASSERT_TRUE(value.AsDictionary());
    EXPECT_EQ(*value.AsDictionary()->at("Wide").AsString(), "x\u00e9y");
    EXPECT_EQ(*value.AsDictionary()->at("Image").AsData(), (foundation::Data{0x89, 'P', 0, 'G'}));
  }
}

// The camera extension reads its user defaults once an application opens the camera:
// a list nested two million levels deep (14 MB) in their file is logged and taken as
// no settings.
TEST(PropertyLists, UserDefaultsBundlesAndTheExtensionDatabaseRefuseDeepLists) {
  pellix_test::ScopedPlatformDirs dirs;
  LogLines log;
  foundation::UserDefaults defaults("com.example.deep");
  pellix_test::MakeDirs(std::filesystem::path(defaults.Path()).parent_path());
  pellix_test::WriteFile(defaults.Path(), NestedXmlList(2'000'000, false));
  EXPECT_FALSE(defaults.StringForKey("offline_image"));

  TempDir bundle;
  pellix_test::MakeDirs(bundle / "Contents");
  pellix_test::WriteFile(bundle / "Contents/Info.plist", NestedXmlList(1'000'000, false));
  auto found = foundation::Bundle::AtPath(bundle.path());
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->InfoDictionary().empty());

  const std::string database = platform::systemextensions::SystemExtensionsDirectory(true) + "/db.plist";
  pellix_test::WriteFile(database, NestedBinaryList(1'000'000));
  platform::systemextensions::Database db;
  std::string error;
  EXPECT_FALSE(platform::systemextensions::LoadDatabase(&db, &error));
  EXPECT_EQ(error, "The system extension database " + database + " cannot be read: " + kTooDeep);

  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "Can't read user defaults: cannot read " + defaults.Path() + ": " + kTooDeep,
                             "Can't read the bundle's information: cannot read " + bundle / "Contents/Info.plist" +
                                 ": " + kTooDeep,
                         }));
}

// The lists that crashed or swelled launchctl did the same to every reader: the camera
// service's agent (its user defaults), Lensward (its bundle's Info.plist) and the
// extension manager (its database). Each is refused, logged, and taken as no list; the
// budget follows the list's size also where the reader admits more (user defaults).
TEST(PropertyLists, EveryReaderRefusesTheListsThatCrashedOrSwelledLaunchctl) {
  pellix_test::ScopedPlatformDirs dirs;
  const struct Case {
    const char* what;
    std::string bytes;
    std::string reason, defaultsReason;
  } cases[] = {
      {"a quoted \"[\" in the document type", pellix_test::XmlListBehindQuotedBracket(200'000), kBadDocumentType,
       kBadDocumentType},
      {"a UTF-16 string with a NUL", pellix_test::BinaryListOfUtf16String({u'x', 0, u'\u00e9'}), kHoldsNul, kHoldsNul},
      {"a data object of 7 MB shared a million times", pellix_test::BinaryListSharingData(1'000'000, 7'000'000),
       TooLarge("32 MiB"), TooLarge("32 MiB")},
  };
  const std::string database = platform::systemextensions::SystemExtensionsDirectory(true) + "/db.plist";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogLines log;
    foundation::UserDefaults defaults("com.example.hostile");
    std::filesystem::create_directories(std::filesystem::path(defaults.Path()).parent_path());
    pellix_test::WriteFile(defaults.Path(), c.bytes);
    EXPECT_FALSE(defaults.StringForKey("offline_image"));

    TempDir bundle;
    std::filesystem::create_directories(bundle / "Contents");
    pellix_test::WriteFile(bundle / "Contents/Info.plist", c.bytes);
    auto found = foundation::Bundle::AtPath(bundle.path());
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->InfoDictionary().empty());

    pellix_test::WriteFile(database, c.bytes);
    platform::systemextensions::Database db;
    std::string error;
    EXPECT_FALSE(platform::systemextensions::LoadDatabase(&db, &error));
    EXPECT_EQ(error, "The system extension database " + database + " cannot be read: " + c.reason);

    EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                               "Can't read user defaults: cannot read " + defaults.Path() + ": " + c.defaultsReason,
                               "Can't read the bundle's information: cannot read " + bundle / "Contents/Info.plist" +
                                   ": " + c.reason,
                           }));
  }
}

// User defaults were written through "<domain>.plist.tmp.<pid>", opened with truncation
// and following links.
TEST(PropertyLists, UserDefaultsAreNeverWrittenThroughAPlantedLink) {
  pellix_test::ScopedPlatformDirs dirs;
  TempDir outside;
  const std::string victim = outside / "victim";
  pellix_test::WriteFile(victim, "precious");
  foundation::UserDefaults defaults("com.example.planted");
  const std::string path = defaults.Path();
  pellix_test::MakeDirs(std::filesystem::path(path).parent_path());
  ASSERT_EQ(symlink(victim.c_str(), (path + ".tmp." + std::to_string(getpid())).c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
  defaults.SetString("mainApplicationBundleIdentifier", "com.example.app");
  EXPECT_EQ(pellix_test::ReadFile(victim), "precious");
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(foundation::UserDefaults("com.example.planted").StringForKey("mainApplicationBundleIdentifier"),
            "com.example.app");
}

}  // namespace
