// The system's extension manager: takes requests on one background thread of the process
// that submits them, one request after the other, and answers each request's delegate on
// the request's queue. Processes share the database under its lock; the lock is never
// held while a request waits for its delegate or for the user, but it is while a started
// extension comes up (at most the launch time), so that nobody else starts, stops or
// records that extension meanwhile.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <future>
#include <optional>
#include <thread>

#include "extension_process.h"
#include "extension_store.h"
#include "file_manager.h"
#include "foundation.h"
#include "platform_paths.h"
#include "processes.h"
#include "system_extensions.h"

namespace platform::systemextensions {

namespace foundation = platform::foundation;

// ---- requests ------------------------------------------------------------------------------------

std::shared_ptr<Request> Request::ActivationRequestForExtension(const std::string& identifier,
                                                                std::shared_ptr<dispatch::Queue> queue) {
  return std::make_shared<Request>(Kind::kActivation, identifier, std::move(queue));
}

std::shared_ptr<Request> Request::DeactivationRequestForExtension(const std::string& identifier,
                                                                  std::shared_ptr<dispatch::Queue> queue) {
  return std::make_shared<Request>(Kind::kDeactivation, identifier, std::move(queue));
}

std::shared_ptr<Request> Request::PropertiesRequestForExtension(const std::string& identifier,
                                                                std::shared_ptr<dispatch::Queue> queue) {
  return std::make_shared<Request>(Kind::kProperties, identifier, std::move(queue));
}

void Request::SetDelegate(std::weak_ptr<RequestDelegate> delegate) {
  std::lock_guard<std::mutex> lock(mu_);
  delegate_ = std::move(delegate);
}

std::shared_ptr<RequestDelegate> Request::Delegate() const {
  std::lock_guard<std::mutex> lock(mu_);
  return delegate_.lock();
}

namespace {

constexpr auto kApprovalPoll = std::chrono::milliseconds(50);
// A started extension is up once its service is published by its process, which still
// runs; one that has not published within this time has not started.
constexpr int kLaunchTimeoutSeconds = 20;
constexpr auto kLaunchPoll = std::chrono::milliseconds(10);
// A camera extension that keeps ending is started again at most this often.
constexpr int64_t kRelaunchIntervalSeconds = 1;

Error MakeError(int code, std::string description) { return Error{kErrorDomain, code, std::move(description)}; }

// ---- the extension a request names -------------------------------------------------------------------

struct Candidate {
  std::string bundlePath;
  std::string executable;
  ExtensionRecord record;  // identifier, versions, category
};

bool RealPath(const std::string& path, std::string* out) {
  char buffer[PATH_MAX];
  if (!realpath(path.c_str(), buffer)) return false;
  *out = buffer;
  return true;
}

// The requesting application must be installed in /Applications.
bool CheckParentLocation(Error* error) {
  std::string application, applications;
  if (!RealPath(foundation::Bundle::Main().BundlePath(), &application) ||
      !RealPath(ResolveFixedPath("/Applications"), &applications) ||
      application.compare(0, applications.size() + 1, applications + "/") != 0) {
    *error = MakeError(kErrorUnsupportedParentBundleLocation,
                       "App containing System Extension to be activated must be in /Applications folder");
    return false;
  }
  return true;
}

// The extension with the identifier among those the application carries.
bool FindCandidate(const std::string& identifier, Candidate* candidate, Error* error) {
  const std::string folder = foundation::Bundle::Main().BundlePath() + "/Contents/Library/SystemExtensions";
  std::vector<std::string> entries;
  foundation::FileError listing;
  foundation::FileManager::Default().ContentsOfDirectory(folder, true, &entries, &listing);
  for (const auto& entry : entries) {
    std::shared_ptr<foundation::Bundle> bundle = foundation::Bundle::AtPath(entry);
    if (!bundle || bundle->BundleIdentifier() != identifier) continue;
    candidate->bundlePath = entry;
    candidate->record.identifier = identifier;
    const foundation::PlistValue version = bundle->ObjectForInfoDictionaryKey("CFBundleVersion");
    const foundation::PlistValue shortVersion = bundle->ObjectForInfoDictionaryKey("CFBundleShortVersionString");
    const std::string executable = bundle->ExecutablePath();
    // The executable's name may not lead out of the bundle.
    const bool inside = ExecutableInside(entry, executable);
    struct stat st {};
    if (!IsValidIdentifier(identifier) || !version.AsString() || !shortVersion.AsString() || !inside ||
        stat(executable.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(executable.c_str(), X_OK) != 0) {
      *error = MakeError(kErrorValidationFailed, "The extension bundle " + entry +
                                                     " needs a bundle version, a short version and an executable");
      return false;
    }
    if (bundle->ObjectForInfoDictionaryKey("CMIOExtension").AsDictionary() == nullptr) {
      *error = MakeError(kErrorUnknownExtensionCategory, "The extension " + identifier + " is of no known category");
      return false;
    }
    candidate->record.bundleVersion = *version.AsString();
    candidate->record.shortVersion = *shortVersion.AsString();
    candidate->record.category = kCategoryCamera;
    candidate->executable = executable.substr(entry.size());  // relative to the bundle
    return true;
  }
  *error = MakeError(kErrorExtensionNotFound, "Extension " + identifier + " not found in App bundle");
  return false;
}

ExtensionRecord* Current(Database& database, const std::string& identifier) {
  for (auto& record : database.extensions)
    if (record.identifier == identifier && record.state != kStateUninstallOnReboot) return &record;
  return nullptr;
}

void Erase(Database& database, const ExtensionRecord* record) {
  for (auto it = database.extensions.begin(); it != database.extensions.end(); ++it)
    if (&*it == record) {
      database.extensions.erase(it);
      return;
    }
}

// Whether the extension's recorded process runs, and runs the recorded copy. A process
// left running from another copy (by a replacement killed before it stopped the old one)
// is stopped; false, with the reason, when it does not end.
bool RunsRecordedCopy(const ExtensionRecord& record, bool* running, std::string* error) {
  ProcessRecord process;
  *running = false;
  if (!RunningProcess(record.identifier, &process)) return true;
  // Records of older versions name no program: theirs is taken for the recorded one.
  if (process.executable.empty() || process.executable == record.executable) {
    *running = true;
    return true;
  }
  return StopExtensionProcess(record.identifier, error);
}

// Whether the service at `path` is published by the process `pid` of this user: its
// listener's process. Never waits (a listener whose backlog is full counts as not yet).
bool PublishedBy(const std::string& path, pid_t pid) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ucred peer{};
  socklen_t size = sizeof peer;
  const bool published = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                          getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.pid == pid &&
                          peer.uid == geteuid();
  close(fd);
  return published;
}

std::string LogNote(const std::string& identifier) {
  const std::string dir = StateDirectory();
  return dir.empty() ? std::string() : "; its log: " + dir + "/" + identifier + ".log";
}

// Waits until the extension's process in `slot` is up: its service is published by it and
// it still runs. False, with the reason (`what` names the extension), when it ends first
// or has not published within the launch time; the process is left as it is.
bool AwaitUp(const ExtensionRecord& record, Slot slot, const std::string& what, std::string* error) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kLaunchTimeoutSeconds);
  ProcessRecord process;
  if (RunningProcess(record.identifier, &process, slot)) {
    const std::string service = ServicePath(record, process.pid);
    for (;;) {
      const bool published = PublishedBy(service, process.pid);
      if (ProcessStartTime(process.pid) != process.startTime) break;
      if (published) return true;
      if (std::chrono::steady_clock::now() >= deadline) {
        *error = what + " did not publish its service within " + std::to_string(kLaunchTimeoutSeconds) + " s" +
                 LogNote(record.identifier);
        return false;
      }
      std::this_thread::sleep_for(kLaunchPoll);
    }
  }
  *error = what + " ended as it started" + LogNote(record.identifier);
  return false;
}

