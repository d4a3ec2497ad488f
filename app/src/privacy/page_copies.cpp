#include "privacy/page_copies.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "database/state.h"
#include "ipc/command_kit.h"
#include "log/log.h"
#include "recording/atomic_file.h"
#include "settings/privacy/erasure_receipts.h"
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
  // pages answer it.
  brisel_core::sync::SteadyTime deadline{};
  bool waited_for = true;
  bool answered_late = false;  // after the deadline, before the asker saw it pass
  bool failed = false;         // the pages answered that they could not do it
  bool kept = false;           // a forget: in the asked file until it is answered
  std::uint64_t unsaved = 0;
  // For a forget, once the pages have answered it, in time or late.
  std::move_only_function<void()> on_answer;
};

// The application's: registered when its pages say they keep copies.
struct Requests {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, Request> open;
  // The forgets of removals under way, not asked yet (hold_forget): only in the asked file.
  std::map<std::string, Forget> held;
  std::filesystem::path asked_file;  // empty without a data folder
};
std::shared_ptr<Requests> requests(shell::AppHandle& app) { return app.state().get<Requests>(); }

std::shared_ptr<brisel_core::sync::Clock> clock_of(shell::AppHandle& app) {
  if (auto clock = app.state().get<brisel_core::sync::Clock>()) return clock;
  return brisel_core::sync::system_clock();
}

void send(shell::AppHandle& app, const std::string& id, std::string_view action) {
  try {
    app.emit("page-copies-request", json{{"request", id}, {"action", action}});
    brisel_core::log::info(kTarget, "The pages are asked about their copies ({})", action);
  } catch (const std::exception& e) {
    brisel_core::log::warn(kTarget, "The pages were not asked about their copies: {}", e.what());
  }
}

// Writes the forgets left (what they are kept with) to the asked file, or removes it once none
// is; with the mutex held. Only ids and counts go in: nothing there may name the person.
void write_asked(const Requests& r) {
  if (r.asked_file.empty()) return;
  json asked = json::array();
  auto keep = [&](const std::string& id, const Forget& f) {
    asked.push_back({{"request", id},
                     {"meetings", f.meeting_ids},
                     {"everything", f.everything},
                     {"receipt", f.receipt_id},
                     {"completeWhenAnswered", f.complete_when_answered}});
  };
  for (const auto& [id, request] : r.open) {
    if (request.kept && request.forget) keep(id, *request.forget);
  }
  for (const auto& [id, forget] : r.held) keep(id, forget);
  namespace atomic_file = brisel_core::recording::atomic_file;
  if (asked.empty()) {
    std::error_code ec;
    if (std::filesystem::remove(r.asked_file, ec)) (void)atomic_file::flush_folder(r.asked_file.parent_path());
    if (ec) brisel_core::log::warn(kTarget, "The answered questions to the pages were not removed from the data folder: {}", ec.message());
    return;
  }
  if (auto written = atomic_file::write_via(r.asked_file, atomic_file::unique_temporary_for(r.asked_file), json{{"asked", asked}}.dump());
      !written) {
    brisel_core::log::warn(kTarget, "The questions the pages have not answered were not kept for the next start: {}", written.error());
  }
}

// What a forget's answer finishes: the erasure's receipt, which counted the pages as left from
// before they were asked, is then as finished as the rest of the request.
std::move_only_function<void()> receipt_answered(std::shared_ptr<brisel_core::database::Pool> pool, const Forget& forget) {
  if (!pool || forget.receipt_id.empty()) return {};
  return [pool = std::move(pool), receipt = forget.receipt_id, complete = forget.complete_when_answered] {
    if (auto noted = brisel_core::settings::privacy::erasure::note_pages_answered(*pool, receipt, complete); !noted) {
      brisel_core::log::warn(kTarget, "The pages' answer was not noted on the receipt: {}", noted.error().display());
    }
  };
}

std::shared_ptr<brisel_core::database::Pool> pool_of(shell::AppHandle& app) {
  const auto state = app.state().get<state::AppState>();
  return state ? state->pool() : nullptr;
}

