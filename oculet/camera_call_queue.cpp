#include "camera_call_queue.h"

#include <pthread.h>

#include <string>

namespace oculet {

CameraCallQueue::CameraCallQueue(const char* threadName) : state_(std::make_shared<State>()) {
  thread_ = std::thread([state = state_, name = std::string(threadName)] {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    Loop(state);
  });
}

CameraCallQueue::~CameraCallQueue() {
  bool idle;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stop = true;
    idle = !state_->running && state_->jobs.empty();
  }
  state_->wake.notify_all();
  if (idle)
    thread_.join();  // it ends at once
  else
    thread_.detach();  // it holds what it needs and ends when the camera lets its calls go
}

void CameraCallQueue::Loop(std::shared_ptr<State> state) {
  std::unique_lock<std::mutex> lock(state->mu);
  for (;;) {
    state->wake.wait(lock, [&] { return state->stop || !state->jobs.empty(); });
    if (state->jobs.empty()) break;  // stopped, and nothing left to run
    std::function<void()> job = std::move(state->jobs.front());
    state->jobs.pop_front();
    state->running = true;
    lock.unlock();
    job();
    job = nullptr;  // what the job holds goes before the next one runs
    lock.lock();
    state->running = false;
  }
}

void CameraCallQueue::Post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->jobs.push_back(std::move(job));
  }
  state_->wake.notify_one();
}

bool CameraCallQueue::Idle() {
  std::lock_guard<std::mutex> lock(state_->mu);
  return !state_->running && state_->jobs.empty();
}

}  // namespace oculet
