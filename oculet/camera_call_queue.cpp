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
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->stop = true;
  state_->wake.notify_all();
  // A call that outlived a wait, or that has run as long as one, is not waited for again.
  const bool hung = state_->running &&
                    (state_->overran || Clock::now() - state_->runningSince >= kCameraCallDeadline);
  const bool finished =
      !hung && state_->ended.wait_for(lock, kCameraCallDeadline, [this] { return state_->finished; });
  lock.unlock();
  if (finished)
    thread_.join();
  else
    thread_.detach();  // it holds what it needs and ends when the camera lets its call go
}

void CameraCallQueue::Loop(std::shared_ptr<State> state) {
  std::unique_lock<std::mutex> lock(state->mu);
  for (;;) {
    state->wake.wait(lock, [&] { return state->stop || !state->tasks.empty(); });
    if (state->tasks.empty()) break;  // stopped, and nothing left to run
    Task task = std::move(state->tasks.front());
    state->tasks.pop_front();
    if (task.status && task.status->dropped) continue;
    state->running = true;
    state->runningSince = Clock::now();
    if (task.status) task.status->begun = true;
    lock.unlock();
    task.job();
    task.job = nullptr;  // what the job holds goes before the next one runs
    lock.lock();
    state->running = false;
    state->overran = false;
    if (task.status) task.status->done = true;
    state->ended.notify_all();
  }
  state->finished = true;
  state->ended.notify_all();
}

bool CameraCallQueue::Run(std::function<void()> job, Clock::duration deadline) {
  auto status = std::make_shared<Status>();
  std::unique_lock<std::mutex> lock(state_->mu);
  if (state_->running && state_->overran) return false;
  state_->tasks.push_back(Task{std::move(job), status});
  state_->wake.notify_one();
  if (state_->ended.wait_for(lock, deadline, [&] { return status->done; })) return true;
  if (!status->begun) status->dropped = true;
  // Whatever runs now is what keeps the camera from answering.
  if (state_->running) state_->overran = true;
  return false;
}

void CameraCallQueue::Post(std::function<void()> job) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->tasks.push_back(Task{std::move(job), nullptr});
  state_->wake.notify_one();
}

bool CameraCallQueue::Idle() {
  std::lock_guard<std::mutex> lock(state_->mu);
  return !state_->running && state_->tasks.empty();
}

CameraCallQueue::Clock::duration CameraCallQueue::RunningFor() {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->running ? Clock::now() - state_->runningSince : Clock::duration::zero();
}

}  // namespace oculet