// The forgets an earlier run left, asked again. Their late answer finishes the erasure's receipt
// as the run's own would have. A damaged file is said and left out.
void load_asked(shell::AppHandle& app, Requests& r) {
  if (r.asked_file.empty()) return;
  std::error_code ec;
  if (!std::filesystem::exists(r.asked_file, ec)) return;
  const auto text = [&]() -> std::optional<std::string> {
    std::ifstream in(r.asked_file, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  const json parsed = text ? json::parse(*text, nullptr, false) : json();
  if (!parsed.is_object() || !parsed.contains("asked") || !parsed["asked"].is_array()) {
    brisel_core::log::warn(kTarget, "The questions to the pages an earlier run left could not be read; they are not asked again");
    return;
  }
  const auto pool = pool_of(app);
  for (const auto& entry : parsed["asked"]) {
    const auto string_of = [&](const char* key) { return entry.is_object() && entry.contains(key) && entry[key].is_string() ? entry[key].get<std::string>() : std::string(); };
    const auto flag_of = [&](const char* key) { return entry.is_object() && entry.contains(key) && entry[key].is_boolean() && entry[key].get<bool>(); };
    const std::string id = string_of("request");
    if (id.empty() || !entry.contains("meetings") || !entry["meetings"].is_array()) continue;
    Forget forget;
    for (const auto& meeting : entry["meetings"]) {
      if (meeting.is_string()) forget.meeting_ids.push_back(meeting.get<std::string>());
    }
    forget.everything = flag_of("everything");
    forget.receipt_id = string_of("receipt");
    forget.complete_when_answered = flag_of("completeWhenAnswered");
    forget.reopened = true;
    Request request;
    request.action = "forget";
    request.waited_for = false;
    request.kept = true;
    request.on_answer = receipt_answered(pool, forget);
    request.forget = std::move(forget);
    r.open[id] = std::move(request);
  }
  if (!r.open.empty()) brisel_core::log::info(kTarget, "{} question(s) an earlier run left go to the pages again", r.open.size());
}

struct Asked {
  bool asked = false;     // a page keeps copies, so it was asked
  bool answered = false;  // and it answered within the bound
  std::uint64_t unsaved = 0;
};

// A question sent to the pages and not waited for yet.
struct Sent {
  std::shared_ptr<Requests> shared;
  std::string id;
  std::shared_ptr<brisel_core::sync::Clock> clock;
  brisel_core::sync::SteadyTime deadline{};
  bool forgetting = false;
};

// Asks the pages: the answer is waited for, within kAnswerBound of the ask, by wait_answer. None
// when no page keeps copies. A forget is counted as not done from before it is asked (in the asked
// file, and on the erasure's receipt), so that the end of the program at any moment leaves it
// asked; answered, in time or late, that is undone.
std::optional<Sent> send_question(shell::AppHandle& app, std::string_view action, std::optional<Forget> forget) {
  const auto shared = requests(app);
  if (!shared) return std::nullopt;
  Requests& r = *shared;
  Sent sent{.shared = shared, .id = "page-copies-" + brisel_core::text::new_uuid_v4(), .clock = clock_of(app)};
  sent.deadline = sent.clock->now() + kAnswerBound;
  sent.forgetting = forget.has_value();
  const auto pool = pool_of(app);
  std::string receipt;
  {
    std::lock_guard lock(r.mutex);
    Request request;
    request.action = std::string(action);
    request.deadline = sent.deadline;
    request.kept = sent.forgetting;
    if (forget) {
      request.on_answer = receipt_answered(pool, *forget);
      receipt = forget->receipt_id;
    }
    // Asked now, the removal's held forget gives way to it in the same write.
    if (forget) r.held.erase(forget->held);
    request.forget = std::move(forget);
    r.open[sent.id] = std::move(request);
    if (sent.forgetting) write_asked(r);
  }
  if (pool && !receipt.empty()) {
    if (auto counted = brisel_core::settings::privacy::erasure::note_pages_left(*pool, receipt); !counted) {
      brisel_core::log::warn(kTarget, "The receipt does not count the pages' copies as left: {}", counted.error().display());
    }
  }
  send(app, sent.id, action);
  return sent;
}

// Waits for the answer to a question sent, until its deadline. A save question not answered in
// time ends unanswered (a late answer finds no question); a forget stays asked until answered.
Asked wait_answer(const Sent& sent) {
  Requests& r = *sent.shared;
  const std::string& id = sent.id;
  const bool forgetting = sent.forgetting;
  std::unique_lock lock(r.mutex);
  (void)sent.clock->wait_until(lock, r.changed, sent.deadline, [&] {
    const Request& q = r.open.at(id);
    return q.answered || q.answered_late || q.failed;
  });
  auto it = r.open.find(id);
  const Asked out{true, it->second.answered, it->second.unsaved};
  // A forget answered once the bound had passed, before its asker saw it pass, was not answered in
  // time, but it is done.
  const bool done = out.answered || (forgetting && it->second.answered_late);
  if (done || !forgetting) {
    auto then = std::move(it->second.on_answer);
    r.open.erase(it);
    if (forgetting) write_asked(r);
    lock.unlock();
    if (!out.answered) brisel_core::log::warn(kTarget, "The pages did not answer about their copies within {} s", kAnswerBound.count());
    if (done && then) then();
    return out;
  }
  if (it->second.failed) {
    brisel_core::log::warn(kTarget, "The pages could not drop their copies; they are asked again until they have");
  } else {
    brisel_core::log::warn(kTarget, "The pages did not answer about their copies within {} s; they are asked again until they answer",
                           kAnswerBound.count());
  }
  it->second.waited_for = false;
  return out;
}

Asked ask(shell::AppHandle& app, std::string_view action, std::optional<Forget> forget) {
  const auto sent = send_question(app, action, std::move(forget));
  return sent ? wait_answer(*sent) : Asked{};
}

// `done` false: the pages answered that they could not do what they were asked (a forget whose
// drop failed, or was cut off by the page going away): the question stays asked.
void answer(shell::AppHandle& app, const std::string& id, std::string_view action, std::uint64_t unsaved, bool done) {
  const auto shared = requests(app);
  if (!shared) return;
  Requests& r = *shared;
  const auto now = clock_of(app)->now();
  std::move_only_function<void()> late;
  {
    std::lock_guard lock(r.mutex);
    auto it = r.open.find(id);
    if (it == r.open.end()) return;
    // The answer to another kind of question (a save's for a forget) answers nothing.
    if (it->second.action != action) {
      brisel_core::log::warn(kTarget, "The pages answered a question about their copies with another question's answer; it stays asked");
      return;
    }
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
      late = std::move(it->second.on_answer);
      const bool kept = it->second.kept;
      r.open.erase(it);
      if (kept) write_asked(r);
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
  // A second ready finds the first in place. The first takes in what an earlier run left asked
  // before any removal of this run can add to it.
  auto fresh = std::make_shared<Requests>();
  if (const auto data = app.app_data_dir(); data && !data->empty()) fresh->asked_file = *data / kAskedFile;
  if (!requests(app)) {
    load_asked(app, *fresh);
    (void)app.state().manage(fresh);
  }
  const auto r = requests(app);
  std::vector<std::pair<std::string, std::string>> open;
  {
    std::lock_guard lock(r->mutex);
    for (const auto& [id, request] : r->open) open.emplace_back(id, request.action);
  }
  for (const auto& [id, action] : open) send(app, id, action);
}

void page_copies_saved(shell::AppHandle& app, std::string request, std::uint64_t unsaved) { answer(app, request, "save", unsaved, true); }

// `dropped` false: the page could not drop what it was told to (left out: it did).
void page_copies_done(shell::AppHandle& app, std::string request, std::optional<bool> dropped) {
  answer(app, request, "forget", 0, dropped.value_or(true));
}

// Which of the page's copies and stored values go, of what it reported for `request`: copies as
// {"id", "folder", "text", "saved"} (its title and lines; saved: the library has the meeting),
// values as {"key", "value", "mayName"} (mayName: a value that holds a person's name).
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
  // A flag the page sent as true; anything else (an older page, a garbled report) is not.
  auto said = [](const json& item, const char* key) {
    const auto it = item.find(key);
    return it != item.end() && it->is_boolean() && it->get<bool>();
  };
  // "all" after delete-everything; every copy reported is listed then too, and only those go.
  json out{{"copies", json::array()}, {"keys", json::array()}, {"all", what->everything}};
  for (const auto& copy : copies) {
    if (!copy.is_object()) continue;
    const std::string folder = copy.value("folder", std::string());
    const bool in_acted_folder = !folder.empty() && std::find(what->folders.begin(), what->folders.end(), folder) != what->folders.end();
    // A copy the page does not say is saved may be the only one of a recording made since the
    // removal (its answer may come late, or at a later start): only the removed meeting's own
    // folder takes it. The removal's own saved them all first.
    const bool saved = said(copy, "saved");
    const bool goes = what->everything || what->reopened || names_person(copy.value("text", std::string()));
    if (in_acted_folder || (saved && goes)) out["copies"].push_back(copy.value("id", std::string()));
  }
  for (const auto& value : values) {
    if (!value.is_object()) continue;
    const std::string key = value.value("key", std::string());
    const std::string_view meeting = key_meeting(key);
    const bool of_acted = !meeting.empty() && acted(meeting);
    // After delete-everything, the values of every meeting that is gone.
    const bool of_gone = what->everything && meeting.starts_with("meeting-") && !meeting_exists(app, meeting);
    const bool may_name = what->reopened && said(value, "mayName");
    if (of_acted || of_gone || may_name || names_person(value.value("value", std::string()))) out["keys"].push_back(key);
  }
  return out;
}

}  // namespace

std::expected<void, std::string> save_unsaved(shell::AppHandle& app) {
  const auto asked = ask(app, "save", std::nullopt);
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

struct ForgetAsked::Question {
  Sent sent;
};

ForgetAsked ask_forget(shell::AppHandle& app, Forget what) {
  ForgetAsked asked;
  if (auto sent = send_question(app, "forget", std::move(what))) asked.question_ = std::make_unique<ForgetAsked::Question>(std::move(*sent));
  return asked;
}

ForgetAsked::ForgetAsked() = default;
ForgetAsked::ForgetAsked(ForgetAsked&&) noexcept = default;

ForgetAsked::~ForgetAsked() {
  if (question_) (void)wait();
}

Forgotten ForgetAsked::wait() {
  const auto question = std::move(question_);
  if (!question) return Forgotten::Answered;
  return wait_answer(question->sent).answered ? Forgotten::Answered : Forgotten::Left;
}

Forgotten forget(shell::AppHandle& app, Forget what) { return ask_forget(app, std::move(what)).wait(); }

std::string hold_forget(shell::AppHandle& app, bool everything, std::vector<std::string> meeting_ids) {
  const auto shared = requests(app);
  if (!shared) return {};
  const std::string id = "page-copies-" + brisel_core::text::new_uuid_v4();
  std::lock_guard lock(shared->mutex);
  shared->held[id] = Forget{.meeting_ids = std::move(meeting_ids), .everything = everything, .reopened = true};
  write_asked(*shared);
  return id;
}

std::shared_ptr<notices::RunMark> mark_run(shell::AppHandle& app, std::shared_ptr<brisel_core::database::Pool> pool, std::string_view run,
                                           const std::string& held, ipc::Responder& answer) {
  auto mark = std::make_shared<notices::RunMark>(app, std::move(pool), run);
  const auto failed = mark->not_stored();
  if (!failed) return mark;
  let_go(app, held);
  mark.reset();
  answer.respond(ipc::fail(std::string(notices::kNotStarted) + *failed));
  tell_when_removals_end(app);
  return nullptr;
}

void let_go(shell::AppHandle& app, const std::string& held) {
  const auto shared = requests(app);
  if (!shared || held.empty()) return;
  std::lock_guard lock(shared->mutex);
  if (shared->held.erase(held) > 0) write_asked(*shared);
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
