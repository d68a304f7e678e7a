// The camera extension service: submits activation, deactivation and properties requests
// for the camera extension that Lensward's bundle carries, and is the delegate of those
// requests. Its answers print the status lines (and, for a failure, the manager's reason
// on standard error) and end the run with Lensward's exit status: 0 done, 1 failed, 2
// completes after a restart.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "console.h"
#include "dispatch.h"
#include "foundation.h"
#include "system_extensions.h"

namespace lensward {

// The extension bundle: the first entry (hidden ones skipped) of
// "Contents/Library/SystemExtensions" in Lensward's bundle. A fatal stop when there is
// none or the folder cannot be read.
std::shared_ptr<platform::foundation::Bundle> FindExtensionBundle();

// The line that tells why the extension manager failed a request, written to standard
// error after the failure's status line: "The system extension manager's reason: ",
// the error's description, then its domain and code in parentheses.
std::string FailureReasonLine(const platform::systemextensions::Error& error);

class CameraExtensionService : public platform::systemextensions::RequestDelegate,
                               public std::enable_shared_from_this<CameraExtensionService> {
 public:
  using Completion = std::function<void(bool done)>;
  using PropertiesCompletion = std::function<void(const std::optional<std::string>& installedVersion)>;

  // The system's extension manager, answers on the main queue, the standard console.
  static std::shared_ptr<CameraExtensionService> Create();
  CameraExtensionService(platform::systemextensions::ExtensionManager& manager,
                         std::shared_ptr<platform::dispatch::Queue> queue, Console console);

  // Submit a request for the extension in Lensward's bundle; the answers follow on the queue.
  void activateExtension(Completion completion = nullptr);
  void deactivateExtension(Completion completion = nullptr);
  void requestExtensionProperties(PropertiesCompletion completion);

  // FindExtensionBundle (above).
  std::shared_ptr<platform::foundation::Bundle> findExtensionBundle() { return FindExtensionBundle(); }

  // Prints "showMessage", a space and the text.
  void showMessage(const std::string& text);
  Console& console() { return console_; }

  // Answers of the requests.
  platform::systemextensions::ReplacementAction actionForReplacingExtension(
      const platform::systemextensions::Request& request,
      const platform::systemextensions::ExtensionProperties& existing,
      const platform::systemextensions::ExtensionProperties& extension) override;
  void requestNeedsUserApproval(const platform::systemextensions::Request& request) override;
  void didFinishWithResult(const platform::systemextensions::Request& request,
                           platform::systemextensions::RequestResult result) override;
  void didFailWithError(const platform::systemextensions::Request& request,
                        const platform::systemextensions::Error& error) override;
  void foundProperties(const platform::systemextensions::Request& request,
                       const std::vector<platform::systemextensions::ExtensionProperties>& properties) override;

  // True from an activation request on, false from a deactivation request on; chooses
  // between the activation and deactivation texts of the answers.
  bool activating = false;
  Completion activateCompletion;
  Completion deactivateCompletion;
  PropertiesCompletion requestPropertiesCompletion;

 private:
  void Submit(platform::systemextensions::Request::Kind kind);
  // Calls and clears the callback of the kind `activating` names.
  void Complete(bool done);

  platform::systemextensions::ExtensionManager& manager_;
  const std::shared_ptr<platform::dispatch::Queue> queue_;
  Console console_;
};

}  // namespace lensward
