// Pellix Uninstall: removes the product from the computer and quits.
#include "app_delegate.h"
#include "application.h"

int main(int argc, char** argv) {
  auto* delegate = new uninstaller::AppDelegate();  // lives for the process
  return platform::foundation::NSApplicationMain(argc, argv, delegate);
}
