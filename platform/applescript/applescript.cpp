/*
 * Turns a script's text into "do shell script" statements and runs them. A hand-written parser
 * reads one statement a line, and AppleScript caches the result the first time it compiles. When a
 * statement runs, ordinary ones go to /bin/sh, and their standard output and standard error are
 * read through two pipes. Administrator ones never reach a shell: their answer comes from a
 * settings file, after a wait, and the command and its answer are appended as a JSON line to a
 * log. RecordedAdministratorCommands reads that log back.
 */
#include "applescript.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "platform_paths.h"
#include "stand_in_settings.h"
#include "task.h"

namespace platform::applescript {

namespace foundation = platform::foundation;

namespace {

// Both names are joined to the folder PrivateRuntimeDir gives for "applescript". When that folder
// cannot be had, the defaults apply and nothing is recorded.
const char* const kSettingsFile = "settings.json";
const char* const kRecordFile = "administrator-commands.log";

// Fills the error only when a place for it was given, and always returns false so that callers can
// write "return Syntax(...)".
bool Syntax(ErrorInfo* error, const std::string& message) {
  if (error) *error = ErrorInfo{kErrorSyntax, message};
  return false;
}

// Walks the source one token at a time.
class Parser {
 public:
  explicit Parser(const std::string& source) : s_(source) {}

  // Each pass reads one statement. Blank lines and comment-only lines are skipped. A statement is
  // appended only after its whole line has been checked.
  bool Parse(std::vector<AppleScript::Statement>* statements, ErrorInfo* error) {
    for (;;) {
      SkipBlanks();
      if (AtEnd()) return true;
      if (AtLineEnd()) {
        ++i_;
        continue;
      }
      AppleScript::Statement statement;
      // Keywords match regardless of case, so "DO Shell script" is accepted. "doshell" is read as
      // one word, and it fails because its length differs from "do".
      for (const char* word : {"do", "shell", "script"}) {
        std::string found = Word();
        if (!Equal(found, word)) return Syntax(error, "Expected \"do shell script\" but found " + Shown(found) + ".");
      }
      SkipBlanks();
      if (!Literal(&statement.command, error)) return false;
      // Word returns empty at anything that is not a letter. The check after it still rejects
      // leftovers such as a digit after the literal.
      std::string next = Word();
      if (Equal(next, "with")) {
        for (const char* word : {"administrator", "privileges"}) {
          std::string found = Word();
          if (!Equal(found, word))
            return Syntax(error, "Expected \"administrator privileges\" but found " + Shown(found) + ".");
        }
        statement.withAdministratorPrivileges = true;
        next = Word();
      }
      if (!next.empty()) return Syntax(error, "Expected end of line but found " + Shown(next) + ".");
      SkipBlanks();
      if (!AtEnd() && !AtLineEnd()) return Syntax(error, "Expected end of line but found unknown token.");
      statements->push_back(std::move(statement));
    }
  }

 private:
  bool AtEnd() const { return i_ >= s_.size(); }
  // Reads s_[i_] without a bound check, so it may be called only when AtEnd() is false. Every
  // caller checks that first.
  bool AtLineEnd() const { return s_[i_] == '\n' || s_[i_] == '\r'; }

  // A "--" comment is skipped up to the line break but not past it, so Parse still sees the line
  // end.
  void SkipBlanks() {
    while (!AtEnd()) {
      if (s_[i_] == ' ' || s_[i_] == '\t') {
        ++i_;
      } else if (s_.compare(i_, 2, "--") == 0) {
        while (!AtEnd() && !AtLineEnd()) ++i_;
      } else {
        break;
      }
    }
  }

  // The next word of letters; empty at a line's end, the script's end or anything else.
  std::string Word() {
    SkipBlanks();
    size_t start = i_;
    while (!AtEnd() && std::isalpha(static_cast<unsigned char>(s_[i_]))) ++i_;
    return s_.substr(start, i_ - start);
  }

