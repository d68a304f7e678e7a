/*
 * Drives the camera extension through the system extension manager. Each public request stores its
 * completion, then Submit finds the extension bundle in Lensward's bundle, builds a request of
 * that kind for its identifier with answers on queue_, and submits it with this service as a weak
 * delegate. The manager's answers arrive through the delegate methods: finish and failure print
 * status lines, call the stored activation or deactivation completion through Complete and end the
 * run. Found properties hands the first extension's bundle version to the properties completion.
 * The activating flag, set at submission, picks the texts and completion slot for an answer.
 */
#include "camera_extension_service.h"

#include "application.h"
#include "file_manager.h"

namespace lensward {

namespace foundation = platform::foundation;
namespace sx = platform::systemextensions;

// The service must live in a shared_ptr because Submit passes weak_from_this as the request's
// delegate, which is empty for an object that no shared_ptr owns.
std::shared_ptr<CameraExtensionService> CameraExtensionService::Create() {
  return std::make_shared<CameraExtensionService>(sx::ExtensionManager::SharedManager(), foundation::MainQueue::Shared(),
                                                  Console::Standard());
}

CameraExtensionService::CameraExtensionService(sx::ExtensionManager& manager,
                                               std::shared_ptr<platform::dispatch::Queue> queue, Console console)
    : manager_(manager), queue_(std::move(queue)), console_(std::move(console)) {}

void CameraExtensionService::showMessage(const std::string& text) { console_.print("showMessage " + text); }

// ---- requests ---------------------------------------------------------------------------------------

std::shared_ptr<foundation::Bundle> FindExtensionBundle() {
  const std::string folder = foundation::Bundle::Main().BundlePath() + "/Contents/Library/SystemExtensions";
  std::vector<std::string> entries;
  foundation::FileError error;
  // Both a folder that cannot be read and an empty folder end in FatalStop, which never returns,
  // so callers always get a non-null bundle.
  if (!foundation::FileManager::Default().ContentsOfDirectory(folder, true, &entries, &error))
    FatalStop("Failed to get the contents of " + foundation::FileURLString(folder) + ": " + error.localizedDescription);
  // Only the first entry is used, in whatever order the file manager lists them.
  std::shared_ptr<foundation::Bundle> bundle = entries.empty() ? nullptr : foundation::Bundle::AtPath(entries.front());
  if (!bundle) FatalStop("Failed to find any system extensions");
  return bundle;
}

void CameraExtensionService::Submit(sx::Request::Kind kind) {
  std::shared_ptr<foundation::Bundle> bundle = findExtensionBundle();
  const std::string identifier = bundle->BundleIdentifier();
  // Nothing could ever answer a request without an identifier: stop rather than wait.
  if (identifier.empty())
    FatalStop("Failed to find the bundle identifier of " + foundation::FileURLString(bundle->BundlePath()));
  std::shared_ptr<sx::Request> request;
  switch (kind) {
    case sx::Request::Kind::kActivation:
      // The flag is set before submitting so that this request's answers read the matching texts
      // and slot; a properties request leaves it as it was.
      activating = true;
      request = sx::Request::ActivationRequestForExtension(identifier, queue_);
      break;
    case sx::Request::Kind::kDeactivation:
      activating = false;
      request = sx::Request::DeactivationRequestForExtension(identifier, queue_);
      break;
    case sx::Request::Kind::kProperties:
      request = sx::Request::PropertiesRequestForExtension(identifier, queue_);
      break;
  }
  request->SetDelegate(weak_from_this());
  manager_.SubmitRequest(request);
}

void CameraExtensionService::activateExtension(Completion completion) {
  // The completion is stored before Submit because the answer is delivered later and reads the
  // slot only then; a second call before that answer replaces the first completion.
  activateCompletion = std::move(completion);
  Submit(sx::Request::Kind::kActivation);
}

void CameraExtensionService::deactivateExtension(Completion completion) {
  deactivateCompletion = std::move(completion);
  Submit(sx::Request::Kind::kDeactivation);
}

void CameraExtensionService::requestExtensionProperties(PropertiesCompletion completion) {
  requestPropertiesCompletion = std::move(completion);
  Submit(sx::Request::Kind::kProperties);
}

// ---- answers ----------------------------------------------------------------------------------------

void CameraExtensionService::Complete(bool done) {
  // Moving the completion out and clearing the slot before calling it lets the completion start a
  // new request, whose freshly stored completion is then not wiped.
  Completion& slot = activating ? activateCompletion : deactivateCompletion;
  Completion completion = std::move(slot);
  slot = nullptr;
  if (completion) completion(done);
}

sx::ReplacementAction CameraExtensionService::actionForReplacingExtension(const sx::Request&,
                                                                          const sx::ExtensionProperties& existing,
                                                                          const sx::ExtensionProperties& extension) {
  showMessage("Replacing extension version " + existing.bundleShortVersion + " with " + extension.bundleShortVersion);
  // The answer is kReplace for any installed version, older or newer, so the carried one always
  // takes its place.
  return sx::ReplacementAction::kReplace;
}

void CameraExtensionService::requestNeedsUserApproval(const sx::Request&) {
  // This only prints: no completion runs and the run does not end here.
  showMessage("Extension needs user approval");
}

void CameraExtensionService::didFinishWithResult(const sx::Request&, sx::RequestResult result) {
  showMessage("Request finished with result: " + std::to_string(static_cast<int>(result)));
  // Any result other than kCompleted counts as needing a restart: the completion gets false and
  // the run exits with 2. The completion runs before exit.
  if (result != sx::RequestResult::kCompleted) {
    showMessage(activating ? "Please reboot to finish activating the camera"
                           : "Please Reboot to finish deactivating the camera");
    Complete(false);
    console_.exit(2);
    return;
  }
  showMessage(activating ? "The camera is activated" : "The camera is deactivated");
  Complete(true);
  console_.exit(0);
}

std::string FailureReasonLine(const sx::Error& error) {
  // For example, description "X", domain "D" and code 4 give "The system extension manager's
  // reason: X (D error 4)".
  return "The system extension manager's reason: " + error.localizedDescription + " (" + error.domain + " error " +
         std::to_string(error.code) + ")";
}

void CameraExtensionService::didFailWithError(const sx::Request&, const sx::Error& error) {
  // The status line goes to standard output and the reason to standard error, then the completion
  // gets false and the run exits with 1.
  showMessage(activating ? "Failed to activate the camera, run samplecamera from inside /Applications :)"
                         : "Failed to deactivate the camera");
  console_.printError(FailureReasonLine(error));
  Complete(false);
  console_.exit(1);
}

void CameraExtensionService::foundProperties(const sx::Request&, const std::vector<sx::ExtensionProperties>& properties) {
  std::optional<std::string> installed;
  // Only the first entry counts. An empty list gives no version, and the version check then falls
  // back to reading the camera itself.
  if (!properties.empty()) installed = properties.front().bundleVersion;
  // The same move-then-clear step as Complete, so the completion may request properties again.
  PropertiesCompletion completion = std::move(requestPropertiesCompletion);
  requestPropertiesCompletion = nullptr;
  if (completion) completion(installed);
}

}  // namespace lensward
