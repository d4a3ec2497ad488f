// The erasure search over 2,000 meetings of 500 lines each, beside the floor: one bare SELECT per
// table of every text column the search reads, stepped through the SQLite C API on the same file
// (the least any search over all stored texts must do), and the same floor with the name matched
// in every text it read. The person has a voice of their own, so every meeting's lines are read.
// Each iteration runs the three in turns; the ratios ours / floor are taken per iteration and printed
// with their median and spread.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "database/manager.h"
#include "settings/privacy/erasure.h"
#include "settings/privacy/matching.h"
#include "quantile.h"

namespace {

using namespace brisel_core::database;
namespace erasure = brisel_core::settings::privacy::erasure;
namespace matching = brisel_core::settings::privacy::matching;
namespace fs = std::filesystem;

// The counts fix the expected results as well as the size: BM_Search_Ours demands exactly
// kMeetings matches, so a change to how fill() spreads the speakers must keep the person speaking
// in every meeting.
constexpr int kMeetings = 2'000;
constexpr int kLinesPerMeeting = 500;  // 1,000,000 lines
constexpr int kSpeakers = 40;
constexpr const char* kName = "Anna Berg";

// Owns a fresh temporary folder for the run and deletes it with all its content on destruction.
struct Scratch {
  Scratch() {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable string
    // that ends with them.
    std::string pattern = (fs::temp_directory_path() / "brisel-bench-XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~Scratch() { fs::remove_all(path); }
  fs::path path;
};

// Ends the whole program at the first failed insert, so that no figures are taken on a partly
// filled database.
void must(const DbResult<std::int64_t>& r) {
  if (!r) {
    std::fprintf(stderr, "building the bench database failed: %s\n", r.error().display().c_str());
    std::exit(1);
  }
}

// Speaker 0 is the person; she speaks in every meeting and is named in one line of 200.
void fill(Connection& c) {
  (void)c.transaction([&](Connection& tx) -> DbResult<void> {
    // One transaction spans all the inserts; committing each of the million lines on its own would
    // make the build far slower.
    const std::string at = "2025-01-01T00:00:00+00:00";
    for (int s = 0; s < kSpeakers; ++s) {
      must(tx.execute("INSERT INTO speakers (id, display_name, voiceprint, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
                      {"speaker-" + std::to_string(s), s == 0 ? std::string(kName) : "Person " + std::to_string(s),
                       s % 3 == 0 ? Value(Bytes(64, 1)) : Value(Null{}), at, at}));
    }
    must(tx.execute("INSERT INTO webhooks (id, url, secret, event_types, created_at, updated_at) VALUES ('hook', 'https://example.test/in', '', '[]', ?, ?)",
                    {at, at}));
    std::int64_t g = 0;
    for (int m = 0; m < kMeetings; ++m) {
      const std::string id = "meeting-" + std::to_string(m);
      // Meetings start one hour apart, so the last, number 1999, starts 83 days and 7 hours after
      // the first.
      const auto start = parse_db_time("2025-01-01T00:00:00Z").value() + std::chrono::hours(m);
      must(tx.execute("INSERT INTO meetings (id, title, created_at, updated_at, started_at, folder_path, calendar_attendees) VALUES (?, ?, ?, ?, ?, ?, ?)",
                      {id, m % 10 == 0 ? "Review with Anna Berg" : "Meeting " + std::to_string(m), to_db_text(start), to_db_text(start),
                       to_db_text(start), "/recordings/meeting-" + std::to_string(m),
                       R"([{"name":"Person 1","email":"p1@example.test"},{"name":"Person 2","email":"p2@example.test"}])"}));
      must(tx.execute("INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result, metadata) VALUES (?, 'completed', ?, ?, ?, ?)",
                      {id, at, at, R"({"markdown":"## Summary\nWe went through the roadmap.\n## Decisions\n- Ship it\n","actions":["Send notes"]})",
                       R"({"model":"local","language":"en"})"}));
      must(tx.execute("INSERT INTO transcript_chunks (meeting_id, meeting_name, transcript_text, model, model_name, created_at) VALUES (?, ?, ?, 'ollama', 'm', ?)",
                      {id, "Meeting " + std::to_string(m), std::string(2'000, 'x'), at}));
      must(tx.execute("INSERT INTO meeting_notes (meeting_id, notes_markdown, notes_json, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
                      {id, "- follow up on the release", R"({"type":"doc","content":[{"text":"follow up"}]})", at, at}));
      if (m % 3 == 0) {
        must(tx.execute("INSERT INTO webhook_deliveries (id, webhook_id, event_type, payload, created_at, updated_at, meeting_id) "
                        "VALUES (?, 'hook', 'outcome.created', ?, ?, ?, ?)",
                        {"delivery-" + std::to_string(m), R"({"meeting_id":")" + id + R"(","title":"Meeting"})", at, at, id}));
      }
      for (int i = 0; i < kLinesPerMeeting; ++i, ++g) {
        // The meeting's id is part of the line's id, which keeps it unique over the library;
        // transcript_edits refers to it.
        const std::string line = id + "-line-" + std::to_string(i);
        std::string text = "Line " + std::to_string(i) + " of the meeting, where we went through the roadmap and the release";
        if (g % 200 == 7) text += ", as Anna Berg said";
        must(tx.execute("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, speaker_id) VALUES (?, ?, ?, '00:00', ?, ?)",
                        {line, id, text, i * 6.0, "speaker-" + std::to_string((m + i) % kSpeakers)}));
        if (i % 97 == 5) {
          must(tx.execute("INSERT INTO transcript_edits (meeting_id, line_id, text, speaker_id, created_at) VALUES (?, ?, ?, ?, ?)",
                          {id, line, text + ", corrected", "speaker-" + std::to_string(i % kSpeakers), at}));
        }
      }
    }
    for (int d = 0; d < 500; ++d) {
      must(tx.execute("INSERT INTO dictations (id, text, created_at) VALUES (?, ?, ?)",
                      {"dictation-" + std::to_string(d), "A dictated note about the release, number " + std::to_string(d), at}));
    }
    return {};
  });
  (void)c.execute_script("PRAGMA wal_checkpoint(TRUNCATE)");
}

struct Library {
  Library() {
    manager = DatabaseManager::open_in_folder(scratch.path).value();
    auto c = manager->pool()->acquire().value();
    fill(*c);
  }
  Pool& pool() { return *manager->pool(); }
  fs::path file() const { return DatabasePaths(scratch.path).database; }
  // Declared before the manager because members are destroyed in reverse order: the manager is
  // released first, and the folder is removed after it.
  Scratch scratch;
  std::shared_ptr<DatabaseManager> manager;
};
// Built on the first call and shared by all benchmarks; main() calls it early so that no timed run
// includes the build.
Library& library() {
  static Library l;
  return l;
}

// Every text column the search reads, table by table.
const std::vector<std::string> kFloorStatements = {
    "SELECT id, display_name FROM speakers",
    "SELECT id, title, created_at, started_at, folder_path, held_at, calendar_attendees FROM meetings",
    "SELECT t.id, t.transcript, t.summary, t.action_items, t.key_points, t.speaker_id, e.speaker_id FROM transcripts t "
    "LEFT JOIN transcript_edits e ON e.line_id = t.id AND e.meeting_id = t.meeting_id",
    "SELECT line_id, text FROM transcript_edits",
    "SELECT line_id, text, speaker_name FROM quotes",
    "SELECT transcript_text, meeting_name FROM transcript_chunks",
    "SELECT result, result_backup, error, metadata FROM summary_processes",
    "SELECT notes_markdown, notes_json FROM meeting_notes",
    "SELECT text FROM meeting_typed_notes",
    "SELECT participants FROM meeting_consent",
    "SELECT id, payload, response_body_snippet, last_error FROM webhook_deliveries",
    "SELECT text FROM dictations",
    "SELECT id, term, misheard FROM dictionary",
};

// Steps every floor statement to its end, touching every column; with a needle, also matches the
// name in every text read. Returns the matches found.
std::size_t read_floor(sqlite3* db, const matching::Needle* needle) {
  std::size_t bytes = 0, found = 0;
  for (const auto& sql : kFloorStatements) {
    sqlite3_stmt* stmt = nullptr;
    // A statement that can't be prepared gives up the whole read with 0, which
    // BM_FloorWithMatching_Bare reports as an error.
    if (sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) return 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
        // The text must be asked for before its length: sqlite3_column_text may convert the value,
        // and sqlite3_column_bytes then gives the size of the converted form. A NULL column gives
        // a null pointer and length 0.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
        const auto length = static_cast<std::size_t>(sqlite3_column_bytes(stmt, c));
        bytes += length;
        // The view points into SQLite's own buffer without a copy, which is valid only until the
        // next step, so the matching is done here.
        if (needle && text) found += matching::find_all(std::string_view(text, length), *needle).size();
      }
    }
    sqlite3_finalize(stmt);
  }
  // Keeps the compiler from dropping the byte count as unused.
  benchmark::DoNotOptimize(bytes);
  return found;
}

// Opens a separate read-only connection, outside the pool. NOMUTEX leaves out SQLite's locking per
// connection, so each handle must stay on one thread at a time.
sqlite3* open_bare() {
  sqlite3* db = nullptr;
  sqlite3_open_v2(library().file().c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_busy_timeout(db, 5000);
  return db;
}

// The three sides run in turns within each iteration, the first side moving on every time, and the
// ratios are taken per iteration: run one after another in blocks of their own, a change in the
// machine's load between blocks moved the ratio from 1.2x to 2.8x on the same build.
std::vector<double> floor_ratios, matched_ratios;

void BM_SearchBesideFloors(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  auto& pool = library().pool();
  sqlite3* db = open_bare();
  const auto needle = matching::Needle::create(kName);
  floor_ratios.clear();  // only the measured run counts, not the warm-up
  matched_ratios.clear();
  int turn = 0;
  for (auto _ : state) {
    double seconds[3] = {};
    const auto timed = [&](int side) {
      const auto start = Clock::now();
      if (side == 0) {
        auto result = erasure::search(pool, kName);
        if (!result || result->matches.size() != static_cast<std::size_t>(kMeetings)) state.SkipWithError("wrong search");
        benchmark::DoNotOptimize(result);
      } else if (side == 1) {
        read_floor(db, nullptr);
      } else if (read_floor(db, &*needle) == 0) {
        state.SkipWithError("no match in the floor");
      }
      seconds[side] = std::chrono::duration<double>(Clock::now() - start).count();
    };
    for (int i = 0; i < 3; ++i) timed((turn + i) % 3);
    turn = (turn + 1) % 3;
    state.SetIterationTime(seconds[0]);
    floor_ratios.push_back(seconds[0] / seconds[1]);
    matched_ratios.push_back(seconds[0] / seconds[2]);
  }
  sqlite3_close_v2(db);
}

BENCHMARK(BM_SearchBesideFloors)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);

void print(const char* what, const std::vector<double>& ratios) {
  if (ratios.empty()) return;
  using bench::quantile;
  std::printf("  %-46s median %.2fx (quartiles %.2f-%.2f, range %.2f-%.2f, %zu turns)\n", what, quantile(ratios, 0.5), quantile(ratios, 0.25),
              quantile(ratios, 0.75), quantile(ratios, 0.0), quantile(ratios, 1.0), ratios.size());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::printf("building %d meetings with %d lines each...\n", kMeetings, kLinesPerMeeting);
  library();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nthe search against, in the same turn\n");
  print("search: the bare reads of every text column", floor_ratios);
  print("search: the bare reads with the name matched", matched_ratios);
  return 0;
}
