/*
 * Builds one meeting's traces in files first and then in database rows, with the title and the
 * spoken line repeated in both.
 */
#include "support/persons_meeting.h"

#include <string>

#include "database/migrator.h"
#include "recording/meeting_places.h"
#include "support/db_ok.h"
#include "support/files.h"

namespace brisel_core::test_support {

namespace fs = std::filesystem;
namespace places = recording::meeting_places;

// Migrations run at each open, so a new file and an existing library both go through them before
// the pool is handed out.
std::shared_ptr<database::Pool> open_library(const fs::path& database) {
  database::PoolOptions options;
  options.connection.create = true;
  auto pool = ok(database::Pool::open(database.string(), options));
  auto conn = ok(pool->acquire());
  ok(database::run_migrations(*conn, database::migrations()));
  return pool;
}

void write_persons_meeting(const fs::path& recordings, const PersonsMeeting& meeting) {
  // Clearing the data folder also drops the earlier database, so the fixed ids 'm' and 'l1' can be
  // inserted again on a repeated call.
  fs::remove_all(recordings);
  fs::remove_all(meeting.data);
  // A path ending in a slash has an empty filename: "/rec/Call" gives "Call", "/rec/Call/" gives
  // "".
  const std::string title = meeting.folder.filename().string();
  write_file(meeting.folder / "audio.wav", std::string(64, '\0'));
  write_file(meeting.folder / "meeting.md", "# " + title + "\n\n" + std::string(meeting.line) + "\n");
  // The fill byte differs per audio file (0, 1, 2), so their contents can be told apart.
  write_file(places::held_audio_dir(meeting.data, meeting.folder) / "audio_chunk_001.wav", std::string(64, '\1'));
  write_file(places::per_source_audio_dir(meeting.data, meeting.folder) / "mic_only.wav", std::string(64, '\2'));
  auto pool = open_library(meeting.data / "meeting_minutes.sqlite");
  auto conn = ok(pool->acquire());
  ok(conn->execute("INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES ('m', ?, ?, ?, ?)",
                   {title, meeting.created_at, meeting.created_at, meeting.folder.string()}));
  ok(conn->execute("INSERT INTO transcripts (id, meeting_id, transcript, timestamp) VALUES ('l1', 'm', ?, '0')", {meeting.line}));
}

}  // namespace brisel_core::test_support
