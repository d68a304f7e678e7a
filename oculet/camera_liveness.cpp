#include "camera_liveness.h"

#include <pthread.h>

#include <utility>

namespace oculet {

// What the probes and the camera's jobs share with the waiters; they may outlive them.
struct CameraLiveness::State {
  State(Probe p, Timing t) : probe(std::move(p)), timing(t) {}
  const Probe probe;
  const Timing timing;

  std::mutex mu;                    // everything below
  std::condition_variable changed;  // a probe or job ended, the camera's state changed, or stop
  bool probing = false;
  Clock::time_point probeSince;
  Clock::time_point probeEnded;
  bool silent = false;  // a probe went unanswered for the deadline, and none answered since
  uint64_t silences = 0;  // how often silent became true
  int overCeiling = 0;  // calls past the ceiling that still run
  bool stop = false;

  bool RespondingLocked() const { return !silent && overCeiling == 0; }
};

namespace {

// One call's passage through the camera's queue.
struct Ticket {
  bool begun = false;
  bool done = false;
  bool dropped = false;      // given up on before it began: it does not run
  bool overCeiling = false;  // given up on at the ceiling while it ran
};

}  // namespace

CameraLiveness::CameraLiveness(const char* probeThread, Probe probe, Timing timing)
    : state_(std::make_shared<State>(std::move(probe), timing)), probes_(probeThread) {
  monitor_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "oculet-liveness");
    Monitor();
  });
}

CameraLiveness::~CameraLiveness() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stop = true;
  }
  state_->changed.notify_all();
  monitor_.join();
}

// Starts a probe whenever the interval after the last one has passed, and decides that
// the camera does not respond when the running probe reaches the deadline unanswered.
void CameraLiveness::Monitor() {
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mu);
  while (!s.stop) {
    const Clock::time_point now = Clock::now();
    if (s.probing) {
      const Clock::time_point due = s.probeSince + s.timing.deadline;
      if (!s.silent && now >= due) {
        s.silent = true;
        ++s.silences;
        s.changed.notify_all();
      }
      if (s.silent)
        s.changed.wait(lock, [&] { return s.stop || !s.probing; });
      else
        s.changed.wait_until(lock, due, [&] { return s.stop || !s.probing; });
      continue;
    }
    const Clock::time_point next = s.probeEnded + s.timing.interval;
    if (now < next) {
      s.changed.wait_until(lock, next, [&] { return s.stop; });
      continue;
    }
    s.probing = true;
    s.probeSince = now;
    lock.unlock();
    probes_.Post([state = state_] {
      const bool answered = state->probe();
      {
        std::lock_guard<std::mutex> lock(state->mu);
        state->probing = false;
        state->probeEnded = Clock::now();
        // An answer, even one after the deadline, is a camera that responds.
        if (answered) state->silent = false;
      }
      state->changed.notify_all();
    });
    lock.lock();
  }
}

bool CameraLiveness::Responding() {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->RespondingLocked();
}

std::function<CameraLiveness::Seen()> CameraLiveness::Observer() const {
  return [state = state_] {
    std::lock_guard<std::mutex> lock(state->mu);
    return Seen{state->RespondingLocked(), state->silences};
  };
}

bool CameraLiveness::Run(CameraCallQueue& queue, std::function<void()> job) {
  State& s = *state_;
  if (!Responding()) return false;
  auto ticket = std::make_shared<Ticket>();
  queue.Post([state = state_, ticket, job = std::move(job)] {
    {
      std::lock_guard<std::mutex> lock(state->mu);
      if (ticket->dropped) return;
      ticket->begun = true;
    }
    job();
    {
      std::lock_guard<std::mutex> lock(state->mu);
      ticket->done = true;
      if (ticket->overCeiling) --state->overCeiling;
    }
    state->changed.notify_all();
  });
  const Clock::time_point ceiling = Clock::now() + s.timing.ceiling;
  std::unique_lock<std::mutex> lock(s.mu);
  for (;;) {
    if (ticket->done) return true;
    if (!s.RespondingLocked()) break;
    if (Clock::now() >= ceiling) {
      if (ticket->begun) {
        ticket->overCeiling = true;
        ++s.overCeiling;
        s.changed.notify_all();  // other waiters answer at once too
      }
      break;
    }
    s.changed.wait_until(lock, ceiling);
  }
  if (!ticket->begun) ticket->dropped = true;
  return false;
}

}  // namespace oculet
