// The property list reader refusing the lists that crashed or swelled it: a document
// type hiding 200,000 levels behind a quoted "[", a UTF-16 string holding a NUL, and
// 8 MB referring a million times to one data object of 7 MB. Beside them, an ordinary
// read of a list of the same size: one data object of 7 MB and one array of a million
// values. Each round parses the bytes in memory, as ReadPropertyListFile does after
// its bounded read.
#include <benchmark/benchmark.h>

#include <string>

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
}

void BM_RefuseQuotedDocumentType(benchmark::State& state) {
  Parse(state, pellix_test::XmlListBehindQuotedBracket(200'000), true);
}
void BM_RefuseStringWithNul(benchmark::State& state) {
  Parse(state, pellix_test::BinaryListOfUtf16String({u'x', 0, u'\u00e9'}), true);
}
void BM_RefuseSharedData(benchmark::State& state) {
  Parse(state, pellix_test::BinaryListSharingData(1'000'000, 7'000'000), true);
}
// The same 8 MB with the data referred to once, and the array's other references to
// the value true: within every limit, read whole.
void BM_ReadDataAndMillionValues(benchmark::State& state) {
  std::string array = pellix_test::BinaryMarker(0xA, 1'000'000) + '\x01';
  array.append(999'999, '\x02');
  std::string data = pellix_test::BinaryMarker(0x4, 7'000'000);
  data.append(7'000'000, 'd');
  Parse(state, pellix_test::BinaryObjects({array, data, "\x09"}, 1), false);
}

BENCHMARK(BM_RefuseQuotedDocumentType)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefuseStringWithNul)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RefuseSharedData)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadDataAndMillionValues)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