  // Describes what stands where a word was expected, for error messages. For example, "do 5"
  // reports an unknown token where "shell" was expected.
  std::string Shown(const std::string& word) const {
    if (!word.empty()) return "\"" + word + "\"";
    if (AtEnd()) return "end of script";
    if (AtLineEnd()) return "end of line";
    return "unknown token";
  }

  // The text b must be lowercase. The lengths must match too, so "dos" against "do" fails because
  // 2 is not 3.
  static bool Equal(const std::string& a, const char* b) {
    size_t n = 0;
    for (; b[n]; ++n)
      if (n >= a.size() || std::tolower(static_cast<unsigned char>(a[n])) != b[n]) return false;
    return n == a.size();
  }

  // A string literal: "...", with \" \\ \n \r \t; line feeds may stand in it as they are.
  bool Literal(std::string* text, ErrorInfo* error) {
    // On failure Word advances i_ only to describe the error; parsing stops there anyway.
    if (AtEnd() || s_[i_] != '"') return Syntax(error, "Expected a string but found " + Shown(Word()) + ".");
    ++i_;
    for (;;) {
      // The string literal was never closed. Since raw line breaks are kept, an unclosed quote
      // swallows every following line before this error is reported.
      if (AtEnd()) return Syntax(error, "Expected \"\"\" but found end of script.");
      char c = s_[i_++];
      if (c == '"') return true;
      if (c != '\\') {
        *text += c;
        continue;
      }
      if (AtEnd()) return Syntax(error, "Expected \"\"\" but found end of script.");
      switch (s_[i_++]) {
        case '"':
          *text += '"';
          break;
        case '\\':
          *text += '\\';
          break;
        case 'n':
          *text += '\n';
          break;
        case 'r':
          *text += '\r';
          break;
        case 't':
          *text += '\t';
          break;
        default:
          return Syntax(error, "Expected \"\"\" but found unknown token.");
      }
    }
  }

  // Holds a reference, so the source must outlive the Parser. Here the Parser is a temporary built
  // over source_.
  const std::string& s_;
  size_t i_ = 0;
};

struct PromptSettings {
  std::string answer = "cancelled";
  double seconds = 0;
};

PromptSettings LoadPromptSettings(const std::string& dir) {
  PromptSettings settings;
  const nlohmann::json json = ReadSettingsFile(dir + "/" + kSettingsFile, "AppleScript");
  auto answer = json.find("administratorPrompt");
  if (answer != json.end() && answer->is_string()) {
    const std::string text = answer->get<std::string>();
    // Any other string is ignored and the default "cancelled" stays.
    if (text == "approved" || text == "cancelled" || text == "failed") settings.answer = text;
  }
  auto seconds = json.find("promptSeconds");
  // Values that are not numbers, or lie outside 0..600, are ignored. For example, 700 leaves the
  // wait at 0.
  if (seconds != json.end() && seconds->is_number() && seconds->get<double>() >= 0 && seconds->get<double>() <= 600)
    settings.seconds = seconds->get<double>();
  return settings;
}

// Appends one line to the record of administrator commands.
void Record(const std::string& dir, const std::string& command, const std::string& answer) {
  nlohmann::json line = {{"command", command}, {"prompt", answer}};
  // The "replace" handler turns invalid UTF-8 in the command into replacement characters instead
  // of throwing. Indent -1 keeps each record on one line, which getline reads back.
  const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::string ignored;
  int fd = OpenPrivateFile(dir + "/" + kRecordFile, PrivateFile::kOpenOrCreate, &ignored);
  if (fd < 0) return;
  // O_APPEND is set after opening so that each write lands at the file's end instead of at offset
  // 0.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_APPEND);
  (void)!write(fd, text.data(), text.size());
  close(fd);
}

bool RunAsAdministrator(const std::string& command, ErrorInfo* error) {
  std::string problem;
  const std::string dir = PrivateRuntimeDir("applescript", &problem);
  const PromptSettings settings = dir.empty() ? PromptSettings() : LoadPromptSettings(dir);
  // The prompt stays open until the user answers.
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int64_t>(settings.seconds * 1000)));
  // Recording comes before the answer is acted on, so cancelled and failed prompts are logged too.
  if (!dir.empty()) Record(dir, command, settings.answer);
  if (settings.answer == "approved") return true;
  if (error) {
    *error = settings.answer == "failed"
                 ? ErrorInfo{kErrorAuthorizationFailed, "The administrator user name or password was incorrect."}
                 : ErrorInfo{kErrorUserCanceled, "User canceled."};
  }
  return false;
}

