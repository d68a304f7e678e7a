#include "camera_threads.h"

#include <pthread.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

namespace oculet {

namespace {

struct Registry {
  std::mutex mu;
  std::condition_variable ended;  // a thread of Start ended
  uint64_t next = 1;
  std::map<uint64_t, std::string> running;  // by token: the thread's name
  std::shared_ptr<const std::function<bool(const std::string&)>> refuse;  // tests only
};

Registry& TheRegistry() {
  static Registry* registry = new Registry();  // lives for the process: its threads may outlive everything else
  return *registry;
}

}  // namespace

bool CameraThreads::Start(const std::string& name, std::function<void()> body, std::thread& thread,
                          std::string& why) {
  Registry& r = TheRegistry();
  uint64_t token;
  std::shared_ptr<const std::function<bool(const std::string&)>> refuse;
  {
    std::lock_guard<std::mutex> lock(r.mu);
    token = r.next++;
    r.running[token] = name;
    refuse = r.refuse;
  }
  auto forget = [&r, token] {
    {
      std::lock_guard<std::mutex> lock(r.mu);
      r.running.erase(token);
    }
    r.ended.notify_all();
  };
  try {
    if (refuse && (*refuse)(name)) throw std::system_error(EAGAIN, std::generic_category());
    thread = std::thread([token, name = name.substr(0, 15), body = std::move(body)]() mutable {
      pthread_setname_np(pthread_self(), name.c_str());
      body();
      body = nullptr;  // what the body held goes before the thread counts as ended
      Registry& r = TheRegistry();
      {
        std::lock_guard<std::mutex> lock(r.mu);
        r.running.erase(token);
      }
      r.ended.notify_all();
    });
  } catch (const std::system_error& e) {
    forget();  // never ran: it is not waited for
    why = "could not start a thread: " + e.code().message();
    return false;
  }
  return true;
}

void CameraThreads::HandOver(std::thread thread) {
  // The thread holds what it uses and counts as running until it has let go of it; the
  // system frees the rest when it ends.
  if (thread.joinable()) thread.detach();
}

bool CameraThreads::Drain(std::chrono::milliseconds timeout, std::vector<std::string>* running) {
  Registry& r = TheRegistry();
  std::unique_lock<std::mutex> lock(r.mu);
  const bool all = r.ended.wait_for(lock, timeout, [&] { return r.running.empty(); });
  if (!all && running)
    for (const auto& [token, name] : r.running) running->push_back(name);
  return all;
}

void CameraThreads::RefuseStartsForTesting(std::function<bool(const std::string& name)> refuse) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.refuse = refuse ? std::make_shared<const std::function<bool(const std::string&)>>(std::move(refuse)) : nullptr;
}

}  // namespace oculet
