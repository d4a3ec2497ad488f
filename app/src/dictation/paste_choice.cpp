/*
 * A decision made once and shared between threads: `decide` stores it and wakes the waiters, and
 * `await` blocks until it is there or the deadline passes.
 */
#include "dictation/paste_choice.h"

namespace app_lib::dictation {

std::shared_ptr<PasteChoice> PasteChoice::made(Where where) {
  auto choice = std::make_shared<PasteChoice>();
  choice->decide(where);
  return choice;
}

std::shared_ptr<PasteChoice> PasteChoice::pending() { return std::make_shared<PasteChoice>(); }

void PasteChoice::decide(Where where) {
  {
    // The lock ends with this block, before the notify, so a woken waiter does not run straight
    // into a mutex still held here.
    std::lock_guard lock(mutex_);
    if (where_) return;
    where_ = where;
  }
  changed_.notify_all();
}

PasteChoice::Where PasteChoice::await(brisel_core::sync::Clock& clock, brisel_core::sync::SteadyTime deadline) {
  std::unique_lock lock(mutex_);
  clock.wait_until(lock, changed_, deadline, [&] { return where_.has_value(); });
  return where_.value_or(Where::Clipboard);
}

std::optional<PasteChoice::Where> PasteChoice::decided() const {
  std::lock_guard lock(mutex_);
  return where_;
}

}  // namespace app_lib::dictation
