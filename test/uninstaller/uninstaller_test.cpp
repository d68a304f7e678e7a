// Pellix Uninstall as a real process, with Lensward bundles of the test's own that record
// how they were run, the scripting-language stand-in answering the administrator prompt
// from its settings, and the real zsh removing the user's data; and the stand-in itself.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "app_delegate.h"
#include "applescript.h"
#include "lensward_test_support.h"
#include "platform_paths.h"

namespace lensward_test {
namespace {

namespace as = platform::applescript;
using uninstaller::AppDelegate;

const char* const kDecodedCommand =
    "rm -rf /Applications/Pellix; rm -rf /Library/Application\\ Support/Pellix; "
    "rm -rf /Library/Audio/Plug-Ins/HAL/NordquillMic.driver; killall coreaudiod\n";

TEST(UninstallerScript, IsTheGoldenTextAndDecodesToTheRemovalCommand) {
  // This pins the whole script text. A change to removalScript means changing this literal and
  // kDecodedCommand together.
  EXPECT_EQ(AppDelegate::removalScript(),
            "do shell script \"rm -rf /Applications/Pellix; rm -rf /Library/Application\\\\ Support/Pellix; "
            "rm -rf /Library/Audio/Plug-Ins/HAL/NordquillMic.driver; killall coreaudiod\n\" with administrator privileges");
  as::AppleScript script(AppDelegate::removalScript());
  as::ErrorInfo error;
  // Statements() is only meaningful after a successful compile. On failure, the streamed message
  // shows the parser's reason.
  ASSERT_TRUE(script.CompileAndReturnError(&error)) << error.message;
  // There is a single statement because the four removals are joined by semicolons into one shell
  // command. One administrator prompt therefore covers all of them.
  ASSERT_EQ(script.Statements().size(), 1u);
  EXPECT_EQ(script.Statements()[0].command, kDecodedCommand);
  EXPECT_TRUE(script.Statements()[0].withAdministratorPrivileges);
  // The user-data removal is a separate command that runs without administrator rights. It leaves
  // "~" for the shell to expand.
  EXPECT_EQ(AppDelegate::userDataCommand(), "rm -rf ~/Library/Application\\ Support/Pellix");
  // As a static_assert, this needs IsPlainName to be constexpr. It fails the build if a name with
  // a space, a semicolon or a quote, or an empty name, were ever accepted.
  static_assert(!uninstaller::IsPlainName("Pellix Data") && !uninstaller::IsPlainName("a;b") &&
                !uninstaller::IsPlainName("\"") && !uninstaller::IsPlainName(""));
}

// Every program this fixture plants appends one line to events_. Each line ends with admin=yes or
// admin=no, depending on whether record_ was non-empty at that moment. That lets the tests check
// both the order of steps and whether each step came before or after the administrator request.
class UninstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dirs_.root() + "/Users/tester";
    events_ = dirs_.path() + "/events";
    commands_ = dirs_.path() + "/commands";
    // The file where each administrator command that is asked for is appended as one JSON line
    // with "command" and "prompt" fields. The tests delete it between runs so that counts start at
    // zero.
    record_ = dirs_.runtime() + "/applescript/administrator-commands.log";
    // Every program of the test notes whether the administrator step had been answered.
    const std::string answered = "admin=$([ -s '" + record_ + "' ] && echo yes || echo no)";
    // The rm wrapper logs its arguments and then execs /bin/rm. Removals still really happen while
    // their order stays observable. It is only found because Uninstall puts commands_ first on
    // PATH.
    WriteScript(commands_ + "/rm", "#!/bin/sh\necho \"rm $* " + answered + "\" >> '" + events_ + "'\nexec /bin/rm \"$@\"\n");
    // This is the template for helper programs. FakeLensward replaces "TAG" per bundle. Exit
    // status 2 means every helper run fails, yet the tests still expect the uninstaller to exit 0.
    lensward_ = "#!/bin/sh\necho \"TAG $* " + answered + "\" >> '" + events_ + "'\nexit 2\n";
    // A file inside the data folder proves that rm -rf removes a non-empty tree. The sibling
    // "Other/keep" must survive, showing that removal stops at that one folder.
    pellix_test::MakeDirs(home_ + "/Library/Application Support/Pellix/models");
    std::ofstream(home_ + "/Library/Application Support/Pellix/models/a.bin") << "x";
    pellix_test::MakeDirs(home_ + "/Library/Application Support/Other");
    std::ofstream(home_ + "/Library/Application Support/Other/keep") << "keep";
    pellix_test::MakeDirs(dirs_.runtime() + "/applescript", 0700);
    // Permissions are set explicitly to owner-only after creation, whatever the umask left from
    // MakeDirs.
    fs::permissions(dirs_.runtime(), fs::perms::owner_all);
    fs::permissions(dirs_.runtime() + "/applescript", fs::perms::owner_all);
    // The default answer is a refusal, so a test that never calls Prompt never gets an approval.
    Prompt("cancelled");
  }