std::string Named(const char* what, const ExtensionRecord& record) {
  return std::string(what) + record.identifier + " " + record.shortVersion;
}

// Starts the enabled extension unless its process runs; true once a process of the
// recorded copy is up.
bool EnsureRunning(const ExtensionRecord& record, const DatabaseLock& lock, std::string* error) {
  bool running = false;
  if (!RunsRecordedCopy(record, &running, error)) return false;
  if (!running && !StartExtensionProcess(record.identifier, record.executable, lock, error)) return false;
  // What is answered is what runs: a program that ended, or never published its service,
  // has not started the extension.
  return AwaitUp(record, Slot::kInstalled, Named("The extension ", record), error);
}

// Replaces the installed, enabled extension by `incoming` (copied, not yet recorded). The
// new version starts beside the installed one, which keeps running, recorded, and serving
// the clients it has: its service is withdrawn from its name meanwhile, so that the new
// one can publish its own there. Only once the new one is up is the installed one stopped,
// and the new one recorded in its place. A new version that does not come up goes (its
// process and copy), and the installed one is published again: false, with the reason.
bool Replace(const Database& db, const ExtensionRecord& installed, const ExtensionRecord& incoming,
             const DatabaseLock& lock, std::string* problem) {
  const std::string& id = installed.identifier;
  ProcessRecord old;
  std::string service, withdrawn;
  if (RunningProcess(id, &old) && (old.executable.empty() || old.executable == installed.executable)) {
    service = ServicePath(installed, old.pid);
    struct stat st {};
    if (!service.empty() && service == ServicePath(incoming, 0) && lstat(service.c_str(), &st) == 0 &&
        S_ISSOCK(st.st_mode) && rename(service.c_str(), WithdrawnServicePath(service).c_str()) == 0)
      withdrawn = WithdrawnServicePath(service);
  }
  auto publishAgain = [&] {
    if (!withdrawn.empty() && rename(withdrawn.c_str(), service.c_str()) != 0) unlink(withdrawn.c_str());
  };
  // The new version's process (in either record) and copy go; one that does not end keeps
  // its copy (the next request that takes the lock stops it and removes them).
  auto removeIncoming = [&] {
    std::string stopping;
    bool stopped = StopExtensionProcess(id, &stopping, Slot::kIncoming);
    ProcessRecord adopted;  // once taken in, its record is the installed one's
    if (stopped && RunningProcess(id, &adopted) && adopted.executable == incoming.executable)
      stopped = StopExtensionProcess(id, &stopping);
    if (stopped) RemoveBundleCopy(incoming.bundlePath);
    else *problem += "; " + stopping;
  };
  if (!StartExtensionProcess(id, incoming.executable, lock, problem, Slot::kIncoming) ||
      !AwaitUp(incoming, Slot::kIncoming, Named("The new extension ", incoming), problem)) {
    removeIncoming();
    publishAgain();
    return false;
  }
  // The new one is up: the installed one is stopped. One that does not end keeps running
  // from its copy, recorded as before, and the new one goes.
  if (!StopExtensionProcess(id, problem)) {
    *problem = "The installed extension " + id + " cannot be replaced: " + *problem;
    removeIncoming();
    publishAgain();
    return false;
  }
  if (!withdrawn.empty()) unlink(withdrawn.c_str());
  // Still recorded as it was, the installed version runs again; the new one goes.
  auto restoreInstalled = [&] {
    removeIncoming();
    std::string starting;
    if (!EnsureRunning(installed, lock, &starting))
      *problem += "; and the installed extension could not be started again: " + starting;
    return false;
  };
  // An extension built before an ending one left a name it no longer held alone took the
  // new one's service with it: the new one is started again, to publish it anew.
  ProcessRecord fresh;
  if (!withdrawn.empty() && RunningProcess(id, &fresh, Slot::kIncoming) && !PublishedBy(service, fresh.pid) &&
      (!StopExtensionProcess(id, problem, Slot::kIncoming) ||
       !StartExtensionProcess(id, incoming.executable, lock, problem, Slot::kIncoming) ||
       !AwaitUp(incoming, Slot::kIncoming, Named("The new extension ", incoming), problem)))
    return restoreInstalled();
  Database updated = db;
  Erase(updated, Current(updated, id));
  updated.extensions.push_back(incoming);
  if (!AdoptIncomingProcess(id, problem) || !SaveDatabase(updated, problem)) {
    *problem = "The new extension " + id + " cannot be recorded: " + *problem;
    return restoreInstalled();
  }
  RemoveBundleCopy(installed.bundlePath);
  return true;
}

