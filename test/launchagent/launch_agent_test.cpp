// Lensward's launch agent switches through the real zsh, and the launchctl stand-in that
// the scripts call: the property list text, hostile bundle paths, installing and
// removing twice, and jobs really started, restarted and stopped.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <tuple>

#include "foundation.h"
#include "groups.h"
#include "hostile_files.h"
#include "launch_agent.h"
#include "lensward_test_support.h"
#include "platform_paths.h"
#include "shell_script.h"
#include "task.h"

namespace lensward_test {
namespace {

const char* const kLabel = "com.nordquill.backgroundagent";

// Lines and the status of one switch's run.
struct Recorded {
  std::vector<std::string> out, err;
  std::optional<int> status;
  lensward::Console console() {
    return lensward::Console{[this](const std::string& l) { out.push_back(l); },
                             [this](const std::string& l) { err.push_back(l); }, [this](int s) { status = s; }};
  }
};

std::string AgentPlistPath(const std::string& home) { return home + "/Library/LaunchAgents/" + kLabel + ".plist"; }

// The first program argument of a property list file, as the platform reads it.
std::optional<std::string> ProgramOf(const std::string& path) {
  foundation::PlistValue root;
  if (!foundation::ReadPropertyListFile(path, &root) || !root.AsDictionary()) return std::nullopt;
  auto it = root.AsDictionary()->find("ProgramArguments");
  if (it == root.AsDictionary()->end()) return std::nullopt;
  auto* array = std::get_if<std::shared_ptr<foundation::PlistArray>>(&it->second.value);
  if (!array || (*array)->size() != 1 || !(*array)->front().AsString()) return std::nullopt;
  return *(*array)->front().AsString();
}

class LaunchAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dirs_.root() + "/Users/tester";
    commands_ = dirs_.path() + "/commands";
    pellix_test::MakeDirs(commands_);
  }

  // A launchctl of the test's own that records its arguments.
  void RecordingLaunchctl() {
    WriteScript(commands_ + "/launchctl", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + dirs_.path() + "/launchctl.args'\n");
  }

  ScopedPlatformDirs dirs_;
  std::string home_, commands_;
};

TEST(LaunchAgentPropertyList, IsTheGoldenTextWithoutATrailingNewline) {
  const std::optional<std::string> text =
      lensward::AgentPropertyList("/Applications/Pellix/Lensward.app/Contents/MacOS/oculet-backgroundagent");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "    <key>Disabled</key>\n"
            "    <false/>\n"
            "    <key>KeepAlive</key>\n"
            "    <dict>\n"
            "        <key>SuccessfulExit</key>\n"
            "        <false/>\n"
            "    </dict>\n"
            "    <key>Label</key>\n"
            "    <string>com.nordquill.backgroundagent</string>\n"
            "    <key>ProgramArguments</key>\n"
            "    <array>\n"
            "        <string>/Applications/Pellix/Lensward.app/Contents/MacOS/oculet-backgroundagent</string>\n"
            "    </array>\n"
            "    <key>RunAtLoad</key>\n"
            "    <true/>\n"
            "</dict>\n"
            "</plist>");
  EXPECT_EQ(lensward::DisableScript(),
            "PLIST_PATH=\"$HOME/Library/LaunchAgents/com.nordquill.backgroundagent.plist\"\n"
            "if [ -e \"$PLIST_PATH\" ]; then launchctl bootout gui/$(id -u) \"$PLIST_PATH\"; "
            "else launchctl bootout gui/$(id -u)/com.nordquill.backgroundagent; fi\n"
            "STATUS=$?\n"
            "if [ $STATUS -eq 22 ] || [ $STATUS -eq 2 ]; then "
            "launchctl bootout gui/$(id -u)/com.nordquill.backgroundagent; STATUS=$?; fi\n"
            "[ $STATUS -eq 0 ] || [ $STATUS -eq 3 ] || exit $STATUS\n"
            "rm \"$PLIST_PATH\" || { STATUS=$?; [ ! -e \"$PLIST_PATH\" ] || exit $STATUS; }\n"
            "exit 0");
}

TEST(LaunchAgentPropertyList, PathsXmlCannotCarryAreRefused) {
  for (const std::string& path : {std::string("/a\x01"
                                             "b"),
                                 std::string("/a\rb"), std::string("/a\xff"
                                                                   "b"),
                                 std::string("/a\xef\xbf\xbe"), std::string("/a\xc0\xaf")}) {
    EXPECT_FALSE(lensward::AgentPropertyList(path)) << path;
  }
  // Tab, line feed and any other character are carried.
  EXPECT_TRUE(lensward::AgentPropertyList("/a\tb\nc\x7f\xe2\x82\xac"));
}

// Each bundle path, through the install script and the real zsh, gives the property list
// plus one line feed; the file is a property list naming exactly the agent's path, and
// nothing in the path ran as shell code.
TEST_F(LaunchAgentTest, HostileBundlePathsReachTheFileExactlyThroughZsh) {
  RecordingLaunchctl();
  ScopedShellEnvironment shell(home_, commands_);
  const std::string canary = dirs_.path() + "/canary";
  const std::string paths[] = {
      "/Applications/It's Pellix/Lensward.app",
      "/Applications/back\\slash\\n\\c/Lensward.app",
      "/Applications/both ' and \\' \\\\'/Lensward.app",
      "/Applications/A & B/Lensward.app",
      "/Applications/<less> and >more</Lensward.app",
      "/Applications/$(touch " + canary + ")/Lensward.app",
      "/Applications/`touch " + canary + "`/Lensward.app",
      "/Applications/'; touch " + canary + "; echo '/Lensward.app",
      "/Applications/line\nfeed/Lensward.app",
      "/Applications/Caméra – ビデオ/Lensward.app",
      "/Applications/%s %d $HOME ${PATH} !! */Lensward.app",
  };
  ASSERT_EQ(lensward::runShellScript(lensward::FolderScript()).status, 0);
  for (const std::string& bundle : paths) {
    const std::string program = bundle + lensward::kAgentProgram;
    const std::optional<std::string> plist = lensward::AgentPropertyList(program);
    ASSERT_TRUE(plist) << bundle;
    fs::remove(AgentPlistPath(home_));
    const lensward::ShellScriptResult ran = lensward::runShellScript(lensward::EnableScript(*plist));
    EXPECT_EQ(ran.status, 0) << bundle << ran.output;
    EXPECT_EQ(ReadFile(AgentPlistPath(home_)), *plist + "\n") << bundle;
    EXPECT_EQ(ProgramOf(AgentPlistPath(home_)), program) << bundle;
    EXPECT_FALSE(fs::exists(canary)) << bundle;
  }
  EXPECT_EQ(Lines(ReadFile(dirs_.path() + "/launchctl.args")).size(), 3 * std::size(paths));
  EXPECT_EQ(Lines(ReadFile(dirs_.path() + "/launchctl.args"))[0], "bootstrap");
  EXPECT_EQ(Lines(ReadFile(dirs_.path() + "/launchctl.args"))[1], "gui/" + std::to_string(getuid()));
  EXPECT_EQ(Lines(ReadFile(dirs_.path() + "/launchctl.args"))[2], AgentPlistPath(home_));
}