  // The settings file gives the answer to every administrator prompt, and promptSeconds how long
  // it takes. The administrator-command test passes 0 so its three runs do not wait.
  void Prompt(const std::string& answer, double seconds = 0.3) {
    std::ofstream(dirs_.runtime() + "/applescript/settings.json")
        << "{\"administratorPrompt\": \"" << answer << "\", \"promptSeconds\": " << seconds << "}";
  }
  // A Lensward bundle whose program records "<tag> <arguments>".
  void FakeLensward(const std::string& bundle, const std::string& tag) {
    // The bundle identifier and executable name written here are what make the bundle findable by
    // identifier in the workspace case.
    WriteInfo(bundle, {{"CFBundleIdentifier", "com.nordquill.lensward"}, {"CFBundleExecutable", "Lensward"}});
    std::string script = lensward_;
    // Only the first "TAG" is replaced. The template holds exactly one, so each event line starts
    // with that bundle's own tag.
    script.replace(script.find("TAG"), 3, tag);
    WriteScript(bundle + "/Contents/MacOS/Lensward", script);
  }
  // The built uninstaller, copied into the folder.
  std::string InstallUninstaller(const std::string& folder) {
    const std::string bundle = folder + "/Pellix Uninstall.app";
    pellix_test::MakeDirs(folder);
    // A recursive copy without an overwrite option throws on existing files. Each test therefore
    // installs into a folder that is empty or was just removed.
    fs::copy(PELLIX_TEST_UNINSTALLER_BUNDLE, bundle, fs::copy_options::recursive);
    return bundle + "/Contents/MacOS/Pellix Uninstall";
  }
  Ran Uninstall(const std::string& program) {
    // For the duration of the run, HOME is home_ and PATH puts commands_ ahead of the platform's
    // bin folder.
    ScopedShellEnvironment shell(home_, commands_ + ":" + PELLIX_TEST_PLATFORM_BIN);
    return RunProgram(dirs_.path(), program, {});
  }
  std::vector<std::string> Events() { return Lines(ReadFile(events_)); }
  // The data folder's absence is the signal that the detached removal finished, since it can
  // outlive the uninstaller.
  bool UserDataGone() { return !fs::exists(home_ + "/Library/Application Support/Pellix"); }

  ScopedPlatformDirs dirs_;
  std::string home_, events_, commands_, record_, lensward_;
};

TEST_F(UninstallerTest, LenswardRunsTwiceThenTheAdministratorStepThenTheUserDataGoesAndItExitsZero) {
  // The helper bundle sits next to the uninstaller, so it is the one found first.
  const std::string apps = dirs_.root() + "/Applications/Pellix";
  FakeLensward(apps + "/Lensward.app", "lensward");
  const std::string uninstaller = InstallUninstaller(apps);
  const std::string data = home_ + "/Library/Application Support/Pellix";
  // Each answer gets a clean run: the data folder is recreated and the events and record files are
  // deleted before the uninstaller starts.
  for (const std::string answer : {"approved", "cancelled", "failed"}) {
    pellix_test::MakeDirs(data + "/models");
    fs::remove(events_);
    fs::remove(record_);
    Prompt(answer);
    Ran ran = Uninstall(uninstaller);
    // Status 0 with no output holds for all three answers, so a refused prompt is not an error to
    // the caller.
    EXPECT_EQ(ran.status, 0) << answer;
    EXPECT_EQ(ran.out, "") << answer;
    EXPECT_EQ(ran.err, "") << answer;
    // The user's data goes after the uninstaller has ended, also when the prompt was cancelled.
    ASSERT_TRUE(WaitUntil([&] { return UserDataGone() && Events().size() == 3; }))
        << answer << ": the user's data to go after the three steps; steps: " << ReadFile(events_);
    // admin=no on both helper runs and admin=yes on rm shows the order. Both helper calls came
    // before the administrator request, and the data removal came after it, even when the answer
    // was cancelled or failed.
    EXPECT_EQ(Events(), (std::vector<std::string>{"lensward -disableCamera admin=no",
                                                  "lensward -disableBackgroundAgent admin=no",
                                                  "rm -rf " + data + " admin=yes"}))
        << answer;
    EXPECT_EQ(ReadFile(home_ + "/Library/Application Support/Other/keep"), "keep");
    // The administrator command was asked for once, and not run.
    const std::vector<std::string> record = Lines(ReadFile(record_));
    // There is exactly one request per run, carrying the decoded command and the configured
    // answer.
    ASSERT_EQ(record.size(), 1u) << answer;
    const nlohmann::json line = nlohmann::json::parse(record[0]);
    EXPECT_EQ(line["command"], kDecodedCommand);
    EXPECT_EQ(line["prompt"], answer);
    // The bundle still exists even after "approved" because the administrator command is only
    // recorded, never run. So /Applications/Pellix is not removed.
    EXPECT_TRUE(fs::exists(apps + "/Lensward.app")) << answer;
  }
}

