#include "foundation.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "dispatch.h"
#include "platform_paths.h"

namespace platform::foundation {

// ---- UUID ---------------------------------------------------------------------------------

Uuid Uuid::Random() {
  Uuid uuid;
  size_t filled = 0;
  while (filled < sizeof uuid.bytes_) {
    ssize_t n = getrandom(uuid.bytes_ + filled, sizeof uuid.bytes_ - filled, 0);
    if (n > 0) {
      filled += static_cast<size_t>(n);
    } else if (errno != EINTR) {
      FatalError("no source of random numbers");
    }
  }
  uuid.bytes_[6] = static_cast<uint8_t>((uuid.bytes_[6] & 0x0f) | 0x40);
  uuid.bytes_[8] = static_cast<uint8_t>((uuid.bytes_[8] & 0x3f) | 0x80);
  return uuid;
}

std::optional<Uuid> Uuid::Parse(const std::string& text) {
  if (text.size() != 36) return std::nullopt;
  Uuid uuid;
  size_t byte = 0;
  for (size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = hex(text[i]), lo = hex(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    uuid.bytes_[byte++] = static_cast<uint8_t>(hi * 16 + lo);
    i += 2;
  }
  return uuid;
}

std::string Uuid::ToString() const {
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[bytes_[i] >> 4];
    text += kHex[bytes_[i] & 15];
  }
  return text;
}

bool Uuid::operator==(const Uuid& other) const { return std::memcmp(bytes_, other.bytes_, 16) == 0; }

// ---- property lists -------------------------------------------------------------------------

const PlistDictionary* PlistValue::AsDictionary() const {
  auto dict = std::get_if<std::shared_ptr<PlistDictionary>>(&value);
  return dict && *dict ? dict->get() : nullptr;
}

namespace {

PlistValue FromNode(plist_t node, int depth = 0) {
  PlistValue out;
  if (!node || depth > 64) return out;
  switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
      char* text = nullptr;
      plist_get_string_val(node, &text);
      if (text) {
        out.value = std::string(text);
        free(text);
      }
      break;
    }
    case PLIST_BOOLEAN: {
      uint8_t flag = 0;
      plist_get_bool_val(node, &flag);
      out.value = flag != 0;
      break;
    }
    case PLIST_UINT: {
      uint64_t number = 0;
      plist_get_uint_val(node, &number);
      out.value = static_cast<int64_t>(number);
      break;
    }
    case PLIST_REAL: {
      double number = 0;
      plist_get_real_val(node, &number);
      out.value = number;
      break;
    }
    case PLIST_DATA: {
      char* bytes = nullptr;
      uint64_t length = 0;
      plist_get_data_val(node, &bytes, &length);
      out.value = Data(bytes, bytes + length);
      free(bytes);
      break;
    }
    case PLIST_ARRAY: {
      auto array = std::make_shared<PlistArray>();
      uint32_t count = plist_array_get_size(node);
      for (uint32_t i = 0; i < count; ++i) array->push_back(FromNode(plist_array_get_item(node, i), depth + 1));
      out.value = array;
      break;
    }
    case PLIST_DICT: {
      auto dict = std::make_shared<PlistDictionary>();
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, it, &key, &item);
        if (!item) {
          free(key);
          break;
        }
        if (key) (*dict)[key] = FromNode(item, depth + 1);
        free(key);
      }
      free(it);
      out.value = dict;
      break;
    }
    default:
      break;
  }
  return out;
}

