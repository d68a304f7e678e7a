// The system extension manager stand-in with a probe extension carried by an application
// in the platform root's /Applications: installing, starting detached, replacing,
// approval, restarts, removing, properties, failures, and starting on demand. Answers
// wait on a main queue that the test drains.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <gtest/gtest.h>

#include "application.h"
#include "extension_process.h"
#include "extension_store.h"
#include "lensward_test_support.h"
#include "processes.h"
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
    if (onReplace) onReplace();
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
  // Runs while the manager waits for the answer: after its first look at the bundle, before the copy.
  std::function<void()> onReplace;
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
  // The copies in it (folders named by a UUID, whole or partial).
  std::vector<std::string> Copies() const {
    std::vector<std::string> copies;
    for (const std::string& name : SystemFolder())
      if (name[0] != '.' && name != "db.plist") copies.push_back(name);
    return copies;
  }
  // The probe's service (its Mach service name's socket) and the process publishing it
  // there (0 when none does).
  std::string Service() const { return dirs_.path() + "/run/camera/Q4W7N2X9KB." + std::string(kProbeId) + ".sock"; }
  pid_t PublishedBy() const {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = Service();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ucred peer{};
    socklen_t size = sizeof peer;
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                           getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0;
    close(fd);
    return connected ? peer.pid : 0;
  }
  // Puts a program of the test's in place of the probe in the application's extension.
  void SetProgram(const std::string& text) {
    const std::string program = ExtensionBundle(app_) + "/Contents/MacOS/" + kProbeId;
    fs::remove(program);
    WriteScript(program, text);
    CloseToOthers(dirs_.path());
  }
  void SetProbeProgram() {
    const std::string program = ExtensionBundle(app_) + "/Contents/MacOS/" + kProbeId;
    fs::remove(program);
    fs::copy_file(PELLIX_TEST_PROBE, program);
    CloseToOthers(dirs_.path());
  }
  // The names in the manager's state folder (records, logs).
  std::vector<std::string> StateFolder() const { return FolderNames(dirs_.path() + "/run/systemextensions"); }

  // The reason of the one failure answered, or what was answered instead.
  std::string Reason() const {
    return delegate_->descriptions.size() == 1 ? delegate_->descriptions[0] : "no single failure";
  }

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
  // Its process was recorded before it ran.
  EXPECT_NE(Log().find("version=1.0.1.0 descriptors=3 mainBundleSetting=no record=self"), std::string::npos) << Log();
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
  // A temporary of the process record that a start killed midway left goes with the next start.
  const std::string temporary = dirs_.path() + "/run/systemextensions/" + kProbeId + ".pid.tmp.4242";
  pellix_test::WriteFile(temporary, "");
  EXPECT_EQ(Activate(), std::vector<std::string>{"finish 0"});
  const pid_t second = RecordedPid(kProbeId);
  EXPECT_NE(second, first);
  EXPECT_TRUE(Alive(second));
  EXPECT_FALSE(fs::exists(temporary));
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
  // Past the interval between starts on demand, so that only the category keeps it ended.
  ASSERT_TRUE(WaitUntil([&] { return sx::SecondsSinceLaunch(kProbeId) >= 1; }));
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
  // A start makes the extension's log before the process runs, and returns once its record
  // is written: none of either means nothing was started (the marker alone could come late).
  EXPECT_FALSE(fs::exists(dirs_.path() + "/run/systemextensions/" + kProbeId + ".log"));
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
  // Past the interval between starts on demand, so that only the refusals keep it ended.
  ASSERT_TRUE(WaitUntil([&] { return sx::SecondsSinceLaunch(kProbeId) >= 1; }));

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
  fs::create_directories(bundle + "/Contents/Frameworks");
  fs::create_directory_symlink("../..", bundle + "/Contents/Frameworks/Loop");  // never followed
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

