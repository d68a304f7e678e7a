// The HAL: the device table read from the devices file, object properties,
// property listeners and the notification thread that calls them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>
#include <tuple>

#include "file_io.h"
#include "internal.h"
#include "platform_paths.h"
#include "trusted_path.h"

using namespace coreaudio_standin;
using namespace coreaudio_standin::detail;

// Keeps the device table read from the devices file and answers property queries on the system
// object and its devices. Hal is a process-wide singleton: Refresh re-reads the file whenever a
// caller needs current data, gives each device name a lasting ID, and queues change notifications.
// A detached notifier thread, started by the first listener, polls Refresh every 20 ms and hands
// queued notifications to Dispatch, which calls listener procs one at a time under callMutex_. The
// public property and listener functions check their arguments, then go through PropertyKind and
// Hal. Strings handed out are heap objects that the caller frees with CFRelease.
struct CoreAudioStringObject {
  std::string text;
};

namespace {

// Matches every selector: a listener registered with it gets both running-state and
// description-change notifications.
constexpr AudioObjectPropertySelector kWildcardSelector = 0x2A2A2A2A;  // '****'

// Every field counts, so a change of period or stepping alone still bumps the generation and
// reaches HasChanged listeners, though not StreamFormat ones.
bool SameDescription(const DeviceDescription& a, const DeviceDescription& b) {
  return std::tie(a.name, a.format, a.rate, a.channels, a.hasClientCount, a.clients, a.period, a.stepped) ==
         std::tie(b.name, b.format, b.rate, b.channels, b.hasClientCount, b.clients, b.period, b.stepped);
}

// A description of a few devices.
constexpr uint64_t kMaxDevicesFileBytes = 1 << 20;

// Reads the devices file: a regular file of this user of at most 1 MiB that nobody
// else may write to, never through a link. Anything else is reported (once) and
// taken as no file.
bool ReadFile(const std::string& path, std::string& out) {
  struct stat st {};
  pellix::FileError failure;
  std::string text;
  std::string why;
  // On success st holds the status of the file that was read, which the ownership check below
  // uses.
  if (!pellix::ReadBoundedFile(path, kMaxDevicesFileBytes, pellix::FileLinks::kRefuse, &text, &failure, &st)) {
    // A missing file is not an error and is not reported: the caller falls back to the default
    // devices.
    if (failure.code == ENOENT) return false;
    why = failure.reason;
  } else if (st.st_uid != geteuid() || pellix::OthersMayWrite(path, st)) {
    why = "it is not a file of this user alone";
  }
  // Only the last warned path is remembered, so the same refused path is reported once in a row,
  // but again after another path was warned about.
  if (!why.empty()) {
    static std::mutex warnedMutex;
    static std::string warned;
    std::lock_guard<std::mutex> lock(warnedMutex);
    if (warned != path) fprintf(stderr, "coreaudio stand-in: ignoring %s: %s\n", path.c_str(), why.c_str());
    warned = path;
    return false;
  }
  out = std::move(text);
  return true;
}

// The HAL keeps what its devices share between processes in <runtime>/coreaudio.
// While that folder is refused (another user's, open to others' writes, a link)
// the audio hardware does not run for this user; the reason is logged once.
bool HardwareRuns() {
  std::string reason;
  // An empty directory path means the folder was refused, and reason says why. The message is
  // repeated only when the reason differs from the last one logged.
  if (!platform::PrivateRuntimeDir("coreaudio", &reason).empty()) return true;
  static std::mutex loggedMutex;
  static std::string logged;
  std::lock_guard<std::mutex> lock(loggedMutex);
  if (logged != reason) fprintf(stderr, "coreaudio stand-in: the audio hardware does not run: %s\n", reason.c_str());
  logged = reason;
  return false;
}

// serial is unique to each registration, so Dispatch can tell whether this very entry is still
// registered even if the same proc and clientData were added again.
struct Listener {
  AudioObjectID id;
  AudioObjectPropertyAddress address;
  AudioObjectPropertyListenerProc proc;
  void* clientData;
  uint64_t serial;
};

// formatChanged also covers a device that left the table. runningChanged notifications come only
// from NotifyRunning.
struct Notification {
  AudioObjectID id;
  bool formatChanged;
  bool runningChanged = false;  // the device started or stopped rendering; its description is the same
};

class Hal {
 public:
  static Hal& Get() {
    // Never destroyed, so listener calls and render threads can still reach it after static
    // destructors run.
    static Hal* hal = new Hal;  // lives as long as the process: callbacks may still arrive at exit
    return *hal;
  }

