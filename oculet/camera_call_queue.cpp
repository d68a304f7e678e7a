#include "camera_call_queue.h"

#include "camera_threads.h"

namespace oculet {

CameraCallQueue::CameraCallQueue(const char* threadName) : name_(threadName), state_(std::make_shared<State>()) {}

CameraCallQueue::~CameraCallQueue() {
  bool idle;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stop = true;
    idle = !state_->up || (!state_->running && state_->jobs.empty());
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
    state->wake.wait_for(lock, kIdleEnd, [&] { return state->stop || !state->jobs.empty(); });
    if (state->jobs.empty()) break;  // stopped or idle, and nothing left to run
    std::function<void()> job = std::move(state->jobs.front());
    state->jobs.pop_front();
    state->running = true;
    lock.unlock();
    job();
    job = nullptr;  // what the job holds goes before the next one runs
    lock.lock();
    state->running = false;
  }
  state->up = false;  // the next job starts another thread
}

bool CameraCallQueue::Post(std::function<void()> job, std::string* why) {
  std::lock_guard<std::mutex> lock(threadMu_);
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->up) {
      state_->jobs.push_back(std::move(job));
      state_->wake.notify_one();
      return true;
    }
    state_->jobs.push_back(std::move(job));
    state_->up = true;
  }
  // No thread runs the loop: the last one (if any) has left it and is joined at once.
  if (thread_.joinable()) thread_.join();
  std::string reason;
  if (CameraThreads::Start(name_, [state = state_] { Loop(state); }, thread_, reason)) return true;
  std::function<void()> dropped;  // goes after the lock
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->up = false;
    dropped = std::move(state_->jobs.back());  // only jobs of this call wait while no thread is up
    state_->jobs.pop_back();
  }
  if (why) *why = reason;
  return false;
}

bool CameraCallQueue::Idle() {
  std::lock_guard<std::mutex> lock(state_->mu);
  return !state_->running && state_->jobs.empty();
}

}  // namespace oculet
