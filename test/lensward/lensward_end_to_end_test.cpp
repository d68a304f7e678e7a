// Lensward as the product installs it ("/Applications/Pellix/Lensward.app" under a
// platform root of the test's own), with the real camera extension it carries and the
// video application, all as real processes.
#include <gtest/gtest.h>

#include <atomic>

#include "camera_client.h"
#include "lensward_test_support.h"
#include "system_extensions.h"

namespace lensward_test {
namespace {

namespace sx = platform::systemextensions;

const char* const kExtensionId = "com.nordquill.oculet.extension";

namespace cam = platform::camera;

// A video application in this process, with connections of its own: it streams a
// camera's source stream and counts the frames that arrive, until it is destroyed.
class StreamWatcher {
 public:
  ~StreamWatcher() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (source_ != cam::kObjectUnknown) system_.StopStream(device_, source_);
  }
  // Finds the camera (waiting up to 30 s for it) and starts its source stream.
  bool Start(const std::string& name) {
    std::string uid;
    WaitUntil(
        [&] {
          for (const auto& device : system_.DiscoverCaptureDevices({cam::CaptureDeviceType::kExternal}))
            if (device.localizedName == name) uid = device.uniqueID;
          return !uid.empty();
        },
        30);
    cam::PropertyValue value;
    if (uid.empty() ||
        system_.GetPropertyData(cam::kSystemObject, cam::PropertyAddress{cam::kPropertyDevices}, &value) != cam::kNoError ||
        !value.AsObjectList())
      return false;
    for (cam::ObjectID id : *value.AsObjectList()) {
      cam::PropertyValue text;
      if (system_.GetPropertyData(id, cam::PropertyAddress{cam::kPropertyDeviceUID}, &text) == cam::kNoError &&
          text.AsString() && *text.AsString() == uid)
        device_ = id;
    }
    if (device_ == cam::kObjectUnknown ||
        system_.GetPropertyData(device_, cam::PropertyAddress{cam::kPropertyStreams}, &value) != cam::kNoError ||
        !value.AsObjectList() || value.AsObjectList()->empty())
      return false;
    const cam::ObjectID source = value.AsObjectList()->front();
    std::shared_ptr<platform::media::SimpleQueue> queue;
    if (system_.CopyStreamBufferQueue(source, nullptr, &queue) != cam::kNoError ||
        system_.StartStream(device_, source) != cam::kNoError)
      return false;
    source_ = source;
    reader_ = std::thread([this, queue] {
      while (!stop_) {
        if (queue->Dequeue()) ++frames_;
        else std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    return true;
  }
  uint64_t Frames() const { return frames_; }

 private:
  cam::CameraSystem system_;
  cam::ObjectID device_ = cam::kObjectUnknown, source_ = cam::kObjectUnknown;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> frames_{0};
  std::thread reader_;
};

class LenswardEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("PELLIX_PLATFORM_MAIN_BUNDLE");
    installed_ = dirs_.root() + "/Applications/Pellix/Lensward.app";
    pellix_test::MakeDirs(fs::path(installed_).parent_path());
    fs::copy(PELLIX_TEST_LENSWARD_BUNDLE, installed_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    CloseToOthers(dirs_.root());
    lensward_ = installed_ + "/Contents/MacOS/Lensward";
    carried_ = installed_ + "/Contents/Library/SystemExtensions/" + kExtensionId + ".systemextension";
  }
  void TearDown() override {
    pid_t pid = RecordedPid(kExtensionId);
    if (pid > 0 && Alive(pid)) kill(pid, SIGKILL);
    // And whatever else was started as the extension (the probe in front of it counts them).
    for (const std::string& line : Lines(ReadFile(started_))) {
      const pid_t other = static_cast<pid_t>(std::atol(line.c_str()));
      if (other > 0 && Alive(other)) kill(other, SIGKILL);
    }
  }

  // Puts the probe extension in front of the carried extension's program: every start is
  // counted in started_, and the extension's own program runs in the probe's process.
  void ProbeInFront(const std::string& bundle) {
    const std::string program = bundle + "/Contents/Library/SystemExtensions/" + kExtensionId +
                                ".systemextension/Contents/MacOS/" + kExtensionId;
    fs::rename(program, program + ".real");
    fs::copy_file(PELLIX_TEST_PROBE_IN_FRONT, program);
    CloseToOthers(bundle);
    setenv("PELLIX_PROBE_THEN_RUN", (std::string(kExtensionId) + ".real").c_str(), 1);
    setenv("PELLIX_PROBE_STARTED_FILE", started_.c_str(), 1);
  }
  // The processes started as the extension so far.
  std::vector<pid_t> Started() const {
    std::vector<pid_t> pids;
    for (const std::string& line : Lines(ReadFile(started_))) pids.push_back(static_cast<pid_t>(std::atol(line.c_str())));
    return pids;
  }
  // The process id the system lists for the extension (0 when none runs, -1 when it is
  // not installed).
  pid_t ListedPid() {
    std::vector<sx::InstalledExtension> list;
    std::string error;
    EXPECT_TRUE(sx::ListInstalledExtensions(&list, &error)) << error;
    return list.empty() ? -1 : list[0].pid;
  }

  Ran Lensward(const std::vector<std::string>& args, const std::string& program = "") {
    return RunProgram(dirs_.path(), program.empty() ? lensward_ : program, args);
  }
  // The video application, waiting up to wait seconds for the camera; its exit status.
  Ran VideoApp(double wait) {
    return RunProgram(dirs_.path(), PELLIX_TEST_VIDEOAPP, {"--wait", std::to_string(wait), "--frames", "1", "--seconds", "30"});
  }
  std::vector<std::string> Expect(const std::string& sw, const std::vector<std::string>& lines,
                                  const std::string& program = "") {
    std::vector<std::string> all = {"[\"" + (program.empty() ? lensward_ : program) + "\", \"" + sw + "\"]"};
    all.insert(all.end(), lines.begin(), lines.end());
    return all;
  }
  // "-disableCamera" deactivates the camera whose extension runs as `running`: Lensward
  // says so, the process has ended, nothing is installed and a video application finds
  // no camera.
  void ExpectDeactivated(pid_t running) {
    Ran ran = Lensward({"-disableCamera"});
    EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
    EXPECT_EQ(Lines(ran.out), Expect("-disableCamera", {"showMessage Request finished with result: 0",
                                                         "showMessage The camera is deactivated"}));
    EXPECT_FALSE(Alive(running));
    EXPECT_EQ(ListedPid(), -1);
    EXPECT_EQ(VideoApp(1.5).status, 2) << "the camera is still there";
  }

  ScopedPlatformDirs dirs_;
  std::string installed_, lensward_, carried_;
  const std::string started_ = dirs_.path() + "/started";
  pellix_test::ScopedEnv thenRun_{"PELLIX_PROBE_THEN_RUN", std::nullopt};
  pellix_test::ScopedEnv startedFile_{"PELLIX_PROBE_STARTED_FILE", std::nullopt};
};

TEST_F(LenswardEndToEnd, ActivateCheckUpdateRestartOnDemandAndDeactivate) {
  const std::string version = PELLIX_TEST_BUNDLE_VERSION;

  // Activation on a clean root installs and starts the extension.
  Ran ran = Lensward({"-enableCamera"});
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_EQ(Lines(ran.out), Expect("-enableCamera", {"showMessage Request finished with result: 0",
                                                      "showMessage The camera is activated"}));
  const pid_t first = RecordedPid(kExtensionId);
  ASSERT_TRUE(Alive(first));
  Ran seen = VideoApp(30);
  EXPECT_EQ(seen.status, 0) << seen.err;

  // The installed version is the carried one.
  ran = Lensward({"-versionCheck"});
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_EQ(Lines(ran.out), Expect("-versionCheck", {"Installed version: %@ " + version, "Bundled version: %@ " + version,
                                                      "Extension update NOT needed"}));

  // A Lensward carrying a newer extension finds an update needed, and installs it.
  SetInfoKey(carried_, "CFBundleVersion", "9.0.0.1");
  SetInfoKey(carried_, "CFBundleShortVersionString", "9.0.0");
  ran = Lensward({"-versionCheck"});
  EXPECT_EQ(ran.status, 1) << ran.out << ran.err;
  EXPECT_EQ(Lines(ran.out), Expect("-versionCheck", {"Installed version: %@ " + version, "Bundled version: %@ 9.0.0.1",
                                                      "Extension update needed"}));
  ran = Lensward({"-enableCamera"});
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_EQ(Lines(ran.out),
            Expect("-enableCamera", {"showMessage Replacing extension version " + std::string(PELLIX_TEST_BUNDLE_SHORT_VERSION) +
                                         " with 9.0.0",
                                     "showMessage Request finished with result: 0", "showMessage The camera is activated"}));
  EXPECT_FALSE(Alive(first));
  const pid_t second = RecordedPid(kExtensionId);
  ASSERT_TRUE(Alive(second));
  ran = Lensward({"-versionCheck"});
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_EQ(Lines(ran.out).at(1), "Installed version: %@ 9.0.0.1");

  // An extension whose process ended is started again when a client looks for cameras.
  kill(second, SIGKILL);
  ASSERT_TRUE(WaitUntil([&] { return !Alive(second); }));
  seen = VideoApp(30);
  EXPECT_EQ(seen.status, 0) << seen.err;
  EXPECT_NE(RecordedPid(kExtensionId), second);
  EXPECT_TRUE(Alive(RecordedPid(kExtensionId)));

  // Deactivation stops and removes it: the camera is gone.
  ExpectDeactivated(RecordedPid(kExtensionId));

  // Nothing to deactivate any more; and nothing installed, no camera: no update needed.
  ran = Lensward({"-disableCamera"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(Lines(ran.out), Expect("-disableCamera", {"showMessage Failed to deactivate the camera"}));
  EXPECT_EQ(ran.err, std::string("The system extension manager's reason: Extension ") + kExtensionId +
                         " is not installed (OSSystemExtensionErrorDomain error 4)\n");
  ran = Lensward({"-versionCheck"});
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(Lines(ran.out), Expect("-versionCheck", {"Installed version: %@ ", "Bundled version: %@ 9.0.0.1",
                                                      "Extension update NOT needed"}));
}

TEST_F(LenswardEndToEnd, ApprovalAndRestartAnswersComeFromTheManagersSettings) {
  pellix_test::MakeDirs(dirs_.path() + "/run/systemextensions", 0700);
  std::ofstream(dirs_.path() + "/run/systemextensions/settings.json")
      << R"({"userApproval": "required", "activationRequiresRestart": true})";
  Program waiting(dirs_.path(), lensward_, {"-enableCamera"});
  ASSERT_TRUE(WaitUntil([&] { return waiting.Out().find("Extension needs user approval") != std::string::npos; }, 60));
  EXPECT_TRUE(waiting.Running());  // waits as long as approval is outstanding
  std::string error;
  ASSERT_TRUE(sx::ApproveExtension(kExtensionId, &error)) << error;
  Ran ran = waiting.Wait();
  EXPECT_EQ(ran.status, 2) << ran.out << ran.err;
  EXPECT_EQ(Lines(ran.out),
            Expect("-enableCamera", {"showMessage Extension needs user approval", "showMessage Request finished with result: 1",
                                     "showMessage Please reboot to finish activating the camera"}));
  EXPECT_EQ(RecordedPid(kExtensionId), 0);  // not before the restart
}

TEST_F(LenswardEndToEnd, OutsideApplicationsOpenToOthersWithoutAnExtensionAndWithoutASwitch) {
  // Run from where it was built, Lensward is refused by the system.
  const std::string built = std::string(PELLIX_TEST_LENSWARD_BUNDLE) + "/Contents/MacOS/Lensward";
  Ran ran = Lensward({"-enableCamera"}, built);
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(Lines(ran.out),
            Expect("-enableCamera", {"showMessage Failed to activate the camera, run samplecamera from inside /Applications :)"},
                   built));
  EXPECT_EQ(ran.err,
            "The system extension manager's reason: App containing System Extension to be activated must be in "
            "/Applications folder (OSSystemExtensionErrorDomain error 3)\n");

  // Installed where others may change it: the manager refuses the extension and Lensward
  // tells why; nothing is copied.
  fs::permissions(carried_ + "/Contents/MacOS", fs::perms::others_write, fs::perm_options::add);
  ran = Lensward({"-enableCamera"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(Lines(ran.out),
            Expect("-enableCamera", {"showMessage Failed to activate the camera, run samplecamera from inside /Applications :)"}));
  const std::string reason = "The system extension manager's reason: The extension bundle " + carried_ +
                             " cannot be installed: refusing " + carried_ + "/Contents/MacOS: other users may write to it";
  EXPECT_EQ(ran.err.substr(0, reason.size()), reason) << ran.err;
  EXPECT_NE(ran.err.find("(OSSystemExtensionErrorDomain error 9)\n"), std::string::npos) << ran.err;
  EXPECT_EQ(RecordedPid(kExtensionId), 0);

  // A bundle whose extension folder is empty: the fatal stop, before any request.
  fs::remove_all(carried_);
  ran = Lensward({"-versionCheck"});
  EXPECT_EQ(ran.status, 70);
  EXPECT_EQ(ran.err, "Failed to find any system extensions\n");
  EXPECT_EQ(Lines(ran.out), Expect("-versionCheck", {}));

  // No switch: the alert, then the window with its debug view (which finds no camera
  // here), and the application keeps running until it is terminated.
  Program alert(dirs_.path(), lensward_, {"-EnableCamera"});
  ASSERT_TRUE(WaitUntil([&] { return alert.Out().find("getDevice name= Pellix Camera") != std::string::npos; }, 60));
  EXPECT_EQ(alert.Err(),
            "[Information] Info\nLensward is a component of Pellix.app. Please run Pellix.app instead.\n[OK]\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(alert.Running());
  kill(alert.pid(), SIGTERM);
  ran = alert.Wait();
  EXPECT_TRUE(ran.signaled);
  EXPECT_EQ(ran.status, SIGTERM);
  EXPECT_EQ(Lines(ran.out), Expect("-EnableCamera", {"need to stream = ???", "getDevice name= Pellix Camera"}));
}

// Lensward killed right as the extension it asked for starts: the extension runs, and the
// system knows it. The next activation says "activated" of that very process (no second
// one is started), the system lists it, the video application finds the camera; the
// deactivation stops it, and the camera is gone. (Whether the kill comes before Lensward
// has answered is up to the two processes: either way all of this holds.)
TEST_F(LenswardEndToEnd, AnActivationKilledAsTheExtensionStartsLeavesAnExtensionTheSystemKnowsAndStops) {
  ProbeInFront(installed_);
  const std::string pidFile = dirs_.path() + "/lensward.pid";
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const size_t before = Started().size();
    // The probe in front of the extension kills this Lensward as the extension starts.
    Ran killed = RunProgram(dirs_.path(), "/bin/sh",
                            {"-c", "echo $$ > '" + pidFile + "'; PELLIX_PROBE_KILL_PID_FILE='" + pidFile + "' exec '" +
                                       lensward_ + "' -enableCamera"});
    const bool answered = !killed.signaled && killed.status == 0 &&
                          killed.out.find("showMessage The camera is activated\n") != std::string::npos;
    EXPECT_TRUE((killed.signaled && killed.status == SIGKILL) || answered) << killed.status << killed.out << killed.err;
    // The probe tells the start as it runs, which may come after an answer.
    ASSERT_TRUE(WaitUntil([&] { return Started().size() == before + 1; }, 30))
        << "the extension's start; starts told: " << Started().size() - before;
    const pid_t orphan = Started().back();
    ASSERT_TRUE(Alive(orphan));
    EXPECT_EQ(RecordedPid(kExtensionId), orphan);

    Ran ran = Lensward({"-enableCamera"});
    EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
    EXPECT_EQ(Lines(ran.out), Expect("-enableCamera", {"showMessage Request finished with result: 0",
                                                        "showMessage The camera is activated"}));
    EXPECT_EQ(Started().size(), before + 1) << "a second extension was started";
    EXPECT_TRUE(Alive(orphan));
    EXPECT_EQ(ListedPid(), orphan);
    Ran seen = VideoApp(30);
    EXPECT_EQ(seen.status, 0) << seen.err;

    ExpectDeactivated(orphan);
    if (HasFailure()) return;
  }
}

// What Lensward says of activations the manager refuses or cannot complete: the bundle it
// carries holds what cannot be copied (a FIFO) or a link leading out of it (to "/"). The
// first activation fails and installs nothing; a replacement fails and leaves the camera
// running from the installed version.
TEST_F(LenswardEndToEnd, RefusedActivationsAndReplacementsSayTheyFailedAndKeepTheRunningCamera) {
  const std::string failed = "showMessage Failed to activate the camera, run samplecamera from inside /Applications :)";
  const std::string fifo = carried_ + "/Contents/z-fifo", disk = carried_ + "/Contents/disk";
  const struct {
    const char* what;
    std::function<void(bool planted)> plant;
    std::string reason;
  } rows[] = {
      {"a FIFO",
       [&](bool p) {
         if (p) ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
         else fs::remove(fifo);
       },
       "refusing " + fifo + ": it is a FIFO, not a regular file, a folder or a symbolic link"},
      {"a link to the root folder",
       [&](bool p) {
         if (p) fs::create_directory_symlink("/", disk);
         else fs::remove(disk);
       },
       "refusing " + disk + ": it is a symbolic link that leads outside the bundle (to /)"},
  };
  const std::string reasonStart = "The system extension manager's reason: The extension bundle " + carried_ +
                                  " cannot be installed: ";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    row.plant(true);
    if (HasFatalFailure()) return;
    Ran ran = Lensward({"-enableCamera"});
    EXPECT_EQ(ran.status, 1) << ran.out << ran.err;
    EXPECT_EQ(Lines(ran.out), Expect("-enableCamera", {failed}));
    EXPECT_EQ(ran.err, reasonStart + row.reason + " (OSSystemExtensionErrorDomain error 9)\n");
    EXPECT_EQ(ListedPid(), -1);
    ran = Lensward({"-disableCamera"});
    EXPECT_EQ(ran.status, 1) << ran.out << ran.err;
    row.plant(false);
  }

  Ran ran = Lensward({"-enableCamera"});
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
  const pid_t running = RecordedPid(kExtensionId);
  SetInfoKey(carried_, "CFBundleVersion", "9.0.0.1");
  SetInfoKey(carried_, "CFBundleShortVersionString", "9.0.0");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    row.plant(true);
    if (HasFatalFailure()) return;
    ran = Lensward({"-enableCamera"});
    EXPECT_EQ(ran.status, 1) << ran.out << ran.err;
    EXPECT_EQ(Lines(ran.out), Expect("-enableCamera", {failed}));
    EXPECT_EQ(ran.err, reasonStart + row.reason + " (OSSystemExtensionErrorDomain error 9)\n");
    EXPECT_TRUE(Alive(running));
    EXPECT_EQ(ListedPid(), running);
    ran = Lensward({"-versionCheck"});
    EXPECT_EQ(ran.status, 1) << "the installed version is still the old one: " << ran.out;
    Ran seen = VideoApp(30);
    EXPECT_EQ(seen.status, 0) << seen.err;
    row.plant(false);
  }
}

// An activation is complete only once the extension is up. A new version whose program
// ends at once, ends after 0.3 s or cannot be executed is no replacement: the camera that
// runs keeps serving a video application throughout (its stream, started before, goes on
// getting frames from the same process), Lensward says the activation failed and why,
// and the system lists the installed version. A first activation of such a program fails
// too, and installs nothing.
TEST_F(LenswardEndToEnd, AVersionThatDoesNotComeUpIsNoActivationAndTheRunningCameraKeepsServing) {
  const std::string program = carried_ + "/Contents/MacOS/" + kExtensionId, real = dirs_.path() + "/real-extension";
  fs::copy_file(program, real);
  auto setProgram = [&](const std::string& text) {
    fs::remove(program);
    if (text.empty()) fs::copy_file(real, program);
    else WriteScript(program, text);
    CloseToOthers(installed_);
  };
  const struct {
    const char* what;
    std::string program;
    std::string reason;  // the start of the manager's reason
  } rows[] = {
      {"a program that ends at once", "#!/bin/sh\nexit 1\n",
       std::string("The new extension ") + kExtensionId + " 9.0.0 ended as it started; its log: "},
      {"a program that ends after 0.3 s", "#!/bin/sh\nsleep 0.3\nexit 1\n",
       std::string("The new extension ") + kExtensionId + " 9.0.0 ended as it started; its log: "},
      {"a program that cannot be executed", "not a program\n", "Can't start " + dirs_.root() + "/Library/SystemExtensions/"},
  };
  const std::string failed = "showMessage Failed to activate the camera, run samplecamera from inside /Applications :)";
  const std::string because = "The system extension manager's reason: ";

  setProgram(rows[0].program);
  Ran ran = Lensward({"-enableCamera"});
  EXPECT_EQ(ran.status, 1) << ran.out << ran.err;
  EXPECT_EQ(Lines(ran.out), Expect("-enableCamera", {failed}));
  EXPECT_EQ(ran.err.rfind(because + "The extension " + kExtensionId + " " + PELLIX_TEST_BUNDLE_SHORT_VERSION +
                              " ended as it started; its log: ",
                          0),
            0u)
      << ran.err;
  EXPECT_EQ(ListedPid(), -1);

  setProgram("");
  ran = Lensward({"-enableCamera"});
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
  const pid_t running = RecordedPid(kExtensionId);
  StreamWatcher watcher;
  ASSERT_TRUE(watcher.Start("Pellix Camera"));
  ASSERT_TRUE(WaitUntil([&] { return watcher.Frames() > 0; }, 30)) << "no frame from the camera";
  SetInfoKey(carried_, "CFBundleVersion", "9.0.0.1");
  SetInfoKey(carried_, "CFBundleShortVersionString", "9.0.0");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    setProgram(row.program);
    ran = Lensward({"-enableCamera"});
    EXPECT_EQ(ran.status, 1) << ran.out << ran.err;
    EXPECT_EQ(Lines(ran.out),
              Expect("-enableCamera", {"showMessage Replacing extension version " +
                                           std::string(PELLIX_TEST_BUNDLE_SHORT_VERSION) + " with 9.0.0",
                                       failed}));
    EXPECT_EQ(ran.err.rfind(because + row.reason, 0), 0u) << ran.err;
    EXPECT_TRUE(Alive(running));
    EXPECT_EQ(ListedPid(), running);
    const uint64_t seen = watcher.Frames();
    EXPECT_TRUE(WaitUntil([&] { return watcher.Frames() > seen + 3; }, 30)) << "the stream started before has ended";
    Ran found = VideoApp(30);  // and a video application that comes now finds it
    EXPECT_EQ(found.status, 0) << found.err;
  }
}

// The platform root named through a link is the same root: Lensward run under either name
// finds the camera it activated under the other, and deactivates it.
TEST_F(LenswardEndToEnd, ARootNamedThroughALinkIsTheSameRoot) {
  const std::string linked = dirs_.path() + "/link-to-root";
  fs::create_directory_symlink(dirs_.root(), linked);
  const std::string throughLink = linked + "/Applications/Pellix/Lensward.app/Contents/MacOS/Lensward";
  Ran ran = Lensward({"-enableCamera"});
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
  const pid_t running = RecordedPid(kExtensionId);
  {
    pellix_test::ScopedEnv root("PELLIX_PLATFORM_ROOT", linked);
    ran = Lensward({"-enableCamera"}, throughLink);
    EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
    EXPECT_EQ(Lines(ran.out), Expect("-enableCamera",
                                     {"showMessage Request finished with result: 0", "showMessage The camera is activated"},
                                     throughLink));
    EXPECT_EQ(RecordedPid(kExtensionId), running);
    EXPECT_EQ(ListedPid(), running);
  }
  EXPECT_TRUE(Alive(running));
  Ran seen = VideoApp(30);
  EXPECT_EQ(seen.status, 0) << seen.err;
  ExpectDeactivated(running);
}

}  // namespace
}  // namespace lensward_test
