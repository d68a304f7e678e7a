// The work of the switches "-enableBackgroundAgent" and "-disableBackgroundAgent":
// installing and removing the per-user launch agent oculet-backgroundagent, whose
// program lies in Lensward's bundle at "Contents/MacOS/oculet-backgroundagent".
//
// Both run a short zsh script (the property list written into ~/Library/LaunchAgents
// and loaded into the user's GUI domain with launchctl, or unloaded and deleted), print
// what it wrote and its status, and end the run with 0 whatever happened. The install
// script's status is that of the step that failed (making the folder, writing the file,
// launchctl's bootstrap), 0 when all went well.
#pragma once

#include <optional>
#include <string>

#include "console.h"

namespace lensward {

inline constexpr const char* kAgentLabel = "com.nordquill.backgroundagent";
inline constexpr const char* kAgentProgram = "/Contents/MacOS/oculet-backgroundagent";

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

// The install script for the property list text, and the removal script.
std::string EnableScript(const std::string& propertyList);
std::string DisableScript();

}  // namespace lensward
