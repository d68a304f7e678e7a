// The machine identifier: which registry value it is taken from, and how the
// worker thread reports failures.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "machine_id.h"
#include "sha1.h"

namespace {

constexpr const char* kUuidSetting = "PELLIX_IOKIT_PLATFORM_UUID";
constexpr const char* kSerialSetting = "PELLIX_IOKIT_PLATFORM_SERIAL_NUMBER";

void SetOrUnset(const char* name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

std::string Sha1Of(const std::string& text) {
  SHA1 sha1;
  sha1.update(text);
  return sha1.final();
}

class MachineIdTest : public testing::Test {
 protected:
  void TearDown() override {
    unsetenv(kUuidSetting);
    unsetenv(kSerialSetting);
  }
};

TEST_F(MachineIdTest, TakesTheUuidElseTheSerialNumber) {
  const std::string uuid = "5A1F3C2E-0B7D-4E2B-9C1A-7F3D2B8E6A01";
  const std::string serial = "C02ZK1ABLVDL";
  struct Case {
    const char* name;
    std::string uuid;
    std::string serial;
    bool result;
    std::string description;
    std::string machineId;
  } cases[] = {
      {"uuid", uuid, serial, true, "", Sha1Of(uuid)},
      {"serial when the uuid is empty", "", serial, true, "", Sha1Of(serial)},
      {"utf-8 bytes as read", "ÄÖÜ-äöü-ß", "", true, "", Sha1Of("ÄÖÜ-äöü-ß")},
      {"uuid of 255 bytes", std::string(255, 'u'), serial, true, "", Sha1Of(std::string(255, 'u'))},
      {"uuid over 255 bytes counts as unreadable", std::string(256, 'u'), serial, true, "", Sha1Of(serial)},
      {"neither", "", "", false, "error: not found", ""},
  };
  for (const Case& c : cases) {
    SetOrUnset(kUuidSetting, c.uuid);
    SetOrUnset(kSerialSetting, c.serial);
    CData data;
    EXPECT_EQ(data.Run(), c.result) << c.name;
    EXPECT_EQ(data.Success(), c.result) << c.name;
    EXPECT_EQ(data.Description(), c.description) << c.name;
    EXPECT_EQ(data.MachineId(), c.machineId) << c.name;
  }
}

TEST_F(MachineIdTest, MachineValuesGiveAStableIdentifier) {
  CData first, second;
  first.Run();
  second.Run();
  EXPECT_EQ(first.MachineId(), second.MachineId());
  if (first.Success()) {
    EXPECT_EQ(first.MachineId().size(), 40u);
    EXPECT_EQ(first.MachineId().find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(first.MachineId(), Sha1Of(getPlatformUUIDOrSerialNumber()));
  } else {
    EXPECT_EQ(first.Description(), "error: not found");
  }
}

TEST(ExecuteCom, RunsTheWorkOnAnotherThreadAndCatchesWhatItThrows) {
  struct Probe : CExecuteCom {
    std::thread::id ranOn;
    bool Execute(std::string& description) override {
      ranOn = std::this_thread::get_id();
      description = "done";
      return true;
    }
  } probe;
  EXPECT_TRUE(probe.Run());
  EXPECT_EQ(probe.Description(), "done");
  EXPECT_NE(probe.ranOn, std::this_thread::get_id());

  struct Thrower : CExecuteCom {
    bool Execute(std::string&) override { throw std::runtime_error("registry gone"); }
  } thrower;
  EXPECT_FALSE(thrower.Run());
  EXPECT_EQ(thrower.Description(), "error: registry gone");
}

// The address space is capped just above what the process uses, so the new
// thread's stack cannot be mapped. Runs in a child process started afresh (the
// test program run again for this test alone): a child forked from a program
// whose earlier tests ended threads would hold their cached stacks and arenas,
// and a new thread could start in one of them.
void RunWithoutRoomForAThread() {
  setenv(kUuidSetting, "uuid", 1);
  long pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  rlim_t room = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (256u << 10);
  struct rlimit limit {};
  limit.rlim_cur = limit.rlim_max = room;
  setrlimit(RLIMIT_AS, &limit);
  CData data;
  bool result = data.Run();
  std::fprintf(stderr, "%d %s\n", result ? 1 : 0, data.Description().c_str());
  std::_Exit(0);
}

TEST(ExecuteCom, AThreadThatCannotStartIsAFailure) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve their shadow memory in the address space";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RunWithoutRoomForAThread(), testing::ExitedWithCode(0),
              "0 error: cannot start the worker thread - ");
}

}  // namespace