// What cannot be copied whole (a FIFO, a file nobody may read) fails the request and
// nothing is recorded: not on a first activation, and not on a replacement, where the
// installed extension runs on as it was.
TEST_F(ManagerTest, ABundleThatCannotBeCopiedWholeIsNeitherRecordedNorPutInPlaceOfTheInstalledOne) {
  const std::string bundle = ExtensionBundle(app_);
  const std::string resources = bundle + "/Contents/Resources";
  fs::create_directories(resources);
  std::ofstream(resources + "/a.png") << "picture";
  CloseToOthers(dirs_.path());
  const bool root = geteuid() == 0;
  const struct {
    const char* what;
    std::string path;
    std::function<void(const std::string&)> plant;
    std::string reason;  // after "The extension bundle <bundle> cannot be installed: "
    bool needsNonRoot;
  } rows[] = {
      {"a FIFO beside the bundle's folders", bundle + "/Contents/0-fifo",
       [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); },
       "refusing " + bundle + "/Contents/0-fifo: it is a FIFO, not a regular file, a folder or a symbolic link"},
      {"a FIFO after the program", resources + "/z-fifo",
       [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); },
       "refusing " + resources + "/z-fifo: it is a FIFO, not a regular file, a folder or a symbolic link"},
      {"a file of the user's that nobody may read", resources + "/unreadable",
       [](const std::string& path) {
         std::ofstream(path) << "secret";
         fs::permissions(path, fs::perms::none);
       },
       "cannot read " + resources + "/unreadable: Permission denied", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.needsNonRoot && root) continue;  // root reads any file
    row.plant(row.path);
    if (HasFatalFailure()) return;
    const std::string expected = "The extension bundle " + bundle + " cannot be installed: " + row.reason;
    EXPECT_EQ(Activate(), std::vector<std::string>{"fail 9"});
    EXPECT_EQ(Reason(), expected);
    EXPECT_TRUE(Installed().empty());
    EXPECT_TRUE(Copies().empty());
    EXPECT_EQ(RecordedPid(kProbeId), 0);

    // Installed without it, then asked to replace it by a version with it.
    fs::remove(row.path);
    ASSERT_EQ(Activate(), std::vector<std::string>{"finish 0"});
    const pid_t running = RecordedPid(kProbeId);
    const std::string copy = Installed().at(0).bundlePath;
    SetVersion("1.0.2.0", "1.0.2");
    row.plant(row.path);
    if (HasFatalFailure()) return;
    EXPECT_EQ(Activate(), std::vector<std::string>{"fail 9"});
    EXPECT_EQ(Reason(), expected);
    EXPECT_TRUE(Alive(running));
    EXPECT_EQ(RecordedPid(kProbeId), running);
    EXPECT_EQ(Properties(), "found [1.0.1.0 1.0.1]");
    EXPECT_TRUE(fs::exists(copy + "/Contents/Resources/a.png"));
    EXPECT_EQ(Copies(), std::vector<std::string>{fs::path(copy).parent_path().filename().string()});

    fs::remove(row.path);
    SetVersion("1.0.1.0", "1.0.1");
    ASSERT_EQ(Deactivate(), std::vector<std::string>{"finish 0"});
  }
}

