#include "effects/effects_engine.h"

#include <filesystem>

#include "common/version.h"

namespace neuvex::standin {

namespace fs = std::filesystem;

int32_t EffectsEngine::getVersion() { return settings_.version.value_or(kLibraryVersion); }

int32_t EffectsEngine::init(const char* resourceDirectory) {
  if (initialized_) return Fail("Already initialized");
  if (resourceDirectory == nullptr || *resourceDirectory == '\0') return Fail("No resource directory given");
  std::error_code ec;
  if (!fs::is_directory(resourceDirectory, ec))
    return Fail(std::string("Resource directory ") + resourceDirectory + " does not exist");
  Settings settings;
  const fs::path file = fs::path(resourceDirectory) / kSettingsFileName;
  if (fs::exists(file, ec) && !ReadSettingsFile(file.string(), settings, error_)) return -1;
  if (settings.Fails("init", error_)) return -1;
  settings_ = std::move(settings);
  for (const PropertyDefinition& property : settings_.properties) properties_.Define(property);
  resourceDirectory_ = resourceDirectory;
  initialized_ = true;
  return 0;
}

const PropertyDescriptor* EffectsEngine::ListProperties(int32_t* count) {
  if (settings_.Fails("ListProperties", error_)) {
    if (count != nullptr) *count = 0;
    return nullptr;
  }
  return properties_.List(count);
}

bool EffectsEngine::SetPropertyNumber(const char* name, double value) {
  return !settings_.Fails("SetPropertyNumber", error_) && properties_.SetNumber(name, value, error_);
}

bool EffectsEngine::SetPropertyText(const char* name, const char* value) {
  return !settings_.Fails("SetPropertyText", error_) && properties_.SetText(name, value, error_);
}

bool EffectsEngine::GetPropertyNumber(const char* name, double* value) {
  return !settings_.Fails("GetPropertyNumber", error_) && properties_.GetNumber(name, value, error_);
}

bool EffectsEngine::GetPropertyText(const char* name, char* buffer, int32_t* size) {
  return !settings_.Fails("GetPropertyText", error_) && properties_.GetText(name, buffer, size, error_);
}

// The work of the engine: devices, models and frame processing.

int32_t EffectsEngine::loadModel(const char*) { return NotAvailable("loadModel"); }

int32_t EffectsEngine::enumerateDevices(DeviceInfo*, int32_t, uint32_t) { return 0; }

int32_t EffectsEngine::openDevice(int32_t, int32_t) { return NotAvailable("openDevice"); }

int32_t EffectsEngine::setOutputMode(int32_t) { return NotAvailable("setOutputMode"); }

int32_t EffectsEngine::setOutputSize(int32_t, int32_t, int32_t) { return NotAvailable("setOutputSize"); }

int32_t EffectsEngine::run(const ImageFormat*, const uint8_t*, const uint8_t*, ImageFormat*) {
  return NotAvailable("run");
}

int32_t EffectsEngine::getOutput(const ImageFormat*, uint8_t*, int32_t) { return NotAvailable("getOutput"); }

int32_t EffectsEngine::setChequerColours(int32_t, int32_t) { return NotAvailable("setChequerColours"); }

int32_t EffectsEngine::setBackground(const ImageFormat*, const uint8_t*, const uint8_t*) {
  return NotAvailable("setBackground");
}

int32_t EffectsEngine::setLayerTimingLevel(int32_t) { return NotAvailable("setLayerTimingLevel"); }

int32_t EffectsEngine::setOverlay(const uint8_t*, int32_t, int32_t, int32_t) { return NotAvailable("setOverlay"); }

const char* EffectsEngine::getDeviceName() { return ""; }

uint32_t EffectsEngine::probeDevices(bool, const char** logs, uint32_t) {
  if (logs != nullptr) *logs = nullptr;
  return 0;
}

void EffectsEngine::terminateProbes() {}

int32_t EffectsEngine::switchOutputToBitmap(ImageFormat*) { return NotAvailable("switchOutputToBitmap"); }

int32_t EffectsEngine::runWithAlpha(const ImageFormat*, const uint8_t*, const uint8_t*, const ImageFormat*,
                                    const uint8_t*, ImageFormat*) {
  return NotAvailable("runWithAlpha");
}

}  // namespace neuvex::standin
