/*
 * Keeps at most one failure text for the whole process until it is stored with a meeting. The
 * record functions fill the note, current reads it, and take and reset empty it. persist_pending
 * takes the note and writes it to the meeting's row.
 */
#include "record_flow/failure.h"

#include <mutex>
#include <utility>

#include "database/pool.h"
#include "log/log.h"
#include "text/unicode.h"

namespace app_lib::record_flow::failure {

namespace {

constexpr auto kTarget = "app_lib::record_flow::failure";
constexpr std::size_t kDetailChars = 200;

// One lock for every exchange, held only for the text, never across the database.
std::mutex note_mutex;
std::optional<std::string> note;

}  // namespace

// Counts characters after trimming: 200 or fewer come back whole, while 250 become the first 200,
// trimmed again at the cut, plus the ellipsis.
std::string trimmed_detail(const std::string& detail) {
  const std::string_view text = brisel_core::text::trim_unicode_space(detail);
  const std::string_view head = brisel_core::text::first_chars(text, kDetailChars);
  if (head.size() == text.size()) return std::string(text);
  return std::string(brisel_core::text::trim_unicode_space(head)) + "…";
}

void reset() {
  std::lock_guard lock(note_mutex);
  note.reset();
}

void record(std::string message) {
  std::lock_guard lock(note_mutex);
  // The first failure wins; later ones are dropped until the note is emptied.
  if (!note) note = std::move(message);
}

void record_engine_unavailable(const std::string& detail) { record("The transcriber could not be started: " + trimmed_detail(detail)); }

void record_engine_failed(const std::string& detail) { record("The transcriber stopped with an error: " + trimmed_detail(detail)); }

std::optional<std::string> current() {
  std::lock_guard lock(note_mutex);
  return note;
}

std::optional<std::string> take() {
  std::lock_guard lock(note_mutex);
  // A plain move would leave the optional holding a moved-from string, and record would then
  // refuse new messages.
  return std::exchange(note, std::nullopt);
}

void persist_pending(brisel_core::database::Pool& pool, std::string_view meeting_id) {
  // Taken before the database is touched, so the lock is free during the write. If the write
  // fails, the note is only logged about, not put back.
  auto pending = take();
  if (!pending) return;
  auto stored = [&]() -> brisel_core::database::DbResult<std::int64_t> {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error());
    return (*conn)->execute("UPDATE meetings SET transcription_error = ? WHERE id = ?", {*pending, meeting_id});
  }();
  if (!stored) brisel_core::log::warn(kTarget, "Could not store the transcription failure for {}: {}", meeting_id, stored.error().display());
}

}  // namespace app_lib::record_flow::failure