  // Re-reads the devices file and queues notifications for devices whose description changed.
  void Refresh() {
    // The path is fetched on every call, and a changed path forces a re-parse even when the text
    // is equal.
    std::string path = DevicesFilePath();
    std::string content;
    bool exists = ReadFile(path, content);
    bool notify = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A missing file is stored as this marker, so repeated misses compare equal at the next line
      // and skip the re-parse.
      if (!exists) content = "\n(default devices)";  // never the text of a file
      if (loaded_ && path == path_ && content == content_) return;
      // The first load bumps generations but queues nothing, so no listener is told about the
      // initial table.
      bool first = !loaded_;
      loaded_ = true;
      path_ = path;
      content_ = content;
      std::vector<std::string> warnings;
      std::vector<DeviceDescription> devices = exists ? ParseDevices(content, &warnings) : DefaultDevices();
      for (const auto& w : warnings) fprintf(stderr, "coreaudio stand-in: %s\n", w.c_str());
      std::map<AudioObjectID, DeviceDescription> next;
      // order_ is rebuilt each time in file order, skipping duplicates; DeviceIDs returns it as
      // is.
      order_.clear();
      for (const auto& d : devices) {
        // Entries in byName_ and byId_ are never erased, so a device that leaves the file and
        // returns keeps its ID. For example, A and B get 0x40 and 0x41; if A is removed and listed
        // again, it is 0x40 once more.
        auto& state = byName_[d.name];
        if (!state) {
          state = std::make_shared<DeviceState>();
          state->id = nextId_++;
          state->name = d.name;
          byId_[state->id] = state;
        }
        // Only the first section of a name counts. A later section with the same name changes
        // neither its description nor its place in order_.
        if (next.count(state->id)) continue;  // the first section of a name wins
        next[state->id] = d;
        order_.push_back(state->id);
      }
      // Walking byId_ rather than next also visits devices that just left the file, so their
      // listeners hear of the removal.
      for (auto& [id, state] : byId_) {
        auto was = present_.find(id);
        auto now = next.find(id);
        bool existed = was != present_.end(), exists = now != next.end();
        if (!existed && !exists) continue;
        if (existed && exists && SameDescription(was->second, now->second)) continue;
        // Bumped for any change, added or removed devices included; render engines compare it with
        // the value they last saw to know they must re-read the description.
        state->generation.fetch_add(1);
        // Devices that just appeared have no listeners to tell, since AddListener requires an
        // existing object.
        if (first || !existed) continue;
        bool formatChanged = !exists || was->second.format != now->second.format ||
                             was->second.rate != now->second.rate || was->second.channels != now->second.channels;
        pending_.push_back({id, formatChanged});
        notify = true;
      }
      present_ = std::move(next);
    }
    // Notified after mutex_ is released, so the woken notifier does not block on it at once.
    if (notify) notifyCv_.notify_all();
  }

  std::vector<AudioObjectID> DeviceIDs() {
    Refresh();
    std::lock_guard<std::mutex> lock(mutex_);
    return order_;
  }

  // With refresh false, only the last loaded table is read and the file is not opened; the render
  // thread reads it that way.
  bool Describe(AudioObjectID id, DeviceDescription& out, bool refresh = true) {
    if (refresh) Refresh();
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = present_.find(id);
    if (it == present_.end()) return false;
    out = it->second;
    return true;
  }

  // No Refresh here, unlike ByName, so it never reads the file; IDs stay valid because entries are
  // never removed.
  std::shared_ptr<DeviceState> ById(AudioObjectID id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = byId_.find(id);
    return it == byId_.end() ? nullptr : it->second;
  }

