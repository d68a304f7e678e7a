#include "launch_agent.h"

#include <vector>

#include "foundation.h"
#include "platform_paths.h"
#include "shell_script.h"
#include "task.h"
#include "utf8.h"

namespace lensward {

namespace {

std::string Join(const std::vector<std::string>& lines, const std::string& indent) {
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + indent + lines[i];
  return text;
}

// The path with XML's three markup characters as entities; none when it holds a
// character XML cannot carry as it stands (a parser would refuse it or, for a carriage
// return, read a line feed).
std::optional<std::string> XmlText(const std::string& text) {
  std::string escaped;
  for (size_t i = 0; i < text.size();) {
    const size_t start = i;
    uint32_t code = 0;
    if (!pellix::NextCodePoint(text, &i, &code)) return std::nullopt;
    if ((code < 0x20 && code != '\t' && code != '\n') || code == 0xFFFE || code == 0xFFFF) return std::nullopt;
    switch (code) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      default:
        escaped.append(text, start, i - start);
    }
  }
  return escaped;
}

// Prints what the script wrote and its status, and ends the run with 0.
void Report(Console& console, const ShellScriptResult& result) {
  console.print("Output: " + result.output);
  console.print("Exit Status: " + std::to_string(result.status));
  console.exit(0);
}

}  // namespace

std::optional<std::string> AgentPropertyList(const std::string& programPath) {
  std::optional<std::string> path = XmlText(programPath);
  if (!path) return std::nullopt;
  return Join(
      {
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
          "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">",
          "<plist version=\"1.0\">",
          "<dict>",
          "    <key>Disabled</key>",
          "    <false/>",
          "    <key>KeepAlive</key>",
          "    <dict>",
          "        <key>SuccessfulExit</key>",
          "        <false/>",
          "    </dict>",
          "    <key>Label</key>",
          std::string("    <string>") + kAgentLabel + "</string>",
          "    <key>ProgramArguments</key>",
          "    <array>",
          "        <string>" + *path + "</string>",
          "    </array>",
          "    <key>RunAtLoad</key>",
          "    <true/>",
          "</dict>",
          "</plist>",
      },
      "");
}

std::string QuotedForEcho(const std::string& text) {
  std::string quoted;
  for (char c : text) {
    if (c == '\\') quoted += "\\\\";
    else if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  return quoted;
}

std::string FolderScript() {
  // The folders are made with fixed modes whatever the caller's umask (a missing Library
  // private, LaunchAgents readable by all, as launchd wants it; the umask is changed for
  // this step alone, launchctl and the agent get the caller's).
  return "(umask 077 && mkdir -p -m 755 \"$HOME/Library/LaunchAgents\")";
}

std::string EnableScript(const std::string& propertyList) {
  // Each step that fails ends the script with its status, so that "Exit Status: " tells
  // whether the agent was installed. The file is written to a fresh temporary beside it
  // (mktemp: mode 0600, made exclusively) and renamed into place as a file (mv -T: a
  // folder that is there by then is no place to move it into): a link planted at the
  // file's name is replaced, never written or moved through.
  return Join(
      {
          std::string("PLIST_DEST_PATH=\"$HOME/Library/LaunchAgents/") + kAgentLabel + ".plist\"",
          "if [ -d \"$PLIST_DEST_PATH\" ] && [ ! -L \"$PLIST_DEST_PATH\" ]; then echo \"Can't replace "
          "$PLIST_DEST_PATH: it is a folder\"; exit 1; fi",
          "PLIST_TEMP_PATH=\"$(mktemp \"$PLIST_DEST_PATH.XXXXXX\")\" || exit $?",
          "{ echo '" + QuotedForEcho(propertyList) +
              "' > \"$PLIST_TEMP_PATH\" && chmod 644 \"$PLIST_TEMP_PATH\" && mv -f -T \"$PLIST_TEMP_PATH\" "
              "\"$PLIST_DEST_PATH\"; } || { STATUS=$?; rm -f \"$PLIST_TEMP_PATH\"; exit $STATUS; }",
          "launchctl bootstrap gui/$(id -u) \"$PLIST_DEST_PATH\" || exit $?",
          "exit 0",
      },
      "    ");
}

std::string DisableScript() {
  // The file goes only once the agent is stopped: a failed boot-out ends the script with
  // launchctl's status and leaves the file, by which the agent can still be booted out.
  // Status 3 says that no job of the label is loaded: nothing runs, and the file goes.
  // Without the file the job is booted out by its label, so that a job loaded from a
  // file deleted since is stopped all the same, and nothing installed is no failure
  // (launchctl's and rm's messages tell it). So is it when the file cannot be read as a
  // job (damaged, or gone meanwhile): the label is known, and a file that names no job
  // could never be used to boot it out. A file that rm could not remove is a failure.
  const std::string byLabel = std::string("launchctl bootout gui/$(id -u)/") + kAgentLabel;
  return Join(
      {
          std::string("PLIST_PATH=\"$HOME/Library/LaunchAgents/") + kAgentLabel + ".plist\"",
          "if [ -e \"$PLIST_PATH\" ]; then launchctl bootout gui/$(id -u) \"$PLIST_PATH\"; else " + byLabel + "; fi",
          "STATUS=$?",
          "if [ $STATUS -eq " + std::to_string(kLaunchctlInvalid) + " ] || [ $STATUS -eq " +
              std::to_string(kLaunchctlNoFile) + " ]; then " + byLabel + "; STATUS=$?; fi",
          "[ $STATUS -eq 0 ] || [ $STATUS -eq " + std::to_string(kLaunchctlNoSuchService) + " ] || exit $STATUS",
          "rm \"$PLIST_PATH\" || { STATUS=$?; [ ! -e \"$PLIST_PATH\" ] || exit $STATUS; }",
          "exit 0",
      },
      "");
}

void enableBackgroundAgent(Console& console) {
  const std::string program = platform::foundation::Bundle::Main().BundlePath() + kAgentProgram;
  std::optional<std::string> propertyList = AgentPropertyList(program);
  if (!propertyList) {
    // Written as it stands, the file would not be a property list (or not name the agent).
    console.printError("Can't install the launch agent: the path of Lensward's bundle holds characters that a "
                       "property list cannot carry");
    console.exit(0);
    return;
  }
  const std::vector<std::string> environment = platform::foundation::UserShellEnvironment();
  ShellScriptResult folder = runShellScript(FolderScript(), environment);
  if (folder.status != 0) return Report(console, folder);
  // The file is written only into a folder that nobody but the user and root can change
  // (nor any folder on the way to it): launchd loads whatever is found there.
  const std::string agents = platform::foundation::EnvironmentValue(environment, "HOME") + "/Library/LaunchAgents";
  std::string refusal;
  if (!platform::CheckTrustedPath(agents, &refusal))
    return Report(console, {folder.output + "Can't install the launch agent: " + refusal + "\n", kStatusRefused});
  ShellScriptResult install = runShellScript(EnableScript(*propertyList), environment);
  install.output = folder.output + install.output;
  Report(console, install);
}

void disableBackgroundAgent(Console& console) {
  Report(console, runShellScript(DisableScript(), platform::foundation::UserShellEnvironment()));
}

}  // namespace lensward
