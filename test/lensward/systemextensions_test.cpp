// The system extension manager stand-in with a probe extension carried by an application
// in the platform root's /Applications: installing, starting detached, replacing,
// approval, restarts, removing, properties, failures, and starting on demand. Answers
// wait on a main queue that the test drains.
#include <fcntl.h>
#include <sys/file.h>
#include <gtest/gtest.h>

#include "application.h"
#include "lensward_test_support.h"
#include "system_extensions.h"

namespace lensward_test {
namespace {

namespace sx = platform::systemextensions;

const char* const kProbeId = "com.example.probe";

// Records the answers as short texts.
class RecordingDelegate : public sx::RequestDelegate {
 public:
  sx::ReplacementAction actionForReplacingExtension(const sx::Request&, const sx::ExtensionProperties& existing,
                                                    const sx::ExtensionProperties& extension) override {
    events.push_back("replace " + existing.bundleShortVersion + " with " + extension.bundleShortVersion);
    return replacement;
  }
  void requestNeedsUserApproval(const sx::Request&) override { events.push_back("approval"); }
  void didFinishWithResult(const sx::Request&, sx::RequestResult result) override {
    events.push_back("finish " + std::to_string(static_cast<int>(result)));
  }
  void didFailWithError(const sx::Request&, const sx::Error& error) override {
    EXPECT_EQ(error.domain, sx::kErrorDomain);
    EXPECT_FALSE(error.localizedDescription.empty());
    events.push_back("fail " + std::to_string(error.code));
    descriptions.push_back(error.localizedDescription);
  }
  void foundProperties(const sx::Request&, const std::vector<sx::ExtensionProperties>& list) override {
    std::string text = "found [";
    for (const auto& p : list) {
      text += (text.back() == '[' ? "" : ", ") + p.bundleVersion + " " + p.bundleShortVersion;
      if (p.isAwaitingUserApproval) text += " awaiting";
      if (p.isUninstalling) text += " uninstalling";
      if (!p.isEnabled) text += " disabled";
      EXPECT_EQ(p.bundleIdentifier, kProbeId);
      EXPECT_EQ(p.url.rfind("file://", 0), 0u) << p.url;
    }
    events.push_back(text + "]");
  }

  std::vector<std::string> events;
  std::vector<std::string> descriptions;  // of the failures
  sx::ReplacementAction replacement = sx::ReplacementAction::kReplace;
};

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = dirs_.root() + "/Applications/Probe.app";
    SetUpApplication(app_);
    setenv("PELLIX_PLATFORM_MAIN_BUNDLE", app_.c_str(), 1);
  }
  void TearDown() override {
    // No extension process outlives the test.
    pid_t pid = RecordedPid(kProbeId);
    if (pid > 0 && Alive(pid)) kill(pid, SIGKILL);
    unsetenv("PELLIX_PLATFORM_MAIN_BUNDLE");
  }

  std::string ExtensionBundle(const std::string& app) const {
    return app + "/Contents/Library/SystemExtensions/" + kProbeId + ".systemextension";
  }
  void SetUpApplication(const std::string& app, const std::string& version = "1.0.1.0",
                        const std::string& shortVersion = "1.0.1") {
    WriteInfo(app, {{"CFBundleIdentifier", "com.example.probeapp"}, {"CFBundleExecutable", "Probe"}});
    const std::string bundle = ExtensionBundle(app);
    WriteInfo(bundle,
              {{"CFBundleIdentifier", kProbeId},
               {"CFBundleExecutable", kProbeId},
               {"CFBundleVersion", version},
               {"CFBundleShortVersionString", shortVersion}},
              true);
    pellix_test::MakeDirs(bundle + "/Contents/MacOS");
    fs::copy_file(PELLIX_TEST_PROBE, bundle + "/Contents/MacOS/" + kProbeId, fs::copy_options::overwrite_existing);
    CloseToOthers(dirs_.path());
  }
  void SetVersion(const std::string& version, const std::string& shortVersion) {
    SetInfoKey(ExtensionBundle(app_), "CFBundleVersion", version);
    SetInfoKey(ExtensionBundle(app_), "CFBundleShortVersionString", shortVersion);
  }
  void WriteSettings(const std::string& json) {
    pellix_test::MakeDirs(dirs_.path() + "/run/systemextensions", 0700);
    std::ofstream(dirs_.path() + "/run/systemextensions/settings.json") << json;
  }

