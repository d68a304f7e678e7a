// Device hashes and descriptors: CityHash64 against its check values, the hash
// texts and their counter on collisions, helper and preferred flags.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "city_hash.h"
#include "device_descriptor.h"

namespace {

using neuvex::DeviceDescriptor;
using neuvex::DeviceInfo;

// Checks how device hashes are made: CityHash64 over a text made of a base number, '.', the
// acceleration, '.', and the device name, and the descriptors that CreateFromDeviceInfos builds
// from an enumeration. When earlier devices in the list already produced the same text, the base
// number goes up by one for each of them, so equal devices still get distinct hashes in list
// order. Descriptors also carry helper and preferred flags, which depend on each device's
// acceleration and on the other devices listed. The two texts checked first are 40 and 25 bytes
// long.
TEST(CityHash64, MatchesTheCheckValuesOfTheDeviceTexts) {
  // 40 bytes (the 33-to-64 case) and 25 bytes (the 17-to-32 case).
  EXPECT_EQ(neuvex::CityHash64("7893022367770131400.0.CPU implementation"), 0x05666BCDBA0390BAULL);
  EXPECT_EQ(neuvex::CityHash64("7893022367770131400.2.GPU"), 0xB30835D460B39C2CULL);
}

TEST(CityHash64, LongTextsDependOnEveryBlockAndTheTail) {
  // Past 64 bytes the text is read in 64-byte blocks plus a tail: a change in
  // any of them changes the hash, and equal texts hash equally.
  const std::string base = "7893022367770131400.13." + std::string(150, 'n');
  const uint64_t hash = neuvex::CityHash64(base);
  // A fresh copy of the same bytes must hash the same, so the result depends only on the content.
  EXPECT_EQ(neuvex::CityHash64(std::string(base)), hash);
  // base is 23 + 150 = 173 bytes. Flipping the low bit of byte 0 or 40 hits the first 64-byte
  // block, byte 70 hits the second block, and bytes 130 and 172 fall in the 45-byte tail after
  // byte 128.
  for (size_t at : {size_t{0}, size_t{40}, size_t{70}, size_t{130}, base.size() - 1}) {
    std::string changed = base;
    changed[at] ^= 1;
    EXPECT_NE(neuvex::CityHash64(changed), hash) << "byte " << at;
  }
  // Appending one byte makes the length 174 and changes the tail, and that must also change the
  // hash.
  EXPECT_NE(neuvex::CityHash64(base + "x"), hash);
}

// NumToHexString writes '0x' followed by sixteen lower-case digits, padded with leading zeros; 0
// and the all-ones value mark the two ends of that width.
TEST(DeviceDescriptor, HashTextsAreSixteenLowerCaseDigits) {
  EXPECT_EQ(neuvex::NumToHexString(0), "0x0000000000000000");
  EXPECT_EQ(neuvex::NumToHexString(0x05666BCDBA0390BAULL), "0x05666bcdba0390ba");
  EXPECT_EQ(neuvex::NumToHexString(~0ULL), "0xffffffffffffffff");
}

TEST(DeviceDescriptor, TheFallbackProcessorHasItsKnownHash) {
  const std::vector<DeviceDescriptor> list =
      DeviceDescriptor::CreateFromDeviceInfos({DeviceInfo{0, 0, 0, "CPU implementation"}});
  ASSERT_EQ(list.size(), 1u);
  // A single CPU implementation with acceleration 0 hashes the 40-byte text from the first test,
  // with the base counter unchanged.
  EXPECT_EQ(list[0].HashText(), "0x05666bcdba0390ba");
  EXPECT_EQ(list[0].name(), "CPU implementation");
  // Acceleration 0 alone in the list makes the device both helper and preferred, which matches the
  // first row of the flag table below.
  EXPECT_TRUE(list[0].isHelper());
  EXPECT_TRUE(list[0].isPreferred());
}

TEST(DeviceDescriptor, EqualDevicesGetTheNextFreeCounter) {
  const std::vector<DeviceDescriptor> list = DeviceDescriptor::CreateFromDeviceInfos(
      {DeviceInfo{0, 2, 0, "GPU"}, DeviceInfo{0, 2, 0, "GPU"}, DeviceInfo{0, 2, 0, "GPU"}});
  ASSERT_EQ(list.size(), 3u);
  // The first GPU keeps the base counter, so its hash is the 25-byte check value. The second and
  // third GPUs find their text already taken and get the counters ending in 01 and 02.
  EXPECT_EQ(list[0].hash(), 0xB30835D460B39C2CULL);
  EXPECT_EQ(list[1].hash(), neuvex::CityHash64("7893022367770131401.2.GPU"));
  EXPECT_EQ(list[2].hash(), neuvex::CityHash64("7893022367770131402.2.GPU"));
  // The same devices in the same order give the same hashes again.
  const std::vector<DeviceDescriptor> again = DeviceDescriptor::CreateFromDeviceInfos(
      {DeviceInfo{5, 2, 9, "GPU"}, DeviceInfo{1, 2, 1, "GPU"}, DeviceInfo{0, 2, 0, "GPU"}});
  // Here the first and third DeviceInfo fields change but the hashes do not, so only the
  // acceleration, the name and the position in the list feed the text.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(again[i].hash(), list[i].hash());
  // A negative acceleration is written with its sign.
  EXPECT_EQ(DeviceDescriptor::CreateFromDeviceInfos({DeviceInfo{0, -3, 0, "X"}})[0].hash(),
            neuvex::CityHash64("7893022367770131400.-3.X"));
}

// Each row lists one enumeration's accelerations, with the expected helper and preferred flag for
// every entry. In these rows 0, 1, 3 and 5 are helpers. Preference depends on the other devices: 0
// is preferred alone but not beside 8 or 13, 6 loses it beside 16, 14 loses it beside 5, and every
// entry of the last row, -1 included, stays preferred.
TEST(DeviceDescriptor, HelperAndPreferredFlagsByAcceleration) {
  struct Case {
    std::vector<int32_t> accelerations;  // the enumeration
    std::vector<bool> helper;
    std::vector<bool> preferred;
  };
  const Case cases[] = {
      {{0}, {true}, {true}},
      {{0, 8}, {true, false}, {false, true}},
      {{0, 13}, {true, false}, {false, true}},
      {{1, 3, 5, 9, 10, 17, 18, 20}, {true, true, true, false, false, false, false, false},
       {false, false, false, false, false, false, false, false}},
      {{6}, {false}, {true}},
      {{6, 16}, {false, false}, {false, true}},
      {{14}, {false}, {true}},
      {{14, 5}, {false, true}, {false, false}},
      {{2, 4, 7, 11, 12, 15, 19, 21, -1}, {false, false, false, false, false, false, false, false, false},
       {true, true, true, true, true, true, true, true, true}},
  };
  for (const Case& c : cases) {
    std::vector<DeviceInfo> infos;
    std::vector<std::string> names;
    for (int32_t a : c.accelerations) names.push_back("device " + std::to_string(a));
    // names is filled completely before infos stores any c_str pointer, so no later push_back can
    // move the strings those pointers refer to.
    for (size_t i = 0; i < names.size(); ++i) infos.push_back(DeviceInfo{0, c.accelerations[i], 0, names[i].c_str()});
    const std::vector<DeviceDescriptor> list = DeviceDescriptor::CreateFromDeviceInfos(infos);
    for (size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(list[i].isHelper(), c.helper[i]) << names[i];
      EXPECT_EQ(list[i].isPreferred(), c.preferred[i]) << names[i] << " of " << list.size();
    }
  }
}

// An empty name and a null name pointer both produce the default descriptor: hash 0, acceleration
// 0, no helper flag and IsNull true, even though acceleration 2 was given.
TEST(DeviceDescriptor, AnEmptyOrMissingNameGivesTheNullDescriptor) {
  const std::vector<DeviceDescriptor> list =
      DeviceDescriptor::CreateFromDeviceInfos({DeviceInfo{0, 2, 0, ""}, DeviceInfo{0, 2, 0, nullptr}});
  ASSERT_EQ(list.size(), 2u);
  for (const DeviceDescriptor& d : list) {
    EXPECT_TRUE(d.IsNull());
    EXPECT_EQ(d.hash(), 0u);
    EXPECT_EQ(d.acceleration(), 0);
    EXPECT_FALSE(d.isHelper());
    EXPECT_EQ(d, DeviceDescriptor());
  }
  // Equality ignores the flags.
  EXPECT_EQ(DeviceDescriptor(7, "A", 2, true, false), DeviceDescriptor(7, "A", 2, false, true));
  // Changing the third constructor argument makes the descriptors differ, whereas swapping the two
  // trailing flags above does not.
  EXPECT_NE(DeviceDescriptor(7, "A", 2, true, false), DeviceDescriptor(7, "A", 3, true, false));
}

}  // namespace
