#include "camera_call_queue.h"

#include "camera_threads.h"

namespace oculet {

CameraCallQueue::CameraCallQueue(const char* threadName) : name_(threadName), state_(std::make_shared<State>()) {}

CameraCallQueue::~CameraCallQueue() {
  bool idle;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stop = true;
    idle = !state_->running && state_->jobs.empty();
  }
  state_->wake.notify_all();
  std::lock_guard<std::mutex> lock(threadMu_);
  if (!thread_.joinable()) return;  // never started
  if (idle && thread_.get_id() != std::this_thread::get_id())
    thread_.join();  // it ends at once
  else
    CameraThreads::HandOver(std::move(thread_));  // it holds what it needs and ends when the camera lets its calls go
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
    std::lock_guard<std::mutex> lock(threadMu_);
    if (!thread_.joinable()) thread_ = CameraThreads::Start(name_, [state = state_] { Loop(state); });
  }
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