  std::shared_ptr<DeviceState> ByName(const std::string& name) {
    Refresh();
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = byName_.find(name);
    return it == byName_.end() ? nullptr : it->second;
  }

  OSStatus AddListener(AudioObjectID id, const AudioObjectPropertyAddress& address,
                       AudioObjectPropertyListenerProc proc, void* clientData) {
    // Refresh first, so a device's initial description is loaded before the notifier starts
    // comparing against it.
    Refresh();
    {
      std::lock_guard<std::mutex> lock(listenersMutex_);
      // The listener is added before notifierRunning_ is checked. If a stopping notifier saw an
      // empty list, it has already cleared the flag, and a new thread is started below.
      listeners_.push_back({id, address, proc, clientData, ++serial_});
    }
    std::lock_guard<std::mutex> lock(notifyMutex_);
    if (!notifierRunning_) {
      notifierRunning_ = true;
      // Detached: the thread ends itself once no listener remains, clearing notifierRunning_ under
      // notifyMutex_.
      std::thread([this] { NotifierLoop(); }).detach();
    }
    return noErr;
  }

  // Removes only the first entry that matches exactly, so a listener registered twice needs two
  // removals.
  OSStatus RemoveListener(AudioObjectID id, const AudioObjectPropertyAddress& address,
                          AudioObjectPropertyListenerProc proc, void* clientData) {
    bool found = false;
    {
      std::lock_guard<std::mutex> lock(listenersMutex_);
      for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
        if (it->id == id && it->address.mSelector == address.mSelector && it->address.mScope == address.mScope &&
            it->address.mElement == address.mElement && it->proc == proc && it->clientData == clientData) {
          listeners_.erase(it);
          found = true;
          break;
        }
      }
    }
    if (!found) return kAudioHardwareUnknownPropertyError;
    // Wait for a call in progress, unless this is that call.
    if (std::this_thread::get_id() != notifierId_.load()) std::lock_guard<std::mutex> wait(callMutex_);
    return noErr;
  }

  // Queues a notification of the device's running state for its listeners of it, if any.
  void NotifyRunning(AudioObjectID id) {
    {
      // The notification is queued only if some listener of the device watches IsRunning or the
      // wildcard, so pending_ does not grow while nobody listens.
      std::lock_guard<std::mutex> lock(listenersMutex_);
      bool listened = false;
      for (const auto& l : listeners_)
        listened |= l.id == id && (l.address.mSelector == kAudioDevicePropertyDeviceIsRunning ||
                                   l.address.mSelector == kWildcardSelector);
      if (!listened) return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pending_.push_back({id, false, true});
    }
    notifyCv_.notify_all();
  }

  int CountListeners(AudioObjectID id) {
    std::lock_guard<std::mutex> lock(listenersMutex_);
    int n = 0;
    for (const auto& l : listeners_) n += l.id == id;
    return n;
  }

 private:
  // Runs while any listener is registered: re-reads the devices file every
  // 20 ms and calls the listeners of devices that changed.
  void NotifierLoop() {
    // Recorded so that RemoveListener, called from inside a listener proc, can tell that it is on
    // this thread.
    notifierId_ = std::this_thread::get_id();
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(notifyMutex_);
        // Waking early on notify_all or after 20 ms are handled alike: either way the loop checks
        // listeners and refreshes.
        notifyCv_.wait_for(lock, std::chrono::milliseconds(20));
        std::lock_guard<std::mutex> listeners(listenersMutex_);
        // The lock order is notifyMutex_, then listenersMutex_, then mutex_. Exiting under
        // notifyMutex_ keeps the flag consistent with AddListener, and queued notifications are
        // dropped with the thread.
        if (listeners_.empty()) {
          notifierRunning_ = false;
          notifierId_ = std::thread::id();
          std::lock_guard<std::mutex> state(mutex_);
          pending_.clear();
          return;
        }
      }
      // Called with no lock held, because Refresh takes mutex_ and reads the file itself.
      Refresh();
      std::vector<Notification> pending;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Swapping the queue out lets listener procs call back into the HAL without mutex_ held.
        pending.swap(pending_);
      }
      for (const auto& n : pending) Dispatch(n);
    }
  }

  void Dispatch(const Notification& n) {
    // Targets are copied under listenersMutex_ and called with it released, so a proc may add or
    // remove listeners.
    std::vector<Listener> targets;
    {
      std::lock_guard<std::mutex> lock(listenersMutex_);
      for (const auto& l : listeners_) {
        AudioObjectPropertySelector s = l.address.mSelector;
        bool wanted = n.runningChanged ? s == kAudioDevicePropertyDeviceIsRunning
                                       : s == kAudioDevicePropertyDeviceHasChanged ||
                                             (n.formatChanged && s == kAudioDevicePropertyStreamFormat);
        if (l.id == n.id && (wanted || s == kWildcardSelector)) targets.push_back(l);
      }
    }
    for (const auto& t : targets) {
      // One proc runs at a time; RemoveListener waits on this mutex.
      std::lock_guard<std::mutex> call(callMutex_);
      bool still = false;
      {
        std::lock_guard<std::mutex> lock(listenersMutex_);
        // A target removed after the snapshot was taken is skipped, matched by its serial.
        for (const auto& l : listeners_) still |= l.serial == t.serial;
      }
      if (!still) continue;
      AudioObjectPropertyAddress address = t.address;
      // A wildcard listener is given the concrete selector that changed: IsRunning or HasChanged.
      if (address.mSelector == kWildcardSelector)
        address.mSelector = n.runningChanged ? kAudioDevicePropertyDeviceIsRunning : kAudioDevicePropertyDeviceHasChanged;
      // Each call carries a single address.
      t.proc(t.id, 1, &address, t.clientData);
    }
  }

  // Guards everything from here down to pending_.
  std::mutex mutex_;
  bool loaded_ = false;
  std::string path_, content_;
  std::map<std::string, std::shared_ptr<DeviceState>> byName_;
  std::map<AudioObjectID, std::shared_ptr<DeviceState>> byId_;
  std::map<AudioObjectID, DeviceDescription> present_;
  std::vector<AudioObjectID> order_;
  // IDs grow from this value and are never reused.
  AudioObjectID nextId_ = 0x40;
  std::vector<Notification> pending_;

  // Guards listeners_ and serial_.
  std::mutex listenersMutex_;
  std::vector<Listener> listeners_;
  uint64_t serial_ = 0;
  std::mutex callMutex_;

  std::mutex notifyMutex_;
  std::condition_variable notifyCv_;
  bool notifierRunning_ = false;  // a notifier thread runs (it stops itself)
  std::atomic<std::thread::id> notifierId_{};
};

