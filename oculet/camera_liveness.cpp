#include "camera_liveness.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "camera_threads.h"

namespace oculet {

namespace {

class SteadyClock final : public LivenessClock {
 public:
  time_point Now() override { return std::chrono::steady_clock::now(); }
  void WaitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock, time_point until) override {
    wake.wait_until(lock, until);
  }
};

constexpr int kProbeThreads = 2;

}  // namespace

std::shared_ptr<LivenessClock> LivenessClock::Steady() {
  static const std::shared_ptr<LivenessClock> steady = std::make_shared<SteadyClock>();
  return steady;
}

// What the probes and the camera's jobs share with the waiters; they may outlive them.
struct CameraLiveness::State {
  State(Probe p, Probing how, Timing t, std::shared_ptr<LivenessClock> c)
      : probe(std::move(p)), probing(how), timing(t), clock(std::move(c)) {}
  const Probe probe;
  const Probing probing;
  const Timing timing;
  const std::shared_ptr<LivenessClock> clock;

  std::mutex mu;                    // everything below
  std::condition_variable changed;  // a probe or job ended, a call began, the camera's state changed, or stop
  struct Slot {
    bool busy = false;
    uint64_t number = 0;  // the probe's number, in the order they began
    LivenessClock::time_point since;
  };
  Slot slots[kProbeThreads];
  uint64_t probesBegun = 0;
  uint64_t newestAnswered = 0;  // the number of the newest probe answered
  // When the first probe began that went unanswered, none answered since.
  std::optional<LivenessClock::time_point> unansweredSince;
  LivenessClock::time_point probeEnded;  // the last probe's end; the first probe comes at once
  bool silent = false;  // a probe went unanswered for the deadline, and none answered since
  uint64_t silences = 0;  // how often silent became true
  int overCeiling = 0;  // calls past the ceiling that still run
  int waiting = 0;  // calls waited for now
  bool monitorUp = false;  // a monitor runs (kWhileCalled: it ends when nothing is to watch)
  // Why the camera counts as not responding when a thread could not start (a probe's, or
  // the monitor's); empty once a probe's thread started again.
  std::string threadFailure;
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

CameraLiveness::CameraLiveness(const char* probeThread, Probe probe, Probing probing, Timing timing,
                               std::shared_ptr<LivenessClock> clock)
    : state_(std::make_shared<State>(std::move(probe), probing, timing,
                                     clock ? std::move(clock) : LivenessClock::Steady())),
      probes_{CameraCallQueue(probeThread), CameraCallQueue(probeThread)} {
  std::weak_ptr<State> weak = state_;
  state_->clock->OnMoved([weak] {
    if (auto state = weak.lock()) {
      std::lock_guard<std::mutex> lock(state->mu);
      state->changed.notify_all();
    }
  });
  if (probing == Probing::kAlways) Resume();
}

CameraLiveness::~CameraLiveness() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stop = true;
  }
  state_->changed.notify_all();
  // The monitor is joined before the probe queues go: it may use them.
  std::lock_guard<std::mutex> lock(monitorMu_);
  if (monitor_.joinable()) monitor_.join();
}

bool CameraLiveness::Resume(std::string* why) {
  State& s = *state_;
  std::lock_guard<std::mutex> lock(monitorMu_);
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.monitorUp || s.stop) return true;
    if (s.probing == Probing::kWhileCalled && s.waiting == 0 && !s.silent) return true;  // nothing to watch
    s.monitorUp = true;
  }
  if (monitor_.joinable()) monitor_.join();  // the last one has left its loop
  std::string reason;
  if (CameraThreads::Start("oculet-liveness", [state = state_, probes = &probes_[0]] { Monitor(state, probes); },
                           monitor_, reason))
    return true;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.monitorUp = false;
    s.threadFailure = reason;
    // Nothing watches the camera: it counts as not responding until a monitor runs and a
    // probe is answered.
    if (s.probing == Probing::kAlways && !s.silent) {
      s.silent = true;
      ++s.silences;
    }
  }
  s.changed.notify_all();
  if (why) *why = reason;
  return false;
}

