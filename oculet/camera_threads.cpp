#include "camera_threads.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

namespace oculet {

namespace {

struct Registry {
  std::mutex mu;
  std::condition_variable ended;  // a thread of Start ended
  uint64_t next = 1;
  struct Running {
    std::string name;
    std::thread::id id;  // set once the thread exists
  };
  std::map<uint64_t, Running> running;
  std::vector<std::thread> handed;

  bool RunningLocked(std::thread::id id) const {
    return std::any_of(running.begin(), running.end(), [id](const auto& entry) { return entry.second.id == id; });
  }
  // The handed-over threads that have ended; their joins end at once.
  std::vector<std::thread> TakeEndedLocked() {
    std::vector<std::thread> done;
    for (auto it = handed.begin(); it != handed.end();) {
      if (RunningLocked(it->get_id())) {
        ++it;
      } else {
        done.push_back(std::move(*it));
        it = handed.erase(it);
      }
    }
    return done;
  }
};

Registry& TheRegistry() {
  static Registry* registry = new Registry();  // lives for the process: its threads may outlive everything else
  return *registry;
}

}  // namespace

std::thread CameraThreads::Start(const std::string& name, std::function<void()> body) {
  Registry& r = TheRegistry();
  uint64_t token;
  {
    std::lock_guard<std::mutex> lock(r.mu);
    token = r.next++;
    r.running[token].name = name;
  }
  std::thread thread([token, name = name.substr(0, 15), body = std::move(body)]() mutable {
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
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.running.find(token);
  if (it != r.running.end()) it->second.id = thread.get_id();
  return thread;
}

void CameraThreads::HandOver(std::thread thread) {
  if (!thread.joinable()) return;
  Registry& r = TheRegistry();
  std::vector<std::thread> done;
  {
    std::lock_guard<std::mutex> lock(r.mu);
    r.handed.push_back(std::move(thread));
    done = r.TakeEndedLocked();
  }
  for (auto& t : done) t.join();
}

bool CameraThreads::Drain(std::chrono::milliseconds timeout, std::vector<std::string>* running) {
  Registry& r = TheRegistry();
  std::vector<std::thread> done;
  bool all;
  {
    std::unique_lock<std::mutex> lock(r.mu);
    all = r.ended.wait_for(lock, timeout, [&] { return r.running.empty(); });
    done = r.TakeEndedLocked();
    if (!all && running)
      for (const auto& [token, entry] : r.running) running->push_back(entry.name);
  }
  for (auto& t : done) t.join();
  return all;
}

}  // namespace oculet