plist_t ToNode(const PlistValue& value) {
  if (auto text = std::get_if<std::string>(&value.value)) return plist_new_string(text->c_str());
  if (auto number = std::get_if<int64_t>(&value.value)) return plist_new_uint(static_cast<uint64_t>(*number));
  if (auto number = std::get_if<double>(&value.value)) return plist_new_real(*number);
  if (auto flag = std::get_if<bool>(&value.value)) return plist_new_bool(*flag ? 1 : 0);
  if (auto data = std::get_if<Data>(&value.value))
    return plist_new_data(reinterpret_cast<const char*>(data->data()), data->size());
  if (auto array = std::get_if<std::shared_ptr<PlistArray>>(&value.value)) {
    plist_t node = plist_new_array();
    if (*array)
      for (const auto& item : **array)
        if (plist_t child = ToNode(item)) plist_array_append_item(node, child);
    return node;
  }
  if (auto dict = std::get_if<std::shared_ptr<PlistDictionary>>(&value.value)) {
    plist_t node = plist_new_dict();
    if (*dict)
      for (const auto& [key, item] : **dict)
        if (plist_t child = ToNode(item)) plist_dict_set_item(node, key.c_str(), child);
    return node;
  }
  return nullptr;
}

bool ReadFile(const std::string& path, Data* out, size_t limit = 512u << 20) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  if (size < 0 || static_cast<uint64_t>(size) > limit) return false;
  in.seekg(0);
  out->resize(static_cast<size_t>(size));
  return size == 0 || static_cast<bool>(in.read(reinterpret_cast<char*>(out->data()), size));
}

std::string DirName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool ParsePropertyList(const Data& bytes, PlistValue* out) {
  if (bytes.empty() || bytes.size() > UINT32_MAX) return false;
  plist_t root = nullptr;
  plist_from_memory(reinterpret_cast<const char*>(bytes.data()), static_cast<uint32_t>(bytes.size()), &root);
  if (!root) return false;
  *out = FromNode(root);
  plist_free(root);
  return true;
}

bool ReadPropertyListFile(const std::string& path, PlistValue* out) {
  Data bytes;
  return ReadFile(path, &bytes) && ParsePropertyList(bytes, out);
}

bool WritePropertyListFile(const std::string& path, const PlistValue& value, bool binary) {
  plist_t root = ToNode(value);
  if (!root) return false;
  char* xml = nullptr;
  uint32_t length = 0;
  if (binary) {
    plist_to_bin(root, &xml, &length);
  } else {
    plist_to_xml(root, &xml, &length);
  }
  plist_free(root);
  if (!xml) return false;
  MakeDirs(DirName(path), 0700);
  std::string temp = path + ".tmp." + std::to_string(getpid());
  bool ok = false;
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    size_t written = 0;
    while (written < length) {
      ssize_t n = write(fd, xml + written, length - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      written += static_cast<size_t>(n);
    }
    ok = written == length && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (ok) ok = rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) unlink(temp.c_str());
  }
  free(xml);
  return ok;
}

// ---- user defaults ------------------------------------------------------------------------------

UserDefaults& UserDefaults::Standard() {
  static UserDefaults* defaults = [] {
    std::string domain = Bundle::Main().BundleIdentifier();
    if (domain.empty()) domain = BaseName(ExecutablePath());
    return new UserDefaults(domain);
  }();
  return *defaults;
}

UserDefaults::UserDefaults(const std::string& domain) : domain_(domain) {}

std::string UserDefaults::Path() const { return ResolveFixedPath("~/Library/Preferences/" + domain_ + ".plist"); }

void UserDefaults::LoadLocked() {
  // Read again whenever the file changed (also by another process) or moved.
  std::string path = Path();
  struct stat st {};
  int64_t stamp = stat(path.c_str(), &st) == 0
                      ? (static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec) ^ (st.st_size << 1) ^
                            static_cast<int64_t>(st.st_ino)
                      : -1;
  if (loaded_ && path == loadedPath_ && stamp == loadedStamp_) return;
  values_.clear();
  PlistValue root;
  if (ReadPropertyListFile(path, &root))
    if (const PlistDictionary* dict = root.AsDictionary()) values_ = *dict;
  loaded_ = true;
  loadedPath_ = path;
  loadedStamp_ = stamp;
}

void UserDefaults::SaveLocked() {
  PlistValue root;
  root.value = std::make_shared<PlistDictionary>(values_);
  std::string path = Path();
  if (!WritePropertyListFile(path, root, true)) LogError("Can't write user defaults %s", path.c_str());
}

