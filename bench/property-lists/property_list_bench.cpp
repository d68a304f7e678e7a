// The property list reader on the worst shapes the limits admit, and refusing the lists
// that once crashed or swelled it.
//
// Reading: XML lists of many entities, many character references, many keys (distinct
// or all the same), a long array, many arrays 64 levels deep, one long string, a string
// broken by many comments, large data; binary lists of many keys and of a million
// values. The sizes go up to the limits: 8 MiB (the usual file limit) or 1,048,576
// values, whichever a shape reaches first; the lists of many keys take more than 8 MiB
// in XML, which readers with a larger limit (user defaults) admit. The time of a read
// must grow linearly with the size: each shape runs at two sizes, and the bytes per
// second of both should be alike.
//
// Refusing: a document type hiding 200,000 levels behind a quoted "[", a UTF-16 string
// holding a NUL, and 8 MB referring a million times to one data object of 7 MB.
//
// Each round parses the bytes in memory, as ReadPropertyListFile does after its bounded
// read.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "foundation.h"
#include "hostile_files.h"

namespace {

namespace foundation = platform::foundation;

void Parse(benchmark::State& state, const std::string& bytes, bool refused) {
  const foundation::Data data(bytes.begin(), bytes.end());
  for (auto _ : state) {
    foundation::PlistValue value;
    std::string why;
    if (foundation::ParsePropertyList(data, &value, &why) == refused) {
      state.SkipWithError(refused ? "the list was read" : why.c_str());
      break;
    }
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.counters["MB"] = static_cast<double>(bytes.size()) / 1e6;
}

// An XML list around one value.
std::string Xml(const std::string& value) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n" +
         value + "\n</plist>\n";
}

std::string Repeated(const std::string& part, size_t count) {
  std::string text;
  text.reserve(part.size() * count);
  for (size_t i = 0; i < count; ++i) text += part;
  return text;
}

// ---- XML ----

// A string of n "&amp;" (8 MiB: 1,670,000).
void BM_XmlEntities(benchmark::State& state) {
  Parse(state, Xml("<string>" + Repeated("&amp;", state.range(0)) + "</string>"), false);
}
// A string of n character references to U+1F600 (8 MiB: 930,000).
void BM_XmlCharacterReferences(benchmark::State& state) {
  Parse(state, Xml("<string>" + Repeated("&#x1F600;", state.range(0)) + "</string>"), false);
}
// A dictionary of n distinct keys, each with the value true (the values limit: 524,287).
void BM_XmlDictionaryKeys(benchmark::State& state) {
  std::string dict = "<dict>";
  char key[48];
  for (int64_t i = 0; i < state.range(0); ++i) {
    std::snprintf(key, sizeof key, "<key>%lx</key><true/>", static_cast<long>(i));
    dict += key;
  }
  Parse(state, Xml(dict + "</dict>"), false);
}
// A dictionary of one key given n times (the last value is kept).
void BM_XmlDuplicateKeys(benchmark::State& state) {
  Parse(state, Xml("<dict>" + Repeated("<key>Label</key><true/>", state.range(0)) + "</dict>"), false);
}
// An array of n values true (the values limit: 1,048,575).
void BM_XmlLongArray(benchmark::State& state) {
  Parse(state, Xml("<array>" + Repeated("<true/>", state.range(0)) + "</array>"), false);
}
// An array of n arrays, each 63 levels deep with the value true (the whole list 64
// levels deep; 8 MiB: 8,800).
void BM_XmlDeepArrays(benchmark::State& state) {
  const std::string nested = Repeated("<array>", 61) + "<true/>" + Repeated("</array>", 61);
  Parse(state, Xml("<array>" + Repeated("<array>" + nested + "</array>", state.range(0)) + "</array>"), false);
}
// One string of n bytes.
void BM_XmlLongString(benchmark::State& state) {
  Parse(state, Xml("<string>" + std::string(state.range(0), 'x') + "</string>"), false);
}
// One string of n characters, each followed by a comment (8 MiB: 1,048,000).
void BM_XmlCommentsInString(benchmark::State& state) {
  Parse(state, Xml("<string>" + Repeated("x<!---->", state.range(0)) + "</string>"), false);
}
// Data of n bytes, in base64 lines of 68 characters.
void BM_XmlData(benchmark::State& state) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text = "<data>\n";
  const int64_t groups = state.range(0) / 3;
  for (int64_t i = 0; i < groups; ++i) {
    for (int k = 0; k < 4; ++k) text += kAlphabet[(i * 7 + k * 13) & 63];
    if (i % 17 == 16) text += '\n';
  }
  Parse(state, Xml(text + "\n</data>"), false);
}

// ---- binary ----

// A dictionary of n distinct keys, each referring to one shared value true.
void BM_BinaryDictionaryKeys(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::string dict = pellix_test::BinaryMarker(0xD, n);
  auto ref = [&](uint64_t index) {
    for (int shift = 16; shift >= 0; shift -= 8) dict += static_cast<char>((index >> shift) & 0xFF);
  };
  for (size_t i = 0; i < n; ++i) ref(2 + i);
  for (size_t i = 0; i < n; ++i) ref(1);
  std::vector<std::string> objects{dict, "\x09"};
  char key[16];
  for (size_t i = 0; i < n; ++i) {
    const int length = std::snprintf(key, sizeof key, "k%zx", i);
    objects.push_back(pellix_test::BinaryMarker(0x5, length) + key);
  }
  Parse(state, pellix_test::BinaryObjects(objects, 3), false);
}
// 8 MB: one data object of 7 MB and one array of a million values, within every limit.
void BM_BinaryDataAndMillionValues(benchmark::State& state) {
  std::string array = pellix_test::BinaryMarker(0xA, 1'000'000) + '\x01';
  array.append(999'999, '\x02');
  std::string data = pellix_test::BinaryMarker(0x4, 7'000'000);
  data.append(7'000'000, 'd');
  Parse(state, pellix_test::BinaryObjects({array, data, "\x09"}, 1), false);
}

// ---- refused ----

void BM_RefuseQuotedDocumentType(benchmark::State& state) {
  Parse(state, pellix_test::XmlListBehindQuotedBracket(200'000), true);
}
void BM_RefuseStringWithNul(benchmark::State& state) {
  Parse(state, pellix_test::BinaryListOfUtf16String({u'x', 0, u'\u00e9'}), true);
}
void BM_RefuseSharedData(benchmark::State& state) {
  Parse(state, pellix_test::BinaryListSharingData(1'000'000, 7'000'000), true);
}

BENCHMARK(BM_XmlEntities)->Arg(200'000)->Arg(1'670'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XmlCharacterReferences)->Arg(200'000)->Arg(930'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XmlDictionaryKeys)->Arg(100'000)->Arg(524'287)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XmlDuplicateKeys)->Arg(100'000)->Arg(524'287)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XmlLongArray)->Arg(200'000)->Arg(1'048'575)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XmlDeepArrays)->Arg(1'600)->Arg(8'800)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XmlLongString)->Arg(1'600'000)->Arg(8'300'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XmlCommentsInString)->Arg(200'000)->Arg(1'048'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XmlData)->Arg(1'200'000)->Arg(6'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BinaryDictionaryKeys)->Arg(100'000)->Arg(524'287)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BinaryDataAndMillionValues)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefuseQuotedDocumentType)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefuseStringWithNul)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RefuseSharedData)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
