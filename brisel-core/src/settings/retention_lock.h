// Where every removal of a meeting's data meets the hold. Each path that removes a meeting's files
// or rows (freeing audio, the retention passes, deleting audio after the write-up, the single
// delete, the erasure, delete-everything) takes a step on the meeting here, reads `held_at` within
// the step and removes only after that read; setting a hold takes a step on the same meeting. So
// a hold either comes first, and the removal then sees it, or waits until the removal's step has
// ended, and then holds what is left: it is never answered while a removal is still changing the
// meeting.
//
// A step covers one meeting (with the meetings that share its folder, whose hold keeps the
// folder's files) and lasts one meeting's removal, never a whole pass: a hold on any other meeting
// goes ahead at once. Nothing waits inside a step for anything that itself takes a step, and a
// thread takes one step at a time.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "sync/cancel_token.h"
#include "sync/clock.h"

namespace brisel_core::settings::retention {

class RemovalLock {
 public:
  // Held while it lives; movable. Empty when the wait for it ended without it.
  class Step {
   public:
    Step() = default;
    Step(Step&& other) noexcept;
    Step& operator=(Step&& other) noexcept;
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;
    ~Step();
    explicit operator bool() const { return lock_ != nullptr; }

   private:
    friend class RemovalLock;
    Step(RemovalLock* lock, std::vector<std::string> ids) : lock_(lock), ids_(std::move(ids)) {}
    void release();
    RemovalLock* lock_ = nullptr;
    std::vector<std::string> ids_;
  };

  // A removal's step on the meetings `ids` (the meeting first, then those sharing its folder):
  // waits until no other step holds any of them, then holds them all. A cancelled `cancel` ends
  // the wait with an empty step.
  Step removal(std::vector<std::string> ids, const sync::CancelToken* cancel = nullptr);

  // A hold's step on one meeting: as `removal`, waiting at most `limit` on `clock`.
  Step hold(std::string meeting_id, sync::Clock& clock, sync::Duration limit);

  // How many steps wait now for one that covers the meeting (for tests that must see a hold
  // queued behind a removal).
  std::size_t waiting_for(std::string_view meeting_id) const;

  // For tests: runs `seen` at the start of every removal step, with its meetings, on the thread
  // that took it and within the step. One at a time; the scope puts back what was there before.
  class WatchScope {
   public:
    explicit WatchScope(std::function<void(const std::vector<std::string>&)> seen);
    ~WatchScope();
    WatchScope(const WatchScope&) = delete;
    WatchScope& operator=(const WatchScope&) = delete;

   private:
    std::function<void(const std::vector<std::string>&)> before_;
  };

 private:
  bool free_for(const std::vector<std::string>& ids) const;
  void release(const std::vector<std::string>& ids);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::multiset<std::string, std::less<>> held_;
  std::multiset<std::string, std::less<>> waiting_;
  std::function<void(const std::vector<std::string>&)> watch_;
};

// The one removal lock of the process.
extern RemovalLock REMOVAL;

// How long a hold waits for the removal step on its meeting: longer than a step takes, stopping
// the work still running on the meeting included.
inline constexpr std::chrono::seconds kHoldWait{90};

// The answer to a hold whose meeting's removal step did not end within kHoldWait.
inline constexpr std::string_view kHoldBusy = "The meeting is being removed right now. Try again in a moment.";

}  // namespace brisel_core::settings::retention