// ---- the manager ------------------------------------------------------------------------------------

class SystemExtensionManager final : public ExtensionManager {
 public:
  void SubmitRequest(std::shared_ptr<Request> request) override {
    if (!request) return;
    std::lock_guard<std::mutex> lock(mu_);
    pending_.push_back(std::move(request));
    if (!worker_) {
      worker_ = true;
      std::thread([this] { Work(); }).detach();  // the manager lives for the process
    }
    cv_.notify_one();
  }

 private:
  void Work() {
    for (;;) {
      std::shared_ptr<Request> request;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return !pending_.empty(); });
        request = std::move(pending_.front());
        pending_.pop_front();
      }
      switch (request->GetKind()) {
        case Request::Kind::kActivation:
          Activate(request);
          break;
        case Request::Kind::kDeactivation:
          Deactivate(request);
          break;
        case Request::Kind::kProperties:
          Describe(request);
          break;
      }
    }
  }

  // ---- answers ----

  template <typename Answer>
  static void Post(const std::shared_ptr<Request>& request, Answer answer) {
    if (!request->Queue()) return;
    request->Queue()->Async([request, answer] {
      if (std::shared_ptr<RequestDelegate> delegate = request->Delegate()) answer(*delegate, *request);
    });
  }
  static void Finish(const std::shared_ptr<Request>& request, RequestResult result) {
    Post(request, [result](RequestDelegate& d, const Request& r) { d.didFinishWithResult(r, result); });
  }
  static void Fail(const std::shared_ptr<Request>& request, const Error& error) {
    Post(request, [error](RequestDelegate& d, const Request& r) { d.didFailWithError(r, error); });
  }
  // Asks the delegate on its queue and waits for the answer; no delegate cancels.
  static ReplacementAction AskReplacement(const std::shared_ptr<Request>& request, const ExtensionProperties& existing,
                                          const ExtensionProperties& extension) {
    if (!request->Queue()) return ReplacementAction::kCancel;
    auto answer = std::make_shared<std::promise<ReplacementAction>>();
    std::future<ReplacementAction> future = answer->get_future();
    request->Queue()->Async([request, existing, extension, answer] {
      std::shared_ptr<RequestDelegate> delegate = request->Delegate();
      answer->set_value(delegate ? delegate->actionForReplacingExtension(*request, existing, extension)
                                 : ReplacementAction::kCancel);
    });
    try {
      return future.get();
    } catch (const std::future_error&) {  // the queue went away with the question
      return ReplacementAction::kCancel;
    }
  }

  // ---- activation ----

  void Activate(const std::shared_ptr<Request>& request) {
    const Settings settings = LoadSettings();
    Error error;
    Candidate candidate;
    if (!CheckParentLocation(&error) || !FindCandidate(request->Identifier(), &candidate, &error))
      return Fail(request, error);
    const std::string& id = candidate.record.identifier;
    std::string problem;

    // What is installed now: the same version needs no new copy; another one is replaced
    // only when the delegate says so.
    std::optional<ExtensionRecord> replaced;
    bool awaitingUser = false;
    bool installed = false;
    bool installedNow = false;  // this request recorded the copy
    {
      DatabaseLock lock;
      Database db;
      if (!LoadDatabase(&db, &problem)) return Fail(request, MakeError(kErrorUnknown, problem));
      // What an activation killed midway left behind goes first.
      RemoveLeftovers(lock, db);
      if (ExtensionRecord* current = Current(db, id)) {
        if (current->bundleVersion == candidate.record.bundleVersion &&
            current->shortVersion == candidate.record.shortVersion) {
          installed = current->state != kStateWaitingForUser || db.IsApproved(id);
          awaitingUser = !installed;
        } else {
          replaced = *current;
        }
      }
    }
    if (installed) return Complete(request, settings, id, false);
    // A copy to be made would run as a program of the user's: a bundle others could have
    // changed is refused before anything installed is asked about or replaced.
    if (!awaitingUser && !CheckBundleSource(candidate.bundlePath, &problem))
      return Fail(request, MakeError(kErrorValidationFailed, problem));
    if (replaced) {
      ExtensionProperties incoming = PropertiesOf(candidate.record);
      incoming.url = foundation::FileURLString(candidate.bundlePath);
      if (AskReplacement(request, PropertiesOf(*replaced), incoming) != ReplacementAction::kReplace)
        return Fail(request, MakeError(kErrorRequestCanceled, "Request was canceled"));
    }

    if (!awaitingUser) {
      DatabaseLock lock;
      Database db;
      if (!LoadDatabase(&db, &problem)) return Fail(request, MakeError(kErrorUnknown, problem));
      ExtensionRecord* current = Current(db, id);
      // Only the extension the delegate agreed to replace may be in the way.
      if (current && (!replaced || current->bundlePath != replaced->bundlePath))
        return Fail(request, MakeError(kErrorRequestSuperseded, "Request was superseded by another request"));
      // The new copy is made, checked and recorded first; what was installed stays as it
      // is, and runs, until then, so a refused or failed copy changes nothing.
      ExtensionRecord record = candidate.record;
      bool refused = false;
      if (!InstallBundleCopy(candidate.bundlePath, candidate.executable, &record.bundlePath, &problem, &refused))
        return Fail(request, MakeError(refused ? kErrorValidationFailed : kErrorUnknown, problem));
      record.executable = record.bundlePath + candidate.executable;
      awaitingUser = settings.approvalRequired && !db.IsApproved(id);
      record.state = awaitingUser                         ? kStateWaitingForUser
                     : settings.activationRequiresRestart ? kStateWaitingForReboot
                                                          : kStateEnabled;
      if (current && record.state == kStateEnabled) {
        if (!Replace(db, *current, record, lock, &problem)) return Fail(request, MakeError(kErrorUnknown, problem));
        return Finish(request, RequestResult::kCompleted);
      }
      Database updated = db;
      if (current) Erase(updated, Current(updated, id));
      updated.extensions.push_back(record);
      if (!SaveDatabase(updated, &problem)) {
        RemoveBundleCopy(record.bundlePath);
        return Fail(request, MakeError(kErrorUnknown, problem));
      }
      installedNow = true;
      if (current) {
        // A replacement that waits for the user or a restart: the old extension is stopped
        // and its copy removed now. One that does not end keeps running from its copy,
        // recorded as before.
        if (!StopExtensionProcess(id, &problem)) {
          problem = "The installed extension " + id + " cannot be replaced: " + problem;
          std::string restoring;
          if (SaveDatabase(db, &restoring)) RemoveBundleCopy(record.bundlePath);
          else problem += "; and it cannot be recorded again: " + restoring;
          return Fail(request, MakeError(kErrorUnknown, problem));
        }
        RemoveBundleCopy(current->bundlePath);
      }
    }
    if (awaitingUser) {
      Post(request, [](RequestDelegate& d, const Request& r) { d.requestNeedsUserApproval(r); });
      if (!AwaitApproval(id, settings, &problem)) return Fail(request, MakeError(kErrorUnknown, problem));
    }
    Complete(request, settings, id, installedNow);
  }

  // Waits until the user approves the extension: by the approval command, or by itself
  // after the settings' delay.
  static bool AwaitApproval(const std::string& id, const Settings& settings, std::string* problem) {
    const auto asked = std::chrono::steady_clock::now();
    for (;;) {
      {
        DatabaseLock lock;
        Database db;
        if (!LoadDatabase(&db, problem)) return false;
        if (db.IsApproved(id)) return true;
        if (settings.approvalDelaySeconds &&
            std::chrono::steady_clock::now() - asked >= std::chrono::duration<double>(*settings.approvalDelaySeconds)) {
          db.approved.push_back(id);
          return SaveDatabase(db, problem);
        }
      }
      std::this_thread::sleep_for(kApprovalPoll);
    }
  }

  // The installed, approved extension becomes enabled (or waits for a restart) and runs.
  // An extension this request installed (`installedNow`) that does not come up is removed
  // again: its process, record and copy.
  static void Complete(const std::shared_ptr<Request>& request, const Settings& settings, const std::string& id,
                       bool installedNow) {
    std::string problem;
    DatabaseLock lock;
    Database db;
    if (!LoadDatabase(&db, &problem)) return Fail(request, MakeError(kErrorUnknown, problem));
    ExtensionRecord* current = Current(db, id);
    if (!current) return Fail(request, MakeError(kErrorRequestCanceled, "The extension was removed meanwhile"));
    if (current->state == kStateWaitingForUser) {
      current->state = settings.activationRequiresRestart ? kStateWaitingForReboot : kStateEnabled;
      if (!SaveDatabase(db, &problem)) return Fail(request, MakeError(kErrorUnknown, problem));
    }
    if (current->state == kStateWaitingForReboot) return Finish(request, RequestResult::kWillCompleteAfterReboot);
    if (EnsureRunning(*current, lock, &problem)) return Finish(request, RequestResult::kCompleted);
    if (installedNow) {
      std::string removing;
      const ExtensionRecord removed = *current;
      if (!StopExtensionProcess(id, &removing)) {
        problem += "; " + removing;
      } else {
        Erase(db, current);
        if (SaveDatabase(db, &removing)) RemoveBundleCopy(removed.bundlePath);
        else problem += "; and it stays recorded: " + removing;
      }
    }
    Fail(request, MakeError(kErrorUnknown, problem));
  }

  // ---- deactivation ----

  void Deactivate(const std::shared_ptr<Request>& request) {
    const Settings settings = LoadSettings();
    Error error;
    if (!CheckParentLocation(&error)) return Fail(request, error);
    const std::string& id = request->Identifier();
    std::string problem;
    DatabaseLock lock;
    Database db;
    if (!LoadDatabase(&db, &problem)) return Fail(request, MakeError(kErrorUnknown, problem));
    RemoveLeftovers(lock, db);
    ExtensionRecord* current = Current(db, id);
    if (!current) return Fail(request, MakeError(kErrorExtensionNotFound, "Extension " + id + " is not installed"));
    // An extension that does not end stays installed, recorded and running.
    if (!StopExtensionProcess(id, &problem)) return Fail(request, MakeError(kErrorUnknown, problem));
    RequestResult result = RequestResult::kCompleted;
    if (settings.deactivationRequiresRestart) {
      current->state = kStateUninstallOnReboot;
      result = RequestResult::kWillCompleteAfterReboot;
    } else {
      RemoveBundleCopy(current->bundlePath);
      Erase(db, current);
    }
    if (!SaveDatabase(db, &problem)) return Fail(request, MakeError(kErrorUnknown, problem));
    Finish(request, result);
  }

  // ---- properties ----

  void Describe(const std::shared_ptr<Request>& request) {
    std::string problem;
    std::vector<ExtensionProperties> found;
    {
      DatabaseLock lock;
      Database db;
      if (!LoadDatabase(&db, &problem)) return Fail(request, MakeError(kErrorUnknown, problem));
      RemoveLeftovers(lock, db);
      for (const auto& record : db.extensions)
        if (record.identifier == request->Identifier()) found.push_back(PropertiesOf(record));
    }
    Post(request, [found](RequestDelegate& d, const Request& r) { d.foundProperties(r, found); });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Request>> pending_;
  bool worker_ = false;
};

}  // namespace