TEST_F(LaunchAgentTest, ABundlePathAPropertyListCannotCarryWritesNothing) {
  RecordingLaunchctl();
  ScopedShellEnvironment shell(home_, commands_);
  const std::string bundle = dirs_.path() + "/odd\x01name/Lensward.app";
  pellix_test::MakeDirs(bundle);
  setenv("PELLIX_PLATFORM_MAIN_BUNDLE", bundle.c_str(), 1);
  Recorded run;
  lensward::Console console = run.console();
  lensward::enableBackgroundAgent(console);
  unsetenv("PELLIX_PLATFORM_MAIN_BUNDLE");
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(run.out.empty());
  ASSERT_EQ(run.err.size(), 1u);
  EXPECT_NE(run.err[0].find("property list cannot carry"), std::string::npos);
  EXPECT_FALSE(fs::exists(home_ + "/Library"));
  EXPECT_FALSE(fs::exists(dirs_.path() + "/launchctl.args"));
}

// The install through Lensward's switch with a launchctl of the test's own; its lines and
// what is left in the LaunchAgents folder besides what the case planted.
class LaunchAgentInstallTest : public LaunchAgentTest {
 protected:
  void SetUp() override {
    LaunchAgentTest::SetUp();
    bundle_ = dirs_.path() + "/Applications/Pellix/Lensward.app";
    fs::create_directories(bundle_);
    setenv("PELLIX_PLATFORM_MAIN_BUNDLE", bundle_.c_str(), 1);
  }
  void TearDown() override { unsetenv("PELLIX_PLATFORM_MAIN_BUNDLE"); }
  // A launchctl that records its arguments and ends with the status.
  void Launchctl(int status) {
    fs::remove(dirs_.path() + "/launchctl.args");
    WriteScript(commands_ + "/launchctl", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + dirs_.path() +
                                              "/launchctl.args'\nexit " + std::to_string(status) + "\n");
  }
  Recorded Enable() {
    ScopedShellEnvironment shell(home_, commands_);
    Recorded run;
    lensward::Console console = run.console();
    lensward::enableBackgroundAgent(console);
    return run;
  }
  bool LaunchctlRan() const { return fs::exists(dirs_.path() + "/launchctl.args"); }
  std::vector<std::string> AgentsFolder() const { return FolderNames(home_ + "/Library/LaunchAgents"); }
  std::string Plist() const { return *lensward::AgentPropertyList(bundle_ + lensward::kAgentProgram) + "\n"; }

  std::string bundle_;
};

// A link at the file's name is replaced by the file, whatever it leads to; a folder
// there is left alone and the install fails. No temporary is left.
TEST_F(LaunchAgentInstallTest, APlantedLinkOrFolderAtTheFileIsNeverWrittenThrough) {
  const std::string plist = AgentPlistPath(home_);
  const std::string document = dirs_.path() + "/document.txt", folder = dirs_.path() + "/folder";
  const struct {
    const char* what;
    std::function<void()> plant;
    int status;
  } cases[] = {
      {"a link to a user's document", [&] { fs::create_symlink(document, plist); }, 0},
      {"a link to nothing yet", [&] { fs::create_symlink(dirs_.path() + "/created", plist); }, 0},
      {"a link to a folder", [&] { fs::create_directory_symlink(folder, plist); }, 0},
      {"a folder", [&] { fs::create_directory(plist); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Launchctl(0);
    fs::remove_all(home_ + "/Library");
    fs::create_directories(home_ + "/Library/LaunchAgents");
    std::ofstream(document) << "the user's words";
    fs::remove_all(folder);
    fs::create_directory(folder);
    c.plant();
    Recorded run = Enable();
    EXPECT_EQ(run.status, 0);
    ASSERT_EQ(run.out.size(), 2u);
    EXPECT_EQ(run.out[1], "Exit Status: " + std::to_string(c.status)) << run.out[0];
    EXPECT_EQ(ReadFile(document), "the user's words");
    EXPECT_FALSE(fs::exists(dirs_.path() + "/created"));
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_EQ(AgentsFolder(), std::vector<std::string>{std::string(kLabel) + ".plist"}) << "a temporary was left";
    if (c.status == 0) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(plist)));
      EXPECT_EQ(ReadFile(plist), Plist());
      EXPECT_TRUE(LaunchctlRan());
    } else {
      EXPECT_EQ(run.out[0], "Output: Can't replace " + plist + ": it is a folder\n");
      EXPECT_FALSE(LaunchctlRan());
    }
  }
}

// The folders and the file get the modes launchd and the trust check expect, whatever
// the umask Lensward was started with.
TEST_F(LaunchAgentInstallTest, TheFolderAndTheFileHaveFixedModesWhateverTheUmask) {
  Launchctl(0);
  const mode_t saved = umask(022);
  for (const mode_t mask : {022, 002, 000, 077}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    fs::remove_all(home_ + "/Library");
    umask(mask);
    Recorded run = Enable();
    umask(022);
    EXPECT_EQ(run.out, (std::vector<std::string>{"Output: ", "Exit Status: 0"}));
    struct stat library {}, agents {}, file {};
    ASSERT_EQ(stat((home_ + "/Library").c_str(), &library), 0);
    ASSERT_EQ(stat((home_ + "/Library/LaunchAgents").c_str(), &agents), 0);
    ASSERT_EQ(stat(AgentPlistPath(home_).c_str(), &file), 0);
    EXPECT_EQ(library.st_mode & 07777, 0700u);
    EXPECT_EQ(agents.st_mode & 07777, 0755u);
    EXPECT_EQ(file.st_mode & 07777, 0644u);
    EXPECT_EQ(ReadFile(AgentPlistPath(home_)), Plist());
  }
  umask(saved);
}