// The bundle may change after the manager first looked at it (here while it asks whether
// to replace the installed version): what is copied is checked as it is copied, and a
// replacement refused or failed then leaves the installed extension running, recorded as
// it was, with its copy. Only a copy that is whole and checked replaces it.
TEST_F(ManagerTest, AReplacementIsCheckedAsItIsCopiedAndChangesNothingUntilItIsWhole) {
  const std::string bundle = ExtensionBundle(app_);
  const std::string resources = bundle + "/Contents/Resources";
  const std::string elsewhere = dirs_.path() + "/elsewhere";
  fs::create_directories(resources);
  std::ofstream(resources + "/a.png") << "picture";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere + "/a.png") << "someone else's picture";
  CloseToOthers(dirs_.path());
  const bool root = geteuid() == 0;
  auto swapResources = [&](bool toLink) {
    fs::remove_all(resources);
    if (toLink) {
      fs::create_directory_symlink(elsewhere, resources);
    } else {
      fs::create_directories(resources);
      std::ofstream(resources + "/a.png") << "picture";
      CloseToOthers(resources);
    }
  };
  const struct {
    const char* what;
    std::function<void(bool planted)> plant;
    std::string answer;
    std::string reason;  // the start of it
    bool needsNonRoot;
  } rows[] = {
      {"a file made writable by others",
       [&](bool p) { fs::permissions(resources + "/a.png", fs::perms::others_write, p ? fs::perm_options::add : fs::perm_options::remove); },
       "fail 9",
       "The extension bundle " + bundle + " cannot be installed: refusing " + resources +
           "/a.png: other users may write to it (mode 0646)"},
      {"the resources swapped for a link to a folder outside the bundle", swapResources, "fail 9",
       "The extension bundle " + bundle + " cannot be installed: refusing " + resources +
           ": it is a symbolic link that leads outside the bundle (to " + elsewhere + ")"},
      {"a FIFO put in",
       [&](bool p) {
         if (p) ASSERT_EQ(mkfifo((resources + "/b").c_str(), 0600), 0);
         else fs::remove(resources + "/b");
       },
       "fail 9",
       "The extension bundle " + bundle + " cannot be installed: refusing " + resources +
           "/b: it is a FIFO, not a regular file, a folder or a symbolic link"},
      {"a file nobody may read",
       [&](bool p) { fs::permissions(resources + "/a.png", p ? fs::perms::none : fs::perms::owner_read | fs::perms::owner_write); },
       "fail 1", "Can't copy " + bundle + " into " + dirs_.root() + "/Library/SystemExtensions/", true},
  };
  ASSERT_EQ(Activate(), std::vector<std::string>{"finish 0"});
  const pid_t running = RecordedPid(kProbeId);
  const std::string copy = Installed().at(0).bundlePath;
  SetVersion("1.0.2.0", "1.0.2");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.needsNonRoot && root) continue;  // root reads any file
    delegate_->onReplace = [&] { row.plant(true); };
    EXPECT_EQ(Activate(2), (std::vector<std::string>{"replace 1.0.1 with 1.0.2", row.answer}));
    delegate_->onReplace = nullptr;
    EXPECT_EQ(Reason().substr(0, row.reason.size()), row.reason) << Reason();
    EXPECT_TRUE(Alive(running));
    EXPECT_EQ(RecordedPid(kProbeId), running);
    EXPECT_EQ(Properties(), "found [1.0.1.0 1.0.1]");
    EXPECT_EQ(ReadFile(copy + "/Contents/Resources/a.png"), "picture");
    EXPECT_EQ(Copies(), std::vector<std::string>{fs::path(copy).parent_path().filename().string()});
    row.plant(false);
  }
  // Whole and checked, it replaces the installed one.
  EXPECT_EQ(Activate(2), (std::vector<std::string>{"replace 1.0.1 with 1.0.2", "finish 0"}));
  EXPECT_FALSE(Alive(running));
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_EQ(Properties(), "found [1.0.2.0 1.0.2]");
  EXPECT_TRUE(Alive(RecordedPid(kProbeId)));
}