ExtensionManager& ExtensionManager::SharedManager() {
  static SystemExtensionManager* manager = new SystemExtensionManager();  // lives for the process
  return *manager;
}

// ---- on demand and the system's controls ------------------------------------------------------------

void LaunchExtensionsOnDemand(const std::string& category) {
  if (!DatabaseExists()) return;
  DatabaseLock lock;
  Database db;
  std::string problem;
  if (!LoadDatabase(&db, &problem)) {
    foundation::LogError("System extensions: %s", problem.c_str());
    return;
  }
  for (const auto& record : db.extensions) {
    if (record.state != kStateEnabled || record.category != category) continue;
    bool running = false;
    if (!RunsRecordedCopy(record, &running, &problem)) {
      foundation::LogError("System extensions: %s", problem.c_str());
      continue;
    }
    if (running || SecondsSinceLaunch(record.identifier) < kRelaunchIntervalSeconds) continue;
    if (!StartExtensionProcess(record.identifier, record.executable, lock, &problem))
      foundation::LogError("System extensions: %s", problem.c_str());
  }
}

bool ListInstalledExtensions(std::vector<InstalledExtension>* extensions, std::string* error) {
  extensions->clear();
  DatabaseLock lock;
  Database db;
  if (!LoadDatabase(&db, error)) return false;
  RemoveLeftovers(lock, db);
  for (const auto& record : db.extensions) {
    InstalledExtension extension;
    extension.properties = PropertiesOf(record);
    extension.category = record.category;
    extension.state = record.state;
    extension.bundlePath = record.bundlePath;
    ProcessRecord process;
    if (RunningProcess(record.identifier, &process) && record.state == kStateEnabled &&
        (process.executable.empty() || process.executable == record.executable))
      extension.pid = process.pid;
    extensions->push_back(extension);
  }
  return true;
}

