/*
 * Holds one failure text per application in a Note that lives in the application's managed state
 * and is made on first use. The reporting functions word their message and pass it to record,
 * which fills the slot only while it is empty. The save of a recording then calls persist_pending,
 * which takes the text out and writes it to the meeting's row. A new recording needs reset first,
 * or an old note would block its own.
 */
#include "record_flow/failure.h"

#include <mutex>
#include <utility>

#include "database/pool.h"
#include "log/log.h"
#include "shell/app_handle.h"
#include "text/unicode.h"

namespace app_lib::record_flow::failure {

namespace {

constexpr auto kTarget = "app_lib::record_flow::failure";
constexpr std::size_t kDetailChars = 200;

// One lock for every exchange, held only for the text, never across the database.
struct Note {
  std::mutex mutex;
  std::optional<std::string> text;
};

// The reference is used after the returned pointer is gone, so the Note has to stay owned by the
// state.
Note& note_of(shell::AppHandle& app) { return *app.state().get_or_make<Note>(); }

}  // namespace

std::string trimmed_detail(const std::string& detail) {
  const std::string_view text = brisel_core::text::trim_unicode_space(detail);
  const std::string_view head = brisel_core::text::first_chars(text, kDetailChars);
  // Equal byte sizes mean nothing was cut: 200 characters go out unchanged, 201 become 200 and
  // "…".
  if (head.size() == text.size()) return std::string(text);
  return std::string(brisel_core::text::trim_unicode_space(head)) + "…";
}

void reset(shell::AppHandle& app) {
  Note& note = note_of(app);
  std::lock_guard lock(note.mutex);
  note.text.reset();
}

void record(shell::AppHandle& app, std::string message) {
  Note& note = note_of(app);
  std::lock_guard lock(note.mutex);
  if (!note.text) note.text = std::move(message);
}

void record_engine_unavailable(shell::AppHandle& app, const std::string& detail) {
  record(app, "The transcriber could not be started: " + trimmed_detail(detail));
}

void record_engine_failed(shell::AppHandle& app, const std::string& detail) {
  record(app, "The transcriber stopped with an error: " + trimmed_detail(detail));
}

std::optional<std::string> current(shell::AppHandle& app) {
  Note& note = note_of(app);
  std::lock_guard lock(note.mutex);
  return note.text;
}

std::optional<std::string> take(shell::AppHandle& app) {
  Note& note = note_of(app);
  std::lock_guard lock(note.mutex);
  return std::exchange(note.text, std::nullopt);
}

void persist_pending(shell::AppHandle& app, brisel_core::database::Pool& pool, std::string_view meeting_id) {
  // The slot is emptied and its lock released before the database is touched.
  auto pending = take(app);
  if (!pending) return;
  auto stored = [&]() -> brisel_core::database::DbResult<std::int64_t> {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error());
    return (*conn)->execute("UPDATE meetings SET transcription_error = ? WHERE id = ?", {*pending, meeting_id});
  }();
  if (!stored) brisel_core::log::warn(kTarget, "Could not store the transcription failure for {}: {}", meeting_id, stored.error().display());
}

}  // namespace app_lib::record_flow::failure