// Links are copied as they are, never followed, and only where they lead within the
// bundle: one that leads outside it (absolute, or climbing above it, also through another
// link of the bundle) is refused at once, a link to "/" among them.
TEST_F(ManagerTest, LinksAreKeptOnlyWhereTheyLeadWithinTheBundle) {
  const std::string bundle = ExtensionBundle(app_);
  const std::string contents = bundle + "/Contents";
  auto link = [](const std::string& target, const std::string& at) { fs::create_symlink(target, at); };
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> links;  // target, place in "Contents"
    std::string refused;  // the link refused and where it leads; empty: accepted
  } rows[] = {
      {"a link to the root folder", {{"/", "Resources/disk"}}, "Resources/disk (to /)"},
      {"an absolute link into the bundle itself", {{contents + "/Info.plist", "Self"}}, "Self (to " + contents + "/Info.plist)"},
      {"a relative link above the bundle", {{"../../../../Info.plist", "Up"}}, "Up (to ../../../../Info.plist)"},
      {"a link climbing out through another link",
       {{"..", "Top"}, {"Top/../" + std::string(kProbeId) + ".systemextension", "Out"}},
       "Out (to Top/../" + std::string(kProbeId) + ".systemextension)"},
      {"links within the bundle, one to nothing",
       {{"A", "Frameworks/Lib.framework/Versions/Current"},
        {"Versions/Current/Lib", "Frameworks/Lib.framework/Lib"},
        {"../MacOS/com.example.probe", "Resources/program"},
        {"missing", "Resources/nothing"}},
       ""},
  };
  fs::create_directories(contents + "/Resources");
  fs::create_directories(contents + "/Frameworks/Lib.framework/Versions/A");
  std::ofstream(contents + "/Frameworks/Lib.framework/Versions/A/Lib") << "code";
  CloseToOthers(dirs_.path());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    for (const auto& [target, at] : row.links) link(target, contents + "/" + at);
    if (!row.refused.empty()) {
      EXPECT_EQ(Activate(), std::vector<std::string>{"fail 9"});
      EXPECT_EQ(Reason(), "The extension bundle " + bundle + " cannot be installed: refusing " + contents + "/" +
                              row.refused.substr(0, row.refused.find(' ')) +
                              ": it is a symbolic link that leads outside the bundle " +
                              row.refused.substr(row.refused.find(' ') + 1));
      EXPECT_TRUE(Installed().empty());
      EXPECT_TRUE(Copies().empty());
    } else {
      ASSERT_EQ(Activate(), std::vector<std::string>{"finish 0"});
      const std::string copy = Installed().at(0).bundlePath;
      for (const auto& [target, at] : row.links) EXPECT_EQ(fs::read_symlink(copy + "/Contents/" + at), target) << at;
      EXPECT_EQ(ReadFile(copy + "/Contents/Frameworks/Lib.framework/Lib"), "code");
      ASSERT_EQ(Deactivate(), std::vector<std::string>{"finish 0"});
    }
    for (const auto& [target, at] : row.links) fs::remove(contents + "/" + at);
  }
  // Links that lead to each other lead nowhere.
  link("B", contents + "/A");
  link("A", contents + "/B");
  EXPECT_EQ(Activate(), std::vector<std::string>{"fail 9"});
  EXPECT_NE(Reason().find(contents + "/A: "), std::string::npos) << Reason();
}

// A folder of the bundle that nobody may write to (its owner neither) is copied with that
// mode, and the copy still goes whole when the extension is deactivated.
TEST_F(ManagerTest, FoldersClosedToWritesAreCopiedAsTheyAreAndRemovedWithTheCopy) {
  const std::string resources = ExtensionBundle(app_) + "/Contents/Resources";
  fs::create_directories(resources + "/inner");
  std::ofstream(resources + "/inner/a.png") << "picture";
  CloseToOthers(dirs_.path());
  const fs::perms readOnly = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                             fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(resources + "/inner", readOnly);
  fs::permissions(resources, readOnly);
  ASSERT_EQ(Activate(), std::vector<std::string>{"finish 0"});
  const std::string copy = Installed().at(0).bundlePath;
  EXPECT_EQ(fs::status(copy + "/Contents/Resources").permissions(), readOnly);
  EXPECT_EQ(fs::status(copy + "/Contents/Resources/inner").permissions(), readOnly);
  EXPECT_EQ(ReadFile(copy + "/Contents/Resources/inner/a.png"), "picture");
  EXPECT_EQ(Deactivate(), std::vector<std::string>{"finish 0"});
  EXPECT_TRUE(Copies().empty());
  fs::permissions(resources, fs::perms::owner_all);  // for the scratch folder's removal
  fs::permissions(resources + "/inner", fs::perms::owner_all);
}

