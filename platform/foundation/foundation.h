// Foundation stand-in: UUIDs, property-list values, user defaults, bundles, the log
// (default log, unified log with subsystem and category, NSLog), the main loop, thread
// sleeps, numeric string comparison. Child processes are in task.h, the workspace's
// application lookup in workspace.h.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "file_io.h"

namespace platform::foundation {

// ---- UUID -----------------------------------------------------------------------------

class Uuid {
 public:
  static Uuid Random();  // version 4
  static std::optional<Uuid> Parse(const std::string& text);
  // The standard 36-character form, upper-case hex.
  std::string ToString() const;
  const uint8_t* Bytes() const { return bytes_; }
  bool operator==(const Uuid& other) const;

 private:
  uint8_t bytes_[16] = {};
};

// ---- property-list values ----------------------------------------------------------------

struct PlistValue;
using PlistArray = std::vector<PlistValue>;
using PlistDictionary = std::map<std::string, PlistValue>;
using Data = std::vector<uint8_t>;

struct PlistValue {
  std::variant<std::monostate, std::string, int64_t, double, bool, Data,
               std::shared_ptr<PlistArray>, std::shared_ptr<PlistDictionary>>
      value;

  PlistValue() = default;
  PlistValue(std::string text) : value(std::move(text)) {}
  PlistValue(const char* text) : value(std::string(text)) {}
  PlistValue(int64_t number) : value(number) {}
  PlistValue(double number) : value(number) {}
  PlistValue(bool flag) : value(flag) {}
  PlistValue(Data data) : value(std::move(data)) {}

  bool IsNone() const { return std::holds_alternative<std::monostate>(value); }
  const std::string* AsString() const { return std::get_if<std::string>(&value); }
  const Data* AsData() const { return std::get_if<Data>(&value); }
  const PlistDictionary* AsDictionary() const;
};

// XML property lists are read as XML reads them (with expat): the encodings UTF-8,
// UTF-16, ISO-8859-1 and US-ASCII, the entities XML defines and character references
// (any other entity is refused), character data sections, comments and processing
// instructions. A document type may name an external definition, which is never read;
// one with declarations of its own is refused. Each element must be where a property
// list has it: one value in "plist", keys and values in turn in a dictionary (a key
// given twice keeps its last value); an integer must fit in 64 bits with a sign
// (decimal, or hexadecimal after "0x"), data must be base64, a date is checked and read
// as no value. Binary lists are read by libplist after the checks below.
//
// A list nested more deeply than kMaxPropertyListDepth levels (a value outside any
// array or dictionary is one level), or one of more than kMaxPropertyListValues values
// (arrays, dictionaries, keys and everything else; a binary list's shared objects
// counted once per reference), or a binary one whose objects refer to themselves, is
// refused: a binary one before the parser, which descends by recursion, sees it. So is a
// list holding a NUL character (in a binary list's strings, anywhere in an XML one), and
// a binary one holding an integer that does not fit in 64 bits with a sign. Reading
// takes time and memory linear in the list's size.
inline constexpr size_t kMaxPropertyListDepth = 64;
inline constexpr uint64_t kMaxPropertyListValues = uint64_t(1) << 20;
// The largest property list file read unless the reader allows more.
inline constexpr uint64_t kMaxPropertyListFileBytes = uint64_t(8) << 20;
// The parser copies a binary list's shared object for every reference to it. What a
// list expands to (the bytes of its strings and data at every reference, plus
// kPropertyListValueBytes for every value) may be at most kMaxPropertyListExpansion
// times its own size, or times kMaxPropertyListFileBytes for a smaller list, and never
// more than that times the reader's file limit: the time and memory of a read follow the
// size of what is read, whatever the reader admits. No list that shares nothing comes
// near it.
inline constexpr uint64_t kPropertyListValueBytes = 16;
inline constexpr uint64_t kMaxPropertyListExpansion = 4;

// Reads an XML or binary property list; false, with the reason in *why (optional),
// when the bytes are not one or exceed the limits above (the file limit taken as the
// larger of kMaxPropertyListFileBytes and the bytes' size).
bool ParsePropertyList(const Data& bytes, PlistValue* out, std::string* why = nullptr);
// Reads a property list file: a regular file of at most maxBytes (symbolic links are
// followed), then parsed as above. False with *error (optional) naming the file; its
// code is ENOENT when there is no file.
bool ReadPropertyListFile(const std::string& path, PlistValue* out, pellix::FileError* error = nullptr,
                          uint64_t maxBytes = kMaxPropertyListFileBytes);
// Writes a property list (XML, or binary) atomically, with mode 0600: a fresh temporary
// file in the same folder, then a rename (see pellix::ReplaceFile). What the readers
// would refuse is not written: a value nested or counted beyond the limits above, or,
// in XML, a string that is not UTF-8 or holds a character XML cannot carry (control
// characters but tab, line feed and carriage return; U+FFFE, U+FFFF). Arrays' and
// dictionaries' items that are no value are left out.
bool WritePropertyListFile(const std::string& path, const PlistValue& value, bool binary = false,
                           pellix::FileError* error = nullptr);

// ---- user defaults ------------------------------------------------------------------------

// Per-domain settings kept in "~/Library/Preferences/<domain>.plist" (under the
// platform root), rewritten atomically on every change. A file that cannot be read
// (not a regular file, larger than kMaxUserDefaultsFileBytes, not a property list
// within the limits above) is logged once and taken as no settings.
class UserDefaults {
 public:
  // Room for the largest value a program keeps there: a picture of 8192 x 8192 pixels
  // as PNG data takes up to about 257 MiB.
  static constexpr uint64_t kMaxUserDefaultsFileBytes = uint64_t(512) << 20;

