// The runtime over the real ggml from its npm package, laid out in a ggml
// directory as the build lays out the addons' folder.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "ggml/ggml_runtime.h"
#include "ggml_test_support.h"
#include "module_path.h"

using ggml_test::ScopedEnv;
using ggml_test::TempDir;
using ggmlns::GgmlRuntime;

namespace {

template <class Function>
Function Ggml(const char* name) {
  void* address = dlsym(RTLD_DEFAULT, name);
  if (address == nullptr) throw std::runtime_error(std::string(name) + " not loaded");
  return reinterpret_cast<Function>(address);
}

// Without "libggml.so" the load fails with the library's full path and the loader's
// text, and every call tries again; once the link is there, ggml loads and lists
// exactly the devices it reports itself.
TEST(RealGgml, RetriesUntilGgmlIsThereThenListsItsDevices) {
  TempDir dir;
  ggml_test::LinkRealGgml(dir.str(), /*withCore=*/false);
  ScopedEnv env("NEUVEX_GGML_DIR", dir.str());
  GgmlRuntime& runtime = GgmlRuntime::instance();
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string error;
    EXPECT_FALSE(runtime.ensure(error));
    const std::string prefix = "dlopen failed for " + dir.str() + "/libggml.so: ";
    EXPECT_EQ(error.rfind(prefix, 0), 0u) << error;
    EXPECT_GT(error.size(), prefix.size()) << error;
    EXPECT_FALSE(runtime.ready());
  }

  std::filesystem::create_symlink(PELLIX_GGML_CORE_NAME, dir / "libggml.so");
  std::string error;
  ASSERT_TRUE(runtime.ensure(error)) << error;
  EXPECT_EQ(runtime.directory(), dir.str());

  auto count = Ggml<size_t (*)()>("ggml_backend_dev_count");
  auto get = Ggml<void* (*)(size_t)>("ggml_backend_dev_get");
  auto name = Ggml<const char* (*)(void*)>("ggml_backend_dev_name");
  auto description = Ggml<const char* (*)(void*)>("ggml_backend_dev_description");
  auto type = Ggml<int (*)(void*)>("ggml_backend_dev_type");
  const auto& devices = runtime.devices();
  ASSERT_EQ(devices.size(), count());
  for (size_t i = 0; i < devices.size(); ++i) {
    void* device = get(i);
    EXPECT_EQ(devices[i].name, name(device));
    EXPECT_EQ(devices[i].description, description(device));
    const int code = type(device);
    EXPECT_EQ(devices[i].type, (code == 1 || code == 2) ? "gpu" : "cpu");
    EXPECT_LE(devices[i].memoryFree, devices[i].memoryTotal);
  }
  // This machine's ggml: one processor device, without an identifier.
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].type, "cpu");
  EXPECT_EQ(devices[0].deviceId, "");
  EXPECT_FALSE(devices[0].name.empty());
  EXPECT_GT(devices[0].memoryTotal, 0u);

  // A second call does not enumerate again.
  const auto* list = devices.data();
  ASSERT_TRUE(runtime.ensure(error)) << error;
  EXPECT_EQ(runtime.devices().data(), list);
  EXPECT_EQ(runtime.devices().size(), 1u);
}

// An empty NEUVEX_GGML_DIR counts as unset: the directory of the module holding the
// runtime is used (here the test program's own).
TEST(RealGgml, EmptyDirectorySettingMeansTheModulesOwnDirectory) {
  std::string own;
  std::string error;
  ASSERT_TRUE(GetCurrModulePath(own, error)) << error;
  for (std::optional<std::string> setting : {std::optional<std::string>(""), std::optional<std::string>()}) {
    ScopedEnv env("NEUVEX_GGML_DIR", setting);
    GgmlRuntime runtime;
    EXPECT_EQ(runtime.resolveDir(error), own);
    EXPECT_FALSE(runtime.ensure(error));
    EXPECT_EQ(error.rfind("dlopen failed for " + own + "libggml.so: ", 0), 0u) << error;
  }
}

TEST(RealGgml, EnginesNeedAReadyRuntime) {
  GgmlRuntime runtime;
  std::string error;
  EXPECT_EQ(runtime.loadEngine("qwen", error), nullptr);
  EXPECT_EQ(error, "ggml runtime not initialized");
}

TEST(GgmlPaths, JoinAndLibraryNames) {
  struct Case {
    const char* base;
    const char* name;
    const char* joined;
  } cases[] = {
      {"", "libggml.so", "libggml.so"},
      {"/opt/ggml", "libggml.so", "/opt/ggml/libggml.so"},
      {"/opt/ggml/", "libggml.so", "/opt/ggml/libggml.so"},
      {"C:\\ggml\\", "config.json", "C:\\ggml\\/config.json"},  // only "/" separates
      {"/", "x", "/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(GgmlRuntime::joinPath(c.base, c.name), c.joined) << c.base;
  EXPECT_EQ(GgmlRuntime::platformLibName("ggml-base"), "libggml-base.so");
  EXPECT_EQ(GgmlRuntime::platformLibName("omnivoice"), "libomnivoice.so");
}

}  // namespace