  // Submits a request and drains the queue until count answers have come.
  std::vector<std::string> Ask(sx::Request::Kind kind, size_t count = 1, const std::string& id = kProbeId) {
    std::shared_ptr<sx::Request> request =
        kind == sx::Request::Kind::kActivation     ? sx::Request::ActivationRequestForExtension(id, queue_)
        : kind == sx::Request::Kind::kDeactivation ? sx::Request::DeactivationRequestForExtension(id, queue_)
                                                   : sx::Request::PropertiesRequestForExtension(id, queue_);
    request->SetDelegate(delegate_);
    delegate_->events.clear();
    delegate_->descriptions.clear();
    sx::ExtensionManager::SharedManager().SubmitRequest(request);
    EXPECT_TRUE(delegate_->events.empty());  // never answered during the submission
    WaitForAnswers(count);
    return delegate_->events;
  }
  void WaitForAnswers(size_t count) {
    EXPECT_TRUE(WaitUntil(
        [&] {
          queue_->RunPending();
          return delegate_->events.size() >= count;
        },
        60))
        << "answers so far: " << delegate_->events.size();
  }
  std::vector<std::string> Activate(size_t count = 1) { return Ask(sx::Request::Kind::kActivation, count); }
  std::vector<std::string> Deactivate() { return Ask(sx::Request::Kind::kDeactivation); }
  std::string Properties() { return Ask(sx::Request::Kind::kProperties).at(0); }

  std::vector<sx::InstalledExtension> Installed() {
    std::vector<sx::InstalledExtension> list;
    std::string error;
    EXPECT_TRUE(sx::ListInstalledExtensions(&list, &error)) << error;
    return list;
  }
  std::string Log() const { return ReadFile(dirs_.path() + "/run/systemextensions/" + kProbeId + ".log"); }
  std::string Database() const { return dirs_.root() + "/Library/SystemExtensions/db.plist"; }
  // The names in the system's extension folder.
  std::vector<std::string> SystemFolder() const { return FolderNames(fs::path(Database()).parent_path()); }

  ScopedPlatformDirs dirs_;
  std::string app_;
  std::shared_ptr<foundation::MainQueue> queue_ = foundation::MainQueue::Create();
  std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
};

TEST_F(ManagerTest, ActivationInstallsACopyAndStartsItDetachedDeactivationStopsAndRemovesIt) {
  // A descriptor of the requesting process that an extension must not inherit.
  const int stray = open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  EXPECT_EQ(Activate(), std::vector<std::string>{"finish 0"});
  close(stray);

  auto installed = Installed();
  ASSERT_EQ(installed.size(), 1u);
  EXPECT_EQ(installed[0].state, "activated_enabled");
  EXPECT_EQ(installed[0].category, sx::kCategoryCamera);
  const std::string copy = installed[0].bundlePath;
  EXPECT_EQ(copy.rfind(dirs_.root() + "/Library/SystemExtensions/", 0), 0u) << copy;
  EXPECT_TRUE(fs::exists(copy + "/Contents/MacOS/" + kProbeId));
  const pid_t pid = installed[0].pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(Alive(pid));
  long session = 0, parent = 0;
  SessionAndParent(pid, &session, &parent);
  EXPECT_NE(session, getsid(0));  // a session of its own
  EXPECT_NE(parent, getpid());    // not our child
  ASSERT_TRUE(WaitUntil([&] { return Log().find("probe pid=") != std::string::npos; }));
  EXPECT_NE(Log().find("probe pid=" + std::to_string(pid) + " "), std::string::npos) << Log();
  // It runs from the installed copy, with standard input, output and error only, and
  // without the caller's main-bundle setting.
  EXPECT_NE(Log().find("version=1.0.1.0 descriptors=3 mainBundleSetting=no"), std::string::npos) << Log();
  EXPECT_EQ(Properties(), "found [1.0.1.0 1.0.1]");

  EXPECT_EQ(Deactivate(), std::vector<std::string>{"finish 0"});
  EXPECT_FALSE(Alive(pid));
  EXPECT_NE(Log().find("probe " + std::to_string(pid) + " stopped"), std::string::npos) << Log();  // SIGTERM, a clean end
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_FALSE(fs::exists(fs::path(copy).parent_path()));
  EXPECT_TRUE(Installed().empty());
  EXPECT_EQ(Properties(), "found []");
  EXPECT_EQ(Deactivate(), std::vector<std::string>{"fail 4"});  // nothing installed
}

