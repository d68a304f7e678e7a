// An extension manager for Lensward's tests that answers every request with a script of
// answers, one work item per answer on the request's queue.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "system_extensions.h"

namespace lensward_test {

namespace sx = platform::systemextensions;

// The answers a script may hold; Deliver turns each into one call on the request's delegate.
struct NeedsApproval {};
// The result is cast to sx::RequestResult as it stands, with no range check.
struct Finish {
  int result;
};
// Always reported as kErrorValidationFailed in kErrorDomain, with the description "no".
struct Fail {};
struct Replace {
  std::string installedShort, newShort;
};
// One properties entry per listed version, each named by the request's identifier.
struct Found {
  std::vector<std::string> bundleVersions;
};
using Answer = std::variant<NeedsApproval, Finish, Fail, Replace, Found>;

// Answers every request it takes with the script, one work item per answer on the
// request's queue.
class ScriptedManager : public sx::ExtensionManager {
 public:
  // Each request gets the whole script in order: {NeedsApproval, Finish{0}} queues two work items.
  // None runs during the submission, only when the request's queue runs its pending work.
  void SubmitRequest(std::shared_ptr<sx::Request> request) override {
    submitted.push_back(request);
    // The shared_ptr capture keeps the request alive until its work item has run.
    for (const Answer& answer : script) request->Queue()->Async([this, request, answer] { Deliver(*request, answer); });
  }

  std::vector<Answer> script;
  std::vector<std::shared_ptr<sx::Request>> submitted;
  // The delegate's choices for Replace answers, in the order they were delivered.
  std::vector<sx::ReplacementAction> replacementActions;

 private:
  void Deliver(const sx::Request& request, const Answer& answer) {
    std::shared_ptr<sx::RequestDelegate> delegate = request.Delegate();
    // A request with no delegate fails the test and gets no answer.
    ASSERT_TRUE(delegate);
    if (std::holds_alternative<NeedsApproval>(answer)) {
      delegate->requestNeedsUserApproval(request);
    } else if (auto* finish = std::get_if<Finish>(&answer)) {
      delegate->didFinishWithResult(request, static_cast<sx::RequestResult>(finish->result));
    } else if (std::holds_alternative<Fail>(answer)) {
      delegate->didFailWithError(request, sx::Error{sx::kErrorDomain, sx::kErrorValidationFailed, "no"});
    } else if (auto* replace = std::get_if<Replace>(&answer)) {
      sx::ExtensionProperties installed, incoming;
      installed.bundleShortVersion = replace->installedShort;
      incoming.bundleShortVersion = replace->newShort;
      replacementActions.push_back(delegate->actionForReplacingExtension(request, installed, incoming));
    } else if (auto* found = std::get_if<Found>(&answer)) {
      std::vector<sx::ExtensionProperties> list;
      for (const auto& version : found->bundleVersions) {
        sx::ExtensionProperties p;
        p.bundleIdentifier = request.Identifier();
        p.bundleVersion = version;
        list.push_back(p);
      }
      delegate->foundProperties(request, list);
    }
  }
};

}  // namespace lensward_test
