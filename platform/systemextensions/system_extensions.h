// System extensions: an application asks the system to activate, deactivate or describe
// an extension that its own bundle carries (in "Contents/Library/SystemExtensions").
// The system's extension manager takes the request, does the work in the background and
// answers the request's delegate on the request's queue, never during the submitting call.
//
// The work is real: an activation copies the extension bundle into the system's
// extension folder ("/Library/SystemExtensions" under the platform root), records it and
// starts it as a process of its own, detached from the caller (new session, its output
// to "systemextensions/<identifier>.log" in the runtime folder); a deactivation stops
// that process (SIGTERM) and removes the copy. Installed extensions whose process has
// ended are started again on demand (camera extensions when a client looks for cameras).
// An extension bundle that anyone but the user and root could have changed (a file or
// folder in it, or a folder on the way to it), that holds anything but folders, regular
// files and links, or a link leading out of it, is refused; each entry is checked as it
// is copied, from the very file copied. An activation is complete once the extension is
// up: its process has published its service and still runs. A replacement makes and
// checks the new copy and starts the new version beside the installed one, which keeps
// running and serving its clients (its service withdrawn from the name meanwhile); only
// once the new one is up is the old one stopped and the new one recorded in its place.
// A refused or failed copy, and a new version that does not come up, leave the installed
// extension running, published and recorded as it was; a first activation whose extension
// does not come up installs nothing. What runs as an extension is recorded before it
// runs, so a starter killed midway leaves nothing running that the system does not know
// (and stop), and what an activation killed midway left is removed (or put back) by the
// next request that takes the database's lock.
//
// What a user would decide (approving an extension, restarting the computer) comes from
// the manager's settings file "systemextensions/settings.json" in the runtime folder:
//   "userApproval"                 "automatic" (default) or "required": the first
//                                  activation of an identifier waits for approval
//   "approvalDelaySeconds"         with "required": approval comes by itself after this
//                                  time; without it only `systemextensionsctl approve`
//   "activationRequiresRestart"    activations finish "after a restart" (default false)
//   "deactivationRequiresRestart"  deactivations finish "after a restart" (default false)
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dispatch.h"

namespace platform::systemextensions {

inline constexpr const char* kErrorDomain = "OSSystemExtensionErrorDomain";

enum ErrorCode : int {
  kErrorUnknown = 1,
  kErrorMissingEntitlement = 2,
  kErrorUnsupportedParentBundleLocation = 3,
  kErrorExtensionNotFound = 4,
  kErrorExtensionMissingIdentifier = 5,
  kErrorDuplicateExtensionIdentifer = 6,
  kErrorUnknownExtensionCategory = 7,
  kErrorCodeSignatureInvalid = 8,
  kErrorValidationFailed = 9,
  kErrorForbiddenBySystemPolicy = 10,
  kErrorRequestCanceled = 11,
  kErrorRequestSuperseded = 12,
  kErrorAuthorizationRequired = 13,
};

struct Error {
  std::string domain = kErrorDomain;
  int code = kErrorUnknown;
  std::string localizedDescription;
};

enum class ReplacementAction { kCancel = 0, kReplace = 1 };

enum class RequestResult : int {
  kCompleted = 0,
  kWillCompleteAfterReboot = 1,
};

// The category of camera extensions (bundles whose information dictionary has "CMIOExtension").
inline constexpr const char* kCategoryCamera = "com.apple.system_extension.cmio";

// What the system knows of one version of an extension.
struct ExtensionProperties {
  std::string url;  // file URL of the bundle (installed copy, or the one in the application)
  std::string bundleIdentifier;
  std::string bundleVersion;       // "CFBundleVersion"
  std::string bundleShortVersion;  // "CFBundleShortVersionString"
  bool isEnabled = false;
  bool isAwaitingUserApproval = false;
  bool isUninstalling = false;
};

class Request;

// Answers arrive on the request's queue.
class RequestDelegate {
 public:
  virtual ~RequestDelegate() = default;
  // An extension of that identifier is installed with other versions: replace it or not.
  virtual ReplacementAction actionForReplacingExtension(const Request& request, const ExtensionProperties& existing,
                                                        const ExtensionProperties& extension) = 0;
  // The request waits until the user approves the extension.
  virtual void requestNeedsUserApproval(const Request& request) = 0;
  virtual void didFinishWithResult(const Request& request, RequestResult result) = 0;
  virtual void didFailWithError(const Request& request, const Error& error) = 0;
  // Properties requests: one entry per installed version of the identifier (none: empty).
  virtual void foundProperties(const Request& request, const std::vector<ExtensionProperties>& properties) {}
};

class Request {
 public:
  enum class Kind { kActivation, kDeactivation, kProperties };

  static std::shared_ptr<Request> ActivationRequestForExtension(const std::string& identifier,
                                                                std::shared_ptr<dispatch::Queue> queue);
  static std::shared_ptr<Request> DeactivationRequestForExtension(const std::string& identifier,
                                                                  std::shared_ptr<dispatch::Queue> queue);
  static std::shared_ptr<Request> PropertiesRequestForExtension(const std::string& identifier,
                                                                std::shared_ptr<dispatch::Queue> queue);

  Kind GetKind() const { return kind_; }
  const std::string& Identifier() const { return identifier_; }
  const std::shared_ptr<dispatch::Queue>& Queue() const { return queue_; }
  // The delegate is not owned: answers for a delegate that is gone are dropped.
  void SetDelegate(std::weak_ptr<RequestDelegate> delegate);
  std::shared_ptr<RequestDelegate> Delegate() const;

  Request(Kind kind, std::string identifier, std::shared_ptr<dispatch::Queue> queue)
      : kind_(kind), identifier_(std::move(identifier)), queue_(std::move(queue)) {}

 private:
  const Kind kind_;
  const std::string identifier_;
  const std::shared_ptr<dispatch::Queue> queue_;
  mutable std::mutex mu_;
  std::weak_ptr<RequestDelegate> delegate_;
};

class ExtensionManager {
 public:
  // The system's manager. Requests come from the running application, whose main bundle
  // must lie in "/Applications" (under the platform root) and carry the extension.
  static ExtensionManager& SharedManager();
  virtual ~ExtensionManager() = default;
  // Takes the request; its answers follow on its queue, after this call has returned.
  virtual void SubmitRequest(std::shared_ptr<Request> request) = 0;
};

// Starts every enabled extension of the category whose process has ended (the platform
// starts extensions on demand). Cheap when nothing is installed.
void LaunchExtensionsOnDemand(const std::string& category);

// ---- the system's own controls (systemextensionsctl) ---------------------------------------------

// The installed extensions with their state, as the system records them.
struct InstalledExtension {
  ExtensionProperties properties;
  std::string category;
  std::string state;  // "activated_waiting_for_user", "activated_enabled",
                      // "activated_waiting_for_reboot", "terminated_waiting_to_uninstall_on_reboot"
  std::string bundlePath;
  int pid = 0;  // the running process, 0 when none
};
bool ListInstalledExtensions(std::vector<InstalledExtension>* extensions, std::string* error);
// The user approves the extension (in the system settings).
bool ApproveExtension(const std::string& identifier, std::string* error);
// What a restart of the computer completes: pending activations become enabled, pending
// removals are done.
bool CompletePendingChangesAfterRestart(std::string* error);

}  // namespace platform::systemextensions