TEST_F(ManagerTest, TheSameVersionAgainNeedsNoReplacementAndRunsTheExtensionAgain) {
  ASSERT_EQ(Activate(), std::vector<std::string>{"finish 0"});
  const pid_t first = RecordedPid(kProbeId);
  EXPECT_EQ(Activate(), std::vector<std::string>{"finish 0"});
  EXPECT_EQ(RecordedPid(kProbeId), first);
  EXPECT_EQ(Installed().size(), 1u);

  kill(first, SIGKILL);
  ASSERT_TRUE(WaitUntil([&] { return !Alive(first); }));
  EXPECT_EQ(Activate(), std::vector<std::string>{"finish 0"});
  const pid_t second = RecordedPid(kProbeId);
  EXPECT_NE(second, first);
  EXPECT_TRUE(Alive(second));
}

TEST_F(ManagerTest, AnotherVersionIsReplacedOnlyWhenTheDelegateSaysSo) {
  ASSERT_EQ(Activate(), std::vector<std::string>{"finish 0"});
  const pid_t old = RecordedPid(kProbeId);
  const std::string oldCopy = Installed().at(0).bundlePath;
  SetVersion("1.0.0.9", "1.0.0");  // older: replaced all the same when the delegate agrees

  delegate_->replacement = sx::ReplacementAction::kCancel;
  EXPECT_EQ(Activate(2), (std::vector<std::string>{"replace 1.0.1 with 1.0.0", "fail 11"}));
  EXPECT_TRUE(Alive(old));
  EXPECT_EQ(Properties(), "found [1.0.1.0 1.0.1]");

  delegate_->replacement = sx::ReplacementAction::kReplace;
  EXPECT_EQ(Activate(2), (std::vector<std::string>{"replace 1.0.1 with 1.0.0", "finish 0"}));
  EXPECT_FALSE(Alive(old));
  EXPECT_FALSE(fs::exists(oldCopy));
  const pid_t now = RecordedPid(kProbeId);
  EXPECT_NE(now, old);
  EXPECT_TRUE(Alive(now));
  EXPECT_EQ(Properties(), "found [1.0.0.9 1.0.0]");
  ASSERT_TRUE(WaitUntil([&] { return Log().find("probe pid=" + std::to_string(now)) != std::string::npos; }));
  EXPECT_NE(Log().find("probe pid=" + std::to_string(now) + " sid="), std::string::npos);
  EXPECT_NE(Log().find("version=1.0.0.9"), std::string::npos) << Log();
}

TEST_F(ManagerTest, AFirstActivationWaitsForTheUsersApproval) {
  WriteSettings(R"({"userApproval": "required"})");
  EXPECT_EQ(Activate(), std::vector<std::string>{"approval"});
  auto installed = Installed();
  ASSERT_EQ(installed.size(), 1u);
  EXPECT_EQ(installed[0].state, "activated_waiting_for_user");
  EXPECT_EQ(installed[0].pid, 0);
  std::string error;
  ASSERT_TRUE(sx::ApproveExtension(kProbeId, &error)) << error;
  WaitForAnswers(2);
  EXPECT_EQ(delegate_->events, (std::vector<std::string>{"approval", "finish 0"}));
  EXPECT_TRUE(Alive(RecordedPid(kProbeId)));

  // Approved once: a new version needs no approval.
  SetVersion("1.0.2.0", "1.0.2");
  EXPECT_EQ(Activate(2), (std::vector<std::string>{"replace 1.0.1 with 1.0.2", "finish 0"}));
}

TEST_F(ManagerTest, ApprovalCanComeByItselfAfterADelay) {
  WriteSettings(R"({"userApproval": "required", "approvalDelaySeconds": 0.2})");
  EXPECT_EQ(Activate(2), (std::vector<std::string>{"approval", "finish 0"}));
  EXPECT_TRUE(Alive(RecordedPid(kProbeId)));
}

