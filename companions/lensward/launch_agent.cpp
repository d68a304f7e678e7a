#include "launch_agent.h"

#include <vector>

#include "foundation.h"
#include "shell_script.h"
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
    if (!NextCodePoint(text, &i, &code)) return std::nullopt;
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

std::string EnableScript(const std::string& propertyList) {
  return Join(
      {
          std::string("PLIST_DEST_PATH=\"$HOME/Library/LaunchAgents/") + kAgentLabel + ".plist\"",
          // A user who never had a launch agent has no such folder yet.
          "umask 022 && mkdir -p \"$HOME/Library/LaunchAgents\"",  // modes 0755/0644, whatever the user's umask
          "echo '" + QuotedForEcho(propertyList) + "' > \"$PLIST_DEST_PATH\"",
          "launchctl bootstrap gui/$(id -u) \"$PLIST_DEST_PATH\"",
          "exit 0",
      },
      "    ");
}

std::string DisableScript() {
  return Join(
      {
          std::string("PLIST_PATH=\"$HOME/Library/LaunchAgents/") + kAgentLabel + ".plist\"",
          "launchctl bootout gui/$(id -u) \"$PLIST_PATH\"",
          "rm \"$PLIST_PATH\"",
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
  Report(console, runShellScript(EnableScript(*propertyList)));
}

void disableBackgroundAgent(Console& console) { Report(console, runShellScript(DisableScript())); }

}  // namespace lensward
