// The camera service manager with stand-in Lensward bundles made in temporary folders:
// an Info.plist with "CFBundleVersion" and an executable script that records its
// arguments and ends with a chosen status or a signal. And the polling thread.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>

#include "camera_service_manager.h"
#include "oculet_mac.h"
#include "bridge_test_support.h"
#include "oculet_test_support.h"
#include "platform_paths.h"

namespace oculet_test {
namespace {

// Subsystem name that `log_.Texts` filters on; every record logged under it is also expected to
// carry the category "lensward_pellix".
const char* const kSubsystem = "com.nordquill.pellix";

class ServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = scratch_.path() + "/host/Pellix.app";
    platform::MakeDirs(host_ + "/Contents/MacOS");
    setenv("PELLIX_PLATFORM_MAIN_BUNDLE", host_.c_str(), 1);
    argsFile_ = scratch_.path() + "/arguments";
  }
  // Unsets the variable so that later tests do not see this test's host bundle.
  void TearDown() override { unsetenv("PELLIX_PLATFORM_MAIN_BUNDLE"); }

  // A Lensward bundle at path whose run ends as the shell line says ("exit 3", "kill -INT $$").
  void MakeLensward(const std::string& path, const std::string& version, const std::string& ending,
                    bool withExecutable = true) {
    platform::MakeDirs(path + "/Contents/MacOS");
    foundation::PlistValue info;
    auto dict = std::make_shared<foundation::PlistDictionary>();
    (*dict)["CFBundleIdentifier"] = foundation::PlistValue("com.nordquill.lensward");
    (*dict)["CFBundleExecutable"] = foundation::PlistValue("Lensward");
    // An empty version leaves CFBundleVersion out entirely, which is how the update test builds a
    // Lensward with no version.
    if (!version.empty()) (*dict)["CFBundleVersion"] = foundation::PlistValue(version);
    info.value = dict;
    ASSERT_TRUE(foundation::WritePropertyListFile(path + "/Contents/Info.plist", info));
    // With `withExecutable` false the bundle has an Info.plist and an empty MacOS folder, and
    // nothing that could run.
    if (!withExecutable) return;
    const std::string exe = path + "/Contents/MacOS/Lensward";
    std::ofstream script(exe);
    // The script overwrites `argsFile_` with one argument per line and then runs `ending`. "kill
    // -INT $$" signals the script's own shell, so the run ends by a signal and not by an exit
    // status.
    script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << argsFile_ << "'\n" << ending << "\n";
    script.close();
    // Without the execute bits the manager could not start the script.
    chmod(exe.c_str(), 0755);
  }
  std::string Sibling() const { return scratch_.path() + "/host/Lensward.app"; }
  std::string Applications(const std::string& rest) const { return dirs_.root() + "/Applications/" + rest; }
  // Gives an empty vector when the arguments file is missing, that is, when no script has run
  // since the file was removed.
  std::vector<std::string> Arguments() {
    std::ifstream in(argsFile_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  bool Ran() {
    struct stat st {};
    return stat(argsFile_.c_str(), &st) == 0;
  }

  ScopedPlatformDirs dirs_;
  TempDir scratch_;
  LogRecords log_;
  std::string host_;
  std::string argsFile_;
  // A reference to the shared instance, not a per-test object; the tests reset the files around it
  // instead of the manager itself.
  CameraServiceManager& manager_ = CameraServiceManager::sharedInstance();
};

// The cases follow the look-up order, and each one places a single Lensward. For example, a
// Lensward only in Applications/Lensward.app is found after the log shows "FALLBACK PATH 1" and
// "FALLBACK PATH 2". "nowhere" logs all three fallbacks and then an empty path.
TEST_F(ServiceManagerTest, LooksLenswardUpInOrderAndLogsTheFallbacks) {
  struct Case {
    const char* what;
    std::function<std::string()> place;  // makes Lensward, answers its bundle ("" for none)
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"beside the desktop application", [&] { MakeLensward(Sibling(), "1.0.1.0", "exit 0"); return Sibling(); }, {}},
      {"in the Pellix folder", [&] {
         MakeLensward(Applications("Pellix/Lensward.app"), "1.0.1.0", "exit 0");
         return Applications("Pellix/Lensward.app");
       }, {"FALLBACK PATH 1"}},
      {"in Applications", [&] {
         MakeLensward(Applications("Lensward.app"), "1.0.1.0", "exit 0");
         return Applications("Lensward.app");
       }, {"FALLBACK PATH 1", "FALLBACK PATH 2"}},
      {"where the workspace finds it", [&] {
         MakeLensward(Applications("Tools/Lensward.app"), "1.0.1.0", "exit 0");
         return Applications("Tools/Lensward.app");
       }, {"FALLBACK PATH 1", "FALLBACK PATH 2", "FALLBACK PATH 3"}},
      {"nowhere", [&] { return std::string(); }, {"FALLBACK PATH 1", "FALLBACK PATH 2", "FALLBACK PATH 3"}},
  };
  for (const auto& c : cases) {
    // Clears both the sibling bundle and the whole Applications tree, so that a Lensward left by
    // an earlier case cannot be found first.
    std::string cmd = "rm -rf '" + Sibling() + "' '" + dirs_.root() + "/Applications'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    const std::string expected = c.place();
    // Cleared after `place()` so that only the records written by `oculetBundle()` are counted.
    log_.Clear();
    auto bundle = manager_.oculetBundle();
    auto texts = log_.Texts(kSubsystem);
    // The extra line is the closing "LENSWARD PATH: …" record, which is logged whether or not a
    // bundle was found.
    ASSERT_EQ(texts.size(), c.lines.size() + 1) << c.what;
    for (size_t i = 0; i < c.lines.size(); ++i) EXPECT_EQ(texts[i], c.lines[i]) << c.what;
    if (expected.empty()) {
      EXPECT_FALSE(bundle) << c.what;
      EXPECT_EQ(texts.back(), "LENSWARD PATH: ") << c.what;
    } else {
      ASSERT_TRUE(bundle) << c.what;
      EXPECT_EQ(texts.back(), "LENSWARD PATH: " + bundle->ExecutablePath()) << c.what;
      // `realpath` resolves both paths to canonical form, so two spellings of the same file
      // compare equal. It returns null for a missing file, hence the assertion before
      // `EXPECT_STREQ`, and it returns malloc'd memory, hence the calls to `free`.
      char* real = realpath(bundle->ExecutablePath().c_str(), nullptr);
      char* wanted = realpath((expected + "/Contents/MacOS/Lensward").c_str(), nullptr);
      ASSERT_TRUE(real && wanted) << c.what;
      EXPECT_STREQ(real, wanted) << c.what;
      free(real);
      free(wanted);
    }
    for (const auto& r : log_.records()) {
      if (r.subsystem == kSubsystem) {
        EXPECT_EQ(r.category, "lensward_pellix");
      }
    }
  }
}

// Exit status 0 maps to "success", 1 to "failed", 2 to "needs_restart", and any other status to
// "error". A run ended by a signal returns `kSignalStatusBase` plus the signal number, which the
// client also reports as "error".
TEST_F(ServiceManagerTest, ExitStatusesBecomeStatusWords) {
  struct Case {
    const char* ending;
    int status;
    const char* word;
  } cases[] = {
      {"exit 0", 0, "success"},
      {"exit 1", 1, "failed"},
      {"exit 2", 2, "needs_restart"},
      {"exit 3", 3, "error"},
      {"exit 255", 255, "error"},
      {"kill -INT $$", CameraServiceManager::kSignalStatusBase + SIGINT, "error"},
      {"kill -HUP $$", CameraServiceManager::kSignalStatusBase + SIGHUP, "error"},
  };
  OculetMac client;
  for (const auto& c : cases) {
    // Removing the arguments file as well means `Arguments()` reads only this case's runs.
    ASSERT_EQ(system(("rm -rf '" + Sibling() + "' '" + argsFile_ + "'").c_str()), 0);
    MakeLensward(Sibling(), "1.0.1.0", c.ending);
    log_.Clear();
    EXPECT_EQ(manager_.startCameraService(), c.status) << c.ending;
    EXPECT_EQ(Arguments(), std::vector<std::string>{"-enableCamera"}) << "exactly one argument";
    // The final log line only separates status 0 from every other status, signal endings included.
    EXPECT_EQ(log_.Texts("").back(), c.status == 0 ? "Task succeeded." : "Task failed.") << c.ending;
    // Stopping runs the same script with "-disableCamera", so it ends the same way and maps to the
    // same word.
    EXPECT_EQ(client.StopCameraService(), c.word) << c.ending;
    EXPECT_EQ(Arguments(), std::vector<std::string>{"-disableCamera"});
    EXPECT_EQ(client.StartCameraService(), c.word) << c.ending;
  }
}

// With no Lensward at all, the manager returns `kLenswardUnavailable`. A bundle that lacks its
// executable is then also an "error" for both start and stop. `Ran()` staying false shows that no
// script ran at any point.
TEST_F(ServiceManagerTest, AMissingLenswardOrExecutableIsAnError) {
  OculetMac client;
  EXPECT_EQ(manager_.startCameraService(), CameraServiceManager::kLenswardUnavailable);
  EXPECT_EQ(log_.Texts("").back(), "Task failed.");
  EXPECT_EQ(client.StartCameraService(), "error");
  MakeLensward(Sibling(), "1.0.1.0", "exit 0", false);
  EXPECT_EQ(client.StartCameraService(), "error") << "a bundle without its executable";
  EXPECT_EQ(client.StopCameraService(), "error");
  EXPECT_FALSE(Ran());
}

TEST_F(ServiceManagerTest, OnlyLenswardsFromTheMinimumVersionOnAreAskedForUpdates) {
  struct Case {
    const char* version;
    const char* ending;
    bool runs;
    int status;
  } cases[] = {
      {"1.0.0.9", "exit 1", false, 0},
      {"1.0.1.0", "exit 1", true, 1},
      {"1.0.10.0", "exit 0", true, 0},
      {"1.0.10.0", "kill -INT $$", true, CameraServiceManager::kSignalStatusBase + SIGINT},
      {"", "exit 1", false, 0},
  };
  OculetMac client;
  for (const auto& c : cases) {
    ASSERT_EQ(system(("rm -rf '" + Sibling() + "' '" + argsFile_ + "'").c_str()), 0);
    MakeLensward(Sibling(), c.version, c.ending);
    log_.Clear();
    EXPECT_EQ(manager_.extensionNeedsUpdate(), c.status) << c.version;
    EXPECT_EQ(Ran(), c.runs) << c.version;
    auto texts = log_.Texts(kSubsystem);
    if (c.runs) {
      EXPECT_EQ(Arguments(), std::vector<std::string>{"-versionCheck"});
      EXPECT_EQ(texts.back(), "NEEDS UPDATE STATUS: " + std::to_string(c.status));
    } else {
      EXPECT_EQ(texts.back(), "MIN VERSION LOG") << c.version;
    }
    // Any nonzero status, a signal status included, counts as needing an update.
    EXPECT_EQ(client.CameraServiceNeedsUpdate(), c.status != 0) << c.version;
  }
  // With no bundle at all, the version check logs "MIN VERSION LOG" and reports no update.
  ASSERT_EQ(system(("rm -rf '" + Sibling() + "'").c_str()), 0);
  log_.Clear();
  EXPECT_EQ(manager_.extensionNeedsUpdate(), 0) << "no Lensward: no update";
  EXPECT_EQ(log_.Texts(kSubsystem).back(), "MIN VERSION LOG");
}

// Runs of digits compare by value, so "10" > "1" and "01" == "1". A string that is a prefix of the
// other sorts first, and letters compare as characters.
TEST(CompareNumeric, DigitRunsCompareByValue) {
  EXPECT_GT(foundation::CompareNumeric("1.0.1.0", "1.0.0.9"), 0);
  EXPECT_EQ(foundation::CompareNumeric("1.0.1.0", "1.0.1.0"), 0);
  EXPECT_LT(foundation::CompareNumeric("1.0.1.0", "1.0.10.0"), 0);
  EXPECT_LT(foundation::CompareNumeric("1.2", "1.2.0"), 0);
  EXPECT_EQ(foundation::CompareNumeric("01", "1"), 0);
  EXPECT_GT(foundation::CompareNumeric("1.b", "1.a"), 0);
}

// ---- polling ---------------------------------------------------------------------------------------

// Every camera in the process has a block of its own: all run on the one polling thread,
// each from the moment it is added until it is stopped, and the thread runs while there
// is a block.
TEST(PollingThread, BlocksRunOnOneThreadEachUntilItIsStopped) {
  CameraServiceManager& manager = CameraServiceManager::sharedInstance();
  // Stopping a token that was never issued must neither block nor start the thread.
  manager.stopEventsPollingTimer(12345);  // nothing to stop: returns at once
  EXPECT_FALSE(manager.isPolling());

  std::mutex mu;
  std::set<std::thread::id> threads;
  std::atomic<int> first{0}, second{0};
  // The mutex guards the set of thread ids. The counters are atomic so that `WaitUntil` can read
  // them without taking the lock.
  auto record = [&](std::atomic<int>& runs) {
    std::lock_guard<std::mutex> lock(mu);
    threads.insert(std::this_thread::get_id());
    ++runs;
  };
  const auto firstToken = manager.startEventsPollingTimerWithBlock([&] { record(first); });
  ASSERT_TRUE(WaitUntil([&] { return first > 0; })) << "the block runs right away";
  const auto secondToken = manager.startEventsPollingTimerWithBlock([&] { record(second); });
  // Waiting for several runs of each block shows that both repeat, rather than each running once.
  ASSERT_TRUE(WaitUntil([&] { return second >= 2 && first >= 3; })) << "both, again and again";

  manager.stopEventsPollingTimer(firstToken);
  // The snapshot is taken after `stopEventsPollingTimer` returns, so any later increase would be a
  // run that happened after the stop.
  const int firstRuns = first;
  const int secondRuns = second;
  ASSERT_TRUE(WaitUntil([&] { return second >= secondRuns + 2; })) << "the other block goes on";
  EXPECT_EQ(first, firstRuns) << "no run of a block after its stop returned";
  // The thread keeps running because the second block is still registered.
  EXPECT_TRUE(manager.isPolling());

  manager.stopEventsPollingTimer(secondToken);
  // `isPolling()` is false as soon as the last stop returns.
  EXPECT_FALSE(manager.isPolling()) << "the thread ends with the last block (it was joined)";
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(threads.size(), 1u) << "one thread ran both blocks";
  }
  // And starts again with the next one.
  std::atomic<int> third{0};
  // A new block after the thread has ended must start a thread again.
  const auto thirdToken = manager.startEventsPollingTimerWithBlock([&] { ++third; });
  ASSERT_TRUE(WaitUntil([&] { return third > 0; }));
  manager.stopEventsPollingTimer(thirdToken);
  EXPECT_FALSE(manager.isPolling());
}

}  // namespace
}  // namespace oculet_test