TEST_F(UninstallerTest, LenswardIsLookedForNextToTheUninstallerFirstThenInTheInstallFoldersThenByTheWorkspace) {
  const std::string root = dirs_.root();
  // Each case lists the bundles to plant with their tags, the uninstaller's folder, and the tag
  // expected to run. For example, the first case plants "next" in Tools and "pellix" in
  // /Applications/Pellix and expects "next", since the uninstaller's own folder wins.
  const struct {
    std::string what;
    std::vector<std::pair<std::string, std::string>> lenswards;  // bundle, tag
    std::string uninstallerFolder;
    std::string expectedTag;  // empty: no Lensward run
  } cases[] = {
      {"next to it and in /Applications/Pellix",
       {{root + "/Tools/Lensward.app", "next"}, {root + "/Applications/Pellix/Lensward.app", "pellix"}},
       root + "/Tools",
       "next"},
      {"in /Applications/Pellix and /Applications",
       {{root + "/Applications/Pellix/Lensward.app", "pellix"}, {root + "/Applications/Lensward.app", "apps"}},
       root + "/Tools",
       "pellix"},
      {"only in /Applications", {{root + "/Applications/Lensward.app", "apps"}}, root + "/Tools", "apps"},
      {"only where the workspace knows it",
       {{platform::ResolveFixedPath("~/Applications/Lensward.app"), "workspace"}},
       root + "/Tools",
       "workspace"},
      {"nowhere", {}, root + "/Tools", ""},
  };
  for (const auto& c : cases) {
    // Every folder any case fills is removed first, including the home Applications folder.
    // Otherwise a bundle left from an earlier case could be found instead.
    fs::remove_all(root + "/Applications");
    fs::remove_all(root + "/Tools");
    fs::remove_all(platform::ResolveFixedPath("~/Applications"));
    fs::remove(events_);
    fs::remove(record_);
    pellix_test::MakeDirs(home_ + "/Library/Application Support/Pellix");
    for (const auto& [bundle, tag] : c.lenswards) FakeLensward(bundle, tag);
    Ran ran = Uninstall(InstallUninstaller(c.uninstallerFolder));
    EXPECT_EQ(ran.status, 0) << c.what;
    // The wait is for the data first and then for the event count, because the removal runs after
    // the uninstaller has exited.
    ASSERT_TRUE(WaitUntil([&] { return UserDataGone(); })) << c.what << ": the user's data to go";
    std::vector<std::string> expected;
    // In the "nowhere" case only the rm line is expected. The uninstaller still exits 0 and
    // removes the data.
    if (!c.expectedTag.empty())
      expected = {c.expectedTag + " -disableCamera admin=no", c.expectedTag + " -disableBackgroundAgent admin=no"};
    expected.push_back("rm -rf " + home_ + "/Library/Application Support/Pellix admin=yes");
    ASSERT_TRUE(WaitUntil([&] { return Events().size() == expected.size(); }))
        << c.what << ": " << expected.size() << " steps; steps: " << ReadFile(events_);
    EXPECT_EQ(Events(), expected) << c.what;
  }
}