// Starts a probe whenever the interval after the last one has passed; asks again on the
// free probe thread when the newest probe has gone unanswered for half the deadline (its
// answer may have been lost); and decides that the camera does not respond when no probe
// was answered for the deadline since the first one that went unanswered began.
void CameraLiveness::Monitor(const std::shared_ptr<State>& state, CameraCallQueue* probes) {
  State& s = *state;
  std::unique_lock<std::mutex> lock(s.mu);
  auto begin = [&](int slot, LivenessClock::time_point now) {
    const uint64_t number = ++s.probesBegun;
    s.slots[slot] = State::Slot{true, number, now};
    if (!s.unansweredSince) s.unansweredSince = now;
    lock.unlock();
    std::string why;
    const bool posted = probes[slot].Post([state, slot, number] {
      const bool answered = state->probe();
      {
        std::lock_guard<std::mutex> lock(state->mu);
        state->slots[slot].busy = false;
        state->probeEnded = state->clock->Now();
        // An answer, even one after the deadline, is a camera that responds.
        if (answered) {
          state->silent = false;
          state->unansweredSince.reset();
          state->newestAnswered = std::max(state->newestAnswered, number);
        }
      }
      state->changed.notify_all();
    }, &why);
    lock.lock();
    if (posted) {
      s.threadFailure.clear();
    } else {
      // No thread to ask on: no answer. The camera does not respond once the deadline
      // passes without one; the next probe tries again after the interval.
      s.slots[slot].busy = false;
      s.probeEnded = now;
      s.threadFailure = why;
    }
  };
  const auto askAgainAfter = s.timing.deadline / 2;
  while (!s.stop) {
    const LivenessClock::time_point now = s.clock->Now();
    if (s.unansweredSince && !s.silent && now >= *s.unansweredSince + s.timing.deadline) {
      s.silent = true;
      ++s.silences;
      s.changed.notify_all();
    }
    int free = -1;
    const State::Slot* newest = nullptr;  // the newest probe, while it waits for its answer
    for (int i = 0; i < kProbeThreads; ++i) {
      const State::Slot& slot = s.slots[i];
      if (!slot.busy) {
        if (free < 0) free = i;
      } else if (slot.number == s.probesBegun && slot.number > s.newestAnswered) {
        newest = &slot;
      }
    }
    if (newest) {
      const LivenessClock::time_point again = newest->since + askAgainAfter;
      if (free >= 0 && now >= again) {
        begin(free, now);  // its answer may have been lost: asked again
        continue;
      }
      std::optional<LivenessClock::time_point> next;
      if (free >= 0) next = again;
      if (!s.silent && s.unansweredSince) {
        const LivenessClock::time_point due = *s.unansweredSince + s.timing.deadline;
        next = next ? std::min(*next, due) : due;
      }
      if (next)
        s.clock->WaitUntil(s.changed, lock, *next);
      else
        s.changed.wait(lock);  // until a probe ends
      continue;
    }
    const bool idle = s.probing == Probing::kWhileCalled && s.waiting == 0 && !s.silent;
    if (idle && std::none_of(std::begin(s.slots), std::end(s.slots), [](const State::Slot& slot) { return slot.busy; }))
      break;  // nothing to watch: the next call starts a monitor again
    if (idle || free < 0) {
      s.changed.wait(lock);
      continue;
    }
    const LivenessClock::time_point next = s.probeEnded + s.timing.interval;
    if (s.probesBegun > 0 && now < next) {
      s.clock->WaitUntil(s.changed, lock, next);
      continue;
    }
    begin(free, now);
  }
  s.monitorUp = false;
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

CameraLiveness::Outcome CameraLiveness::Run(CameraCallQueue& queue, std::function<void()> job, std::string* why) {
  State& s = *state_;
  if (s.probing == Probing::kAlways) Resume();  // a monitor that could not start is tried again
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.RespondingLocked()) {
      if (why) *why = s.threadFailure;
      return Outcome::kNotRun;
    }
    ++s.waiting;
  }
  s.changed.notify_all();  // probing on demand begins
  auto notRun = [&](const std::string& reason) {
    {
      std::lock_guard<std::mutex> lock(s.mu);
      --s.waiting;
    }
    s.changed.notify_all();
    if (why) *why = reason;
    return Outcome::kNotRun;
  };
  std::string reason;
  if (!Resume(&reason)) return notRun(reason);
  auto ticket = std::make_shared<Ticket>();
  const bool posted = queue.Post([state = state_, ticket, job = std::move(job)] {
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
  }, &reason);
  if (!posted) return notRun(reason);
  std::unique_lock<std::mutex> lock(s.mu);
  const LivenessClock::time_point ceiling = s.clock->Now() + s.timing.ceiling;
  Outcome outcome = Outcome::kRan;
  for (;;) {
    if (ticket->done) break;
    if (!s.RespondingLocked()) {
      outcome = Outcome::kGivenUp;
      break;
    }
    if (s.clock->Now() >= ceiling) {
      if (ticket->begun) {
        ticket->overCeiling = true;
        ++s.overCeiling;
        s.changed.notify_all();  // other waiters answer at once too
      }
      outcome = Outcome::kGivenUp;
      break;
    }
    s.clock->WaitUntil(s.changed, lock, ceiling);
  }
  --s.waiting;
  s.changed.notify_all();  // a monitor that probes only while called may end
  if (outcome == Outcome::kGivenUp && !ticket->begun) {
    ticket->dropped = true;
    outcome = Outcome::kNotRun;
  }
  if (outcome != Outcome::kRan && why) *why = s.threadFailure;
  return outcome;
}

}  // namespace oculet