// "Exit Status: " tells which step failed; Lensward itself still ends with 0.
TEST_F(LaunchAgentInstallTest, TheExitStatusIsThatOfTheStepThatFailed) {
  const std::string library = home_ + "/Library";
  const struct {
    const char* what;
    std::function<void()> plant;
    int launchctl;
    std::string output;  // the start of it
    int status;
    bool written;
  } cases[] = {
      {"installed and loaded", [] {}, 0, "", 0, true},
      {"bootstrap refused", [] {}, 17, "", 17, true},
      {"the folder cannot be made", [&] { std::ofstream(library) << "not a folder"; }, 0,
       "mkdir: cannot create directory", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(library);
    Launchctl(c.launchctl);
    c.plant();
    Recorded run = Enable();
    EXPECT_EQ(run.status, 0);
    ASSERT_EQ(run.out.size(), 2u);
    EXPECT_EQ(run.out[0].rfind("Output: " + c.output, 0), 0u) << run.out[0];
    EXPECT_EQ(run.out[1], "Exit Status: " + std::to_string(c.status));
    EXPECT_EQ(fs::exists(AgentPlistPath(home_)), c.written);
    EXPECT_EQ(LaunchctlRan(), c.written);
  }
}

// What appears at the file's name after the script looked (a folder, or a link to one,
// made while the temporary is written) receives nothing: the temporary is renamed as a
// file, replacing a link and failing on a folder. A chmod of the test's own plants it.
TEST_F(LaunchAgentInstallTest, AFolderOrLinkThatAppearsBeforeTheRenameReceivesNothing) {
  const std::string plist = AgentPlistPath(home_), folder = dirs_.path() + "/folder";
  const struct {
    const char* what;
    std::string plant;  // shell command
    int status;
  } cases[] = {
      {"a link to a folder", "ln -s '" + folder + "' '" + plist + "'", 0},
      {"a folder", "mkdir '" + plist + "'", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Launchctl(0);
    fs::remove_all(home_ + "/Library");
    fs::remove_all(folder);
    fs::create_directory(folder);
    WriteScript(commands_ + "/chmod", "#!/bin/sh\n/bin/chmod \"$@\" || exit $?\n" + c.plant + "\n");
    Recorded run = Enable();
    fs::remove(commands_ + "/chmod");
    EXPECT_EQ(run.status, 0);
    ASSERT_EQ(run.out.size(), 2u);
    EXPECT_EQ(run.out[1], "Exit Status: " + std::to_string(c.status)) << run.out[0];
    EXPECT_TRUE(fs::is_empty(folder)) << "the file went into the folder";
    EXPECT_EQ(AgentsFolder(), std::vector<std::string>{std::string(kLabel) + ".plist"}) << "a temporary was left";
    EXPECT_EQ(LaunchctlRan(), c.status == 0);
    if (c.status == 0) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(plist)));
      EXPECT_EQ(ReadFile(plist), Plist());
    } else {
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(plist)));
      EXPECT_NE(run.out[0].find("cannot overwrite directory"), std::string::npos) << run.out[0];
    }
  }
}

// A LaunchAgents folder that others may change (itself or a folder on the way to it) gets
// no property list: launchd would load whatever they put there. The refusal names the
// folder and the fix; a folder of the user's private group is the user's own.
TEST_F(LaunchAgentInstallTest, ALaunchAgentsFolderOthersMayWriteToIsRefusedWithTheFix) {
  const std::string library = home_ + "/Library", agents = library + "/LaunchAgents";
  const std::optional<gid_t> shared = pellix_test::GroupListingAnotherMember();
  const std::optional<gid_t> own = pellix_test::OwnPrivateGroup();
  auto giveToGroup = [](const std::string& path, gid_t gid) { ASSERT_EQ(chown(path.c_str(), -1, gid), 0) << path; };
  const struct {
    const char* what;
    std::function<void()> plant;
    std::string refusal;  // empty: installed
    bool possible;           // whether this machine's groups have such a case
    bool needsRoot = false;  // the group is one this user is not in: only root may give a folder to it
  } cases[] = {
      {"the folder, others may write", [&] { chmod(agents.c_str(), 0757); },
       "refusing " + agents + ": other users may write to it (mode 0757); remove the others' write permission: chmod o-w " +
           agents,
       true},
      {"Library, others may write", [&] { chmod(library.c_str(), 0707); },
       "refusing " + agents + ": other users may write to the folder " + library +
           " (mode 0707); remove the others' write permission: chmod o-w " + library,
       true},
      {"the folder, a group with another member may write",
       [&] {
         giveToGroup(agents, *shared);
         chmod(agents.c_str(), 0775);
       },
       "refusing " + agents + ": other users may write to it (mode 0775); remove the group's write permission: chmod g-w " +
           agents,
       shared.has_value(), shared && !pellix_test::MayGiveToGroup(*shared)},
      {"the folder, the user's private group may write",
       [&] {
         giveToGroup(agents, *own);
         chmod(agents.c_str(), 0775);
       },
       "", own.has_value()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.possible) continue;  // this machine's groups have no such case
    if (c.needsRoot) {
      std::printf("case \"%s\" not run: giving a folder to a group this user is not in takes root\n", c.what);
      continue;
    }
    Launchctl(0);
    fs::remove_all(library);
    pellix_test::MakeDirs(agents, 0755);
    chmod(library.c_str(), 0700);
    c.plant();
    if (HasFatalFailure()) return;
    Recorded run = Enable();
    EXPECT_EQ(run.status, 0);
    if (c.refusal.empty()) {
      EXPECT_EQ(run.out, (std::vector<std::string>{"Output: ", "Exit Status: 0"}));
      EXPECT_EQ(ReadFile(AgentPlistPath(home_)), Plist());
      EXPECT_TRUE(LaunchctlRan());
      continue;
    }
    EXPECT_EQ(run.out, (std::vector<std::string>{"Output: Can't install the launch agent: " + c.refusal + "\n",
                                                 "Exit Status: 1"}));
    EXPECT_TRUE(AgentsFolder().empty()) << "a file was written";
    EXPECT_FALSE(LaunchctlRan());
  }
}