std::optional<Data> UserDefaults::DataForKey(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  LoadLocked();
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  if (const Data* data = it->second.AsData()) return *data;
  return std::nullopt;
}

std::optional<std::string> UserDefaults::StringForKey(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  LoadLocked();
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  if (const std::string* text = it->second.AsString()) return *text;
  return std::nullopt;
}

void UserDefaults::SetData(const std::string& key, const Data& data) {
  std::lock_guard<std::mutex> lock(mu_);
  LoadLocked();
  values_[key] = PlistValue(data);
  SaveLocked();
}

void UserDefaults::SetString(const std::string& key, const std::string& text) {
  std::lock_guard<std::mutex> lock(mu_);
  LoadLocked();
  values_[key] = PlistValue(text);
  SaveLocked();
}

void UserDefaults::RemoveObject(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  LoadLocked();
  if (values_.erase(key) > 0) SaveLocked();
}

// ---- bundles ----------------------------------------------------------------------------------

std::string ExecutablePath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  buf[n] = '\0';
  return buf;
}

Bundle::Bundle(std::string path) : path_(std::move(path)) {
  PlistValue root;
  if (ReadPropertyListFile(path_ + "/Contents/Info.plist", &root))
    if (const PlistDictionary* dict = root.AsDictionary()) info_ = *dict;
}

const Bundle& Bundle::Main() {
  static Bundle* bundle = [] {
    std::string exe = foundation::ExecutablePath();
    std::string macos = DirName(exe);
    std::string contents = DirName(macos);
    if (BaseName(macos) == "MacOS" && BaseName(contents) == "Contents") return new Bundle(DirName(contents));
    return new Bundle(macos);
  }();
  const char* setting = std::getenv("PELLIX_PLATFORM_MAIN_BUNDLE");
  if (!setting || !*setting) return *bundle;
  // Bundles handed out stay valid for the life of the process: one per folder named.
  static std::mutex mu;
  static std::map<std::string, Bundle*>* named = new std::map<std::string, Bundle*>();
  std::lock_guard<std::mutex> lock(mu);
  Bundle*& entry = (*named)[setting];
  if (!entry) entry = new Bundle(setting);
  return *entry;
}

std::shared_ptr<Bundle> Bundle::AtPath(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
  return std::make_shared<Bundle>(path);
}

PlistValue Bundle::ObjectForInfoDictionaryKey(const std::string& key) const {
  auto it = info_.find(key);
  return it == info_.end() ? PlistValue() : it->second;
}

std::string Bundle::BundleIdentifier() const {
  PlistValue value = ObjectForInfoDictionaryKey("CFBundleIdentifier");
  const std::string* id = value.AsString();
  return id ? *id : std::string();
}

std::string Bundle::ExecutablePath() const {
  PlistValue value = ObjectForInfoDictionaryKey("CFBundleExecutable");
  const std::string* name = value.AsString();
  return name ? path_ + "/Contents/MacOS/" + *name : std::string();
}

std::string Bundle::PathForResource(const std::string& name, const std::string& type) const {
  if (name.empty() || name.find('/') != std::string::npos || type.find('/') != std::string::npos) return std::string();
  const std::string path = path_ + "/Contents/Resources/" + name + (type.empty() ? "" : "." + type);
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? path : std::string();
}

int CompareNumeric(const std::string& a, const std::string& b) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      size_t ei = i, ej = j;
      while (ei < a.size() && digit(a[ei])) ++ei;
      while (ej < b.size() && digit(b[ej])) ++ej;
      size_t si = i, sj = j;
      while (si + 1 < ei && a[si] == '0') ++si;  // leading zeros do not count
      while (sj + 1 < ej && b[sj] == '0') ++sj;
      size_t li = ei - si, lj = ej - sj;
      if (li != lj) return li < lj ? -1 : 1;
      int c = a.compare(si, li, b, sj, lj);
      if (c != 0) return c < 0 ? -1 : 1;
      i = ei;
      j = ej;
      continue;
    }
    unsigned char ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[j]);
    if (ca != cb) return ca < cb ? -1 : 1;
    ++i;
    ++j;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

