// Lensward's switches and request answers on a scripted extension manager whose answers
// wait on a main queue that the test drains by hand; the extension bundle lookup and its
// fatal stops; the version check against cameras published by this process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <variant>

#include "app_delegate.h"
#include "application.h"
#include "camera_extension.h"
#include "camera_extension_service.h"
#include "extension_version_check.h"
#include "launch_switches.h"
#include "lensward_test_support.h"
#include "scripted_manager.h"

namespace lensward_test {
namespace {

namespace sx = platform::systemextensions;
namespace cam = platform::camera;
using lensward::AppDelegate;
using lensward::CameraExtensionService;
using lensward::LaunchSwitch;

// The identifier written into the carried extension's Info file and used as its folder name;
// submitted requests and the found bundle are checked against it.
const char* const kExtensionId = "com.nordquill.oculet.extension";

// A Lensward bundle in a temporary folder (the main bundle while the fixture lives),
// carrying an extension of the carried version; a camera system of the test's own.
class LenswardTest : public ::testing::Test {
 protected:
  // Builds the app bundle inside the scoped temporary folder with an empty SystemExtensions
  // folder, so tests that need an extension must call CarryExtension; the environment variable
  // then makes this bundle the main bundle for the service under test.
  void SetUp() override {
    app_ = dirs_.path() + "/Applications/Pellix/Lensward.app";
    extensions_ = app_ + "/Contents/Library/SystemExtensions";
    pellix_test::MakeDirs(extensions_);
    WriteInfo(app_, {{"CFBundleIdentifier", "com.nordquill.lensward"}, {"CFBundleExecutable", "Lensward"}});
    // The overwrite flag 1 replaces any value an earlier test left behind.
    setenv("PELLIX_PLATFORM_MAIN_BUNDLE", app_.c_str(), 1);
  }
  // The variable is removed after each test so that no later test resolves its main bundle to this
  // test's folder.
  void TearDown() override { unsetenv("PELLIX_PLATFORM_MAIN_BUNDLE"); }

  void CarryExtension(const std::string& version = "1.0.1.0") {
    WriteInfo(extensions_ + "/" + kExtensionId + ".systemextension",
              {{"CFBundleIdentifier", kExtensionId}, {"CFBundleVersion", version}, {"CFBundleShortVersionString", "1.0.1"}},
              true);
  }

  // The console's three callbacks record standard output, standard error and the exit status in
  // the fixture instead of printing or ending the process. They capture this, so a service must
  // not outlive the fixture. Every service made here shares manager_ and queue_, which is why
  // loops clear the buffers before each case.
  std::shared_ptr<CameraExtensionService> MakeService() {
    lensward::Console console{
        [this](const std::string& line) { out_.push_back(line); },
        [this](const std::string& line) { err_.push_back(line); },
        [this](int status) { status_ = status; },
    };
    return std::make_shared<CameraExtensionService>(manager_, queue_, console);
  }

  // Runs answers one by one until the run ends or none is left.
  void Drain() {
    // The loop stops once the console has reported a status, so answers queued after the run's end
    // stay pending. When RunNext finds nothing left it returns false, and a case still waiting
    // (approval outstanding) ends with no status.
    while (!status_ && queue_->RunNext()) {
    }
  }