// The removal deletes the file only once launchctl stopped the agent, or found none of
// its label loaded; a failed step gives its status and leaves the file. A file launchctl
// cannot read as a job (status 22) or finds gone (2) does not keep the agent: it is
// booted out by its label.
TEST_F(LaunchAgentInstallTest, TheRemovalsStatusIsThatOfTheStepThatFailedAndAFailedBootoutLeavesTheFile) {
  const std::string plist = AgentPlistPath(home_);
  const std::string domain = "gui/" + std::to_string(getuid());
  const std::vector<std::string> byFile{"bootout", domain, plist};
  const std::vector<std::string> byLabel{"bootout", domain + "/com.nordquill.backgroundagent"};
  const auto both = [&] {
    std::vector<std::string> calls = byFile;
    calls.insert(calls.end(), byLabel.begin(), byLabel.end());
    return calls;
  }();
  const struct {
    const char* what;
    int fileStatus, labelStatus;  // launchctl's answers to a boot-out by the file, by the label
    bool installed;
    int status;
    bool left;
    std::vector<std::string> calls;
  } cases[] = {
      {"booted out", 0, -1, true, 0, false, byFile},
      {"not loaded", 3, -1, true, 0, false, byFile},
      {"boot-out refused", 71, -1, true, 71, true, byFile},
      {"property list unreadable, the label booted out", 22, 0, true, 0, false, both},
      {"property list unreadable, the label not loaded", 22, 3, true, 0, false, both},
      {"property list unreadable, the label's boot-out refused", 22, 71, true, 71, true, both},
      {"property list gone meanwhile, the label booted out", 2, 0, true, 0, false, both},
      {"nothing installed", -1, 3, false, 0, false, byLabel},
      {"a job loaded from a file deleted since", -1, 0, false, 0, false, byLabel},
      {"nothing installed, the job not to be had", -1, 71, false, 71, false, byLabel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(home_ + "/Library");
    pellix_test::MakeDirs(home_ + "/Library/LaunchAgents");
    if (c.installed) pellix_test::NewFile(plist) << Plist();
    Launchctl(0);
    // A boot-out by the file has three arguments, one by the label two.
    WriteScript(commands_ + "/launchctl", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + dirs_.path() +
                                              "/launchctl.args'\n[ $# -eq 3 ] && exit " + std::to_string(c.fileStatus) +
                                              "\nexit " + std::to_string(c.labelStatus) + "\n");
    Recorded run;
    {
      ScopedShellEnvironment shell(home_, commands_);
      lensward::Console console = run.console();
      lensward::disableBackgroundAgent(console);
    }
    EXPECT_EQ(run.status, 0);
    ASSERT_EQ(run.out.size(), 2u);
    EXPECT_EQ(run.out[1], "Exit Status: " + std::to_string(c.status)) << run.out[0];
    EXPECT_EQ(fs::exists(plist), c.left);
    EXPECT_EQ(Lines(ReadFile(dirs_.path() + "/launchctl.args")), c.calls);
  }
}

// Without HOME, the user's shell gets the platform's home folder of the user, as every
// stand-in resolves "~" (the shell itself would take the user database's, outside the
// platform root); a HOME that names a folder is kept.
TEST(UserShellEnvironment, HomeIsThePlatformsHomeFolderWhenTheCallerHasNone) {
  ScopedPlatformDirs dirs;
  const std::optional<std::string> saved = std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
  const struct {
    std::optional<std::string> home;
    std::string expected;
  } cases[] = {
      {std::nullopt, platform::HomeDir()},
      {"", platform::HomeDir()},
      {"relative/home", platform::HomeDir()},
      {"/somewhere/home", "/somewhere/home"},
  };
  for (const auto& c : cases) {
    if (c.home) setenv("HOME", c.home->c_str(), 1);
    else unsetenv("HOME");
    const std::vector<std::string> environment = foundation::UserShellEnvironment();
    EXPECT_EQ(foundation::EnvironmentValue(environment, "HOME"), c.expected) << c.home.value_or("(unset)");
    EXPECT_EQ(std::count_if(environment.begin(), environment.end(), [](const std::string& e) { return e.rfind("HOME=", 0) == 0; }), 1);
  }
  if (saved) setenv("HOME", saved->c_str(), 1);
  else unsetenv("HOME");
}

// Lensward run by another user without HOME: "nobody", whose home folder in the user
// database is /nonexistent, and a user the database does not know (the platform calls
// it "user<uid>"). The property list goes into the platform's home folder of the user.
// Taking another user's identity takes root.
TEST_F(LaunchAgentTest, WithoutHomeTheFileGoesIntoThePlatformsHomeFolderOfTheUser) {
  if (geteuid() != 0) GTEST_SKIP() << "running Lensward as another user takes root";
  const std::string bundle = fs::path(PELLIX_TEST_LENSWARD).parent_path().parent_path().parent_path().string();
  pellix_test::MakeDirs(dirs_.path() + "/zdotdir");
  WriteScript(commands_ + "/launchctl", "#!/bin/sh\nexit 0\n");
  const struct {
    uid_t uid;
    std::string name;
  } users[] = {{65534, "nobody"}, {54321, "user54321"}};
  for (const auto& user : users) {
    SCOPED_TRACE(user.name);
    ASSERT_TRUE(getpwuid(user.uid) ? user.name == getpwuid(user.uid)->pw_name : user.name != "nobody");
    fs::remove_all(dirs_.root() + "/Users");
    ASSERT_TRUE(pellix_test::GiveToUser(dirs_.path(), user.uid));
    const std::string id = std::to_string(user.uid);
    Ran ran = RunProgram(dirs_.path(), "/usr/bin/env",
                         {"-u", "HOME", "PATH=" + commands_ + ":/usr/bin:/bin", "ZDOTDIR=" + dirs_.path() + "/zdotdir",
                          "/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id,
                          "--clear-groups", PELLIX_TEST_LENSWARD, "-enableBackgroundAgent"});
    const std::string plist = AgentPlistPath(dirs_.root() + "/Users/" + user.name);
    EXPECT_EQ(ran.out, "[\"" PELLIX_TEST_LENSWARD "\", \"-enableBackgroundAgent\"]\nOutput: \nExit Status: 0\n") << ran.err;
    EXPECT_EQ(ProgramOf(plist), bundle + lensward::kAgentProgram);
    struct stat st {};
    EXPECT_EQ(stat(plist.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user.uid);
    ASSERT_TRUE(pellix_test::GiveToUser(dirs_.path(), 0));
  }
}

TEST_F(LaunchAgentTest, ShellOutputIsReadToItsEndAndNotUtf8BecomesReplacementCharacters) {
  ScopedShellEnvironment shell(home_, commands_);
  // More than a pipe holds, on both streams, before the shell ends with its status.
  lensward::ShellScriptResult ran =
      lensward::runShellScript("head -c 300000 /dev/zero | tr '\\0' a; echo; echo err >&2; printf '\\377x'; exit 7");
  EXPECT_EQ(ran.status, 7);
  EXPECT_EQ(ran.output, std::string(300000, 'a') + "\nerr\n\xEF\xBF\xBDx");
}

// ---- with the launchctl stand-in -------------------------------------------------------------------

// A Lensward bundle whose agent program logs each start and exits 1 on its first run (so
// that launchd starts it again), then stays.
class LaunchAgentJobTest : public LaunchAgentTest {
 protected:
  void SetUp() override {
    LaunchAgentTest::SetUp();
    bundle_ = dirs_.root() + "/Applications/Pellix/Lensward.app";
    runs_ = dirs_.path() + "/agent.runs";
    WriteScript(bundle_ + lensward::kAgentProgram,
                "#!/bin/sh\necho \"$$\" >> '" + runs_ + "'\n[ \"$(wc -l < '" + runs_ +
                    "')\" -lt 2 ] && exit 1\nexec sleep 600\n");
    pellix_test::MakeDirs(dirs_.runtime() + "/launchd", 0700);
    fs::permissions(dirs_.runtime(), fs::perms::owner_all);
    fs::permissions(dirs_.runtime() + "/launchd", fs::perms::owner_all);
    pellix_test::NewFile(dirs_.runtime() + "/launchd/settings.json") << R"({"throttleIntervalSeconds": 0.2})";
    setenv("PELLIX_PLATFORM_MAIN_BUNDLE", bundle_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("PELLIX_PLATFORM_MAIN_BUNDLE");
    ScopedShellEnvironment shell(home_, PELLIX_TEST_PLATFORM_BIN);
    lensward::runShellScript("launchctl bootout gui/$(id -u)/" + std::string(kLabel));
  }
  Recorded Run(void (*work)(lensward::Console&)) {
    Recorded run;
    lensward::Console console = run.console();
    work(console);
    return run;
  }
  std::vector<pid_t> Runs() {
    std::vector<pid_t> pids;
    for (const auto& line : Lines(ReadFile(runs_))) pids.push_back(static_cast<pid_t>(std::stol(line)));
    return pids;
  }

  std::string bundle_, runs_;
};

TEST_F(LaunchAgentJobTest, EnableStartsAndRestartsTheAgentDisableStopsItAndDeletesOnlyItsFile) {
  ScopedShellEnvironment shell(home_, PELLIX_TEST_PLATFORM_BIN);
  // A user who never had a launch agent: the folder is made.
  ASSERT_FALSE(fs::exists(home_ + "/Library/LaunchAgents"));
  Recorded first = Run(lensward::enableBackgroundAgent);
  EXPECT_EQ(first.out, (std::vector<std::string>{"Output: ", "Exit Status: 0"}));
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(ProgramOf(AgentPlistPath(home_)), bundle_ + lensward::kAgentProgram);

  // Started at load, exited 1, started again, and then left running.
  ASSERT_TRUE(WaitUntil([&] { return Runs().size() == 2 && Alive(Runs()[1]); }))
      << "the agent's second run, after its first exited 1; runs: " << Runs().size();
  EXPECT_FALSE(Alive(Runs()[0]));
  // The supervisor records the new run after starting it: wait for the record.
  std::string list;
  EXPECT_TRUE(WaitUntil([&] {
    list = lensward::runShellScript("launchctl list").output;
    return list.find(std::to_string(Runs()[1]) + "\t1\t" + kLabel) != std::string::npos;
  })) << list;

  // Enabling again rewrites the file; launchctl refuses the loaded label, Lensward exits 0.
  pellix_test::NewFile(AgentPlistPath(home_)) << "stale";
  Recorded second = Run(lensward::enableBackgroundAgent);
  ASSERT_EQ(second.out.size(), 2u);
  EXPECT_EQ(second.out[0], std::string("Output: Bootstrap failed: ") + kLabel + ": service already loaded\n");
  EXPECT_EQ(second.out[1], "Exit Status: 17");
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(ProgramOf(AgentPlistPath(home_)), bundle_ + lensward::kAgentProgram);
  EXPECT_EQ(Runs().size(), 2u);

  // Disabling stops the agent and removes its file, and only that one.
  const std::string other = home_ + "/Library/LaunchAgents/com.example.other.plist";
  pellix_test::NewFile(other) << "other";
  Recorded disabled = Run(lensward::disableBackgroundAgent);
  EXPECT_EQ(disabled.out, (std::vector<std::string>{"Output: ", "Exit Status: 0"}));
  EXPECT_EQ(disabled.status, 0);
  EXPECT_FALSE(Alive(Runs()[1]));
  EXPECT_FALSE(fs::exists(AgentPlistPath(home_)));
  EXPECT_EQ(ReadFile(other), "other");
  EXPECT_EQ(lensward::runShellScript("launchctl list").output, "PID\tStatus\tLabel\n");
}

// With the launchctl stand-in: a boot-out that fails leaves the agent running and says
// so, and leaves the file by which it can be booted out once it is put right; a file
// whose label is not loaded goes; with nothing installed launchctl and rm say so, and
// nothing failed; a job whose file was deleted, or whose file is damaged, is booted out
// by its label, and the damaged file goes.
TEST_F(LaunchAgentJobTest, TheRemovalTellsAFailedBootoutAndKeepsTheFileWhileTheAgentRuns) {
  ScopedShellEnvironment shell(home_, PELLIX_TEST_PLATFORM_BIN);
  const std::string plist = AgentPlistPath(home_);
  Recorded nothing = Run(lensward::disableBackgroundAgent);
  EXPECT_EQ(nothing.out, (std::vector<std::string>{std::string("Output: Boot-out failed: ") + kLabel +
                                                       ": no such service\nrm: cannot remove '" + plist +
                                                       "': No such file or directory\n",
                                                   "Exit Status: 0"}));
  EXPECT_EQ(nothing.status, 0);

  ASSERT_EQ(Run(lensward::enableBackgroundAgent).out, (std::vector<std::string>{"Output: ", "Exit Status: 0"}));
  ASSERT_TRUE(WaitUntil([&] { return Runs().size() == 2 && Alive(Runs()[1]); })) << "the agent's second run";
  const pid_t first = Runs()[1];
  fs::remove(plist);
  Recorded fileless = Run(lensward::disableBackgroundAgent);
  EXPECT_EQ(fileless.out.back(), "Exit Status: 0") << fileless.out[0];
  EXPECT_FALSE(Alive(first));
  fs::remove(runs_);

  ASSERT_EQ(Run(lensward::enableBackgroundAgent).out, (std::vector<std::string>{"Output: ", "Exit Status: 0"}));
  ASSERT_TRUE(WaitUntil([&] { return Runs().size() == 2 && Alive(Runs()[1]); })) << "the agent's second run";
  const std::string text = ReadFile(plist);
  // The domain cannot be used (its lock file is one others may write): the boot-out by
  // the label fails too, and the file stays.
  const std::string lock = dirs_.runtime() + "/launchd/gui-" + std::to_string(geteuid()) + "/.lock";
  ASSERT_EQ(chmod(lock.c_str(), 0666), 0) << lock;
  pellix_test::NewFile(plist) << "damaged";
  Recorded failed = Run(lensward::disableBackgroundAgent);
  EXPECT_EQ(failed.out, (std::vector<std::string>{"Output: Boot-out failed: " + plist + ": not a property list\n" +
                                                      "Boot-out failed: " + kLabel +
                                                      ": the domain is busy or unusable\n",
                                                  "Exit Status: 71"}));
  EXPECT_EQ(failed.status, 0);
  EXPECT_TRUE(Alive(Runs()[1]));
  EXPECT_EQ(ReadFile(plist), "damaged");
  ASSERT_EQ(chmod(lock.c_str(), 0600), 0) << lock;

  // Damaged (or any file launchctl cannot read as a job): the agent is booted out by its
  // label, and the file goes.
  for (const std::string& damaged : {std::string("damaged"), pellix_test::NestedBinaryList(100)}) {
    if (Runs().empty() || !Alive(Runs().back())) {
      fs::remove(runs_);
      pellix_test::NewFile(plist) << text;
      ASSERT_EQ(Run(lensward::enableBackgroundAgent).out, (std::vector<std::string>{"Output: ", "Exit Status: 0"}));
      ASSERT_TRUE(WaitUntil([&] { return Runs().size() == 2 && Alive(Runs()[1]); })) << "the agent's second run";
    }
    const pid_t agent = Runs().back();
    pellix_test::NewFile(plist) << damaged;
    Recorded removed = Run(lensward::disableBackgroundAgent);
    ASSERT_EQ(removed.out.size(), 2u);
    EXPECT_EQ(removed.out[0].rfind("Output: Boot-out failed: " + plist + ": ", 0), 0u) << removed.out[0];
    EXPECT_EQ(removed.out[1], "Exit Status: 0") << removed.out[0];
    EXPECT_EQ(removed.status, 0);
    EXPECT_FALSE(Alive(agent));
    EXPECT_FALSE(fs::exists(plist));
    EXPECT_EQ(lensward::runShellScript("launchctl list").output, "PID\tStatus\tLabel\n");
  }

  // Not loaded (a bootstrap that failed, or a domain started afresh): nothing to stop.
  pellix_test::NewFile(plist) << text;
  Recorded unloaded = Run(lensward::disableBackgroundAgent);
  EXPECT_EQ(unloaded.out, (std::vector<std::string>{std::string("Output: Boot-out failed: ") + kLabel + ": no such service\n",
                                                    "Exit Status: 0"}));
  EXPECT_FALSE(fs::exists(plist));
}

// ---- the launchctl stand-in on its own --------------------------------------------------------------------

struct JobFiles {
  std::string plist, marker;
};

class LaunchctlTest : public LaunchAgentTest {
 protected:
  void SetUp() override {
    LaunchAgentTest::SetUp();
    pellix_test::MakeDirs(dirs_.runtime() + "/launchd", 0700);
    fs::permissions(dirs_.runtime(), fs::perms::owner_all);
    fs::permissions(dirs_.runtime() + "/launchd", fs::perms::owner_all);
    pellix_test::NewFile(dirs_.runtime() + "/launchd/settings.json") << R"({"throttleIntervalSeconds": 0})";
  }
  Ran Launchctl(const std::vector<std::string>& args) {
    return RunProgram(dirs_.path(), std::string(PELLIX_TEST_PLATFORM_BIN) + "/launchctl", args);
  }
  // A job whose program appends a line to the marker per run and exits with the status.
  JobFiles Job(const std::string& label, int exitStatus, const std::string& extraKeys) {
    JobFiles files{dirs_.path() + "/" + label + ".plist", dirs_.path() + "/" + label + ".runs"};
    const std::string program = dirs_.path() + "/" + label + ".sh";
    WriteScript(program, "#!/bin/sh\necho run >> '" + files.marker + "'\nexit " + std::to_string(exitStatus) + "\n");
    pellix_test::NewFile(files.plist) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                               << "<key>Label</key><string>" << label << "</string>"
                               << "<key>ProgramArguments</key><array><string>" << program << "</string></array>"
                               << extraKeys << "</dict></plist>";
    return files;
  }
  const std::string domain_ = "gui/" + std::to_string(getuid());
};

TEST_F(LaunchctlTest, KeepAliveAfterFailureRestartsOnlyUnsuccessfulExits) {
  const std::string keepAlive = "<key>KeepAlive</key><dict><key>SuccessfulExit</key><false/></dict>";
  JobFiles failing = Job("test.failing", 3, keepAlive);
  JobFiles succeeding = Job("test.succeeding", 0, keepAlive);
  JobFiles idle = Job("test.idle", 0, "");  // neither RunAtLoad nor KeepAlive: loaded, not started
  EXPECT_EQ(Launchctl({"bootstrap", domain_, failing.plist, succeeding.plist, idle.plist}).status, 0);
  ASSERT_TRUE(WaitUntil([&] { return Lines(ReadFile(failing.marker)).size() >= 3; }))
      << "the failing job's third run; it ran " << Lines(ReadFile(failing.marker)).size() << " times";
  // A supervisor records a run's end together with whether it starts the program again:
  // once the job shows as ended and not scheduled, it is not started again.
  const auto settled = [&](const std::string& label, Ran* print) {
    return WaitUntil([&] {
      *print = Launchctl({"print", domain_ + "/" + label});
      return print->out.find("state = not running\n") != std::string::npos;
    });
  };
  Ran print;
  ASSERT_TRUE(settled("test.succeeding", &print)) << "the succeeding job to end and stay ended:\n" << print.out;
  EXPECT_NE(print.out.find("last exit code = 0\n"), std::string::npos) << print.out;
  EXPECT_NE(print.out.find("runs = 1\n"), std::string::npos) << print.out;
  EXPECT_EQ(Lines(ReadFile(succeeding.marker)).size(), 1u);
  ASSERT_TRUE(settled("test.idle", &print)) << "the idle job's supervisor to record it:\n" << print.out;
  EXPECT_NE(print.out.find("runs = 0\n"), std::string::npos) << print.out;
  EXPECT_FALSE(fs::exists(idle.marker));
  for (const std::string label : {"test.failing", "test.succeeding", "test.idle"})
    EXPECT_EQ(Launchctl({"bootout", domain_ + "/" + label}).status, 0) << label;
  EXPECT_EQ(Launchctl({"list"}).out, "PID\tStatus\tLabel\n");
}

TEST_F(LaunchctlTest, RefusalsHaveTheirOwnMessagesAndStatuses) {
  JobFiles job = Job("test.job", 0, "<key>RunAtLoad</key><true/>");
  pellix_test::NewFile(dirs_.path() + "/broken.plist") << "<plist><dict><key>Label</key>";
  pellix_test::NewFile(dirs_.path() + "/nolabel.plist") << "<plist version=\"1.0\"><dict><key>RunAtLoad</key><true/></dict></plist>";
  JobFiles disabled = Job("test.disabled", 0, "<key>Disabled</key><true/>");
  EXPECT_EQ(Launchctl({"bootstrap", domain_, job.plist}).status, 0);
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"bootstrap", domain_, job.plist}, 17, "Bootstrap failed: test.job: service already loaded\n"},
      {{"bootstrap", domain_, dirs_.path() + "/missing.plist"}, 2,
       "Bootstrap failed: " + dirs_.path() + "/missing.plist: No such file or directory\n"},
      {{"bootstrap", domain_, dirs_.path() + "/broken.plist"}, 22,
       "Bootstrap failed: " + dirs_.path() + "/broken.plist: not a property list\n"},
      {{"bootstrap", domain_, dirs_.path() + "/nolabel.plist"}, 22,
       "Bootstrap failed: " + dirs_.path() +
           "/nolabel.plist: no \"Label\" that names a job (letters, digits, \".\", \"-\" and \"_\")\n"},
      {{"bootstrap", domain_, disabled.plist}, 119, "Bootstrap failed: test.disabled: service is disabled\n"},
      {{"bootstrap", "gui/" + std::to_string(getuid() + 1), job.plist}, 1,
       "Bootstrap failed: gui/" + std::to_string(getuid() + 1) + ": not this user's domain\n"},
      {{"bootout", domain_ + "/test.unknown"}, 3, "Boot-out failed: test.unknown: no such service\n"},
      {{"bootstrap", "system", job.plist}, 64, "Bootstrap failed: system: not a domain or service target\n"},
  };
  for (const auto& c : cases) {
    Ran ran = Launchctl(c.args);
    EXPECT_EQ(ran.status, c.status) << c.args[0] << " " << c.args.back();
    EXPECT_EQ(ran.err, c.err);
  }
  EXPECT_EQ(Launchctl({"bootout", domain_, job.plist}).status, 0);
  Ran again = Launchctl({"bootout", domain_, job.plist});
  EXPECT_EQ(again.status, 3);
  EXPECT_EQ(again.err, "Boot-out failed: test.job: no such service\n");
}

