// oculet-backgroundagent: the per-user launch agent that starts the desktop application
// when a first video application opens the virtual camera. launchd runs it (Lensward
// installs it); it runs until it is booted out.
#include <cstdio>

#include "background_agent.h"

int main() {
  auto print = [](const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  };
  // Lives for the process: the listeners reach it until the end.
  auto* agent = new backgroundagent::BackgroundAgent(platform::camera::CameraSystem::Shared(), print,
                                                     backgroundagent::MainApplicationBundleIdentifier());
  agent->Start();
  platform::foundation::RunMainLoop();
  return 0;
}
