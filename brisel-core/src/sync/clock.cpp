#include "sync/clock.h"

#include <time.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <thread>

namespace brisel_core::sync {

// ---- Clock ----

bool Clock::wait_until_ready(SteadyTime deadline, const std::function<bool(Duration)>& ready_within) {
  // The wake does nothing because the loop below polls; registering the watch still makes this
  // wait visible to waiters() and next_deadline() on a manual clock.
  auto w = watch(deadline, [] {});
  if (!w) {
    for (;;) {
      const auto left = deadline - now();
      // A deadline already passed still gets one look with zero time, so something that is ready
      // is reported as ready. An early false from ready_within only starts another round with the
      // time left.
      if (ready_within(std::max(left, Duration::zero()))) return true;
      if (now() >= deadline) return false;
    }
  }
  // A manual clock moves only when a test says so: look at the thing in short real slices until
  // it is there or the clock has passed the deadline.
  constexpr auto kSlice = std::chrono::milliseconds(1);
  bool ready = false;
  // Readiness is asked before the time is compared, so a thing that becomes ready just as the
  // clock reaches the deadline still counts.
  while (!(ready = ready_within(kSlice)) && now() < deadline) {
  }
  w->end();
  return ready;
}

// ---- RealClock ----

// The timers of a real clock before the application installs its run time's: one thread that
// runs each task when it falls due. Tasks are expected to be short; long work hands itself on.
class RealClock::OwnTimers final : public TimerService {
 public:
  OwnTimers() : thread_([this] { run(); }) {}
  ~OwnTimers() override {
    {
      std::lock_guard guard(state_->mutex);
      // Ends the loop before its next task, so what is still queued is dropped, unlike after
      // retire().
      state_->stopping = true;
    }
    state_->changed.notify_all();
    // The last owner may be a task of this very thread.
    if (std::this_thread::get_id() == thread_.get_id()) thread_.detach();
    else thread_.join();
  }

  std::shared_ptr<Timer> after(Duration delay, std::function<void()> task) override {
    auto handle = std::make_shared<Handle>(state_);
    {
      std::lock_guard guard(state_->mutex);
      // The id is set under the same lock that queues the entry, so the thread cannot run a task
      // whose handle has no id yet.
      handle->id = state_->next_id++;
      state_->queue.emplace(std::chrono::steady_clock::now() + delay, Entry{handle->id, std::move(task)});
    }
    // The thread may be asleep until a later due time; waking it makes it look at the front of the
    // queue again.
    state_->changed.notify_all();
    return handle;
  }

  // Another service takes over: the thread fires what it still holds, then ends.
  void retire() {
    {
      std::lock_guard guard(state_->mutex);
      state_->retiring = true;
    }
    state_->changed.notify_all();
  }

 private:
  struct Entry {
    std::uint64_t id;
    std::function<void()> task;
  };
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::multimap<SteadyTime, Entry> queue;
    std::uint64_t next_id = 1;
    // The id of the task now running, 0 for none; real ids start at 1, so the two cannot be
    // confused.
    std::uint64_t running_id = 0;
    std::thread::id runner;
    bool stopping = false;
    bool retiring = false;
  };
  struct Handle final : Timer {
    explicit Handle(std::shared_ptr<State> s) : state(std::move(s)) {}
    // True means the task was still queued and will not run. False means it has already fired,
    // and, unless called from the timer thread, that it has also ended, so the caller may then
    // free what the task uses.
    bool cancel() override {
      std::unique_lock guard(state->mutex);
      for (auto it = state->queue.begin(); it != state->queue.end(); ++it) {
        if (it->second.id == id) {
          state->queue.erase(it);
          state->changed.notify_all();
          return true;
        }
      }
      // Already fired: wait for it to finish, unless this is the task cancelling itself.
      if (state->runner != std::this_thread::get_id()) state->changed.wait(guard, [&] { return state->running_id != id; });
      return false;
    }
    std::shared_ptr<State> state;
    std::uint64_t id = 0;
  };