TEST_F(LaunchctlTest, PropertyListsAndProgramsOthersCouldChangeAreRefused) {
  const uid_t other = 65534;
  const std::string notOurs =
      "belongs to another user (uid 65534), not to this user (uid " + std::to_string(geteuid()) + ") or root";
  const std::string programs = dirs_.path() + "/programs", marker = dirs_.path() + "/ran";
  const std::string program = programs + "/planted.sh", plist = dirs_.path() + "/lists/planted.plist";
  WriteScript(program, "#!/bin/sh\ntouch '" + marker + "'\n");
  pellix_test::MakeDirs(dirs_.path() + "/lists");
  pellix_test::NewFile(plist) << "<plist version=\"1.0\"><dict><key>Label</key><string>test.planted</string>"
                       << "<key>ProgramArguments</key><array><string>" << program << "</string></array>"
                       << "<key>RunAtLoad</key><true/></dict></plist>";
  const struct {
    const char* what;
    std::function<void(bool planted)> plant;  // plants, or puts things right again
    std::string err;
    bool needsRoot;
  } cases[] = {
      {"a property list anyone may write", [&](bool p) { chmod(plist.c_str(), p ? 0646 : 0644); },
       "Bootstrap failed: " + plist + ": refusing " + plist + ": other users may write to it (mode 0646); " +
           "remove the others' write permission: chmod o-w " + plist + "\n",
       false},
      {"a program in a folder anyone may write", [&](bool p) { chmod(programs.c_str(), p ? 0757 : 0755); },
       "Bootstrap failed: test.planted: refusing " + program + ": other users may write to the folder " + programs +
           " (mode 0757); remove the others' write permission: chmod o-w " + programs + "\n",
       false},
      {"a property list of another user's", [&](bool p) { ASSERT_EQ(chown(plist.c_str(), p ? other : 0, 0), 0); },
       "Bootstrap failed: " + plist + ": refusing " + plist + ": it " + notOurs + "\n", true},
      {"a program of another user's", [&](bool p) { ASSERT_EQ(chown(program.c_str(), p ? other : 0, 0), 0); },
       "Bootstrap failed: test.planted: refusing " + program + ": it " + notOurs + "\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && geteuid() != 0) continue;  // giving files away takes root
    c.plant(true);
    Ran ran = Launchctl({"bootstrap", domain_, plist});
    c.plant(false);
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.err, c.err);
    EXPECT_FALSE(fs::exists(marker)) << "the planted program ran";
  }
  EXPECT_EQ(Launchctl({"list"}).out, "PID\tStatus\tLabel\n");
  // Put right, it loads and runs.
  EXPECT_EQ(Launchctl({"bootstrap", domain_, plist}).status, 0);
  EXPECT_TRUE(WaitUntil([&] { return fs::exists(marker); })) << "the program put right to run";
  EXPECT_EQ(Launchctl({"bootout", domain_ + "/test.planted"}).status, 0);
}