// The platform root named through a link is the same root: its extension is the one
// installed, neither removed as a leftover nor replaced, and stops under either name. A
// record written under the other name is read as the same copy.
TEST_F(ManagerTest, ARootNamedThroughALinkIsTheSameRoot) {
  const std::string linked = dirs_.path() + "/link-to-root";
  fs::create_directory_symlink(dirs_.root(), linked);
  ASSERT_EQ(Activate(), std::vector<std::string>{"finish 0"});
  const pid_t running = RecordedPid(kProbeId);
  const std::string copy = Installed().at(0).bundlePath;
  {
    pellix_test::ScopedEnv root("PELLIX_PLATFORM_ROOT", linked);
    setenv("PELLIX_PLATFORM_MAIN_BUNDLE", (linked + "/Applications/Probe.app").c_str(), 1);
    EXPECT_EQ(Activate(), std::vector<std::string>{"finish 0"});
    EXPECT_EQ(RecordedPid(kProbeId), running);
    EXPECT_TRUE(Alive(running));
    ASSERT_EQ(Installed().size(), 1u);
    EXPECT_EQ(Installed().at(0).bundlePath, copy);
    EXPECT_EQ(Installed().at(0).pid, running);
  }
  setenv("PELLIX_PLATFORM_MAIN_BUNDLE", app_.c_str(), 1);
  EXPECT_TRUE(fs::exists(copy + "/Contents/MacOS/" + kProbeId));

  // A record of the copy under the other name, as earlier versions wrote it.
  std::string text = ReadFile(Database());
  for (size_t at = text.find(dirs_.root() + "/"); at != std::string::npos; at = text.find(dirs_.root() + "/", at))
    text.replace(at, dirs_.root().size(), linked);
  ASSERT_NE(text.find(linked), std::string::npos);
  pellix_test::WriteFile(Database(), text);
  EXPECT_EQ(Activate(), std::vector<std::string>{"finish 0"});
  EXPECT_EQ(RecordedPid(kProbeId), running);
  EXPECT_EQ(Copies(), std::vector<std::string>{fs::path(copy).parent_path().filename().string()});

  {
    pellix_test::ScopedEnv root("PELLIX_PLATFORM_ROOT", linked);
    setenv("PELLIX_PLATFORM_MAIN_BUNDLE", (linked + "/Applications/Probe.app").c_str(), 1);
    EXPECT_EQ(Deactivate(), std::vector<std::string>{"finish 0"});
  }
  setenv("PELLIX_PLATFORM_MAIN_BUNDLE", app_.c_str(), 1);
  EXPECT_FALSE(Alive(running));
  EXPECT_TRUE(Installed().empty());
  EXPECT_TRUE(Copies().empty());
}

// The extension's log is a file of the runtime folder: never opened through a link. A link
// planted there fails the start, naming it, and writes nothing where it leads.
TEST_F(ManagerTest, TheExtensionsLogIsNeverWrittenThroughALink) {
  const std::string folder = dirs_.path() + "/run/systemextensions";
  const std::string target = dirs_.path() + "/elsewhere.txt", log = folder + "/" + kProbeId + ".log";
  pellix_test::MakeDirs(folder, 0700);
  pellix_test::WriteFile(target, "");
  fs::create_symlink(target, log);
  EXPECT_EQ(Activate(), std::vector<std::string>{"fail 1"});
  EXPECT_EQ(Reason(), std::string("Can't open the log of ") + kProbeId + ": refusing " + log +
                          ": it is a symbolic link, which is not followed");
  EXPECT_EQ(RecordedPid(kProbeId), 0);
  EXPECT_EQ(ReadFile(target), "");
  EXPECT_TRUE(Installed().empty());  // a first activation that did not start installs nothing

  fs::remove(log);
  EXPECT_EQ(Activate(), std::vector<std::string>{"finish 0"});
  EXPECT_TRUE(Alive(RecordedPid(kProbeId)));
  EXPECT_FALSE(fs::is_symlink(log));
  ASSERT_TRUE(WaitUntil([&] { return Log().find("probe pid=") != std::string::npos; }));
  EXPECT_EQ(ReadFile(target), "");
}