  ScopedPlatformDirs dirs_;
  std::string app_, extensions_;
  // Records each submitted request and answers from its script in order; tests replace the script
  // per case.
  ScriptedManager manager_;
  // Answers to requests wait here and run only when the test calls RunNext or RunPending.
  std::shared_ptr<foundation::MainQueue> queue_ = foundation::MainQueue::Create();
  cam::CameraSystem cameras_;
  std::vector<std::string> out_, err_;
  // Empty while the run goes on; set only through the console's exit callback.
  std::optional<int> status_;
};

// ---- switches ------------------------------------------------------------------------------------------

TEST(LaunchSwitches, TheFirstSwitchOfTheTableWinsWhereverItStands) {
  // The first switch in table order wins wherever it stands. The order is enableCamera,
  // disableCamera, versionCheck, enableBackgroundAgent, disableBackgroundAgent, so "-disableCamera
  // -enableCamera" gives kEnableCamera.
  const struct {
    std::vector<std::string> arguments;
    LaunchSwitch expected;
  } cases[] = {
      {{"/A/Lensward", "-enableCamera"}, LaunchSwitch::kEnableCamera},
      {{"/A/Lensward", "-disableCamera", "-enableCamera"}, LaunchSwitch::kEnableCamera},
      {{"/A/Lensward", "-versionCheck", "-disableCamera"}, LaunchSwitch::kDisableCamera},
      {{"/A/Lensward", "-disableBackgroundAgent", "-versionCheck"}, LaunchSwitch::kVersionCheck},
      {{"/A/Lensward", "-disableBackgroundAgent", "-enableBackgroundAgent"}, LaunchSwitch::kEnableBackgroundAgent},
      {{"/A/Lensward", "x", "-disableBackgroundAgent"}, LaunchSwitch::kDisableBackgroundAgent},
      // The program path counts like any argument.
      {{"-versionCheck"}, LaunchSwitch::kVersionCheck},
      {{"-enableCamera", "-disableCamera"}, LaunchSwitch::kEnableCamera},
      // Exactly as written: no other capitals, no second dash, no value glued on.
      {{"/A/Lensward", "-EnableCamera"}, LaunchSwitch::kNone},
      {{"/A/Lensward", "--enableCamera"}, LaunchSwitch::kNone},
      {{"/A/Lensward", "-enableCamera=1"}, LaunchSwitch::kNone},
      {{"/A/Lensward", "enableCamera"}, LaunchSwitch::kNone},
      {{"/A/Lensward"}, LaunchSwitch::kNone},
  };
  for (const auto& c : cases) {
    // The argument list line is streamed so a failing case names its own arguments.
    EXPECT_EQ(lensward::WinningSwitch(c.arguments), c.expected) << lensward::ArgumentListLine(c.arguments);
  }
}

TEST(LaunchSwitches, TheArgumentListLineQuotesEachArgumentAsItStands) {
  // Each argument is wrapped in double quotes, the pieces are joined by ", " and the whole is put
  // in brackets.
  EXPECT_EQ(lensward::ArgumentListLine({"/Applications/Pellix/Lensward.app/Contents/MacOS/Lensward", "-enableCamera"}),
            "[\"/Applications/Pellix/Lensward.app/Contents/MacOS/Lensward\", \"-enableCamera\"]");
  // Inner quotes are not escaped, and an empty argument still shows as a pair of quotes.
  EXPECT_EQ(lensward::ArgumentListLine({"a \"b\"", ""}), "[\"a \"b\"\", \"\"]");
  EXPECT_EQ(lensward::ArgumentListLine({}), "[]");
}

// handleLaunchArguments prints the argument list line at once and submits at most one request. The
// queue is never drained here, so no answer runs and no status is set in any case.
TEST_F(LenswardTest, EachSwitchSubmitsItsRequestAndNoSwitchSubmitsNothing) {
  CarryExtension();
  const struct {
    std::vector<std::string> arguments;
    std::optional<sx::Request::Kind> kind;
  } cases[] = {
      {{"Lensward", "-disableCamera", "-enableCamera"}, sx::Request::Kind::kActivation},
      {{"Lensward", "-versionCheck", "-disableCamera"}, sx::Request::Kind::kDeactivation},
      {{"Lensward", "-disableBackgroundAgent", "-versionCheck"}, sx::Request::Kind::kProperties},
      {{"Lensward", "-EnableCamera"}, std::nullopt},
      {{"Lensward", "--enableCamera"}, std::nullopt},
      {{"Lensward"}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The fixture is shared across cases, so the previous case's requests, lines and status are
    // cleared.
    manager_.submitted.clear();
    out_.clear();
    status_.reset();
    AppDelegate delegate(MakeService(), cameras_);
    delegate.handleLaunchArguments(c.arguments);
    const std::string what = lensward::ArgumentListLine(c.arguments);
    // This is an assert because the later checks assume exactly one printed line.
    ASSERT_EQ(out_, std::vector<std::string>{what});
    if (c.kind) {
      ASSERT_EQ(manager_.submitted.size(), 1u) << what;
      EXPECT_EQ(manager_.submitted[0]->GetKind(), *c.kind) << what;
      EXPECT_EQ(manager_.submitted[0]->Identifier(), kExtensionId);
      // The request carries the service's queue; that is why its answer waits until the test
      // drains queue_.
      EXPECT_EQ(manager_.submitted[0]->Queue(), queue_);
    } else {
      // The alert: nothing submitted and the application goes on running.
      EXPECT_TRUE(manager_.submitted.empty()) << what;
    }
    // Without a recognised switch only the alert is shown, so no status is set and the run is not
    // ended.
    EXPECT_FALSE(status_) << what;
  }
}

TEST(LaunchSwitches, TheInformationAlertSaysWhatToRunInstead) {
  foundation::Alert alert = lensward::InformationAlert();
  EXPECT_EQ(alert.messageText, "Info");
  EXPECT_EQ(alert.informativeText, "Lensward is a component of Pellix.app. Please run Pellix.app instead.");
  EXPECT_EQ(alert.alertStyle, foundation::Alert::Style::kInformational);
  // The informational alert has a single OK button.
  EXPECT_EQ(alert.Buttons(), std::vector<std::string>{"OK"});
}

// ---- answers -------------------------------------------------------------------------------------------

TEST_F(LenswardTest, AnswerSequencesPrintTheirStatusLinesAndEndWithTheirStatus) {
  CarryExtension("1.0.1.0");
  // Statuses in the table are 0 when done, 1 on failure or a needed update, 2 when a restart is
  // needed (Finish{1}), and empty while approval is outstanding. With Found{{}} the manager knows
  // no version and cameras_ publishes no camera, so nothing is installed and no update is needed.
  const struct {
    const char* what;
    const char* sw;
    std::vector<Answer> script;
    std::vector<std::string> lines;  // after the argument list line
    std::optional<int> status;
  } cases[] = {
      {"activation done", "-enableCamera", {Finish{0}},
       {"showMessage Request finished with result: 0", "showMessage The camera is activated"}, 0},
      {"approval first, then done", "-enableCamera", {NeedsApproval{}, Finish{0}},
       {"showMessage Extension needs user approval", "showMessage Request finished with result: 0",
        "showMessage The camera is activated"},
       0},
      {"approval outstanding: still waiting", "-enableCamera", {NeedsApproval{}},
       {"showMessage Extension needs user approval"}, std::nullopt},
      {"activation after a restart", "-enableCamera", {Finish{1}},
       {"showMessage Request finished with result: 1", "showMessage Please reboot to finish activating the camera"}, 2},
      {"activation failed", "-enableCamera", {Fail{}},
       {"showMessage Failed to activate the camera, run samplecamera from inside /Applications :)"}, 1},
      {"a newer installed version is replaced too", "-enableCamera", {Replace{"1.2.0", "1.0.1"}, Finish{0}},
       {"showMessage Replacing extension version 1.2.0 with 1.0.1", "showMessage Request finished with result: 0",
        "showMessage The camera is activated"},
       0},
      {"deactivation done", "-disableCamera", {Finish{0}},
       {"showMessage Request finished with result: 0", "showMessage The camera is deactivated"}, 0},
      {"deactivation after a restart", "-disableCamera", {Finish{1}},
       {"showMessage Request finished with result: 1", "showMessage Please Reboot to finish deactivating the camera"},
       2},
      {"deactivation failed", "-disableCamera", {Fail{}}, {"showMessage Failed to deactivate the camera"}, 1},
      // A failed properties request reads as a failed deactivation in a fresh process.
      {"properties failed", "-versionCheck", {Fail{}}, {"showMessage Failed to deactivate the camera"}, 1},
      {"older version installed", "-versionCheck", {Found{{"1.0.0.9"}}},
       {"Installed version: %@ 1.0.0.9", "Bundled version: %@ 1.0.1.0", "Extension update needed"}, 1},
      {"the first entry counts", "-versionCheck", {Found{{"1.0.1.0", "1.0.0.0"}}},
       {"Installed version: %@ 1.0.1.0", "Bundled version: %@ 1.0.1.0", "Extension update NOT needed"}, 0},
      {"nothing installed, no camera", "-versionCheck", {Found{{}}},
       {"Installed version: %@ ", "Bundled version: %@ 1.0.1.0", "Extension update NOT needed"}, 0},
  };
  for (const auto& c : cases) {
    // The manager consumes this case's answers in order as the queue is drained.
    manager_.script = c.script;
    // Cleared so that the check on replacement actions sees only this case's decisions.
    manager_.replacementActions.clear();
    out_.clear();
    err_.clear();
    status_.reset();
    AppDelegate delegate(MakeService(), cameras_);
    const std::vector<std::string> arguments = {"/x/Lensward", c.sw};
    // Submitting only queues the request: its answer and any status come after Drain.
    delegate.handleLaunchArguments(arguments);
    // Nothing is answered while the request is submitted.
    ASSERT_EQ(out_.size(), 1u) << c.what;
    Drain();
    std::vector<std::string> expected = {lensward::ArgumentListLine(arguments)};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(out_, expected) << c.what;
    EXPECT_EQ(status_, c.status) << c.what;
    // A failure's status line is followed by the manager's reason, on standard error.
    const bool failed = std::holds_alternative<Fail>(c.script.back());
    EXPECT_EQ(err_, failed ? std::vector<std::string>{"The system extension manager's reason: no "
                                                      "(OSSystemExtensionErrorDomain error 9)"}
                           : std::vector<std::string>{})
        << c.what;
    // Each replacement decision the service gave is kReplace, including the case where the
    // installed 1.2.0 is newer than the carried 1.0.1.
    for (auto action : manager_.replacementActions) EXPECT_EQ(action, sx::ReplacementAction::kReplace) << c.what;
    // Drain stopped at the status; answers left in the queue run here so they cannot reach the
    // next case, and the next case clears whatever they print.
    queue_->RunPending();  // answers after the end of a run do not count
  }
}

// The service keeps a single activation completion, so a second activateExtension overwrites the
// first callback before any answer runs.
TEST_F(LenswardTest, CompletionsGetTheOutcomeOnceAndTheLastOneSetWins) {
  CarryExtension();
  auto service = MakeService();
  std::vector<std::string> calls;
  manager_.script = {Finish{1}};
  service->activateExtension([&](bool done) { calls.push_back(std::string("first ") + (done ? "done" : "not done")); });
  service->activateExtension([&](bool done) { calls.push_back(std::string("second ") + (done ? "done" : "not done")); });
  // activateExtension sets the activating flag; deactivateExtension clears it.
  EXPECT_TRUE(service->activating);
  // Finish{1} means a restart is needed, so the stored completion gets false.
  queue_->RunPending();
  // Both requests answered; only the callback stored last is called, and only once.
  EXPECT_EQ(calls, std::vector<std::string>{"second not done"});
  // The completion is cleared after its call, which is why it runs only once.
  EXPECT_FALSE(service->activateCompletion);

  calls.clear();
  manager_.script = {Finish{0}};
  service->deactivateExtension([&](bool done) { calls.push_back(done ? "done" : "not done"); });
  EXPECT_FALSE(service->activating);
  // Finish{0} needs no restart, so the completion gets true.
  queue_->RunPending();
  EXPECT_EQ(calls, std::vector<std::string>{"done"});

  // A properties request leaves the kind as it was.
  std::vector<std::optional<std::string>> versions;
  // Only one version reaches the callback, the first entry of the first Found answer.
  manager_.script = {Found{{"1.0.0.3"}}, Found{{}}};
  service->activating = true;
  service->requestExtensionProperties([&](const std::optional<std::string>& v) { versions.push_back(v); });
  // A properties request leaves the activating flag as the test set it.
  EXPECT_TRUE(service->activating);
  queue_->RunPending();
  EXPECT_EQ(versions, std::vector<std::optional<std::string>>{std::string("1.0.0.3")});
}

// ---- the extension bundle ------------------------------------------------------------------------------

// A "threadsafe" death test's child runs the whole test again, in a process of its own,
// and ends in the fatal stop without the fixture's destructors (or aborts on the way out):
// nothing it does at its end can be relied on. So its temporary folders are made in the
// parent's, whose TMPDIR it inherits, and go with the parent's.
class FindExtensionBundleDeathTest : public LenswardTest {
 protected:
  // TMPDIR points into the fixture's scoped folder, so temporaries made by a death test's child
  // land inside it and are removed with the parent's folder.
  void SetUp() override {
    LenswardTest::SetUp();
    tmpdir_.emplace("TMPDIR", dirs_.path());
  }
  // Runs in the reverse order of SetUp: TMPDIR is restored before the base clears the main-bundle
  // variable.
  void TearDown() override {
    tmpdir_.reset();
    LenswardTest::TearDown();
  }

 private:
  // Kept optional so it is built in SetUp, after the base has set up its folders, and reset in
  // TearDown before the base's.
  std::optional<pellix_test::ScopedEnv> tmpdir_;
};

TEST_F(FindExtensionBundleDeathTest, AFolderWithoutAnExtensionIsAFatalStop) {
  // Each death test runs in a fresh process with a folder of its own: the folder's part
  // of the text is matched by its end.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  using ::testing::StrEq;
  // make prepares the extensions folder for a case; text must match the child's standard error as
  // a whole.
  const struct {
    const char* what;
    std::function<void()> make;
    ::testing::Matcher<const std::string&> text;
  } cases[] = {
      {"folder missing", [&] { fs::remove_all(extensions_); },
       // The URL of a folder that is not there has no trailing "/".
       ::testing::AllOf(::testing::StartsWith("Failed to get the contents of file:///"),
                        ::testing::EndsWith("/Applications/Pellix/Lensward.app/Contents/Library/SystemExtensions: The "
                                            "folder \xE2\x80\x9CSystemExtensions\xE2\x80\x9D doesn\xE2\x80\x99t exist.\n"))},
      {"folder empty", [] {}, StrEq("Failed to find any system extensions\n")},
      {"only hidden entries", [&] { pellix_test::MakeDirs(extensions_ + "/.hidden.systemextension/Contents"); },
       StrEq("Failed to find any system extensions\n")},
      {"first entry a file", [&] {
         // Creates an empty regular file. Entries are taken in sorted order, so the first visible
         // entry is this file, and the lookup stops with the fatal status instead of moving on to
         // the real extension.
         std::ofstream(extensions_ + "/a-file");
         CarryExtension();  // "com..." sorts after "a-file"
       },
       StrEq("Failed to find any system extensions\n")},
  };
  for (const auto& c : cases) {
    // Each case starts again from an empty extensions folder.
    fs::remove_all(extensions_);
    pellix_test::MakeDirs(extensions_);
    c.make();
    auto service = MakeService();
    // EXPECT_EXIT runs the lookup in a child, which must exit with kFatalStatus and write matching
    // text to standard error.
    EXPECT_EXIT(service->findExtensionBundle(), ::testing::ExitedWithCode(lensward::kFatalStatus), c.text) << c.what;
  }
}

TEST_F(FindExtensionBundleDeathTest, AnExtensionWithoutIdentifierStopsInsteadOfWaitingForever) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The Info file carries a version but no CFBundleIdentifier.
  WriteInfo(extensions_ + "/nameless.systemextension", {{"CFBundleVersion", "1.0.1.0"}}, false);
  auto service = MakeService();
  // Activation must stop with the fatal status instead of submitting a request without an
  // identifier.
  EXPECT_EXIT(service->activateExtension(), ::testing::ExitedWithCode(lensward::kFatalStatus),
              ::testing::StartsWith("Failed to find the bundle identifier of file://"));
  EXPECT_TRUE(manager_.submitted.empty());
}

TEST_F(LenswardTest, TheFatalStatusIsNoneOfTheStatusesCallersReadOtherwise) {
  // Not 0, 1 or 2, and below the 128 + signal statuses the bridge gives a signal death.
  EXPECT_GT(lensward::kFatalStatus, 2);
  EXPECT_LT(lensward::kFatalStatus, 128);
}

TEST_F(LenswardTest, TheFirstVisibleEntryIsTheExtension) {
  CarryExtension("7.0");
  // A hidden entry is created even though it sorts before the extension; the lookup skips names
  // that start with a dot.
  pellix_test::MakeDirs(extensions_ + "/.DS_Store.d/Contents");
  auto service = MakeService();
  auto bundle = service->findExtensionBundle();
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->BundleIdentifier(), kExtensionId);
  lensward::ExtensionVersionCheck check(*service, cameras_);
  // The carried version is read from the found extension's CFBundleVersion.
  EXPECT_EQ(check.carriedExtensionVersion(), "7.0");
  // The same check object then reports an empty string, so the version is read again on each call
  // and not kept.
  SetInfoKey(extensions_ + "/" + kExtensionId + ".systemextension", "CFBundleVersion", "");
  EXPECT_EQ(check.carriedExtensionVersion(), "");
}

// ---- the version check ---------------------------------------------------------------------------------

TEST(VersionCheck, InstalledLowerThanCarriedUnderNumericComparisonNeedsAnUpdate) {
  const struct {
    std::optional<std::string> installed, carried;
    bool needed;
  } cases[] = {
      {"1.0.9.0", "1.0.10.0", true},
      {"1.0.10.0", "1.0.9.0", false},  // no downgrade
      {"1.0.1.0", "1.0.1.0", false},
      {"1.2", "1.2.0", true},          // the shorter text is lower
      {"1.2.0", "1.2", false},
      {"1.02", "1.2", false},          // leading zeros do not count
      {"1.002.0", "1.2.1", true},
      {"1.0a", "1.0b", true},          // other characters by their code
      {"1.0-beta", "1.0.1", true},     // '-' is below '.'
      {"10", "9", false},
      {"", "1.0.0.0", true},           // an empty installed version is lower than any
      {std::nullopt, "1.0.0.0", false},
      {"1.0.0.0", std::nullopt, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(lensward::ExtensionUpdateNeeded(c.installed, c.carried), c.needed)
        << c.installed.value_or("<none>") << " vs " << c.carried.value_or("<none>");
}

TEST(VersionCheck, FourCharacterCodes) {
  std::vector<std::string> printed;
  auto print = [&](const std::string& line) { printed.push_back(line); };
  // Exactly four printable ASCII characters are accepted, and nothing is printed for valid text.
  EXPECT_EQ(lensward::fourCharCodeFromText("vers", print), 0x76657273u);
  // "glob" gives the camera library's global scope constant.
  EXPECT_EQ(lensward::fourCharCodeFromText("glob", print), cam::kScopeGlobal);
  EXPECT_TRUE(printed.empty());
  const uint32_t unknown = 0x3f3f3f3fu;
  // Three or five characters, non-ASCII bytes and the empty text are each rejected, with one
  // printed line and the fallback code.
  for (const std::string text : {"ver", "versi", "v\xC3\xA9rs", ""}) {
    printed.clear();
    EXPECT_EQ(lensward::fourCharCodeFromText(text, print), unknown) << text;
    EXPECT_EQ(printed, std::vector<std::string>{"FourCharCode: Can't initialize with '" + text +
                                                "', only printable ASCII allowed. Setting to '?\?\?\?'."});
  }
}

// Cameras published by this process: each a device with a name and, if given, a 'vers'.
class VersionedDevice : public cam::DeviceSource {
 public:
  // Without a version the device advertises no properties at all.
  explicit VersionedDevice(std::optional<std::string> version) : version_(std::move(version)) {}
  cam::PropertySet AvailableProperties() override {
    if (!version_) return {};
    return {cam::CustomPropertyName(cam::FourCC("vers"))};
  }
  // Fills only the 'vers' entry among the requested properties and reports success even when it
  // has no version to give.
  bool DeviceProperties(const cam::PropertySet& properties, cam::PropertyStates* out, std::string*) override {
    if (version_)
      for (const auto& p : properties)
        if (p == cam::CustomPropertyName(cam::FourCC("vers"))) (*out)[p] = cam::PropertyState(*version_);
    return true;
  }
  // Accepts any change and ignores it.
  bool SetDeviceProperties(const cam::PropertyStates&, std::string*) override { return true; }

 private:
  std::optional<std::string> version_;
};

// Publishes one device per entry under a single provider started by this process. Each device uses
// one random UUID both as its id and as its string form.
class Cameras {
 public:
  using List = std::vector<std::pair<std::string, std::optional<std::string>>>;
  explicit Cameras(const List& cameras) {
    provider_ = cam::ExtensionProvider::Create(&providerSource_, nullptr);
    for (const auto& [name, version] : cameras) {
      devices_.push_back(std::make_unique<VersionedDevice>(version));
      const foundation::Uuid id = foundation::Uuid::Random();
      std::string error;
      // AddDevice errors are not checked; a failure shows up later in started() or in the found
      // versions.
      provider_->AddDevice(cam::ExtensionDevice::Create(name, id, id.ToString(), devices_.back().get()), &error);
    }
    std::string error;
    // started_ stays false if the service does not start, and the destructor then skips
    // StopService.
    started_ = cam::ExtensionProvider::StartService(provider_, &error);
  }
  ~Cameras() {
    if (started_) cam::ExtensionProvider::StopService(provider_);
  }
  bool started() const { return started_; }

 private:
  // Declared before provider_, and provider_ is given a pointer to it; members are destroyed in
  // reverse order, so provider_ goes first.
  oculet_test::FakeProvider providerSource_;
  std::vector<std::unique_ptr<VersionedDevice>> devices_;
  std::shared_ptr<cam::ExtensionProvider> provider_;
  bool started_ = false;
};

TEST_F(LenswardTest, TheInstalledVersionFallsBackToTheCamerasOwnVersionAndTheEarlierCamera) {
  CarryExtension();
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::optional<std::string>>> cameras;
    std::optional<std::string> expected;
  } cases[] = {
      {"no camera", {}, std::nullopt},
      {"the camera tells its version", {{"Pellix Camera", "1.0.0.7"}}, "1.0.0.7"},
      {"the camera's version reads as nothing", {{"Pellix Camera", ""}}, ""},
      {"the camera has no version", {{"Pellix Camera", std::nullopt}}, "1.0.0.0"},
      {"only the earlier camera", {{"Nordquill Virtual Camera", "9.9"}}, "1.0.0.0"},
      {"the camera first, whatever comes before it",
       {{"Nordquill Virtual Camera", std::nullopt}, {"Pellix Camera", "1.0.0.8"}}, "1.0.0.8"},
      {"names match exactly", {{"pellix camera", "1.0.0.9"}, {"Pellix Camera ", "1.0.0.9"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    Cameras published(c.cameras);
    // A published list that failed to start is an error only when cameras were given.
    ASSERT_TRUE(published.started() || c.cameras.empty()) << c.what;
    // A client made per case sees only the cameras this case published; the fixture's cameras_ is
    // not used.
    cam::CameraSystem cameras;  // a fresh client, as in a new Lensward process
    auto service = MakeService();
    lensward::ExtensionVersionCheck check(*service, cameras);
    EXPECT_EQ(check.installedCameraVersion(), c.expected) << c.what;
  }
  // out_ is never cleared in the loop, so this covers every case.
  EXPECT_TRUE(out_.empty());  // nothing printed on the way
}

TEST_F(LenswardTest, TheCheckUsesTheCameraWhenTheManagerKnowsNone) {
  CarryExtension("1.0.1.0");
  Cameras published(Cameras::List{{"Pellix Camera", "1.0.0.5"}});
  ASSERT_TRUE(published.started());
  cam::CameraSystem cameras;
  auto service = MakeService();
  lensward::ExtensionVersionCheck(*service, cameras).checkExtensionVersion(std::nullopt);
  EXPECT_EQ(out_, (std::vector<std::string>{"Installed version: %@ 1.0.0.5", "Bundled version: %@ 1.0.1.0",
                                            "Extension update needed"}));
  EXPECT_EQ(status_, 1);
}

}  // namespace
}  // namespace lensward_test
