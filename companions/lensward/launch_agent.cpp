#include "launch_agent.h"

namespace lensward {

// The launch agent is not part of this build yet: say so and end without doing anything.
namespace {
void NotAvailable(Console& console) {
  console.printError("The launch agent is not part of this build of Lensward");
  console.exit(1);
}
}  // namespace

void enableBackgroundAgent(Console& console) { NotAvailable(console); }
void disableBackgroundAgent(Console& console) { NotAvailable(console); }

}  // namespace lensward