  // Holds the mutex except while waiting or running a task, and goes back to the front of the
  // queue after every wake, because a new, cancelled or final entry may have changed what comes
  // next. Entries due at the same moment run in the order they were scheduled, as a multimap keeps
  // equal keys in insertion order.
  void run() {
    std::unique_lock guard(state_->mutex);
    state_->runner = std::this_thread::get_id();
    while (!state_->stopping) {
      if (state_->queue.empty()) {
        if (state_->retiring) break;
        state_->changed.wait(guard);
        continue;
      }
      auto first = state_->queue.begin();
      if (first->first > std::chrono::steady_clock::now()) {
        // A copy of the due time: a cancel erases the node while the wait has the lock given up.
        const auto due = first->first;
        state_->changed.wait_until(guard, due);
        continue;
      }
      Entry entry = std::move(first->second);
      // Leaving the queue and becoming the running task happen under one lock, so a cancel finds
      // the entry in one of the two places and cannot miss it in between.
      state_->queue.erase(first);
      state_->running_id = entry.id;
      guard.unlock();
      try {
        entry.task();
      } catch (...) {
        // A timer's task must not end the timer thread.
      }
      entry.task = nullptr;  // its captures go before a cancel is told the task has ended
      guard.lock();
      state_->running_id = 0;
      state_->changed.notify_all();
    }
  }

  // Must stay declared before thread_: members are built in this order, and run() reads state_ as
  // soon as the thread starts.
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::thread thread_;
};

RealClock::RealClock(std::shared_ptr<TimerService> timers) : installed_(std::move(timers)) {}
RealClock::~RealClock() = default;

