/*
 * Keeps a queue of recording stops, each from the moment it begins until it is let go. begin hands
 * out the id by which measured and stopped later fill the entry in, meeting_saved ties a meeting
 * to it by folder, and let_go alone removes it. One mutex, kept with the queue in the
 * application's state, guards it all, and calls for an id already let go change nothing.
 */
#include "recording_session/stop_hand_over.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>

#include "log/log.h"
#include "shell/app_handle.h"

namespace app_lib::recording_session::stop_hand_over {
namespace {

constexpr auto kHandOverTarget = "app_lib::recording_session";

struct Held {
  std::uint64_t id = 0;
  bool stopping = true;
  std::optional<double> seconds;
  bool kept = true;
  std::optional<std::string> meeting_id;
  nlohmann::json info;
  nlohmann::json lines = nlohmann::json::array();
};

struct Record {
  std::mutex mutex;
  // Raised before use, so the first stop is 1, and an id is not given out again once its stop is
  // let go.
  std::uint64_t last_id = 0;
  // Oldest first; a stop under way is the newest.
  std::deque<Held> held;
};

Record& record(shell::AppHandle& app) { return *app.state().get_or_make<Record>(); }

// The caller must hold the mutex; the pointer is good only until the lock ends or an entry is
// erased.
Held* find(Record& r, std::uint64_t stop) {
  auto it = std::find_if(r.held.begin(), r.held.end(), [&](const Held& h) { return h.id == stop; });
  return it == r.held.end() ? nullptr : &*it;
}

}  // namespace

std::uint64_t begin(shell::AppHandle& app) {
  Record& r = record(app);
  std::lock_guard lock(r.mutex);
  Held held;
  held.id = ++r.last_id;
  r.held.push_back(std::move(held));
  return r.last_id;
}

void measured(shell::AppHandle& app, std::uint64_t stop, double active_seconds) {
  Record& r = record(app);
  std::lock_guard lock(r.mutex);
  if (Held* held = find(r, stop)) held->seconds = active_seconds;
}

void stopped(shell::AppHandle& app, std::uint64_t stop, nlohmann::json info, nlohmann::json lines, bool kept) {
  Record& r = record(app);
  std::lock_guard lock(r.mutex);
  Held* held = find(r, stop);
  if (!held) return;
  held->stopping = false;
  held->info = std::move(info);
  // Anything but an array becomes an empty one, so readers of lines can count on an array.
  held->lines = lines.is_array() ? std::move(lines) : nlohmann::json::array();
  held->kept = kept;
}

void meeting_saved(shell::AppHandle& app, const std::string& folder, const std::string& meeting_id) {
  Record& r = record(app);
  std::lock_guard lock(r.mutex);
  for (Held& held : r.held) {
    // An entry still stopping has null info and cannot match, so stopped must come first for the
    // meeting to be noted. The folder is compared as plain text: /rec/a and /rec/a/ differ.
    const auto it = held.info.is_object() ? held.info.find("folder_path") : held.info.end();
    if (it == held.info.end() || !it->is_string() || it->get<std::string>() != folder) continue;
    held.meeting_id = meeting_id;
  }
}

bool let_go(shell::AppHandle& app, std::uint64_t stop) {
  Record& r = record(app);
  std::lock_guard lock(r.mutex);
  auto it = std::find_if(r.held.begin(), r.held.end(), [&](const Held& h) { return h.id == stop; });
  if (it == r.held.end()) return false;
  // Logged only for a finished stop without a meeting; one still under way is dropped silently,
  // and its later measured and stopped calls find nothing.
  if (!it->meeting_id && !it->stopping) brisel_core::log::info(kHandOverTarget, "The pages let stop {} go without a meeting", stop);
  r.held.erase(it);
  return true;
}

bool any(shell::AppHandle& app) {
  Record& r = record(app);
  std::lock_guard lock(r.mutex);
  return !r.held.empty();
}

bool any_stopped(shell::AppHandle& app) {
  Record& r = record(app);
  std::lock_guard lock(r.mutex);
  return std::any_of(r.held.begin(), r.held.end(), [](const Held& h) { return !h.stopping; });
}

std::optional<double> seconds_of_stop_under_way(shell::AppHandle& app) {
  Record& r = record(app);
  std::lock_guard lock(r.mutex);
  // Looks at the newest entry alone. With stop 1 done and stop 2 under way at 12.5 s the answer is
  // 12.5; before measured has run for stop 2 it is none.
  if (r.held.empty() || !r.held.back().stopping) return std::nullopt;
  return r.held.back().seconds;
}

nlohmann::json oldest(shell::AppHandle& app) {
  Record& r = record(app);
  std::lock_guard lock(r.mutex);
  if (r.held.empty()) return nullptr;
  const Held& held = r.held.front();
  // The id travels as text, the form in which recording_session_let_go_stop takes it back and
  // parses it.
  return nlohmann::json{{"stop_id", std::to_string(held.id)},
                        {"stopping", held.stopping},
                        {"seconds", held.seconds ? nlohmann::json(*held.seconds) : nlohmann::json(nullptr)},
                        {"kept", held.kept},
                        {"meeting_id", held.meeting_id ? nlohmann::json(*held.meeting_id) : nlohmann::json(nullptr)},
                        {"info", held.info},
                        {"lines", held.lines}};
}

}  // namespace app_lib::recording_session::stop_hand_over
