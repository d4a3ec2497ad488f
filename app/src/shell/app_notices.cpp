/*
 * Queues notices for the user in one process-wide registry and remembers which were told. `tell`
 * records a notice by kind and subject, queues it and calls the listener; `take`, also behind the
 * take_app_notices command, empties the queue but leaves the record, so a notice already taken is
 * not queued again. One mutex guards the queue, the record and the listener.
 */
#include "shell/app_notices.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <set>
#include <utility>

#include "ipc/command_kit.h"
#include "ipc/command_table.h"
#include "sync/process_state.h"

namespace app_lib::shell::app_notices {
namespace {

struct Registry {
  std::mutex mutex;
  std::vector<Notice> waiting;
  std::set<std::pair<std::string, std::string>> told;
  std::function<void()> listener;
};

Registry& registry() {
  static Registry r;
  return r;
}

nlohmann::json take_app_notices() {
  // Starts as an array so that an empty queue gives [] and not null.
  auto out = nlohmann::json::array();
  for (auto& n : take()) {
    out.push_back({{"kind", std::move(n.kind)}, {"about", std::move(n.about)}, {"title", std::move(n.title)}, {"text", std::move(n.text)}});
  }
  return out;
}

// What was told and is waiting, for the check that a stretch of work (a test's case) left the
// process's notices as it found them; the listener is the program's own, set once at its start.
const bool kNoticesEnrolled = brisel_core::process_state::enrol({
    .name = "the program's notices",
    .read =
        [] {
          Registry& r = registry();
          std::lock_guard lock(r.mutex);
          std::string out;
          // The set is sorted, so the text does not depend on the order of telling.
          for (const auto& [kind, about] : r.told) out += kind + " " + about + "\n";
          out += std::to_string(r.waiting.size()) + " waiting";
          return out;
        },
    .save =
        [] {
          Registry& r = registry();
          std::lock_guard lock(r.mutex);
          return [waiting = r.waiting, told = r.told] {
            Registry& now = registry();
            std::lock_guard again(now.mutex);
            now.waiting = waiting;
            now.told = told;
          };
        },
});

}  // namespace

bool tell(Notice notice) {
  std::function<void()> listener;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // Must come before the move below, which takes the strings out of `notice`. A second notice
    // with the same kind and subject is refused even if its title or text differs.
    if (!r.told.emplace(notice.kind, notice.about).second) return false;
    r.waiting.push_back(std::move(notice));
    listener = r.listener;
  }
  // Called through a copy after the lock is released, so the listener may itself call `take` or
  // `tell`.
  if (listener) listener();
  return true;
}

bool was_told(std::string_view kind, std::string_view about) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.told.contains({std::string(kind), std::string(about)});
}

std::vector<Notice> take() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return std::exchange(r.waiting, {});
}

void set_listener(std::function<void()> listener) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.listener = std::move(listener);
}

struct Scope::Saved {
  std::vector<Notice> waiting;
  std::set<std::pair<std::string, std::string>> told;
  std::function<void()> listener;
};

// Starts from an empty registry with no listener. Nested scopes must end in reverse order, as each
// puts back what it found.
Scope::Scope() : saved_(new Saved) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  saved_->waiting = std::exchange(r.waiting, {});
  saved_->told = std::exchange(r.told, {});
  saved_->listener = std::exchange(r.listener, nullptr);
}

Scope::~Scope() {
  Registry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    // Notices told inside the scope and not taken are dropped here.
    r.waiting = std::move(saved_->waiting);
    r.told = std::move(saved_->told);
    r.listener = std::move(saved_->listener);
  }
  delete saved_;
}

void register_commands(ipc::CommandTable& table) {
  table.add(ipc::command("take_app_notices", ipc::Mode::Sync, ipc::Area::Shell, take_app_notices));
}

}  // namespace app_lib::shell::app_notices
