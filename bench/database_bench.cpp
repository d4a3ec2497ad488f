// Database figures, ours beside the limit: writing a long meeting's transcript in one transaction
// and reading a meeting's lines back page by page, once through the program's own layer (pool,
// statement cache, typed binding, rows read by column name into records) and once through the
// bare SQLite C API with prepared statements, on the same file with the same schema and settings.
// The run ends with the ratios; the aim is 1.2x or less.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "database/manager.h"
#include "database/models/transcript.h"

namespace {

using namespace brisel_core::database;
namespace fs = std::filesystem;

// Lines written per iteration of an insert benchmark, all inside one transaction.
constexpr int kInsertLines = 100'000;
constexpr int kMeetingLines = 5'000;  // per meeting for the paged read; two meetings share the table
// With 5'000 lines a meeting, one read takes 26 queries: 25 full pages at offsets 0 to 4'800, then
// an empty one at 5'000 that ends the loop.
constexpr int kPage = 200;

// Both sides run this same text, so the seven values must be bound in this column order on each
// side.
constexpr const char* kInsertSql =
    "INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time, duration) VALUES (?, ?, ?, ?, ?, ?, ?)";
// Paging by OFFSET needs a stable order. Within a meeting line() gives each line its own start
// time, so no row falls on two pages or between them.
constexpr const char* kPageSql = "SELECT * FROM transcripts WHERE meeting_id = ? ORDER BY audio_start_time ASC LIMIT ? OFFSET ?";

// Owns a temporary folder for as long as it lives. mkdtemp overwrites the X's in place, hence the
// writable string, and the destructor deletes the folder with everything in it.
struct Scratch {
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "brisel-bench-XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~Scratch() { fs::remove_all(path); }
  fs::path path;
};

// The same line, whichever layer writes it.
struct Line {
  std::string id, text;
  double start;
};
// Builds line i from its arguments alone, so both sides write identical rows. For "meeting-bench"
// and 3 the id is "meeting-bench-transcript-3" and the start is 7.5 s; the meeting's name in the
// id keeps two meetings' lines from clashing.
Line line(const std::string& meeting, int i) {
  return {meeting + "-transcript-" + std::to_string(i), "This is spoken line number " + std::to_string(i) + " of the meeting.", i * 2.5};
}

// Creates the database through the program's own layer, also for the bare side, so both work on
// the same schema. The two meeting rows are there for the lines' meeting_id to refer to.
std::shared_ptr<DatabaseManager> open_with_meetings(const fs::path& folder) {
  auto manager = DatabaseManager::open_in_folder(folder).value();
  auto c = manager->pool()->acquire().value();
  const auto now = now_utc();
  for (const char* id : {"meeting-bench", "meeting-other"}) {
    (void)c->execute("INSERT INTO meetings (id, title, created_at, updated_at) VALUES (?, 'Bench', ?, ?)", {id, now, now});
  }
  return manager;
}

// --- ours ------------------------------------------------------------------------------------------

DbResult<void> insert_ours(Connection& c, const std::string& meeting, int count) {
  return c.transaction([&](Connection& tx) -> DbResult<void> {
    for (int i = 0; i < count; ++i) {
      Line l = line(meeting, i);
      // Moving the strings out is fine because l is rebuilt on each pass; l.start is a plain
      // number and is still valid after the moves.
      auto r = tx.execute(kInsertSql, {std::move(l.id), meeting, std::move(l.text), "00:00:00", l.start, l.start + 2.4, 2.4});
      // The first failed insert ends the loop and hands its error to transaction().
      if (!r) return std::unexpected(r.error());
    }
    return {};
  });
}

// Returns the number of rows read. A failed query ends the loop just as an empty page does, so the
// caller has to compare the count with what it expects.
std::size_t read_pages_ours(Pool& pool) {
  std::size_t rows = 0;
  for (std::int64_t offset = 0;; offset += kPage) {
    // Acquired again for each page, so the pool's cost is part of the figure.
    auto c = pool.acquire().value();
    auto page = c->fetch_all<models::Transcript>(kPageSql, {"meeting-bench", std::int64_t{kPage}, offset}, models::Transcript::from_row);
    if (!page || page->empty()) break;
    rows += page->size();
    benchmark::DoNotOptimize(page->data());
  }
  return rows;
}

// --- the bare C API --------------------------------------------------------------------------------

sqlite3* open_bare(const fs::path& file) {
  sqlite3* db = nullptr;
  // Without SQLITE_OPEN_CREATE the file must already exist, so open_with_meetings has to run
  // first. NOMUTEX leaves out SQLite's own locking, so only one thread at a time may use the
  // connection.
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  // The pool's connection settings, so that both sides do the same checks.
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
  return db;
}

// Prepares the statement once and binds it anew for each line. Returns false if preparing or any
// insert fails; a failed insert stops the loop and the whole batch is rolled back.
bool insert_bare(sqlite3* db, const std::string& meeting, int count) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db, kInsertSql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) return false;
  // Without an explicit transaction each insert would commit on its own. IMMEDIATE takes the write
  // lock here rather than at the first insert.
  sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  bool ok = true;
  for (int i = 0; i < count && ok; ++i) {
    const Line l = line(meeting, i);
    // Parameters count from 1. SQLITE_TRANSIENT makes SQLite take its own copy of the text,
    // whereas the constant timestamp below can be bound in place.
    sqlite3_bind_text(stmt, 1, l.id.c_str(), static_cast<int>(l.id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, meeting.c_str(), static_cast<int>(meeting.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 3, l.text.c_str(), static_cast<int>(l.text.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 4, "00:00:00", 8, SQLITE_STATIC);
    sqlite3_bind_double(stmt, 5, l.start);
    sqlite3_bind_double(stmt, 6, l.start + 2.4);
    sqlite3_bind_double(stmt, 7, 2.4);
    ok = sqlite3_step(stmt) == SQLITE_DONE;
    // A statement that has been stepped must be reset before new values can be bound to it.
    sqlite3_reset(stmt);
  }
  sqlite3_exec(db, ok ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_finalize(stmt);
  return ok;
}

// NULL becomes nullopt, while an empty text stays an empty string. The text is fetched before its
// byte count, so the count belongs to the UTF-8 form, and it is copied because SQLite's pointer
// does not outlive the next step.
std::optional<std::string> text_at(sqlite3_stmt* s, int i) {
  if (i < 0 || sqlite3_column_type(s, i) == SQLITE_NULL) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
  return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
}
std::optional<double> real_at(sqlite3_stmt* s, int i) {
  if (i < 0 || sqlite3_column_type(s, i) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_double(s, i);
}

// Does the work of read_pages_ours with one prepared statement for all pages, filling the same
// record type so that both sides build equal results.
std::size_t read_pages_bare(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v3(db, kPageSql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  // Column positions, found once by name, as a hand-written reader would.
  std::map<std::string, int> at;
  for (int i = 0; i < sqlite3_column_count(stmt); ++i) at[sqlite3_column_name(stmt, i)] = i;
  const int id = at["id"], meeting = at["meeting_id"], text = at["transcript"], timestamp = at["timestamp"], summary = at["summary"],
            action_items = at["action_items"], key_points = at["key_points"], start = at["audio_start_time"], end = at["audio_end_time"],
            duration = at["duration"], speaker = at["speaker_id"];
  std::size_t rows = 0;
  for (int offset = 0;; offset += kPage) {
    sqlite3_bind_text(stmt, 1, "meeting-bench", -1, SQLITE_STATIC);
    sqlite3_bind_int64(stmt, 2, kPage);
    sqlite3_bind_int64(stmt, 3, offset);
    std::vector<models::Transcript> page;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      models::Transcript t;
      // These four fields are plain strings, so NULL turns into an empty one; the optional fields
      // below keep the difference.
      t.id = text_at(stmt, id).value_or("");
      t.meeting_id = text_at(stmt, meeting).value_or("");
      t.transcript = text_at(stmt, text).value_or("");
      t.timestamp = text_at(stmt, timestamp).value_or("");
      t.summary = text_at(stmt, summary);
      t.action_items = text_at(stmt, action_items);
      t.key_points = text_at(stmt, key_points);
      t.audio_start_time = real_at(stmt, start);
      t.audio_end_time = real_at(stmt, end);
      t.duration = real_at(stmt, duration);
      t.speaker_id = text_at(stmt, speaker);
      page.push_back(std::move(t));
    }
    // Reset before the loop can end or go on: the next page binds a new offset to this same
    // statement.
    sqlite3_reset(stmt);
    if (page.empty()) break;
    rows += page.size();
    benchmark::DoNotOptimize(page.data());
  }
  sqlite3_finalize(stmt);
  return rows;
}

// --- the benchmarks ----------------------------------------------------------------------------------

void BM_InsertLines_Ours(benchmark::State& state) {
  for (auto _ : state) {
    // Each iteration gets a new folder and database, so the inserts start from an empty table and
    // creating it is not timed.
    state.PauseTiming();
    Scratch scratch;
    auto manager = open_with_meetings(scratch.path);
    {
      // The inner block ends the connection's use before cleanup() runs on the manager.
      auto c = manager->pool()->acquire().value();
      state.ResumeTiming();
      if (!insert_ours(*c, "meeting-bench", kInsertLines)) state.SkipWithError("insert failed");
      state.PauseTiming();
    }
    manager->cleanup();
    // The timer has to be running again at the end of the pass, because the next one begins by
    // pausing it.
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kInsertLines);
}

void BM_InsertLines_Bare(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Scratch scratch;
    // Used only to create the file, its schema and the meetings; the manager is cleaned up before
    // the bare connection opens the same file.
    open_with_meetings(scratch.path)->cleanup();
    sqlite3* db = open_bare(DatabasePaths(scratch.path).database);
    state.ResumeTiming();
    if (!insert_bare(db, "meeting-bench", kInsertLines)) state.SkipWithError("insert failed");
    state.PauseTiming();
    sqlite3_close_v2(db);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kInsertLines);
}

// One file with two meetings' lines, shared by both read benchmarks.
struct ReadFile {
  ReadFile() {
    manager = open_with_meetings(scratch.path);
    auto c = manager->pool()->acquire().value();
    (void)insert_ours(*c, "meeting-other", kMeetingLines);
    (void)insert_ours(*c, "meeting-bench", kMeetingLines);
    // Both sides read the file itself, not a write-ahead log only one of them wrote.
    (void)c->execute_script("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  // Declared before the manager, so it is destroyed after it and the folder goes last.
  Scratch scratch;
  std::shared_ptr<DatabaseManager> manager;
};
// Built on the first call and kept until the program exits; main makes that call ahead of the
// benchmarks.
ReadFile& read_file() {
  static ReadFile file;
  return file;
}

void BM_PagedRead_Ours(benchmark::State& state) {
  auto& pool = *read_file().manager->pool();
  std::size_t rows = 0;
  for (auto _ : state) rows += read_pages_ours(pool);
  // Each iteration must return the whole meeting, so 3 iterations need 15'000 rows. This also
  // catches a read that an error cut short.
  if (rows != static_cast<std::size_t>(state.iterations()) * kMeetingLines) state.SkipWithError("wrong number of rows");
  state.SetItemsProcessed(static_cast<std::int64_t>(rows));
}

void BM_PagedRead_Bare(benchmark::State& state) {
  sqlite3* db = open_bare(DatabasePaths(read_file().scratch.path).database);
  std::size_t rows = 0;
  for (auto _ : state) rows += read_pages_bare(db);
  sqlite3_close_v2(db);
  if (rows != static_cast<std::size_t>(state.iterations()) * kMeetingLines) state.SkipWithError("wrong number of rows");
  state.SetItemsProcessed(static_cast<std::int64_t>(rows));
}

// Repeated, and compared by their medians, so that a busy machine's drifts touch both sides alike.
BENCHMARK(BM_InsertLines_Bare)->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_InsertLines_Ours)->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_PagedRead_Bare)->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_PagedRead_Ours)->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(9)->ReportAggregatesOnly(true);

// Prints the usual table and keeps each benchmark's median time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Called by the library as results come in. The base class prints the table first, then only the
  // "median" aggregates are kept, under the bare function name such as "BM_PagedRead_Ours", which
  // main looks up.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (!run.error_occurred && run.aggregate_name == "median") times[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  read_file();  // made before any timing, so neither side pays for it
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::printf("\nours / bare SQLite C API (aim: 1.20x or less)\n");
  for (const char* work : {"InsertLines", "PagedRead"}) {
    const auto ours = reporter.times.find(std::string("BM_") + work + "_Ours");
    const auto bare = reporter.times.find(std::string("BM_") + work + "_Bare");
    // A side that failed or was left out by a command-line filter has no median, so no ratio is
    // printed for that work.
    if (ours == reporter.times.end() || bare == reporter.times.end()) continue;
    // Both medians are in milliseconds, so the unit cancels out: 120 against 100 prints 1.20x.
    std::printf("  %-12s %.2fx\n", work, ours->second / bare->second);
  }
  return 0;
}
