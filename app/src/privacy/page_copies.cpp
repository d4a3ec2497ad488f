#include "privacy/page_copies.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "database/state.h"
#include "ipc/command_kit.h"
#include "log/log.h"
#include "settings/privacy/matching.h"
#include "text/uuid.h"

namespace app_lib::privacy::page_copies {
namespace {

using nlohmann::json;
namespace matching = brisel_core::settings::privacy::matching;

constexpr std::string_view kTarget = "app_lib::privacy::page_copies";

// One question to the pages: what it asks, and once answered, what they said.
struct Request {
  std::optional<Forget> forget;  // none: the question to save the unsaved copies
  bool answered = false;
  std::uint64_t unsaved = 0;
};

// The application's: registered when its pages say they keep copies.
struct Requests {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, Request> open;
};
std::shared_ptr<Requests> requests(shell::AppHandle& app) { return app.state().get<Requests>(); }

// Asks the pages and waits for the answer; the answer, or none when no page keeps copies or none
// answered in time.
std::optional<Request> ask(shell::AppHandle& app, std::string_view action, std::optional<Forget> forget) {
  const auto shared = requests(app);
  if (!shared) return std::nullopt;
  Requests& r = *shared;
  const std::string id = "page-copies-" + brisel_core::text::new_uuid_v4();
  {
    std::lock_guard lock(r.mutex);
    r.open[id] = Request{std::move(forget)};
  }
  try {
    app.emit("page-copies-request", json{{"request", id}, {"action", action}});
  } catch (const std::exception& e) {
    brisel_core::log::warn(kTarget, "The pages were not asked about their copies: {}", e.what());
  }
  std::unique_lock lock(r.mutex);
  r.changed.wait_for(lock, kAnswerBound, [&] { return r.open[id].answered; });
  Request done = std::move(r.open[id]);
  r.open.erase(id);
  if (!done.answered) {
    brisel_core::log::warn(kTarget, "The pages did not answer about their copies within {} s", kAnswerBound.count());
    return std::nullopt;
  }
  return done;
}

void answer(shell::AppHandle& app, const std::string& id, std::uint64_t unsaved) {
  const auto shared = requests(app);
  if (!shared) return;
  Requests& r = *shared;
  std::lock_guard lock(r.mutex);
  if (auto it = r.open.find(id); it != r.open.end()) {
    it->second.answered = true;
    it->second.unsaved = unsaved;
  }
  r.changed.notify_all();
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

// The page keeps copies: from now on a removal asks it.
void page_copies_ready(shell::AppHandle& app) {
  // A second ready (a page loaded again) finds the first in place.
  (void)app.state().manage(std::make_shared<Requests>());
}

void page_copies_saved(shell::AppHandle& app, std::string request, std::uint64_t unsaved) { answer(app, request, unsaved); }

void page_copies_done(shell::AppHandle& app, std::string request) { answer(app, request, 0); }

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
  const auto answered = ask(app, "save", std::nullopt);
  if (answered && answered->unsaved > 0) return std::unexpected(std::string(kUnsavedCopy));
  return {};
}

void forget(shell::AppHandle& app, Forget what) { (void)ask(app, "forget", std::move(what)); }

void register_commands(ipc::CommandTable& table) {
  using ipc::Area;
  using ipc::Mode;
  table.add(ipc::command("page_copies_ready", Mode::Sync, Area::Privacy, page_copies_ready));
  table.add(ipc::command("page_copies_saved", Mode::Sync, Area::Privacy, page_copies_saved, "request", "unsaved"));
  table.add(ipc::command("page_copies_report", Mode::Async, Area::Privacy, page_copies_report, "request", "copies", "values"));
  table.add(ipc::command("page_copies_done", Mode::Sync, Area::Privacy, page_copies_done, "request"));
}

}  // namespace app_lib::privacy::page_copies
