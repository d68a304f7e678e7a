// The platform's scripting language, for the little of it the system uses: scripts of
// "do shell script" statements, each taking a string literal and optionally
// "with administrator privileges", one statement a line ("--" starts a comment).
//
// A script is compiled first: a malformed one (an unknown statement, a string literal
// that does not end, an unknown escape) fails with a syntax error. Running it runs each
// statement in order and stops at the first error:
//   - "do shell script" runs the command with "/bin/sh -c" as this user and answers
//     what it wrote to standard output (one trailing line feed dropped); a non-zero exit
//     is an error whose number is the status and whose message is standard error.
//   - "... with administrator privileges" asks for an administrator's name and password.
//     There is no such prompt here: what the user answers comes from the settings file
//     "applescript/settings.json" in the runtime folder,
//         {"administratorPrompt": "approved" | "cancelled" | "failed",  (default "cancelled")
//          "promptSeconds": 0}                   (how long the user takes to answer)
//     and the decoded command is recorded, with that answer, as one JSON line in
//     "applescript/administrator-commands.log" in the runtime folder. The command itself
//     is never run: nothing here is run with administrator rights.
#pragma once

#include <string>
#include <vector>

namespace platform::applescript {

// The error dictionary's two entries (NSAppleScriptErrorNumber, NSAppleScriptErrorMessage).
struct ErrorInfo {
  int number = 0;
  std::string message;
};

inline constexpr int kErrorSyntax = -2741;
inline constexpr int kErrorUserCanceled = -128;
inline constexpr int kErrorAuthorizationFailed = -60005;

class AppleScript {
 public:
  explicit AppleScript(std::string source) : source_(std::move(source)) {}

  const std::string& Source() const { return source_; }
  bool IsCompiled() const { return compiled_; }
  // False with a syntax error when the source is not a script of the statements above.
  bool CompileAndReturnError(ErrorInfo* error);
  // Compiles when needed and runs the statements. False with the first statement's error.
  bool ExecuteAndReturnError(std::string* result, ErrorInfo* error);

  struct Statement {
    std::string command;  // the shell command, decoded from its string literal
    bool withAdministratorPrivileges = false;
  };
  const std::vector<Statement>& Statements() const { return statements_; }

 private:
  std::string source_;
  bool compiled_ = false;
  std::vector<Statement> statements_;
};

// The commands recorded by administrator prompts so far (for the tests and the demo):
// each recorded line as it stands.
std::vector<std::string> RecordedAdministratorCommands();

}  // namespace platform::applescript