// At most nine digits, so the value fits in a long without overflow. An empty string, a sign or
// any other character is refused; "12" gives 12.
bool ParseCount(const std::string& text, long& out) {
  if (text.empty() || text.size() > 9) return false;
  long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

enum class Kind { None, Devices, Name, StreamFormat, NominalRate, HasChanged, ClientCount, IsRunning };

// device is filled only for device IDs. The system object has only Devices and Name; ClientCount
// exists only on devices whose description has a client count.
Kind PropertyKind(AudioObjectID id, const AudioObjectPropertyAddress* address, DeviceDescription& device) {
  if (!address) return Kind::None;
  if (id == kAudioObjectSystemObject) {
    if (address->mSelector == kAudioHardwarePropertyDevices) return Kind::Devices;
    if (address->mSelector == kAudioObjectPropertyName) return Kind::Name;
    return Kind::None;
  }
  // Describe refreshes, so each property query follows the current file.
  if (!Hal::Get().Describe(id, device)) return Kind::None;
  switch (address->mSelector) {
    case kAudioObjectPropertyName: return Kind::Name;
    case kAudioDevicePropertyStreamFormat: return Kind::StreamFormat;
    case kAudioDevicePropertyNominalSampleRate: return Kind::NominalRate;
    case kAudioDevicePropertyDeviceHasChanged: return Kind::HasChanged;
    case kAudioDevicePropertyDeviceIsRunning: return Kind::IsRunning;
    case kDevicePropertyInputClientCount: return device.hasClientCount ? Kind::ClientCount : Kind::None;
    default: return Kind::None;
  }
}

// Refreshes the table through Describe, so an ID whose device left the file is no longer an
// object.
bool IsObject(AudioObjectID id) {
  DeviceDescription d;
  return id == kAudioObjectSystemObject || Hal::Get().Describe(id, d);
}

}  // namespace