// Run by another user without HOME ("nobody", whose home folder in the user database is
// /nonexistent, and a user the database does not know, "user<uid>" to the platform): the
// user's data removed is that of the platform's home folder of the user, as every
// stand-in resolves "~". Taking another user's identity takes root.
TEST_F(UninstallerTest, WithoutHomeTheDataRemovedIsThatOfThePlatformsHomeFolderOfTheUser) {
  // setpriv can only switch to another uid when run as root, so the test is skipped otherwise.
  if (geteuid() != 0) GTEST_SKIP() << "running the uninstaller as another user takes root";
  const std::string apps = dirs_.root() + "/Applications/Pellix";
  FakeLensward(apps + "/Lensward.app", "lensward");
  const std::string uninstaller = InstallUninstaller(apps);
  // ZDOTDIR points zsh's per-user startup files at an empty folder.
  pellix_test::MakeDirs(dirs_.path() + "/zdotdir");
  const struct {
    uid_t uid;
    std::string name;
  } users[] = {{65534, "nobody"}, {54321, "user54321"}};
  for (const auto& user : users) {
    SCOPED_TRACE(user.name);
    const std::string support = dirs_.root() + "/Users/" + user.name + "/Library/Application Support";
    pellix_test::MakeDirs(support + "/Pellix/models");
    pellix_test::MakeDirs(support + "/Other");
    std::ofstream(support + "/Other/keep") << "keep";
    fs::remove(events_);
    // The test folder is handed to the user before the run and given back to uid 0 at the end of
    // each iteration.
    ASSERT_TRUE(pellix_test::GiveToUser(dirs_.path(), user.uid));
    const std::string id = std::to_string(user.uid);
    // env drops HOME and sets PATH and ZDOTDIR. setpriv then switches uid and gid, clears
    // supplementary groups and execs the uninstaller.
    Ran ran = RunProgram(dirs_.path(), "/usr/bin/env",
                         {"-u", "HOME", "PATH=" + commands_ + ":" + PELLIX_TEST_PLATFORM_BIN + ":/usr/bin:/bin",
                          "ZDOTDIR=" + dirs_.path() + "/zdotdir", "/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id,
                          "--clear-groups", uninstaller});
    EXPECT_EQ(ran.status, 0) << ran.err;
    // EXPECT rather than ASSERT, so a failure still reaches the give-back below instead of leaving
    // the folder owned by this user.
    EXPECT_TRUE(WaitUntil([&] { return !fs::exists(support + "/Pellix"); }))
        << "the user's data in the platform's home folder to go; the removals: " << ReadFile(events_);
    EXPECT_EQ(ReadFile(support + "/Other/keep"), "keep");
    ASSERT_TRUE(pellix_test::GiveToUser(dirs_.path(), 0));
  }
}