// The supervisor's process as its record in the domain names it.
pid_t SupervisorOf(const std::string& runtime, const std::string& label) {
  std::istringstream in(ReadFile(runtime + "/launchd/gui-" + std::to_string(geteuid()) + "/" + label + ".job"));
  long pid = 0;
  in >> pid;
  return static_cast<pid_t>(pid);
}

TEST_F(LaunchctlTest, AKilledSupervisorTakesItsJobAlongAndTheLabelNeverRunsTwice) {
  // The program starts a child of its own and waits, with SIGTERM ignored by both.
  const std::string pids = dirs_.path() + "/pids";
  const std::string program = dirs_.path() + "/family.sh";
  WriteScript(program, "#!/bin/sh\ntrap '' TERM\nsleep 600 &\necho $! >> '" + pids + "'\necho $$ >> '" + pids +
                           "'\nwait\n");
  const std::string plist = dirs_.path() + "/family.plist";
  pellix_test::NewFile(plist) << "<plist version=\"1.0\"><dict><key>Label</key><string>test.family</string>"
                       << "<key>ProgramArguments</key><array><string>" << program << "</string></array>"
                       << "<key>RunAtLoad</key><true/></dict></plist>";
  pellix_test::NewFile(dirs_.runtime() + "/launchd/settings.json") << R"({"throttleIntervalSeconds": 0, "exitTimeoutSeconds": 1})";
  // The program's and its child's process ids of the nth run (from 0).
  auto run = [&](size_t n) {
    EXPECT_TRUE(WaitUntil([&] { return Lines(ReadFile(pids)).size() >= 2 * n + 2; }))
        << "run " << n << " to record its processes";
    const std::vector<std::string> lines = Lines(ReadFile(pids));
    return lines.size() < 2 * n + 2 ? std::pair<pid_t, pid_t>{0, 0}
                                    : std::pair<pid_t, pid_t>{std::stoi(lines[2 * n + 1]), std::stoi(lines[2 * n])};
  };
  auto killSupervisor = [&] {
    const pid_t supervisor = SupervisorOf(dirs_.runtime(), "test.family");
    ASSERT_GT(supervisor, 1);
    ASSERT_EQ(kill(supervisor, SIGKILL), 0);
    ASSERT_TRUE(WaitUntil([&] { return !Alive(supervisor); })) << "the killed supervisor " << supervisor << " to go";
  };

  ASSERT_EQ(Launchctl({"bootstrap", domain_, plist}).status, 0);
  const pid_t firstProgram = run(0).first, firstChild = run(0).second;
  killSupervisor();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(WaitUntil([&] { return !Alive(firstProgram); })) << "the job outlived its supervisor";
  EXPECT_EQ(Launchctl({"list"}).out, "PID\tStatus\tLabel\n") << "no longer loaded";

  // Loading the label again ends what is left of the first run before the second starts.
  ASSERT_EQ(Launchctl({"bootstrap", domain_, plist}).status, 0);
  EXPECT_FALSE(Alive(firstChild));
  const pid_t secondProgram = run(1).first, secondChild = run(1).second;
  EXPECT_TRUE(Alive(secondProgram));
  EXPECT_EQ(Launchctl({"bootstrap", domain_, plist}).status, 17) << "loaded once only";
  EXPECT_EQ(Lines(ReadFile(pids)).size(), 4u);

  // Booting it out after its supervisor was killed ends what is left and forgets it.
  killSupervisor();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(WaitUntil([&] { return !Alive(secondProgram); })) << "the job outlived its supervisor";
  EXPECT_EQ(Launchctl({"bootout", domain_ + "/test.family"}).status, 0);
  EXPECT_FALSE(Alive(secondChild));
  Ran again = Launchctl({"bootout", domain_ + "/test.family"});
  EXPECT_EQ(again.status, 3);
  EXPECT_EQ(again.err, "Boot-out failed: test.family: no such service\n");
}

