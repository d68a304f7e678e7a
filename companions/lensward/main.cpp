// Lensward: activates, deactivates and version-checks the camera extension its bundle
// carries, on request of the programs that start it with one switch.
#include "app_delegate.h"
#include "application.h"

int main(int argc, char** argv) {
  auto* delegate = new lensward::AppDelegate();  // lives for the process
  return platform::foundation::NSApplicationMain(argc, argv, delegate);
}