// The launch agent left loaded goes on starting the desktop application after the
// product is gone: the uninstaller's status says whether it is gone. With the agent
// loaded from a property list damaged since (which launchctl cannot read as a job), the
// real Lensward boots it out by its label and removes the file; a Lensward that removes
// nothing, or leaves the file, makes the status 1. Every step runs all the same.
TEST_F(UninstallerTest, ItsStatusSaysWhetherTheLaunchAgentIsGone) {
  // The label comes from AppDelegate, so the property list written here is the one the uninstaller
  // targets.
  const std::string label = std::string(AppDelegate::backgroundAgentLabel);
  const std::string plist = home_ + "/Library/LaunchAgents/" + label + ".plist";
  const std::string agent = dirs_.path() + "/agent/oculet-backgroundagent";
  const std::string pidFile = dirs_.path() + "/agent.pid";
  // The agent writes its own pid and then execs sleep. The recorded pid is therefore the
  // long-running process that Alive checks.
  WriteScript(agent, "#!/bin/sh\necho $$ > '" + pidFile + "'\nexec sleep 600\n");
  pellix_test::MakeDirs(dirs_.runtime() + "/launchd", 0700);
  fs::permissions(dirs_.runtime() + "/launchd", fs::perms::owner_all);
  const std::string launchctl = std::string(PELLIX_TEST_PLATFORM_BIN) + "/launchctl";
  const std::string domain = "gui/" + std::to_string(geteuid());
  // The destructor boots the agent out even when an ASSERT ends the test early, so no sleep 600
  // outlives the test.
  struct BootOutAtEnd {
    std::string dir, launchctl, target;
    ~BootOutAtEnd() { RunProgram(dir, launchctl, {"bootout", target}); }
  } bootOutAtEnd{dirs_.path(), launchctl, domain + "/" + label};
  // Loads the agent from its property list; answers its pid.
  const auto load = [&]() -> pid_t {
    // The old pid file is removed first so the wait below cannot read a previous agent's pid.
    fs::remove(pidFile);
    pellix_test::MakeDirs(home_ + "/Library/LaunchAgents");
    pellix_test::NewFile(plist) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                                << "<key>Label</key><string>" << label << "</string>"
                                << "<key>ProgramArguments</key><array><string>" << agent << "</string></array>"
                                << "<key>RunAtLoad</key><true/></dict></plist>";
    ScopedShellEnvironment shell(home_, commands_);
    const Ran loaded = RunProgram(dirs_.path(), launchctl, {"bootstrap", domain, plist});
    EXPECT_EQ(loaded.status, 0) << loaded.err;
    pid_t pid = 0;
    EXPECT_TRUE(WaitUntil([&] {
      const std::string text = ReadFile(pidFile);
      // An empty file gives 0, which keeps the wait going until the agent has written its pid.
      pid = text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
      return pid > 0 && Alive(pid);
    })) << "the agent to start";
    return pid;
  };
  const std::string apps = dirs_.root() + "/Applications/Pellix";
  const std::string uninstaller = InstallUninstaller(apps);
  // Lensward as built for -disableBackgroundAgent, recorded.
  const std::string real = lensward_.substr(0, lensward_.rfind("exit 2")) +
                           "[ \"$1\" = -disableBackgroundAgent ] && exec '" PELLIX_TEST_LENSWARD "' \"$1\"\nexit 2\n";
  // The unmodified template: this helper exits 2 on every call and never touches launchd or the
  // file.
  const std::string idle = lensward_;
  const struct {
    const char* what;
    std::string lensward;
    bool loaded, damaged;
    int status;
    bool agentRuns, fileStays;
  } cases[] = {
      {"a Lensward that removes nothing, the agent loaded", idle, true, false, 1, true, true},
      {"a Lensward that removes nothing, only the file there", idle, false, false, 1, false, true},
      {"the agent loaded from a property list damaged since", real, true, true, 0, false, false},
      {"the agent loaded and its property list sound", real, true, false, 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // FakeLensward copies lensward_ at call time, so it must be set before the bundle is
    // rewritten.
    lensward_ = c.lensward;
    FakeLensward(apps + "/Lensward.app", "lensward");
    fs::remove(events_);
    fs::remove(record_);
    pellix_test::MakeDirs(home_ + "/Library/Application Support/Pellix");
    pid_t pid = load();
    // For "only the file there", the agent is loaded and then booted out. The property list stays
    // on disk with no job behind it.
    if (!c.loaded) {
      RunProgram(dirs_.path(), launchctl, {"bootout", domain + "/" + label});
      ASSERT_FALSE(Alive(pid));
    }
    // The file is damaged after loading, so launchd still holds the job but the file no longer
    // parses.
    if (c.damaged) pellix_test::NewFile(plist) << "bplist00 garbage";
    Ran ran = Uninstall(uninstaller);
    // For example, the idle helper with only the file gives status 1 because the file stays. The
    // real helper on the damaged list gives 0, with the agent dead and the file gone.
    EXPECT_EQ(ran.status, c.status) << ran.out << ran.err;
    EXPECT_EQ(Alive(pid), c.agentRuns);
    EXPECT_EQ(fs::exists(plist), c.fileStays);
    // Lensward twice, then (after the administrator step) the user's data; the built
    // Lensward's rm of the property list is recorded too.
    const std::vector<std::string> steps{"lensward -disableCamera admin=no", "lensward -disableBackgroundAgent admin=no",
                                         "rm -rf " + home_ + "/Library/Application Support/Pellix admin=yes"};
    ASSERT_TRUE(WaitUntil([&] {
      std::vector<std::string> events = Events();
      // The real helper's rm of the property list also goes through the wrapped rm and is logged.
      // It is filtered out so all cases compare against the same three steps.
      events.erase(std::remove_if(events.begin(), events.end(),
                                  [&](const std::string& e) { return e == "rm " + plist + " admin=no"; }),
                   events.end());
      return UserDataGone() && events == steps;
    })) << "every step to run; steps: " << ReadFile(events_);
    // Booting out and deleting the file leave the next case to start from nothing loaded.
    RunProgram(dirs_.path(), launchctl, {"bootout", domain + "/" + label});
    fs::remove(plist);
  }
}

// ---- the scripting-language stand-in ------------------------------------------------------------------

class AppleScriptTest : public UninstallerTest {};

TEST_F(AppleScriptTest, MalformedScriptsFailToCompileWithASyntaxError) {
  const struct {
    std::string source;
    std::string message;
  } cases[] = {
      {"do shell scrip \"ls\"", "Expected \"do shell script\" but found \"scrip\"."},
      {"display dialog \"hi\"", "Expected \"do shell script\" but found \"display\"."},
      {"do shell script \"ls", "Expected \"\"\" but found end of script."},
      {"do shell script \"a \\q b\"", "Expected \"\"\" but found unknown token."},
      {"do shell script ls", "Expected a string but found \"ls\"."},
      {"do shell script \"ls\" with admin", "Expected \"administrator privileges\" but found \"admin\"."},
      {"do shell script \"ls\" and more", "Expected end of line but found \"and\"."},
      {"do shell script \"ls\" & \"x\"", "Expected end of line but found unknown token."},
  };
  // Each malformed source fails to compile with a syntax error and its exact message, and
  // executing it fails as well.
  for (const auto& c : cases) {
    as::AppleScript script(c.source);
    as::ErrorInfo error;
    EXPECT_FALSE(script.CompileAndReturnError(&error)) << c.source;
    EXPECT_EQ(error.number, as::kErrorSyntax) << c.source;
    EXPECT_EQ(error.message, c.message) << c.source;
    std::string result;
    EXPECT_FALSE(script.ExecuteAndReturnError(&result, &error)) << c.source;
  }
  // No syntax error ever reaches the administrator record.
  EXPECT_TRUE(Lines(ReadFile(record_)).empty());
}

TEST_F(AppleScriptTest, ShellScriptsRunAsTheUserAndAdministratorOnesAreOnlyRecorded) {
  const std::string canary = dirs_.path() + "/canary";
  std::string result;
  as::ErrorInfo error;
  // This shows a leading "--" line, indentation and upper-case keywords are accepted. The C++
  // "\\\\n" becomes "\\n" in the script, which decodes to "\n" for printf. The output "a\nb\n"
  // comes back as "a\nb", with the last line feed dropped.
  as::AppleScript plain("-- two lines, the last line feed dropped\n  DO Shell Script \"printf 'a\\\\nb\\\\n'\"\n");
  ASSERT_TRUE(plain.ExecuteAndReturnError(&result, &error)) << error.message;
  EXPECT_EQ(result, "a\nb");
  as::AppleScript failing("do shell script \"echo oops >&2; exit 3\"");
  EXPECT_FALSE(failing.ExecuteAndReturnError(&result, &error));
  // The shell's exit status 3 becomes the error number, and its stderr "oops\n" becomes the
  // message without the line feed.
  EXPECT_EQ(error.number, 3);
  EXPECT_EQ(error.message, "oops");

  const std::string command = "touch '" + canary + "'";
  as::AppleScript admin("do shell script \"" + command + "\" with administrator privileges");
  const struct {
    std::string answer;
    bool ok;
    int number;
    std::string message;
  } answers[] = {
      {"approved", true, 0, ""},
      {"cancelled", false, as::kErrorUserCanceled, "User canceled."},
      {"failed", false, as::kErrorAuthorizationFailed, "The administrator user name or password was incorrect."},
  };
  for (const auto& a : answers) {
    Prompt(a.answer, 0);
    // The error is reset so that the approved answer's expected 0 and "" are not satisfied or
    // contradicted by the previous failing run's number 3.
    error = as::ErrorInfo{};
    EXPECT_EQ(admin.ExecuteAndReturnError(&result, &error), a.ok) << a.answer;
    EXPECT_EQ(error.number, a.number) << a.answer;
    EXPECT_EQ(error.message, a.message) << a.answer;
  }
  // The canary is never created, even for "approved": administrator commands are only recorded.
  EXPECT_FALSE(fs::exists(canary));
  // There is one record per request, in order, refused ones included. So the three lines match the
  // answers by index.
  const std::vector<std::string> record = as::RecordedAdministratorCommands();
  ASSERT_EQ(record.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(nlohmann::json::parse(record[i])["command"], command);
    EXPECT_EQ(nlohmann::json::parse(record[i])["prompt"], answers[i].answer);
  }
  // Without settings nobody is there to approve.
  fs::remove(dirs_.runtime() + "/applescript/settings.json");
  // Removing the settings makes the prompt answer as cancelled.
  EXPECT_FALSE(admin.ExecuteAndReturnError(&result, &error));
  EXPECT_EQ(error.number, as::kErrorUserCanceled);
}

}  // namespace
}  // namespace lensward_test
