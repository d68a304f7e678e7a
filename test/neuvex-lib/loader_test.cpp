// Loading of the inference library, one scenario per copy of a module holding
// the loader code: each copy has its own process-wide load state and looks for
// libneuvex.so in its own folder.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using namespace neuvex;
using namespace neuvex_test;

using CreateFunction = IPipelineFactory* (*)(std::string*);

// A copy of the probe module in a folder of its own, next to the given library
// (or to none), opened like an addon.
class Scenario {
 public:
  explicit Scenario(const char* library) {
    fs::copy_file(NEUVEX_LOADER_PROBE, dir_ / "probe.node");
    if (library != nullptr) fs::copy_file(library, dir_ / "libneuvex.so");
    Open(dir_ / "probe.node");
  }

  // Calls CreateInstance; error starts empty.
  IPipelineFactory* Create(std::string& error) {
    error.clear();
    return create_(&error);
  }

  std::string LibraryPath() const { return dir_ / "libneuvex.so"; }
  const TempDir& dir() const { return dir_; }

 protected:
  Scenario() = default;
  void Open(const std::string& module) {
    // The module stays loaded: its state lasts for the process.
    void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    create_ = reinterpret_cast<CreateFunction>(dlsym(handle, "LoaderProbeCreateInstance"));
    ASSERT_NE(create_, nullptr);
  }

  TempDir dir_;
  CreateFunction create_ = nullptr;
};

TEST(NeuvexLoader, WithoutALibraryTheFirstFailureIsFinal) {
  Scenario scenario(nullptr);
  std::string error;
  EXPECT_EQ(scenario.Create(error), nullptr);
  EXPECT_EQ(error, "Could not find Neuvex dylib at " + scenario.LibraryPath());
  EXPECT_EQ(scenario.Create(error), nullptr);
  EXPECT_EQ(error, "No Neuvex factory function available");

  // The library arriving later changes nothing for this process.
  fs::copy_file(NEUVEX_LIBRARY, scenario.LibraryPath());
  EXPECT_EQ(scenario.Create(error), nullptr);
  EXPECT_EQ(error, "No Neuvex factory function available");
}

TEST(NeuvexLoader, ALibraryWithoutTheFactorySymbolIsFinalToo) {
  Scenario scenario(NEUVEX_WITHOUT_FACTORY);
  std::string error;
  EXPECT_EQ(scenario.Create(error), nullptr);
  EXPECT_EQ(error, "Could not find Neuvex factory symbol");
  EXPECT_EQ(scenario.Create(error), nullptr);
  EXPECT_EQ(error, "No Neuvex factory function available");
}

TEST(NeuvexLoader, EveryCallAnswersANewFactory) {
  Scenario scenario(NEUVEX_LIBRARY);
  std::string error;
  std::unique_ptr<IPipelineFactory> first(scenario.Create(error));
  ASSERT_NE(first, nullptr) << error;
  std::unique_ptr<IPipelineFactory> second(scenario.Create(error));
  ASSERT_NE(second, nullptr) << error;
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(error, "");
  EXPECT_EQ(first->getVersion(), 1120);

  // The library is opened once: the loaded copy is the one in this folder, and
  // removing the file does not keep later calls from working.
  fs::remove(scenario.LibraryPath());
  std::unique_ptr<IPipelineFactory> third(scenario.Create(error));
  EXPECT_NE(third, nullptr) << error;
}

// A module reached through a symbolic link finds the library next to its real file.
class LinkedScenario : public Scenario {
 public:
  LinkedScenario() {
    fs::copy_file(NEUVEX_LOADER_PROBE, dir_ / "probe.node");
    fs::copy_file(NEUVEX_LIBRARY, dir_ / "libneuvex.so");
    fs::create_symlink(dir_ / "probe.node", link_ / "probe.node");
    Open(link_ / "probe.node");
  }

 private:
  TempDir link_;
};

TEST(NeuvexLoader, AModuleReachedThroughALinkLoadsFromItsRealFolder) {
  LinkedScenario scenario;
  std::string error;
  std::unique_ptr<IPipelineFactory> factory(scenario.Create(error));
  EXPECT_NE(factory, nullptr) << error;
}

// Environments on several threads calling at once: one of them opens the (slow)
// library while the others wait for it; nobody sees a half-finished load.
TEST(NeuvexLoader, ConcurrentFirstCallsAllGetAFactory) {
  Scenario scenario(NEUVEX_SLOW_LIBRARY);
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<IPipelineFactory*> factories(kThreads, nullptr);
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      factories[i] = scenario.Create(errors[i]);
    });
  }
  for (auto& thread : threads) thread.join();

  std::set<IPipelineFactory*> distinct;
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_NE(factories[i], nullptr) << "thread " << i << ": " << errors[i];
    EXPECT_EQ(errors[i], "") << "thread " << i;
    distinct.insert(factories[i]);
  }
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads));
  for (IPipelineFactory* factory : factories) delete factory;
}

}  // namespace
