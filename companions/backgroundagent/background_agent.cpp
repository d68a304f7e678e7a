/*
 * Finds the camera named kCameraName, maps its capture-device unique ID to a camera object, takes
 * the first of that device's two streams and listens to the stream's 'clnt' property. When the
 * client count rises from zero, it launches the desktop application, ending any earlier launch
 * first. A second listener on the system's device list finds the stream again when the camera
 * extension is replaced. Listener callbacks reach the agent only through the shared Link, which
 * the destructor clears under its mutex. Agent state is guarded by mu_, and the methods ending in
 * Locked expect it held.
 */
#include "background_agent.h"

#include <charconv>

#include "workspace.h"

#ifndef PELLIX_MAIN_APPLICATION_BUNDLE_ID
// Used only when the settings domain has no value for kMainApplicationSetting, or an empty one.
#define PELLIX_MAIN_APPLICATION_BUNDLE_ID "com.nordquill.pellix"
#endif

namespace backgroundagent {

namespace camera = platform::camera;
namespace foundation = platform::foundation;

namespace {

// Four characters, so fourCharCodeFromText always accepts it.
const char* const kClientCount = "clnt";

// A decimal integer in the signed 64-bit range: an optional sign, then digits only.
std::optional<int64_t> ParseCount(const std::string& text) {
  // Skips at most one leading sign. Empty text and a lone sign both leave start equal to the size
  // and are refused, as are texts such as "+-5", whose second sign fails the digit check.
  size_t start = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (start == text.size()) return std::nullopt;
  for (size_t i = start; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  // from_chars takes a minus sign but no plus sign.
  const char* first = text.data() + (text[0] == '+' ? 1 : 0);
  int64_t value = 0;
  // After the digit check, only overflow can fail here. "9223372036854775808" gives
  // result_out_of_range and no value.
  auto [end, error] = std::from_chars(first, text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string MainApplicationBundleIdentifier() {
  foundation::UserDefaults defaults(kSettingsDomain);
  std::optional<std::string> setting = defaults.StringForKey(kMainApplicationSetting);
  // An absent or empty setting falls back to the built-in identifier.
  return setting && !setting->empty() ? *setting : PELLIX_MAIN_APPLICATION_BUNDLE_ID;
}

std::optional<uint32_t> fourCharCodeFromText(const std::string& text, const std::function<void(const std::string&)>& print) {
  if (text.size() != 4) {
    print("String must be exactly four characters");
    return std::nullopt;
  }
  uint32_t code = 0;
  // The first character lands in the highest byte, so "clnt" becomes
  // ('c'<<24)|('l'<<16)|('n'<<8)|'t'. Unsigned char keeps bytes above 127 from sign-extending, and
  // four bytes exactly fill the 32 bits.
  for (unsigned char c : text) code = (code << 8) | c;
  return code;
}

BackgroundAgent::BackgroundAgent(camera::CameraSystem& cameras, Print print, std::string mainApplicationBundleIdentifier)
    : cameras_(cameras),
      print_(std::move(print)),
      bundleIdentifier_(std::move(mainApplicationBundleIdentifier)),
      link_(std::make_shared<Link>()) {
  // Listener closures hold the Link rather than the agent, so they can outlive it safely once
  // agent is cleared.
  link_->agent = this;
}

// ---- the camera lookup ---------------------------------------------------------------------------

std::optional<std::string> BackgroundAgent::findCaptureDevice(const std::string& name) {
  const std::vector<camera::CaptureDevice> devices = cameras_.DiscoverCaptureDevices(
      {camera::CaptureDeviceType::kExternal, camera::CaptureDeviceType::kBuiltInWideAngleCamera,
       camera::CaptureDeviceType::kContinuityCamera, camera::CaptureDeviceType::kDeskViewCamera});
  // With several cameras of the same name, the first one discovered wins.
  for (const auto& device : devices)
    if (device.localizedName == name) return device.uniqueID;
  print_("Can't find camera with name '" + name + "'");
  return std::nullopt;
}

std::optional<camera::ObjectID> BackgroundAgent::findCMIODeviceByUID(const std::string& uniqueID) {
  camera::PropertyValue devices;
  cameras_.GetPropertyData(camera::kSystemObject, {camera::kPropertyDevices}, &devices);
  if (const auto* ids = devices.AsObjectList()) {
    for (camera::ObjectID device : *ids) {
      camera::PropertyValue uid;
      cameras_.GetPropertyData(device, {camera::kPropertyDeviceUID}, &uid);
      // A device whose UID is not a string compares as empty text.
      if ((uid.AsString() ? *uid.AsString() : std::string()) == uniqueID) return device;
    }
  }
  print_("Can't locate proper device ID for camera");
  return std::nullopt;
}

std::optional<camera::ObjectID> BackgroundAgent::streamsOfDevice(camera::ObjectID device) {
  camera::PropertyValue streams;
  cameras_.GetPropertyData(device, {camera::kPropertyStreams}, &streams);
  const auto* ids = streams.AsObjectList();
  const size_t count = ids ? ids->size() : 0;
  // Anything other than exactly two streams is refused. Of the two, the first listed is the one
  // watched.
  if (count == 2) return ids->front();
  print_("Invalid number of streams detected on camera. Number of streams is " + std::to_string(count));
  return std::nullopt;
}

std::optional<camera::ObjectID> BackgroundAgent::findCameraStream(const std::string& name) {
  std::optional<std::string> uniqueID = findCaptureDevice(name);
  if (!uniqueID) return std::nullopt;
  std::optional<camera::ObjectID> device = findCMIODeviceByUID(*uniqueID);
  if (!device) return std::nullopt;
  return streamsOfDevice(*device);
}

// ---- listening ---------------------------------------------------------------------------------------

std::optional<std::string> BackgroundAgent::addPropertyListener(camera::ObjectID object, uint32_t selector,
                                                                camera::PropertyListener listener,
                                                                camera::ListenerID* id) {
  const camera::PropertyAddress address{selector, camera::kScopeGlobal, camera::kElementMain};
  // The selector is printed as a decimal number, not as its four characters.
  if (!cameras_.HasProperty(object, address)) return "Property '" + std::to_string(selector) + "' not found";
  camera::Status status = cameras_.AddPropertyListener(object, address, std::move(listener), id);
  if (status != camera::kNoError) return "Failed to add property listener with OSStatus code " + std::to_string(status);
  return std::nullopt;
}

void BackgroundAgent::clientsListener(camera::ObjectID object, const std::vector<camera::PropertyAddress>& addresses) {
  print_("Callback called for objectID " + std::to_string(object) + " with " + std::to_string(addresses.size()) +
         " addresses.");
  checkConnectedClients();
}

std::optional<std::string> BackgroundAgent::ReadProperty(camera::ObjectID object, const std::string& name,
                                                         camera::PropertyValue* value, camera::Status* status) {
  std::optional<uint32_t> selector = fourCharCodeFromText(name, print_);
  // When the name is refused, selector 0 goes into the address, but the next line returns before
  // it is used.
  const camera::PropertyAddress address{selector.value_or(0), camera::kScopeGlobal, camera::kElementMain};
  if (!selector || !cameras_.HasProperty(object, address)) return "Property '" + name + "' not found.";
  uint32_t size = 0;
  cameras_.GetPropertyDataSize(object, address, &size);
  if (size == 0) return "Data size for property is zero.";
  *status = cameras_.GetPropertyData(object, address, value);
  return std::nullopt;
}

Reading<std::string> BackgroundAgent::readStringProperty(camera::ObjectID object, const std::string& name) {
  camera::PropertyValue value;
  camera::Status status = camera::kNoError;
  if (std::optional<std::string> failure = ReadProperty(object, name, &value, &status)) return {std::nullopt, *failure};
  if (status != camera::kNoError || !value.AsString())
    return {std::nullopt, "Failed to get string property value or wrong type."};
  return {*value.AsString(), ""};
}

Reading<int32_t> BackgroundAgent::readNumberProperty(camera::ObjectID object, const std::string& name) {
  camera::PropertyValue value;
  camera::Status status = camera::kNoError;
  if (std::optional<std::string> failure = ReadProperty(object, name, &value, &status)) return {std::nullopt, *failure};
  if (status == camera::kNoError && value.AsInteger()) return {static_cast<int32_t>(*value.AsInteger()), ""};
  // A real count is truncated toward zero by the cast, so 2.9 reads as 2.
  if (status == camera::kNoError && value.AsReal()) return {static_cast<int32_t>(*value.AsReal()), ""};
  return {std::nullopt, "Failed to get numeric property value or wrong type."};
}

Reading<int64_t> BackgroundAgent::connectedClients(camera::ObjectID stream) {
  Reading<std::string> text = readStringProperty(stream, kClientCount);
  if (text.value)
    if (std::optional<int64_t> count = ParseCount(*text.value)) return {*count, ""};
  Reading<int32_t> number = readNumberProperty(stream, kClientCount);
  if (number.value) return {*number.value, ""};
  return {std::nullopt, number.failure};
}

void BackgroundAgent::checkConnectedClients() {
  std::lock_guard<std::mutex> lock(mu_);
  CheckLocked();
}

void BackgroundAgent::CheckLocked() {
  if (!watchedStream_) return;
  Reading<int64_t> count = connectedClients(*watchedStream_);
  if (!count.value) {
    print_("Failed to get connected clients: " + count.failure);
    return;
  }
  // Launches only when the previous count was exactly 0. Going from 1 to 3 launches nothing, and a
  // drop back to 0 arms the next launch.
  if (lastClientCount_ == 0 && *count.value > 0) LaunchLocked({});
  lastClientCount_ = *count.value;
}

// ---- the desktop application -----------------------------------------------------------------------

std::shared_ptr<foundation::Bundle> BackgroundAgent::mainApplicationBundle() {
  const std::string path = foundation::Workspace::Shared().PathForApplicationWithBundleIdentifier(bundleIdentifier_);
  // An empty path means no application with that identifier was found. LaunchLocked then returns,
  // having already ended the earlier task.
  return path.empty() ? nullptr : foundation::Bundle::AtPath(path);
}

void BackgroundAgent::launchMainApplication(const std::vector<std::string>& arguments) {
  std::lock_guard<std::mutex> lock(mu_);
  LaunchLocked(arguments);
}

void BackgroundAgent::LaunchLocked(const std::vector<std::string>& arguments) {
  // The task reaps its child under its own lock: Terminate never reaches a process id
  // that was given back already.
  if (launchedTask_) launchedTask_->Terminate();
  // Cleared before the lookup, so a failed launch leaves no stale task behind.
  launchedTask_.reset();
  std::shared_ptr<foundation::Bundle> bundle = mainApplicationBundle();
  if (!bundle) return;
  const std::string program = bundle->ExecutablePath();
  print_("App path: " + program);
  auto task = std::make_shared<foundation::Task>();
  task->SetExecutablePath(program);
  task->SetArguments(arguments);
  std::string error;
  if (!task->Launch(&error)) {
    print_("Failed to launch the application: " + error);
    return;
  }
  // Set only after a successful launch.
  launchedTask_ = task;
  // Children that have ended and been reaped leave their waiting threads behind: join those.
  for (auto it = reapers_.begin(); it != reapers_.end();) {
    if (it->task->IsRunning()) {
      ++it;
      continue;
    }
    it->thread.join();
    it = reapers_.erase(it);
  }
  // Each launch gets a thread that waits for the child's exit. Its thread is joined by a later
  // launch once the child stops running, or by the destructor.
  reapers_.push_back(Reaper{task, std::thread([task] { task->WaitUntilExit(); })});
}

// ---- start and restarts ---------------------------------------------------------------------------------

std::optional<std::string> BackgroundAgent::Watch(camera::ObjectID stream) {
  std::shared_ptr<Link> link = link_;
  // Set before the listener is added. devicesChanged clears it again when adding fails.
  watchedStream_ = stream;
  camera::ListenerID id = 0;
  std::optional<std::string> problem = addPropertyListener(
      stream, *fourCharCodeFromText(kClientCount, print_),
      [link](camera::ObjectID object, const std::vector<camera::PropertyAddress>& addresses) {
        // Holding the link mutex keeps the destructor from clearing agent while this call runs.
        std::lock_guard<std::mutex> lock(link->mu);
        if (link->agent) link->agent->clientsListener(object, addresses);
      },
      &id);
  // The ID is kept only when the listener was added.
  if (!problem) clientsListenerID_ = id;
  return problem;
}

void BackgroundAgent::Start() {
  for (;;) {
    std::optional<camera::ObjectID> stream = findCameraStream(kCameraName);
    if (!stream) {
      // Discovery is retried without holding mu_, so the state accessors stay usable meanwhile.
      print_("Camera stream not found, sleeping 5 min");
      foundation::SleepForTimeInterval(kRetryIntervalSeconds);
      continue;
    }
    // Held while listeners are added, so a client-count callback that arrives early waits in
    // checkConnectedClients until Watch has finished.
    std::lock_guard<std::mutex> lock(mu_);
    if (std::optional<std::string> problem = Watch(*stream)) {
      print_(*problem);
      return;  // not tried again: the agent idles
    }
    print_("Listening to the client count of camera stream " + std::to_string(*stream));
    // The camera extension may be restarted: follow the device list.
    std::shared_ptr<Link> link = link_;
    // The device-list listener is added once, after the first successful Watch. Its status is not
    // checked.
    cameras_.AddPropertyListener(camera::kSystemObject, {camera::kPropertyDevices},
                                 [link](camera::ObjectID, const std::vector<camera::PropertyAddress>&) {
                                   std::lock_guard<std::mutex> lock(link->mu);
                                   if (link->agent) link->agent->devicesChanged();
                                 },
                                 &devicesListenerID_);
    return;
  }
}

void BackgroundAgent::devicesChanged() {
  std::lock_guard<std::mutex> lock(mu_);
  const camera::PropertyAddress clients{*fourCharCodeFromText(kClientCount, print_), camera::kScopeGlobal,
                                        camera::kElementMain};
  // If the watched stream still has the client-count property, the extension was not replaced and
  // nothing changes.
  if (watchedStream_ && cameras_.HasProperty(*watchedStream_, clients)) return;  // still there
  std::optional<camera::ObjectID> stream = findCameraStream(kCameraName);
  if (watchedStream_) {
    // The old listener is removed before a new one is added, so at most one client-count listener
    // is recorded.
    cameras_.RemovePropertyListener(clientsListenerID_);
    clientsListenerID_ = 0;
    watchedStream_.reset();
    // The clients of the camera that went are gone with it.
    lastClientCount_ = 0;
    print_("Camera stream gone");
  }
  if (!stream) return;  // the next change of the device list looks again
  if (std::optional<std::string> problem = Watch(*stream)) {
    print_(*problem);
    // Undoes the stream that Watch set before its listener failed.
    watchedStream_.reset();
    return;
  }
  print_("Listening to the client count of camera stream " + std::to_string(*stream));
  // Clients may have come while nobody listened.
  CheckLocked();
}

// ---- state ---------------------------------------------------------------------------------------------

std::optional<camera::ObjectID> BackgroundAgent::watchedStream() const {
  std::lock_guard<std::mutex> lock(mu_);
  return watchedStream_;
}

int64_t BackgroundAgent::lastClientCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lastClientCount_;
}

// The returned pointer may outlive a relaunch that replaces launchedTask_.
std::shared_ptr<foundation::Task> BackgroundAgent::launchedTask() const {
  std::lock_guard<std::mutex> lock(mu_);
  return launchedTask_;
}

BackgroundAgent::~BackgroundAgent() {
  {
    // Waits for a listener that runs now; none reaches the agent afterwards.
    std::lock_guard<std::mutex> lock(link_->mu);
    // Cleared first, so no listener starts new work while the listeners are being removed.
    link_->agent = nullptr;
  }
  std::vector<Reaper> reapers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    cameras_.RemovePropertyListener(clientsListenerID_);
    cameras_.RemovePropertyListener(devicesListenerID_);
    // Terminating the running child lets its waiting thread return, so the joins below end.
    if (launchedTask_) launchedTask_->Terminate();
    // The reaper threads are moved out so they are joined without holding mu_.
    reapers.swap(reapers_);
  }
  for (auto& reaper : reapers) reaper.thread.join();
}

}  // namespace backgroundagent