Duration RealClock::since_boot() const {
  timespec ts{};
  // CLOCK_BOOTTIME also counts time spent suspended. The steady time used when it cannot be read
  // does not on Linux.
  if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return std::chrono::duration_cast<Duration>(now().time_since_epoch());
  return std::chrono::duration_cast<Duration>(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

std::string RealClock::boot_id() const {
  // Read once: the identity cannot change while the process runs.
  static const std::string id = [] {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    // Stays empty when the file cannot be read, and that empty id is then kept for the life of the
    // process.
    std::string line;
    std::getline(in, line);
    return line;
  }();
  return id;
}

bool RealClock::sleep_until(SteadyTime deadline, const CancelToken* cancel) {
  if (!cancel) {
    std::this_thread::sleep_until(deadline);
    return true;
  }
  while (true) {
    auto left = deadline - std::chrono::steady_clock::now();
    // With no time left the answer still depends on the token: a cancelled one gives false even
    // though the deadline was reached.
    if (left <= Duration::zero()) return !cancel->is_cancelled();
    // Rounded up, so 0.4 ms left waits 1 ms; rounding down would wait 0 ms and spin until the
    // deadline.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left);
    if (cancel->wait_for(ms)) return false;
  }
}

std::shared_ptr<TimerService> RealClock::service() {
  std::lock_guard guard(mutex_);
  if (installed_) return installed_;
  // The thread is started only when a first timer is asked for with no service installed.
  if (!own_) own_ = std::make_shared<OwnTimers>();
  return own_;
}

std::shared_ptr<Timer> RealClock::after(Duration delay, std::function<void()> task) {
  return service()->after(delay, std::move(task));
}

void RealClock::set_timer_service(std::shared_ptr<TimerService> timers) {
  std::lock_guard guard(mutex_);
  installed_ = std::move(timers);
  if (installed_ && own_) {
    own_->retire();
    // Kept rather than destroyed, since its destructor would drop the tasks that retire() lets it
    // finish. The move leaves own_ null, so removing the installed service later starts a new
    // thread on demand.
    replaced_.push_back(std::move(own_));
  }
}

std::shared_ptr<RealClock> system_clock() {
  static const auto clock = std::make_shared<RealClock>();
  return clock;
}

// ---- ManualClock ----

struct ManualClock::State {
  struct Entry {
    std::uint64_t id;
    std::function<void()> task;
  };

  // Every manual clock made in this process, for let_go_of_pending_timers.
  struct Made {
    std::mutex mutex;
    std::vector<std::weak_ptr<State>> states;
  };
  static Made& made() {
    static Made* made = new Made;  // never destroyed: a clock may end after static destruction
    return *made;
  }

  mutable std::mutex mutex;
  // Told when a wait begins, a timer is scheduled or a running timer ends.
  mutable std::condition_variable changed;
  SteadyTime now{std::chrono::hours(24)};
  WallTime wall;
  Duration boot_time{std::chrono::hours(1)};
  std::string boot_id = "manual-boot-1";
  // Weak, so a wait belongs to whoever holds the pointer from watch(), and a dropped one simply
  // expires.
  std::vector<std::weak_ptr<Watch>> watches;
  std::uint64_t waits_begun = 0;
  std::multimap<SteadyTime, Entry> timers;
  std::uint64_t next_id = 1;
  std::uint64_t running_id = 0;
  std::thread::id runner;

  // Live waits whose time is still ahead.
  std::size_t waiting() const {
    std::size_t n = 0;
    for (const auto& w : watches)
      if (auto s = w.lock(); s && s->alive() && s->deadline() > now) ++n;
    return n;
  }

  // Wakes every live watch; prunes the ended ones. Called without `mutex`.
  void wake_all() {
    // Strong references are gathered first and fired after the lock is dropped, so a wake that
    // reads this clock does not lock the mutex a second time.
    std::vector<std::shared_ptr<Watch>> live;
    {
      std::lock_guard guard(mutex);
      std::erase_if(watches, [](const std::weak_ptr<Watch>& w) {
        auto s = w.lock();
        return !s || !s->alive();
      });
      for (const auto& w : watches)
        if (auto s = w.lock()) live.push_back(std::move(s));
    }
    for (auto& w : live) w->fire();
  }

  // Waits in real time up to `limit` for `pred` (read under `mutex`). Watches end without telling
  // the clock, so it looks again now and then as well.
  template <typename Pred>
  bool await(std::chrono::milliseconds limit, Pred pred) const {
    std::unique_lock guard(mutex);
    const auto until = std::chrono::steady_clock::now() + limit;
    // The predicate comes before the time check, so a condition that already holds gives true even
    // with a limit of zero.
    while (!pred()) {
      const auto real_now = std::chrono::steady_clock::now();
      if (real_now >= until) return false;
      changed.wait_until(guard, std::min(until, real_now + std::chrono::milliseconds(5)));
    }
    return true;
  }
};

namespace {
// Dropping this handle does not cancel anything, because the task itself is stored in the clock's
// state.
struct ManualTimer final : Timer {
  std::function<bool()> cancel_fn;
  bool cancel() override { return cancel_fn(); }
};
}  // namespace

ManualClock::ManualClock(WallTime wall_start) : state_(std::make_shared<State>()) {
  state_->wall = wall_start;
  State::Made& made = State::made();
  std::lock_guard guard(made.mutex);
  std::erase_if(made.states, [](const std::weak_ptr<State>& state) { return state.expired(); });
  made.states.push_back(state_);
}

void ManualClock::let_go_of_pending_timers() {
  std::vector<std::shared_ptr<State>> states;
  {
    State::Made& made = State::made();
    std::lock_guard guard(made.mutex);
    for (const auto& weak : made.states)
      if (auto state = weak.lock()) states.push_back(std::move(state));
  }
  for (const auto& state : states) {
    // The tasks are destroyed outside the clock's lock: what they hold may be the last owner of
    // this very clock, or of another.
    std::multimap<SteadyTime, State::Entry> timers;
    {
      std::lock_guard guard(state->mutex);
      timers.swap(state->timers);
    }
    timers.clear();
    state->changed.notify_all();
  }
}
ManualClock::~ManualClock() = default;

WallTime ManualClock::default_wall_start() {
  using namespace std::chrono;
  return sys_days{year{2026} / January / 1};
}

SteadyTime ManualClock::now() const {
  std::lock_guard guard(state_->mutex);
  return state_->now;
}

WallTime ManualClock::wall_now() const {
  std::lock_guard guard(state_->mutex);
  return state_->wall;
}

Duration ManualClock::since_boot() const {
  std::lock_guard guard(state_->mutex);
  return state_->boot_time;
}

std::string ManualClock::boot_id() const {
  std::lock_guard guard(state_->mutex);
  return state_->boot_id;
}

std::shared_ptr<Clock::Watch> ManualClock::watch(SteadyTime deadline, std::function<void()> wake) {
  auto w = std::make_shared<Watch>(deadline, std::move(wake));
  {
    std::lock_guard guard(state_->mutex);
    std::erase_if(state_->watches, [](const std::weak_ptr<Watch>& old) {
      auto s = old.lock();
      return !s || !s->alive();
    });
    state_->watches.push_back(w);
    // Counts a wait whose deadline has already passed too, which waiting() leaves out.
    ++state_->waits_begun;
  }
  state_->changed.notify_all();
  return w;
}

bool ManualClock::sleep_until(SteadyTime deadline, const CancelToken* cancel) {
  std::mutex m;
  std::condition_variable cv;
  bool cancelled = false;
  std::uint64_t cancel_id = 0;
  if (cancel) {
    // Registered before m is locked: with a token already cancelled the callback runs right here
    // and takes m itself.
    cancel_id = cancel->on_cancel([&] {
      {
        std::lock_guard g(m);
        cancelled = true;
      }
      cv.notify_all();
    });
  }
  bool reached = false;
  {
    std::unique_lock lock(m);
    wait_until(lock, cv, deadline, [&] { return cancelled; });
    reached = !cancelled;
  }
  // The callback refers to locals of this call, so it must be gone before the return. Removal
  // waits for a running callback, which needs m, so m has to be released by now.
  if (cancel) cancel->remove_on_cancel(cancel_id);
  return reached;
}

std::shared_ptr<Timer> ManualClock::after(Duration delay, std::function<void()> task) {
  auto timer = std::make_shared<ManualTimer>();
  std::uint64_t id;
  {
    std::lock_guard guard(state_->mutex);
    id = state_->next_id++;
    // A zero delay does not run the task here; it runs in the next advance, even one by zero.
    state_->timers.emplace(state_->now + delay, State::Entry{id, std::move(task)});
  }
  state_->changed.notify_all();
  // Weak, so a handle that outlives the clock does not keep its state; its cancel then answers
  // false.
  std::weak_ptr<State> weak = state_;
  timer->cancel_fn = [weak, id] {
    auto state = weak.lock();
    if (!state) return false;
    std::unique_lock guard(state->mutex);
    for (auto it = state->timers.begin(); it != state->timers.end(); ++it) {
      if (it->second.id == id) {
        state->timers.erase(it);
        return true;
      }
    }
    // Running on the advancing thread: wait for it to end, unless this is that task.
    if (state->runner != std::this_thread::get_id()) state->changed.wait(guard, [&] { return state->running_id != id; });
    return false;
  };
  return timer;
}

// With timers due in 2 s and 5 s, advance(3s) moves to 2 s, runs the first task, finds the second
// beyond the target and ends at 3 s. If the first task schedules another 1 s ahead, that one is
// due exactly at the target and runs in this same call.
void ManualClock::advance(Duration span) {
  SteadyTime target;
  {
    std::lock_guard guard(state_->mutex);
    // Fixed before any task runs, so the tasks cannot lengthen the span by scheduling more timers.
    target = state_->now + span;
  }
  while (true) {
    State::Entry entry;
    {
      std::lock_guard guard(state_->mutex);
      auto first = state_->timers.begin();
      if (first == state_->timers.end() || first->first > target) break;
      // An entry due at or before the current time runs without moving the clock, so time does not
      // go back.
      if (first->first > state_->now) {
        state_->wall += std::chrono::duration_cast<WallTime::duration>(first->first - state_->now);
        state_->boot_time += first->first - state_->now;
        state_->now = first->first;
      }
      entry = std::move(first->second);
      state_->timers.erase(first);
      state_->running_id = entry.id;
      state_->runner = std::this_thread::get_id();
    }
    // The waits see the new time before the task due at that time starts.
    state_->wake_all();
    entry.task();
    // The captures are released before running_id is cleared, so a cancel waiting on this task
    // returns only after they are gone.
    entry.task = nullptr;
    {
      std::lock_guard guard(state_->mutex);
      state_->running_id = 0;
      state_->runner = {};
    }
    state_->changed.notify_all();
  }
  {
    std::lock_guard guard(state_->mutex);
    if (target > state_->now) {
      state_->wall += std::chrono::duration_cast<WallTime::duration>(target - state_->now);
      state_->boot_time += target - state_->now;
      state_->now = target;
    }
  }
  // Also covers the last stretch after the final timer, where waits may have deadlines but no task
  // is due.
  state_->wake_all();
}

// Steady and boot time stay put, so a jump of the wall clock makes no timer or wait fall due.
void ManualClock::set_wall(WallTime wall) {
  std::lock_guard guard(state_->mutex);
  state_->wall = wall;
}

// Steady time stands still while wall and boot time go on: from the starting state, suspend(1h)
// takes boot time from 1 h to 2 h and leaves now() at 24 h, so timers keep their full remaining
// delay.
void ManualClock::suspend(Duration span) {
  std::lock_guard guard(state_->mutex);
  state_->wall += std::chrono::duration_cast<WallTime::duration>(span);
  state_->boot_time += span;
}

// Changes only the boot identity and boot time; scheduled timers and live waits remain as they
// were.
void ManualClock::reboot(std::string id, Duration since_boot) {
  std::lock_guard guard(state_->mutex);
  state_->boot_id = std::move(id);
  state_->boot_time = since_boot;
}

std::size_t ManualClock::waiters() const {
  std::lock_guard guard(state_->mutex);
  return state_->waiting();
}

bool ManualClock::await_waiters(std::size_t count, std::chrono::milliseconds limit) const {
  return state_->await(limit, [&] { return state_->waiting() >= count; });
}

// This count does not fall when a wait ends, unlike waiters(). A test can read it, start some work
// and await one more, without missing a wait that is already over.
std::uint64_t ManualClock::waits_begun() const {
  std::lock_guard guard(state_->mutex);
  return state_->waits_begun;
}

bool ManualClock::await_waits_begun(std::uint64_t count, std::chrono::milliseconds limit) const {
  return state_->await(limit, [&] { return state_->waits_begun >= count; });
}

// Looks at waits only; scheduled timers are not considered. Nothing comes back when no live wait
// lies ahead of the current time.
std::optional<SteadyTime> ManualClock::next_deadline() const {
  std::lock_guard guard(state_->mutex);
  std::optional<SteadyTime> next;
  for (const auto& w : state_->watches) {
    auto s = w.lock();
    if (!s || !s->alive() || s->deadline() <= state_->now) continue;
    if (!next || s->deadline() < *next) next = s->deadline();
  }
  return next;
}

// A task that is running has already left the queue and is not counted.
std::size_t ManualClock::pending_timers() const {
  std::lock_guard guard(state_->mutex);
  return state_->timers.size();
}

bool ManualClock::await_timers(std::size_t count, std::chrono::milliseconds limit) const {
  return state_->await(limit, [&] { return state_->timers.size() >= count; });
}

}  // namespace brisel_core::sync