// A job's property list that is no regular file within the limit (a FIFO nobody
// writes to blocked bootstrap for ever), that is nested beyond the limit, or hides its
// nesting behind a quoted "[" in its document type (both overflowed the parser's
// stack), that holds a string with a NUL (the parser stopped the program), or that
// expands beyond the limit through a shared object (launchctl grew past 3 GB), is
// refused at once with its name. (A link to a device is refused as well; the reader's
// own tests show it, and the other lists the reader refuses.)
TEST_F(LaunchctlTest, PropertyListsThatAreNoFilesOrBeyondTheLimitsAreRefusedAtOnce) {
  struct Case {
    std::string what;
    std::function<void(const std::string&)> make;
    std::string reason;
  };
  std::vector<Case> cases;
  for (const auto& hostile : pellix_test::HostileFiles())
    if (std::string(hostile.what) != "a link to /dev/zero") cases.push_back({hostile.what, hostile.make, hostile.Reason("8 MiB")});
  for (const auto& [what, bytes] : {std::pair{"XML a million levels deep", pellix_test::NestedXmlList(1'000'000, false)},
                                    std::pair{"binary a million levels deep", pellix_test::NestedBinaryList(1'000'000)}})
    cases.push_back({what, [bytes = bytes](const std::string& p) { pellix_test::NewFile(p, std::ios::binary) << bytes; },
                     "the property list is nested more than 64 levels deep"});
  for (const auto& [what, bytes, reason] : {
           std::tuple{"XML of 200,000 levels behind a quoted \"[\" in its document type",
                      pellix_test::XmlListBehindQuotedBracket(200'000),
                      "the property list's document type cannot be read"},
           std::tuple{"binary with the UTF-16 string \"x\\0\u00e9\"",
                      pellix_test::BinaryListOfUtf16String({u'x', 0, u'\u00e9'}),
                      "the property list holds a NUL character"},
           std::tuple{"binary of 8 MB referring 1,000,000 times to one data object of 7 MB",
                      pellix_test::BinaryListSharingData(1'000'000, 7'000'000),
                      "the property list expands to more than 32 MiB when read (its shared objects counted at every "
                      "reference)"},
       })
    cases.push_back({what, [bytes = bytes](const std::string& p) { std::ofstream(p, std::ios::binary) << bytes; }, reason});
  for (const Case& c : cases) {
    const std::string plist = dirs_.path() + "/job.plist";
    fs::remove(plist);
    c.make(plist);
    Ran ran = Launchctl({"bootstrap", domain_, plist});
    EXPECT_EQ(ran.status, 22) << c.what;
    EXPECT_EQ(ran.err, "Bootstrap failed: " + plist + ": " + c.reason + "\n") << c.what;
  }
}

// A FIFO in place of the settings blocked every supervisor and boot-out: the defaults
// are used instead, and the refusal says why.
TEST_F(LaunchctlTest, SettingsThatAreNoFileLeaveTheDefaults) {
  const std::string settings = dirs_.runtime() + "/launchd/settings.json";
  fs::remove(settings);
  ASSERT_EQ(mkfifo(settings.c_str(), 0600), 0);
  JobFiles job = Job("test.job", 0, "<key>RunAtLoad</key><true/>");
  ASSERT_EQ(Launchctl({"bootstrap", domain_, job.plist}).status, 0);
  EXPECT_TRUE(WaitUntil([&] { return fs::exists(job.marker); })) << "the job to run with the default settings";
  Ran bootout = Launchctl({"bootout", domain_ + "/test.job"});
  EXPECT_EQ(bootout.status, 0);
  EXPECT_EQ(bootout.err, "launchd: cannot read " + settings + ": it is a FIFO, not a regular file; using the default settings\n");
}

TEST_F(LaunchctlTest, BootoutStopsTheProgramsWholeProcessGroup) {
  // The program starts a child of its own and waits: both go at bootout.
  const std::string pids = dirs_.path() + "/pids";
  const std::string program = dirs_.path() + "/family.sh";
  WriteScript(program, "#!/bin/sh\nsleep 600 &\necho $! >> '" + pids + "'\necho $$ >> '" + pids + "'\nwait\n");
  const std::string plist = dirs_.path() + "/family.plist";
  pellix_test::NewFile(plist) << "<plist version=\"1.0\"><dict><key>Label</key><string>test.family</string>"
                       << "<key>ProgramArguments</key><array><string>" << program << "</string></array>"
                       << "<key>RunAtLoad</key><true/></dict></plist>";
  ASSERT_EQ(Launchctl({"bootstrap", domain_, plist}).status, 0);
  ASSERT_TRUE(WaitUntil([&] { return Lines(ReadFile(pids)).size() == 2; })) << "the program and its child to start";
  const pid_t child = std::stoi(Lines(ReadFile(pids))[0]), program_pid = std::stoi(Lines(ReadFile(pids))[1]);
  EXPECT_TRUE(Alive(child));
  EXPECT_EQ(Launchctl({"bootout", domain_ + "/test.family"}).status, 0);
  EXPECT_FALSE(Alive(program_pid));
  EXPECT_TRUE(WaitUntil([&] { return !Alive(child); })) << "the program's child " << child << " to end";
}

}  // namespace
}  // namespace lensward_test