// Runs the command with /bin/sh as this user; reads its output and error side by side.
bool RunShell(const std::string& command, std::string* result, ErrorInfo* error) {
  auto out = foundation::Pipe::Create();
  auto err = foundation::Pipe::Create();
  if (!out || !err) {
    if (error) *error = ErrorInfo{1, "Can't make pipes for the shell"};
    return false;
  }
  foundation::Task task;
  task.SetExecutablePath("/bin/sh");
  task.SetArguments({"-c", command});
  task.SetStandardOutput(out);
  task.SetStandardError(err);
  std::string launchError;
  if (!task.Launch(&launchError)) {
    if (error) *error = ErrorInfo{1, launchError};
    return false;
  }
  std::string output, errors;
  // Both pipes are polled together, so a child that fills one pipe cannot stall while the other is
  // being read.
  pollfd fds[2] = {{out->ReadingDescriptor(), POLLIN, 0}, {err->ReadingDescriptor(), POLLIN, 0}};
  std::string* sinks[2] = {&output, &errors};
  int remaining = 2;
  while (remaining > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < 2; ++k) {
      // POLLHUP and POLLERR also trigger a read, so end of file is seen. Setting fd to -1 makes
      // poll skip that pipe from then on.
      if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char chunk[4096];
      ssize_t n = read(fds[k].fd, chunk, sizeof chunk);
      if (n > 0) {
        sinks[k]->append(chunk, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[k].fd = -1;
        --remaining;
      }
    }
  }
  task.WaitUntilExit();
  // Only one line feed is dropped, so "a\n\n" becomes "a\n".
  if (!output.empty() && output.back() == '\n') output.pop_back();
  if (!errors.empty() && errors.back() == '\n') errors.pop_back();
  // Only a normal exit with status 0 succeeds; a task ended any other way fails.
  if (task.GetTerminationReason() == foundation::Task::TerminationReason::kExit && task.TerminationStatus() == 0) {
    if (result) *result = output;
    return true;
  }
  // A status of 0 on failure becomes 1, so the error number is never 0.
  if (error) *error = ErrorInfo{task.TerminationStatus() ? task.TerminationStatus() : 1, errors};
  return false;
}

}  // namespace

bool AppleScript::CompileAndReturnError(ErrorInfo* error) {
  // Statements are parsed once; later calls reuse statements_.
  if (compiled_) return true;
  std::vector<Statement> statements;
  // Parsing goes into a local vector, so a failed compile leaves statements_ and compiled_
  // untouched.
  if (!Parser(source_).Parse(&statements, error)) return false;
  statements_ = std::move(statements);
  compiled_ = true;
  return true;
}

bool AppleScript::ExecuteAndReturnError(std::string* result, ErrorInfo* error) {
  if (!CompileAndReturnError(error)) return false;
  std::string last;
  for (const Statement& statement : statements_) {
    // The result is the last statement's output. When the last statement is an administrator one,
    // the result is empty.
    last.clear();
    if (statement.withAdministratorPrivileges) {
      if (!RunAsAdministrator(statement.command, error)) return false;
    } else if (!RunShell(statement.command, &last, error)) {
      return false;
    }
  }
  if (result) *result = last;
  return true;
}

std::vector<std::string> RecordedAdministratorCommands() {
  std::vector<std::string> lines;
  std::string problem;
  const std::string dir = PrivateRuntimeDir("applescript", &problem);
  // Returns an empty list when the folder cannot be had. A missing log also yields an empty list,
  // because getline fails at once.
  if (dir.empty()) return lines;
  std::ifstream in(dir + "/" + kRecordFile);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace platform::applescript