// An activation is complete only once the extension is up: its service published by its
// process, which still runs. A new version that ends at once, ends a little later, or
// cannot be executed leaves the installed one running and serving all along, recorded
// as it was, with its copy; the new one's copy and process go, and the answer says why.
// A first activation of such a program installs nothing.
TEST_F(ManagerTest, AVersionThatDoesNotComeUpNeitherReplacesTheRunningOneNorIsInstalled) {
  const std::string log = dirs_.path() + "/run/systemextensions/" + kProbeId + ".log";
  const struct {
    const char* what;
    std::string program;
    bool executed;  // or refused by the system as no program
  } rows[] = {
      {"a program that ends at once", "#!/bin/sh\nexit 1\n", true},
      {"a program that ends after 0.3 s", "#!/bin/sh\nsleep 0.3\nexit 1\n", true},
      {"a program that cannot be executed", "not a program\n", false},
  };
  // The reason a version that did not start is answered with.
  auto expectReason = [&](bool executed, const std::string& named) {
    if (executed) {
      EXPECT_EQ(Reason(), named + " ended as it started; its log: " + log);
    } else {
      const std::string start = "Can't start " + dirs_.root() + "/Library/SystemExtensions/", end = ": Exec format error";
      EXPECT_EQ(Reason().rfind(start, 0), 0u) << Reason();
      EXPECT_EQ(Reason().substr(Reason().size() - std::min(Reason().size(), end.size())), end) << Reason();
    }
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    SetVersion("1.0.1.0", "1.0.1");
    SetProgram(row.program);
    EXPECT_EQ(Activate(), std::vector<std::string>{"fail 1"});
    expectReason(row.executed, std::string("The extension ") + kProbeId + " 1.0.1");
    EXPECT_TRUE(Installed().empty());
    EXPECT_TRUE(Copies().empty());
    EXPECT_EQ(RecordedPid(kProbeId), 0);
  }

  SetProbeProgram();
  ASSERT_EQ(Activate(), std::vector<std::string>{"finish 0"});
  const pid_t running = RecordedPid(kProbeId);
  const std::string copy = Installed().at(0).bundlePath;
  ASSERT_EQ(PublishedBy(), running);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    SetVersion("1.0.2.0", "1.0.2");
    SetProgram(row.program);
    EXPECT_EQ(Activate(2), (std::vector<std::string>{"replace 1.0.1 with 1.0.2", "fail 1"}));
    expectReason(row.executed, std::string("The new extension ") + kProbeId + " 1.0.2");
    EXPECT_TRUE(Alive(running));
    EXPECT_EQ(RecordedPid(kProbeId), running);
    EXPECT_EQ(PublishedBy(), running) << "the installed extension's service is published again";
    EXPECT_EQ(Properties(), "found [1.0.1.0 1.0.1]");
    EXPECT_EQ(Installed().at(0).pid, running);
    EXPECT_EQ(Copies(), std::vector<std::string>{fs::path(copy).parent_path().filename().string()});
    EXPECT_EQ(StateFolder(), (std::vector<std::string>{std::string(kProbeId) + ".log", std::string(kProbeId) + ".pid"}));
    EXPECT_EQ(FolderNames(dirs_.path() + "/run/camera"), std::vector<std::string>{fs::path(Service()).filename().string()});
  }

  // A new version that comes up replaces it; the service is the new one's.
  SetProbeProgram();
  EXPECT_EQ(Activate(2), (std::vector<std::string>{"replace 1.0.1 with 1.0.2", "finish 0"}));
  const pid_t now = RecordedPid(kProbeId);
  EXPECT_NE(now, running);
  EXPECT_FALSE(Alive(running));
  EXPECT_EQ(PublishedBy(), now) << "the stopped extension took the new one's service with it";
  // Started once: the old one's end left the new one's service alone (each probe tells its
  // start before it publishes).
  const std::string written = Log();
  size_t starts = 0;
  for (size_t at = written.find("version=1.0.2.0"); at != std::string::npos; at = written.find("version=1.0.2.0", at + 1)) ++starts;
  EXPECT_EQ(starts, 1u) << written;
  EXPECT_EQ(Properties(), "found [1.0.2.0 1.0.2]");
  EXPECT_EQ(FolderNames(dirs_.path() + "/run/camera"), std::vector<std::string>{fs::path(Service()).filename().string()});
}

