#include "privacy/page_copies.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "database/state.h"
#include "ipc/command_kit.h"
#include "log/log.h"
#include "settings/privacy/erasure_run.h"
#include "settings/privacy/matching.h"
#include "sync/clock.h"
#include "text/uuid.h"

namespace app_lib::privacy::page_copies {
namespace {

using nlohmann::json;
namespace matching = brisel_core::settings::privacy::matching;

constexpr std::string_view kTarget = "app_lib::privacy::page_copies";
using brisel_core::settings::privacy::erasure::RUNNING;

// Saves from the pages under way now (SaveClaim).
std::atomic<int> saves_now{0};

// One question to the pages: what it asks, and once answered, what they said.
struct Request {
  std::string action;            // "save" or "forget"
  std::optional<Forget> forget;  // for "forget": what to drop
  bool answered = false;
  // Until when its asker waits for the answer; a forget no longer waited for stays open until the
  // pages answer it, and `on_late_answer` runs then.
  brisel_core::sync::SteadyTime deadline{};
  bool waited_for = true;
  bool answered_late = false;  // after the deadline, before the asker saw it pass
  bool failed = false;         // the pages answered that they could not do it
  std::uint64_t unsaved = 0;
  std::move_only_function<void()> on_late_answer;
};

// The application's: registered when its pages say they keep copies.
struct Requests {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, Request> open;
};
std::shared_ptr<Requests> requests(shell::AppHandle& app) { return app.state().get<Requests>(); }

std::shared_ptr<brisel_core::sync::Clock> clock_of(shell::AppHandle& app) {
  if (auto clock = app.state().get<brisel_core::sync::Clock>()) return clock;
  return brisel_core::sync::system_clock();
}

void send(shell::AppHandle& app, const std::string& id, std::string_view action) {
  try {
    app.emit("page-copies-request", json{{"request", id}, {"action", action}});
  } catch (const std::exception& e) {
    brisel_core::log::warn(kTarget, "The pages were not asked about their copies: {}", e.what());
  }
}

struct Asked {
  bool asked = false;     // a page keeps copies, so it was asked
  bool answered = false;  // and it answered within the bound
  std::uint64_t unsaved = 0;
};

// Asks the pages and waits, within kAnswerBound, for the answer. A save question not answered in
// time ends unanswered (a late answer finds no question). A forget stays asked: `on_left` runs
// before a late answer can be taken, and `on_late_answer` once the pages answer it.
Asked ask(shell::AppHandle& app, std::string_view action, std::optional<Forget> forget, std::move_only_function<void()> on_left,
          std::move_only_function<void()> on_late_answer) {
  const auto shared = requests(app);
  if (!shared) return {};
  Requests& r = *shared;
  const std::string id = "page-copies-" + brisel_core::text::new_uuid_v4();
  const auto clock = clock_of(app);
  const auto deadline = clock->now() + kAnswerBound;
  {
    std::lock_guard lock(r.mutex);
    Request request;
    request.action = std::string(action);
    request.forget = std::move(forget);
    request.deadline = deadline;
    request.on_late_answer = std::move(on_late_answer);
    r.open[id] = std::move(request);
  }
  send(app, id, action);
  std::unique_lock lock(r.mutex);
  (void)clock->wait_until(lock, r.changed, deadline, [&] { return r.open.at(id).answered || r.open.at(id).failed; });
  const Asked out{true, r.open.at(id).answered, r.open.at(id).unsaved};
  if (out.answered || action != "forget") {
    r.open.erase(id);
  } else {
    if (r.open.at(id).failed) {
      brisel_core::log::warn(kTarget, "The pages could not drop their copies; they are asked again until they have");
    } else {
      brisel_core::log::warn(kTarget, "The pages did not answer about their copies within {} s; they are asked again until they answer",
                             kAnswerBound.count());
    }
    lock.unlock();
    if (on_left) on_left();
    lock.lock();
    // An answer that came meanwhile (once the bound had passed, or after a failed one) is a late one.
    if (auto it = r.open.find(id); it->second.answered_late || it->second.answered) {
      auto late = std::move(it->second.on_late_answer);
      r.open.erase(it);
      lock.unlock();
      if (late) late();
    } else {
      it->second.waited_for = false;
    }
    return out;
  }
  if (!out.answered) brisel_core::log::warn(kTarget, "The pages did not answer about their copies within {} s", kAnswerBound.count());
  return out;
}

// `done` false: the pages answered that they could not do what they were asked (a forget whose
// drop failed, or was cut off by the page going away): the question stays asked.
void answer(shell::AppHandle& app, const std::string& id, std::uint64_t unsaved, bool done) {
  const auto shared = requests(app);
  if (!shared) return;
  Requests& r = *shared;
  const auto now = clock_of(app)->now();
  std::move_only_function<void()> late;
  {
    std::lock_guard lock(r.mutex);
    auto it = r.open.find(id);
    if (it == r.open.end()) return;
    if (!done) {
      it->second.failed = it->second.failed || it->second.waited_for;
    } else if (it->second.waited_for && now < it->second.deadline) {
      it->second.answered = true;
      it->second.unsaved = unsaved;
      brisel_core::log::info(kTarget, "The pages answered about their copies ({})", it->second.action);
    } else if (it->second.waited_for) {
      // Past the bound: its asker, about to see the time has passed, takes it as late.
      it->second.answered_late = true;
    } else {
      late = std::move(it->second.on_late_answer);
      r.open.erase(it);
      brisel_core::log::info(kTarget, "The pages answered a question about their copies late: it is done now");
    }
  }
  r.changed.notify_all();
  if (late) late();
}

// The meeting id a per-meeting key ends with ("brisel.speaker-guess-declined.<id>",
// "summaryLanguageFallback:<id>"); empty when it ends with none.
std::string_view key_meeting(std::string_view key) {
  const auto cut = key.find_last_of(".:");
  if (cut == std::string_view::npos) return {};
  return key.substr(cut + 1);
}

bool meeting_exists(shell::AppHandle& app, std::string_view id) {
  auto state = app.state().get<state::AppState>();
  if (!state) return true;
  auto conn = state->pool()->acquire();
  if (!conn) return true;
  auto found = (*conn)->fetch_optional<std::int64_t>("SELECT 1 AS found FROM meetings WHERE id = ?", {id},
                                                     [](const brisel_core::database::Row& row) { return row.integer("found"); });
  return !found || found->has_value();
}

// The page keeps copies: from now on a removal asks it. A page loaded again (reloaded, or brought
// back after its web process ended) is asked every question still open: the one it was answering
// went with the page before it.
void page_copies_ready(shell::AppHandle& app) {
  // A second ready finds the first in place.
  (void)app.state().manage(std::make_shared<Requests>());
  const auto r = requests(app);
  std::vector<std::pair<std::string, std::string>> open;
  {
    std::lock_guard lock(r->mutex);
    for (const auto& [id, request] : r->open) open.emplace_back(id, request.action);
  }
  for (const auto& [id, action] : open) send(app, id, action);
}

void page_copies_saved(shell::AppHandle& app, std::string request, std::uint64_t unsaved) { answer(app, request, unsaved, true); }

// `dropped` false: the page could not drop what it was told to (left out: it did).
void page_copies_done(shell::AppHandle& app, std::string request, std::optional<bool> dropped) { answer(app, request, 0, dropped.value_or(true)); }

// Which of the page's copies and stored values go, of what it reported for `request`: copies as
// {"id", "folder", "text"} (its title and lines), values as {"key", "value"}.
std::expected<json, std::string> page_copies_report(shell::AppHandle& app, std::string request, json copies, json values) {
  std::optional<Forget> what;
  if (const auto r = requests(app)) {
    std::lock_guard lock(r->mutex);
    if (auto it = r->open.find(request); it != r->open.end()) what = it->second.forget;
  }
  if (!what) return std::unexpected(std::string("No such request"));
  const auto needle = what->name ? matching::Needle::create(*what->name) : std::nullopt;
  auto names_person = [&](std::string_view text) { return needle && matching::contains(text, *needle); };
  auto acted = [&](std::string_view id) { return std::find(what->meeting_ids.begin(), what->meeting_ids.end(), id) != what->meeting_ids.end(); };
  json out{{"copies", json::array()}, {"keys", json::array()}, {"all", what->everything}};
  for (const auto& copy : copies) {
    if (!copy.is_object()) continue;
    const std::string folder = copy.value("folder", std::string());
    const bool in_acted_folder = !folder.empty() && std::find(what->folders.begin(), what->folders.end(), folder) != what->folders.end();
    if (what->everything || in_acted_folder || names_person(copy.value("text", std::string()))) out["copies"].push_back(copy.value("id", std::string()));
  }
  for (const auto& value : values) {
    if (!value.is_object()) continue;
    const std::string key = value.value("key", std::string());
    const std::string_view meeting = key_meeting(key);
    const bool of_acted = !meeting.empty() && acted(meeting);
    // After delete-everything, the values of every meeting that is gone.
    const bool of_gone = what->everything && meeting.starts_with("meeting-") && !meeting_exists(app, meeting);
    if (of_acted || of_gone || names_person(value.value("value", std::string()))) out["keys"].push_back(key);
  }
  return out;
}

}  // namespace

std::expected<void, std::string> save_unsaved(shell::AppHandle& app) {
  const auto asked = ask(app, "save", std::nullopt, {}, {});
  if (!asked.asked) return {};
  if (!asked.answered) return std::unexpected(std::string(kPagesDidNotAnswer));
  if (asked.unsaved == 0) return {};
  // Kept by the page because another removal is under way: it saves them once that one answers.
  if (!RUNNING.take_if_free([] {})) return std::unexpected(std::string(brisel_core::settings::privacy::erasure::kWaitForErasure));
  return std::unexpected(std::string(kUnsavedCopy));
}

std::optional<std::string> ready_to_remove(shell::AppHandle& app, const std::function<std::optional<std::string>()>& refuse) {
  if (auto refused = refuse()) return refused;
  if (auto saved = save_unsaved(app); !saved) return std::move(saved.error());
  return std::nullopt;
}

Forgotten forget(shell::AppHandle& app, Forget what, IfLeft if_left) {
  const auto asked = ask(app, "forget", std::move(what), std::move(if_left.counted), std::move(if_left.answered_late));
  return !asked.asked || asked.answered ? Forgotten::Answered : Forgotten::Left;
}

SaveClaim::SaveClaim(SaveClaim&& other) noexcept : held_(std::exchange(other.held_, false)) {}

SaveClaim::~SaveClaim() {
  if (held_) saves_now.fetch_sub(1);
}

std::expected<SaveClaim, std::string> claim_save() {
  SaveClaim claim;
  // Taken in one step with the removals' look at it, under their lock's own mutex.
  if (!RUNNING.take_if_free([&] {
        saves_now.fetch_add(1);
        claim.held_ = true;
      })) {
    brisel_core::log::info(kTarget, "A save was refused while a removal is under way; the page keeps its copy");
    return std::unexpected(std::string(kSaveAfterRemoval));
  }
  return claim;
}

bool saving_now() { return saves_now.load() > 0; }

void tell_when_removals_end(shell::AppHandle& app) {
  RUNNING.when_free([link = app.link()] {
    (void)link.spawn_blocking([](shell::AppHandle& app) { app.emit("removals-answered", nullptr); });
  });
}

void register_commands(ipc::CommandTable& table) {
  using ipc::Area;
  using ipc::Mode;
  table.add(ipc::command("page_copies_ready", Mode::Sync, Area::Privacy, page_copies_ready));
  table.add(ipc::command("page_copies_saved", Mode::Sync, Area::Privacy, page_copies_saved, "request", "unsaved"));
  table.add(ipc::command("page_copies_report", Mode::Async, Area::Privacy, page_copies_report, "request", "copies", "values"));
  table.add(ipc::command("page_copies_done", Mode::Sync, Area::Privacy, page_copies_done, "request", "dropped"));
}

}  // namespace app_lib::privacy::page_copies