// --- strings ---------------------------------------------------------------

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* text, CFStringEncoding) {
  if (!text) return nullptr;
  // The caller owns the result and frees it with CFRelease.
  return new CoreAudioStringObject{text};
}

Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex bufferSize, CFStringEncoding encoding) {
  if (!string || !buffer || encoding != kCFStringEncodingUTF8) return false;
  // Room is needed for the terminating NUL: "abc" needs a bufferSize of 4.
  if (CFIndex(string->text.size()) + 1 > bufferSize) return false;
  memcpy(buffer, string->text.c_str(), string->text.size() + 1);
  return true;
}

CFIndex CFStringGetLength(CFStringRef string) { return string ? CFIndex(string->text.size()) : 0; }

void CFRelease(CFTypeRef object) { delete static_cast<const CoreAudioStringObject*>(object); }

// --- objects and properties -------------------------------------------------

Boolean AudioObjectHasProperty(AudioObjectID id, const AudioObjectPropertyAddress* address) {
  DeviceDescription device;
  return PropertyKind(id, address, device) != Kind::None;
}

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID id, const AudioObjectPropertyAddress* address, UInt32,
                                        const void*, UInt32* outDataSize) {
  // Checked before IsObject, so a null pointer is reported as an illegal operation even for an
  // unknown ID.
  if (!outDataSize || !address) return kAudioHardwareIllegalOperationError;
  if (!IsObject(id)) return kAudioHardwareBadObjectError;
  DeviceDescription device;
  switch (PropertyKind(id, address, device)) {
    case Kind::Devices:
      if (!HardwareRuns()) return kAudioHardwareNotRunningError;
      *outDataSize = UInt32(Hal::Get().DeviceIDs().size() * sizeof(AudioObjectID));
      return noErr;
    case Kind::Name:
    // Both values are strings handed out by reference.
    case Kind::ClientCount: *outDataSize = sizeof(CFStringRef); return noErr;
    case Kind::StreamFormat: *outDataSize = sizeof(AudioStreamBasicDescription); return noErr;
    case Kind::NominalRate: *outDataSize = sizeof(Float64); return noErr;
    case Kind::HasChanged:
    case Kind::IsRunning: *outDataSize = sizeof(UInt32); return noErr;
    case Kind::None: break;
  }
  return kAudioHardwareUnknownPropertyError;
}