  // The domain of the main bundle's identifier (or of the executable's name).
  static UserDefaults& Standard();
  explicit UserDefaults(const std::string& domain);

  std::optional<Data> DataForKey(const std::string& key);
  std::optional<std::string> StringForKey(const std::string& key);
  void SetData(const std::string& key, const Data& data);
  void SetString(const std::string& key, const std::string& text);
  void RemoveObject(const std::string& key);
  // The file, resolved under the platform root at each access.
  std::string Path() const;

 private:
  void LoadLocked();
  void SaveLocked();
  std::mutex mu_;
  std::string domain_;
  PlistDictionary values_;
  bool loaded_ = false;
  std::string loadedPath_;
  int64_t loadedStamp_ = -1;  // modification time and size of the file last read
};

// ---- bundles ------------------------------------------------------------------------------

class Bundle {
 public:
  // The bundle holding the running executable ("<bundle>/Contents/MacOS/<exe>"); for an
  // executable outside a bundle, its folder, with an empty information dictionary.
  // PELLIX_PLATFORM_MAIN_BUNDLE, when set, names the main bundle's folder instead (a host
  // such as node runs outside any bundle; tests place it where they need it).
  static const Bundle& Main();
  // A bundle folder; null when the folder does not exist. An information dictionary
  // that cannot be read ("Contents/Info.plist" refused or not a property list) is logged
  // and taken as empty.
  static std::shared_ptr<Bundle> AtPath(const std::string& path);

  const std::string& BundlePath() const { return path_; }
  const PlistDictionary& InfoDictionary() const { return info_; }
  // The value of an information dictionary key, or none.
  PlistValue ObjectForInfoDictionaryKey(const std::string& key) const;
  std::string BundleIdentifier() const;
  std::string ExecutablePath() const;
  // "<bundle>/Contents/Resources/<name>.<type>" when that file exists; empty otherwise.
  std::string PathForResource(const std::string& name, const std::string& type) const;

  explicit Bundle(std::string path);

 private:
  std::string path_;
  PlistDictionary info_;
};

// The path of the running executable.
std::string ExecutablePath();

// Compares two texts the way a numeric string comparison does: runs of decimal digits
// compare by their numeric value (leading zeros do not count), everything else by
// character code; when all compared parts are equal, the shorter text is the lower one.
// Answers -1, 0 or 1.
int CompareNumeric(const std::string& a, const std::string& b);

// ---- log ----------------------------------------------------------------------------------

enum class LogLevel { kDebug, kInfo, kDefault, kError, kFault };

// Writes one line to the log: standard error, or the capture hook when one is set.
void LogMessage(LogLevel level, const std::string& text);
// printf-style error-level line in the default log.
void LogError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));

using LogCaptureHook = std::function<void(LogLevel, const std::string&)>;
// Sends every line to the hook instead of standard error (null: back to standard error).
void SetLogCaptureHook(LogCaptureHook hook);

// The unified log: records with a subsystem and a category (both empty for the default
// log, NSLog and the functions above).
struct LogRecord {
  std::string subsystem;
  std::string category;
  LogLevel level = LogLevel::kDefault;
  std::string text;
};
using LogRecordHook = std::function<void(const LogRecord&)>;
// Sends every record to the hook, ahead of the capture hook above (null: removes it).
void SetLogRecordHook(LogRecordHook hook);

// A log object of the unified log.
class OSLog {
 public:
  OSLog(std::string subsystem, std::string category);
  void Log(LogLevel level, const std::string& text) const;
  void Logf(LogLevel level, const char* format, ...) const __attribute__((format(printf, 3, 4)));
  const std::string& Subsystem() const { return subsystem_; }
  const std::string& Category() const { return category_; }

 private:
  std::string subsystem_;
  std::string category_;
};

// printf-style line to standard error and the system log (default level).
void NSLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Logs the message as a fault and ends the process.
[[noreturn]] void FatalError(const std::string& message);

// ---- main loop and threads -------------------------------------------------------------------

// Runs the main loop of the process until SIGTERM or SIGINT arrives (or StopMainLoop).
void RunMainLoop();
void StopMainLoop();

// Pauses the calling thread on the host clock (a manual one in tests).
void SleepForTimeInterval(double seconds);

}  // namespace platform::foundation