TEST_F(ManagerTest, RestartsCompleteWhatTheSettingsDefer) {
  WriteSettings(R"({"activationRequiresRestart": true})");
  EXPECT_EQ(Activate(), std::vector<std::string>{"finish 1"});
  EXPECT_EQ(Installed().at(0).state, "activated_waiting_for_reboot");
  sx::LaunchExtensionsOnDemand(sx::kCategoryCamera);
  EXPECT_EQ(RecordedPid(kProbeId), 0);  // not before the restart
  EXPECT_EQ(Activate(), std::vector<std::string>{"finish 1"});

  std::string error;
  ASSERT_TRUE(sx::CompletePendingChangesAfterRestart(&error)) << error;
  EXPECT_EQ(Installed().at(0).state, "activated_enabled");
  sx::LaunchExtensionsOnDemand(sx::kCategoryCamera);
  const pid_t pid = RecordedPid(kProbeId);
  EXPECT_TRUE(Alive(pid));

  WriteSettings(R"({"deactivationRequiresRestart": true})");
  EXPECT_EQ(Deactivate(), std::vector<std::string>{"finish 1"});
  EXPECT_FALSE(Alive(pid));
  EXPECT_EQ(Properties(), "found [1.0.1.0 1.0.1 uninstalling disabled]");
  const std::string copy = Installed().at(0).bundlePath;
  EXPECT_TRUE(fs::exists(copy));
  ASSERT_TRUE(sx::CompletePendingChangesAfterRestart(&error)) << error;
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_EQ(Properties(), "found []");
}