bool ApproveExtension(const std::string& identifier, std::string* error) {
  const Settings settings = LoadSettings();
  DatabaseLock lock;
  Database db;
  if (!LoadDatabase(&db, error)) return false;
  RemoveLeftovers(lock, db);
  if (!db.IsApproved(identifier)) db.approved.push_back(identifier);
  // Approved extensions start when a client asks for them.
  for (auto& record : db.extensions)
    if (record.identifier == identifier && record.state == kStateWaitingForUser)
      record.state = settings.activationRequiresRestart ? kStateWaitingForReboot : kStateEnabled;
  return SaveDatabase(db, error);
}

bool CompletePendingChangesAfterRestart(std::string* error) {
  DatabaseLock lock;
  Database db;
  if (!LoadDatabase(&db, error)) return false;
  RemoveLeftovers(lock, db);
  std::vector<ExtensionRecord> kept;
  std::string stopping;
  for (auto& record : db.extensions) {
    if (record.state == kStateUninstallOnReboot) {
      // One that does not end stays, to be removed by the next restart.
      if (StopExtensionProcess(record.identifier, &stopping)) {
        RemoveBundleCopy(record.bundlePath);
        continue;
      }
    }
    if (record.state == kStateWaitingForReboot) record.state = kStateEnabled;
    kept.push_back(record);
  }
  db.extensions = kept;
  if (!SaveDatabase(db, error)) return false;
  if (stopping.empty()) return true;
  *error = stopping;
  return false;
}

}  // namespace platform::systemextensions