// What a copy killed midway left ("<UUID>.partial") goes with any request that takes the
// database's lock, deactivations and properties too, also when nothing is installed; a
// copy that no record names but that a recorded process runs from is kept until that
// process has ended.
TEST_F(ManagerTest, LeftoversGoWithEveryRequestButNeverTheFilesOfARunningExtension) {
  const std::string folder = fs::path(Database()).parent_path().string();
  const struct {
    const char* what;
    std::function<void()> ask;
  } requests[] = {
      {"a deactivation of nothing installed", [&] { EXPECT_EQ(Deactivate(), std::vector<std::string>{"fail 4"}); }},
      {"a properties request", [&] { EXPECT_EQ(Properties(), "found []"); }},
      {"the system's list", [&] { EXPECT_TRUE(Installed().empty()); }},
  };
  for (const auto& request : requests) {
    SCOPED_TRACE(request.what);
    const std::string partial = folder + "/" + foundation::Uuid::Random().ToString() + ".partial";
    pellix_test::MakeDirs(partial + "/probe.systemextension/Contents");
    request.ask();
    EXPECT_FALSE(fs::exists(partial));
  }

  ASSERT_EQ(Activate(), std::vector<std::string>{"finish 0"});
  const pid_t running = RecordedPid(kProbeId);
  const std::string copy = Installed().at(0).bundlePath;
  {
    // A database that no longer names the running extension's copy.
    sx::DatabaseLock lock;
    sx::Database db;
    std::string error;
    ASSERT_TRUE(sx::LoadDatabase(&db, &error)) << error;
    db.extensions.clear();
    ASSERT_TRUE(sx::SaveDatabase(db, &error)) << error;
  }
  EXPECT_EQ(Properties(), "found []");
  EXPECT_TRUE(fs::exists(copy + "/Contents/MacOS/" + kProbeId));
  kill(running, SIGKILL);
  ASSERT_TRUE(WaitUntil([&] { return !Alive(running); }));
  EXPECT_EQ(Properties(), "found []");
  EXPECT_TRUE(Copies().empty());
}

// A replacement killed while its new version started left that process (recorded beside
// the installed one's) and the installed one's service withdrawn: the next request that
// takes the lock stops the one and publishes the other again.
TEST_F(ManagerTest, WhatAKilledReplacementLeftIsUndoneByTheNextRequest) {
  ASSERT_EQ(Activate(), std::vector<std::string>{"finish 0"});
  const pid_t running = RecordedPid(kProbeId);
  ASSERT_EQ(PublishedBy(), running);
  ASSERT_EQ(rename(Service().c_str(), (Service() + ".replaced").c_str()), 0);
  Program incoming(dirs_.path(), "/bin/sleep", {"300"});
  ASSERT_TRUE(WaitUntil([&] { return platform::ProcessStartTime(incoming.pid()) != 0; }));
  const std::string record = dirs_.path() + "/run/systemextensions/" + kProbeId + ".pid.incoming";
  pellix_test::WriteFile(record, std::to_string(incoming.pid()) + " " +
                                     std::to_string(platform::ProcessStartTime(incoming.pid())) + " 0 /bin/sleep\n");

  EXPECT_EQ(Properties(), "found [1.0.1.0 1.0.1]");
  EXPECT_TRUE(WaitUntil([&] { return !incoming.Running(); })) << "the new version's process was not stopped";
  EXPECT_FALSE(fs::exists(record));
  EXPECT_EQ(PublishedBy(), running);
  EXPECT_FALSE(fs::exists(Service() + ".replaced"));
  EXPECT_TRUE(Alive(running));
  EXPECT_EQ(RecordedPid(kProbeId), running);
}

TEST_F(ManagerTest, ASettingsFileThatIsNoJsonMeansTheDefaults) {
  WriteSettings("{\"userApproval\": ");
  EXPECT_EQ(Activate(), std::vector<std::string>{"finish 0"});
}

}  // namespace
}  // namespace lensward_test
