// The work of the switches "-enableBackgroundAgent" and "-disableBackgroundAgent":
// installing and removing the per-user launch agent oculet-backgroundagent, whose
// program lies in Lensward's bundle at "Contents/MacOS/oculet-backgroundagent".
//
// Both run short zsh scripts (the property list written into ~/Library/LaunchAgents
// and loaded into the user's GUI domain with launchctl, or unloaded and deleted), print
// what they wrote and the status, and end the run with 0 whatever happened. The status
// is that of the step that failed, 0 when all went well: for the install making the
// folder, the folder's check (1: others could change it), writing the file or
// launchctl's bootstrap; for the removal launchctl's bootout (the file is then left) or
// deleting the file. A file launchctl cannot read as a job does not keep the agent: the
// job is then booted out by its label, and the file goes. The shell's HOME is the caller's, or the platform's home folder
// of the user when the caller has none (platform::foundation::UserShellEnvironment).
#pragma once

#include <optional>
#include <string>

#include "console.h"

namespace lensward {

inline constexpr const char* kAgentLabel = "com.nordquill.backgroundagent";
inline constexpr const char* kAgentProgram = "/Contents/MacOS/oculet-backgroundagent";
// The status of an install refused because others could change the LaunchAgents folder.
inline constexpr int kStatusRefused = 1;
// launchctl's status for a bootout of a label that is not loaded.
inline constexpr int kLaunchctlNoSuchService = 3;
// launchctl's statuses for a bootout by a property list that is gone, or that is not a
// job's property list.
inline constexpr int kLaunchctlNoFile = 2;
inline constexpr int kLaunchctlInvalid = 22;

// Each ends the run through the console.
void enableBackgroundAgent(Console& console);
void disableBackgroundAgent(Console& console);

// The agent's property list for the program path: XML, four spaces per level, no newline
// after the closing tag. The path enters with "&", "<" and ">" as entities. None when the
// path holds what XML cannot carry as it stands (bytes that are not UTF-8, control
// characters other than tab and line feed, a carriage return, U+FFFE, U+FFFF).
std::optional<std::string> AgentPropertyList(const std::string& programPath);

// The text as it stands inside a single-quoted argument of zsh's echo: backslashes
// doubled first (echo reads them as escapes), then every ' closing the quotes, escaped
// and reopening them ('\'').
std::string QuotedForEcho(const std::string& text);

// The install's scripts: the LaunchAgents folder made, and (once the folder was found
// trusted) the property list text written and loaded; and the removal script.
std::string FolderScript();
std::string EnableScript(const std::string& propertyList);
std::string DisableScript();

}  // namespace lensward