TEST_F(ManagerTest, AnEndedExtensionIsStartedAgainOnDemand) {
  ASSERT_EQ(Activate(), std::vector<std::string>{"finish 0"});
  const pid_t first = RecordedPid(kProbeId);
  sx::LaunchExtensionsOnDemand(sx::kCategoryCamera);
  EXPECT_EQ(RecordedPid(kProbeId), first);  // running: left alone
  kill(first, SIGKILL);
  ASSERT_TRUE(WaitUntil([&] { return !Alive(first); }));
  ASSERT_TRUE(WaitUntil([&] {
    sx::LaunchExtensionsOnDemand(sx::kCategoryCamera);
    return RecordedPid(kProbeId) != first && Alive(RecordedPid(kProbeId));
  }));
  // Extensions of other categories are not started.
  const pid_t second = RecordedPid(kProbeId);
  kill(second, SIGKILL);
  ASSERT_TRUE(WaitUntil([&] { return !Alive(second); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  sx::LaunchExtensionsOnDemand("com.example.other");
  EXPECT_EQ(RecordedPid(kProbeId), second);
}

TEST_F(ManagerTest, RequestsTheSystemRefuse) {
  const struct {
    const char* what;
    std::function<void()> make;
    sx::Request::Kind kind;
    std::string id;
    std::string answer;
  } cases[] = {
      {"application outside /Applications",
       [&] {
         SetUpApplication(dirs_.path() + "/Elsewhere/Probe.app");
         setenv("PELLIX_PLATFORM_MAIN_BUNDLE", (dirs_.path() + "/Elsewhere/Probe.app").c_str(), 1);
       },
       sx::Request::Kind::kActivation, kProbeId, "fail 3"},
      {"no such extension in the application", [] {}, sx::Request::Kind::kActivation, "com.example.other", "fail 4"},
      {"not a camera extension",
       [&] {
         WriteInfo(ExtensionBundle(app_), {{"CFBundleIdentifier", kProbeId},
                                            {"CFBundleExecutable", kProbeId},
                                            {"CFBundleVersion", "1"},
                                            {"CFBundleShortVersionString", "1"}});
       },
       sx::Request::Kind::kActivation, kProbeId, "fail 7"},
      {"an executable name that leads out of the bundle",
       [&] { SetInfoKey(ExtensionBundle(app_), "CFBundleExecutable", "../../../../../Probe.app/Contents/Info.plist"); },
       sx::Request::Kind::kActivation, kProbeId, "fail 9"},
      {"an executable that is not there", [&] { SetInfoKey(ExtensionBundle(app_), "CFBundleExecutable", "missing"); },
       sx::Request::Kind::kActivation, kProbeId, "fail 9"},
      {"a database that is no property list", [&] { pellix_test::NewFile(Database()) << "garbage"; },
       sx::Request::Kind::kProperties, kProbeId, "fail 1"},
      {"a database that is no property list", [&] { pellix_test::NewFile(Database()) << "garbage"; },
       sx::Request::Kind::kActivation, kProbeId, "fail 1"},
  };
  for (const auto& c : cases) {
    SetUpApplication(app_);
    setenv("PELLIX_PLATFORM_MAIN_BUNDLE", app_.c_str(), 1);
    pellix_test::MakeDirs(fs::path(Database()).parent_path());
    fs::remove(Database());
    c.make();
    EXPECT_EQ(Ask(c.kind, 1, c.id), std::vector<std::string>{c.answer}) << c.what;
    EXPECT_EQ(RecordedPid(kProbeId), 0) << c.what;
  }
  fs::remove(Database());
  EXPECT_TRUE(Installed().empty());
}

TEST_F(ManagerTest, RecordsThatPointOutsideTheSystemsCopiesAreNeitherRunNorRemoved) {
  // A database written by someone else, naming a folder and a program of theirs.
  const std::string victim = dirs_.path() + "/victim.systemextension";
  pellix_test::MakeDirs(victim + "/Contents/MacOS");
  const std::string marker = dirs_.path() + "/ran";
  std::ofstream(victim + "/Contents/MacOS/x") << "#!/bin/sh\ntouch '" << marker << "'\n";
  fs::permissions(victim + "/Contents/MacOS/x", fs::perms::owner_all);
  pellix_test::MakeDirs(fs::path(Database()).parent_path());
  pellix_test::NewFile(Database()) << R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>extensions</key><array><dict>
<key>identifier</key><string>com.example.probe</string>
<key>bundleVersion</key><string>1</string><key>shortVersion</key><string>1</string>
<key>category</key><string>com.apple.system_extension.cmio</string><key>state</key><string>activated_enabled</string>
<key>bundlePath</key><string>)" << victim << R"(</string>
<key>executable</key><string>)" << victim << R"(/Contents/MacOS/x</string>
</dict></array><key>approved</key><array/></dict></plist>)";
  sx::LaunchExtensionsOnDemand(sx::kCategoryCamera);
  EXPECT_EQ(RecordedPid(kProbeId), 0);
  EXPECT_EQ(Properties(), "found []");
  EXPECT_EQ(Deactivate(), std::vector<std::string>{"fail 4"});
  EXPECT_TRUE(fs::exists(victim + "/Contents/MacOS/x"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(ManagerTest, CopiesAndADatabaseOthersCouldChangeAreNeitherTrustedNorRun) {
  // The system's copy is for nobody else to change.
  const std::string program = std::string("/Contents/MacOS/") + kProbeId;
  ASSERT_EQ(Activate(), std::vector<std::string>{"finish 0"});
  const std::string copy = Installed().at(0).bundlePath;
  const std::string folder = fs::path(Database()).parent_path().string();
  EXPECT_EQ(fs::status(copy + program).permissions() & (fs::perms::group_write | fs::perms::others_write),
            fs::perms::none);
  const pid_t first = RecordedPid(kProbeId);
  kill(first, SIGKILL);
  ASSERT_TRUE(WaitUntil([&] { return !Alive(first); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // past the interval between starts on demand

  const uid_t other = 65534, self = geteuid();
  const std::string notOurs =
      "belongs to another user (uid 65534), not to this user (uid " + std::to_string(self) + ") or root";
  const struct {
    const char* what;
    std::function<void(bool planted)> plant;  // plants, or puts things right again
    std::string refusal;
    bool request;  // requests are refused as well
    bool needsRoot;
  } rows[] = {
      {"a database anyone may write", [&](bool p) { fs::permissions(Database(), p ? fs::perms::all : fs::perms::owner_read | fs::perms::owner_write); },
       "The system extension database cannot be used: refusing " + Database() + ": other users may write to it (mode 0777)",
       true, false},
      {"an extension folder of another user's", [&](bool p) { ASSERT_EQ(lchown(folder.c_str(), p ? other : self, 0), 0); },
       "The system extension folder cannot be used: refusing " + folder + ": it " + notOurs, true, true},
      {"an installed copy of another user's", [&](bool p) { ASSERT_TRUE(pellix_test::GiveToUser(copy, p ? other : self)); },
       std::string("Can't start ") + kProbeId + ": refusing " + copy + program + ": the folder " + copy + " " + notOurs,
       false, true},
  };
  camera_test::LogCapture log;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.needsRoot && self != 0) continue;  // giving files away takes root
    row.plant(true);
    if (HasFatalFailure()) return;
    log.Clear();
    sx::LaunchExtensionsOnDemand(sx::kCategoryCamera);
    EXPECT_EQ(RecordedPid(kProbeId), first) << "started again";
    EXPECT_EQ(log.Count(row.refusal), 1) << (log.lines().empty() ? "" : log.lines()[0]);
    if (row.request) {
      EXPECT_EQ(Ask(sx::Request::Kind::kProperties), std::vector<std::string>{"fail 1"});
    }
    row.plant(false);
  }
  // Put right again, it is started on demand.
  sx::LaunchExtensionsOnDemand(sx::kCategoryCamera);
  EXPECT_NE(RecordedPid(kProbeId), first);
  EXPECT_TRUE(Alive(RecordedPid(kProbeId)));
}

// The copy would run as the user's program: an application's extension bundle that
// anyone else could have changed (a program put in place of the extension's, say) is
// refused with the trust rule's reason before anything is copied, run or replaced.
TEST_F(ManagerTest, ABundleOthersCouldHaveChangedIsNeitherCopiedNorRun) {
  const std::string bundle = ExtensionBundle(app_);
  const std::string program = bundle + "/Contents/MacOS/" + kProbeId;
  const std::string open = dirs_.path() + "/open-data", link = bundle + "/Contents/Resources/data";
  const std::string shared = dirs_.path() + "/shared";
  std::ofstream(open) << "data";
  fs::create_directories(bundle + "/Contents/Resources");
  fs::create_symlink(open, link);
  fs::create_directories(bundle + "/Contents/Frameworks");
  fs::create_directories(shared);
  std::ofstream(shared + "/lib") << "code";
  fs::create_directory_symlink(shared, bundle + "/Contents/Frameworks/Shared");
  fs::create_directory_symlink("../..", bundle + "/Contents/Frameworks/Loop");  // walked once
  fs::permissions(open, fs::perms::owner_read | fs::perms::owner_write);
  CloseToOthers(dirs_.path());
  auto mode = [](const std::string& path, fs::perms perms) { fs::permissions(path, perms); };
  const fs::perms folder = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec;
  // Writes by the group and by others: refused whoever the group is.
  const fs::perms openWrites = fs::perms::group_write | fs::perms::others_write;
  const uid_t other = 65534, self = geteuid();
  const struct {
    const char* what;
    std::function<void(bool planted)> plant;  // plants, or puts things right again
    std::string refusal;                      // after "refusing "
    bool needsRoot;
  } rows[] = {
      {"a program anyone may write",
       [&](bool p) { mode(program, folder | (p ? openWrites : fs::perms::none)); },
       program + ": other users may write to it (mode 0777)", false},
      {"a folder of the bundle anyone may write",
       [&](bool p) { mode(bundle + "/Contents/MacOS", folder | (p ? openWrites : fs::perms::none)); },
       bundle + "/Contents/MacOS: other users may write to it (mode 0777)", false},
      {"an information file anyone may write",
       [&](bool p) { mode(bundle + "/Contents/Info.plist", p ? fs::perms::all : fs::perms::owner_read | fs::perms::owner_write); },
       bundle + "/Contents/Info.plist: other users may write to it (mode 0777)", false},
      {"a link in the bundle to a file anyone may write",
       [&](bool p) { mode(open, p ? fs::perms::all : fs::perms::owner_read | fs::perms::owner_write); },
       link + ": other users may write to it (mode 0777)", false},
      {"a file anyone may write in a folder a link in the bundle leads to",
       [&](bool p) { mode(shared + "/lib", p ? fs::perms::all : fs::perms::owner_read | fs::perms::owner_write); },
       bundle + "/Contents/Frameworks/Shared/lib: other users may write to it (mode 0777)", false},
      {"the bundle's own folder", [&](bool p) { mode(bundle, folder | (p ? openWrites : fs::perms::none)); },
       bundle + ": other users may write to it (mode 0777)", false},
      {"a folder on the way to the bundle",
       [&](bool p) { mode(app_ + "/Contents/Library", folder | (p ? openWrites : fs::perms::none)); },
       bundle + ": other users may write to the folder " + app_ + "/Contents/Library (mode 0777)", false},
      {"a program of another user's", [&](bool p) { ASSERT_EQ(lchown(program.c_str(), p ? other : self, 0), 0); },
       program + ": it belongs to another user (uid 65534), not to this user (uid " + std::to_string(self) + ") or root",
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.needsRoot && self != 0) continue;  // giving files away takes root
    row.plant(true);
    if (HasFatalFailure()) return;
    EXPECT_EQ(Activate(), std::vector<std::string>{"fail 9"});
    ASSERT_EQ(delegate_->descriptions.size(), 1u);
    const std::string expected = "The extension bundle " + bundle + " cannot be installed: refusing " + row.refusal;
    EXPECT_EQ(delegate_->descriptions[0].substr(0, expected.size()), expected) << delegate_->descriptions[0];
    EXPECT_EQ(RecordedPid(kProbeId), 0);
    EXPECT_TRUE(Installed().empty());
    for (const std::string& name : SystemFolder()) EXPECT_EQ(name[0], '.') << "copied: " << name;
    row.plant(false);
  }
  // Put right, it is installed and runs.
  ASSERT_EQ(Activate(), std::vector<std::string>{"finish 0"});
  const pid_t first = RecordedPid(kProbeId);
  EXPECT_TRUE(Alive(first));

  // A newer version others could have changed replaces nothing: the installed one is
  // neither asked about, stopped nor removed.
  SetVersion("1.0.2.0", "1.0.2");
  mode(program, folder | openWrites);
  EXPECT_EQ(Activate(), std::vector<std::string>{"fail 9"});
  EXPECT_TRUE(Alive(first));
  EXPECT_EQ(Properties(), "found [1.0.1.0 1.0.1]");
  EXPECT_TRUE(fs::exists(Installed().at(0).bundlePath + "/Contents/MacOS/" + kProbeId));
}

// An activation killed midway (SIGKILL, while it holds the database's lock) leaves a
// partial copy, a copy it never recorded and a temporary of the database; the next
// activation removes them, and nothing else.
TEST_F(ManagerTest, WhatAKilledActivationLeftIsRemovedByTheNext) {
  ASSERT_EQ(Activate(), std::vector<std::string>{"finish 0"});
  const std::string copy = Installed().at(0).bundlePath;
  const std::string folder = fs::path(Database()).parent_path().string();
  const std::string copyFolder = fs::path(copy).parent_path().filename().string();
  const std::string partial = foundation::Uuid::Random().ToString() + ".partial";
  const std::string unrecorded = foundation::Uuid::Random().ToString();
  const std::string temporary = "db.plist.tmp.Ab12Cd";
  const std::vector<std::string> others = {"notes", "x.partial"};  // not of the forms the system makes
  for (const std::string& name : others) fs::create_directory(folder + "/" + name);

  // Everything the killed writer does is prepared first: after the fork only system calls.
  const std::string lockFile = folder + "/.db.lock", partialPath = folder + "/" + partial,
                    partialInner = partialPath + "/probe.systemextension", unrecordedPath = folder + "/" + unrecorded,
                    unrecordedInner = unrecordedPath + "/probe.systemextension", temporaryPath = folder + "/" + temporary;
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    const int fd = open(lockFile.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
    mkdir(partialPath.c_str(), 0755);
    mkdir(partialInner.c_str(), 0755);
    mkdir(unrecordedPath.c_str(), 0755);
    mkdir(unrecordedInner.c_str(), 0755);
    close(open(temporaryPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    raise(SIGKILL);
    _exit(2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  std::vector<std::string> left = {".db.lock", copyFolder, "db.plist", partial, temporary, unrecorded, "notes", "x.partial"};
  std::sort(left.begin(), left.end());
  ASSERT_EQ(SystemFolder(), left);

  EXPECT_EQ(Activate(), std::vector<std::string>{"finish 0"});
  std::vector<std::string> kept = {".db.lock", copyFolder, "db.plist", "notes", "x.partial"};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(SystemFolder(), kept);
  EXPECT_TRUE(fs::exists(copy + "/Contents/MacOS/" + kProbeId));
  EXPECT_EQ(Properties(), "found [1.0.1.0 1.0.1]");
}

TEST_F(ManagerTest, ASettingsFileThatIsNoJsonMeansTheDefaults) {
  WriteSettings("{\"userApproval\": ");
  EXPECT_EQ(Activate(), std::vector<std::string>{"finish 0"});
}

}  // namespace
}  // namespace lensward_test