// ---- log ------------------------------------------------------------------------------------------

namespace {
std::mutex gLogMu;
LogCaptureHook gLogHook;
LogRecordHook gRecordHook;

const char* LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug: return "debug";
    case LogLevel::kInfo: return "info";
    case LogLevel::kDefault: return "default";
    case LogLevel::kError: return "error";
    case LogLevel::kFault: return "fault";
  }
  return "default";
}

std::string Format(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return std::string();
  std::string text(static_cast<size_t>(n), '\0');
  vsnprintf(text.data(), text.size() + 1, format, args);
  return text;
}
}  // namespace

namespace {
void Emit(const std::string& subsystem, const std::string& category, LogLevel level, const std::string& text) {
  LogCaptureHook hook;
  LogRecordHook recordHook;
  {
    std::lock_guard<std::mutex> lock(gLogMu);
    hook = gLogHook;
    recordHook = gRecordHook;
  }
  if (recordHook) {
    recordHook(LogRecord{subsystem, category, level, text});
    return;
  }
  if (hook) {
    hook(level, text);
    return;
  }
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm {};
  localtime_r(&ts.tv_sec, &tm);
  char stamp[64];
  strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::string name = BaseName(ExecutablePath());
  std::lock_guard<std::mutex> lock(gLogMu);
  std::string where = subsystem.empty() ? std::string() : " [" + subsystem + ":" + category + "]";
  std::fprintf(stderr, "%s.%06ld %s[%d] <%s>%s %s\n", stamp, ts.tv_nsec / 1000, name.c_str(), getpid(),
               LevelName(level), where.c_str(), text.c_str());
  std::fflush(stderr);
}
}  // namespace

void LogMessage(LogLevel level, const std::string& text) { Emit(std::string(), std::string(), level, text); }

void SetLogRecordHook(LogRecordHook hook) {
  std::lock_guard<std::mutex> lock(gLogMu);
  gRecordHook = std::move(hook);
}

OSLog::OSLog(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void OSLog::Log(LogLevel level, const std::string& text) const { Emit(subsystem_, category_, level, text); }

void OSLog::Logf(LogLevel level, const char* format, ...) const {
  va_list args;
  va_start(args, format);
  std::string text = Format(format, args);
  va_end(args);
  Emit(subsystem_, category_, level, text);
}

void NSLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = Format(format, args);
  va_end(args);
  LogMessage(LogLevel::kDefault, text);
}

void LogError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = Format(format, args);
  va_end(args);
  LogMessage(LogLevel::kError, text);
}

void LogInfo(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = Format(format, args);
  va_end(args);
  LogMessage(LogLevel::kInfo, text);
}

void SetLogCaptureHook(LogCaptureHook hook) {
  std::lock_guard<std::mutex> lock(gLogMu);
  gLogHook = std::move(hook);
}

void FatalError(const std::string& message) {
  LogMessage(LogLevel::kFault, "Fatal error: " + message);
  std::abort();
}

// ---- main loop ------------------------------------------------------------------------------------

namespace {
int gWakePipe[2] = {-1, -1};
std::once_flag gWakeOnce;

void OnSignal(int) {
  int saved = errno;
  char byte = 1;
  (void)!write(gWakePipe[1], &byte, 1);
  errno = saved;
}

void SetUpWakePipe() {
  std::call_once(gWakeOnce, [] {
    if (pipe2(gWakePipe, O_CLOEXEC | O_NONBLOCK) != 0) FatalError("Can't create the main loop's pipe");
  });
}
}  // namespace

void RunMainLoop() {
  SetUpWakePipe();
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  for (;;) {
    pollfd pfd{gWakePipe[0], POLLIN, 0};
    int n = poll(&pfd, 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      char buf[64];
      while (read(gWakePipe[0], buf, sizeof buf) > 0) {
      }
      break;
    }
  }
}

void StopMainLoop() {
  SetUpWakePipe();
  OnSignal(0);
}

void SleepForTimeInterval(double seconds) { dispatch::SleepFor(seconds); }

}  // namespace platform::foundation