OSStatus AudioObjectGetPropertyData(AudioObjectID id, const AudioObjectPropertyAddress* address, UInt32, const void*,
                                    UInt32* ioDataSize, void* outData) {
  if (!ioDataSize || !outData || !address) return kAudioHardwareIllegalOperationError;
  if (!IsObject(id)) return kAudioHardwareBadObjectError;
  DeviceDescription device;
  Kind kind = PropertyKind(id, address, device);
  // Copies exactly size bytes, or fails without writing when the caller's buffer is smaller.
  auto give = [&](const void* data, UInt32 size) -> OSStatus {
    if (*ioDataSize < size) return kAudioHardwareBadPropertySizeError;
    memcpy(outData, data, size);
    *ioDataSize = size;
    return noErr;
  };
  switch (kind) {
    case Kind::Devices: {
      if (!HardwareRuns()) return kAudioHardwareNotRunningError;
      std::vector<AudioObjectID> ids = Hal::Get().DeviceIDs();
      // Only whole IDs that fit are written, and the size reports what was written. With 4-byte
      // IDs, 10 bytes of room give 2 IDs and a size of 8.
      size_t n = std::min<size_t>(ids.size(), *ioDataSize / sizeof(AudioObjectID));
      if (n) memcpy(outData, ids.data(), n * sizeof(AudioObjectID));
      *ioDataSize = UInt32(n * sizeof(AudioObjectID));
      return noErr;
    }
    case Kind::Name: {
      // The size is checked before the string is created, so a buffer that is too small does not
      // leave an unreleased string.
      if (*ioDataSize < sizeof(CFStringRef)) return kAudioHardwareBadPropertySizeError;
      CFStringRef name = CFStringCreateWithCString(
          nullptr, id == kAudioObjectSystemObject ? "Audio System" : device.name.c_str(), kCFStringEncodingUTF8);
      return give(&name, sizeof name);
    }
    case Kind::StreamFormat: {
      AudioStreamBasicDescription asbd;
      if (!DeviceStreamDescription(device, asbd)) return kAudioHardwareUnspecifiedError;
      return give(&asbd, sizeof asbd);
    }
    case Kind::NominalRate: {
      Float64 rate = device.rate;
      return give(&rate, sizeof rate);
    }
    case Kind::ClientCount: {
      if (*ioDataSize < sizeof(CFStringRef)) return kAudioHardwareBadPropertySizeError;
      if (device.clients.empty()) return kAudioHardwareUnspecifiedError;
      std::string text = device.clients;
      long base = 0;
      // A pure count has CountRegisteredClients for the device's name added to it: "2" with 3
      // registered gives "5". Any other text is returned unchanged.
      if (ParseCount(text, base)) text = std::to_string(base + CountRegisteredClients(device.name));
      CFStringRef value = CFStringCreateWithCString(nullptr, text.c_str(), kCFStringEncodingUTF8);
      return give(&value, sizeof value);
    }
    case Kind::IsRunning: {
      // Comes from the device's render engine in this process, not from the devices file.
      UInt32 running = DeviceIsRunning(id) ? 1 : 0;
      return give(&running, sizeof running);
    }
    case Kind::HasChanged:
    case Kind::None: break;
  }
  return kAudioHardwareUnknownPropertyError;
}

OSStatus AudioObjectAddPropertyListener(AudioObjectID id, const AudioObjectPropertyAddress* address,
                                        AudioObjectPropertyListenerProc listener, void* clientData) {
  if (!address || !listener) return kAudioHardwareIllegalOperationError;
  if (!IsObject(id)) return kAudioHardwareBadObjectError;
  return Hal::Get().AddListener(id, *address, listener, clientData);
}

OSStatus AudioObjectRemovePropertyListener(AudioObjectID id, const AudioObjectPropertyAddress* address,
                                           AudioObjectPropertyListenerProc listener, void* clientData) {
  if (!address || !listener) return kAudioHardwareIllegalOperationError;
  // There is no IsObject check here, so a listener can still be removed after its device left the
  // file.
  return Hal::Get().RemoveListener(id, *address, listener, clientData);
}

// --- inside the stand-in ----------------------------------------------------

namespace coreaudio_standin {
namespace detail {

// Unlike FindDeviceByName, this does not refresh the table.
std::shared_ptr<DeviceState> FindDevice(AudioObjectID id) { return Hal::Get().ById(id); }
std::shared_ptr<DeviceState> FindDeviceByName(const std::string& name) { return Hal::Get().ByName(name); }
bool DescribeDevice(AudioObjectID id, DeviceDescription& out, bool refresh) {
  return Hal::Get().Describe(id, out, refresh);
}
void NotifyDeviceIsRunning(AudioObjectID id) { Hal::Get().NotifyRunning(id); }

}  // namespace detail

// An unknown name counts as 0; the lookup by name refreshes the table first.
int CountPropertyListeners(const std::string& device) {
  auto state = Hal::Get().ByName(device);
  return state ? Hal::Get().CountListeners(state->id) : 0;
}

}  // namespace coreaudio_standin
