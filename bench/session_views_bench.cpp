// Home and the session page on a large library: the timeline of 5,000 meetings beside its bare
// statement stepped through the SQLite C API (the floor the read model's own work adds to); the
// moments search over 2 million lines beside one bare scan of the same file for the pattern, timed
// in turn in each iteration (the search's first lines of a word on one line in 11, of a word on
// one line in a thousand and of a word only in the oldest meeting, and the counts of the first),
// each figure the median of the iterations' ratios with their spread; plus one session view of a
// 400-line meeting.
//
// Before any timing, the plans of the statements the code really runs (caught with a trace on
// every connection) are checked: every join and subquery must look its rows up by an index (job
// records, lines and deliveries by meeting; corrections by meeting and line; speakers and
// meetings by id), and only the outer loops may scan (every meeting; the search index's matches of
// a query, each line then read by its row id; every line for a query too short for the index). A
// plan that scans anything else ends the run with an error.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "database/manager.h"
#include "home/home.h"
#include "home/meetings_seen.h"
#include "peer_race.h"
#include "quantile.h"
#include "sessions/view.h"
#include "timeline/timeline.h"

namespace {

using namespace brisel_core::database;
namespace fs = std::filesystem;

constexpr int kMeetings = 5'000;
constexpr int kLinesPerMeeting = 400;  // 2,000,000 lines
constexpr int kSpeakers = 40;
constexpr const char* kQuery = "budget";    // in one line of 1,000
constexpr const char* kCommon = "agenda";   // in one line of 11
constexpr const char* kOldest = "kickoff";  // in one line of the oldest meeting

struct Scratch {
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "brisel-bench-XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~Scratch() { fs::remove_all(path); }
  fs::path path;
};

std::string meeting_id(int m) { return "meeting-" + std::to_string(m); }

// --- the statements the code runs, caught as they run -----------------------------------------------

std::mutex traced_mutex;
std::set<std::string> traced;

int trace(unsigned, void*, void* stmt, void*) {
  if (const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt))) {
    std::lock_guard lock(traced_mutex);
    traced.insert(sql);
  }
  return 0;
}

int install_trace(sqlite3* db, const char**, const void*) {
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, trace, nullptr);
  return SQLITE_OK;
}

// --- the library ------------------------------------------------------------------------------------

void must(const DbResult<std::int64_t>& r) {
  if (!r) {
    std::fprintf(stderr, "building the bench database failed: %s\n", r.error().display().c_str());
    std::exit(1);
  }
}

void fill(Connection& c) {
  (void)c.transaction([&](Connection& tx) -> DbResult<void> {
    const std::string at = "2025-01-01T00:00:00+00:00";
    must(tx.execute("INSERT INTO tags (name, created_at) VALUES ('Sales', ?)", {at}));
    for (int s = 0; s < kSpeakers; ++s) {
      must(tx.execute("INSERT INTO speakers (id, display_name, created_at, updated_at) VALUES (?, ?, ?, ?)",
                      {"speaker-" + std::to_string(s), "Person " + std::to_string(s), at, at}));
    }
    must(tx.execute("INSERT INTO webhooks (id, url, secret, event_types, created_at, updated_at, name, auto_tag) "
                    "VALUES ('hook-1', 'https://example.test/in', '', '[]', ?, ?, 'Team', 'Sales')",
                    {at, at}));
    std::int64_t g = 0;
    for (int m = 0; m < kMeetings; ++m) {
      const std::string id = meeting_id(m);
      // One meeting an hour from 2025 on; a few without a start or an end.
      const auto start = parse_db_time("2025-01-01T00:00:00Z").value() + std::chrono::hours(m);
      const Value started = m % 50 == 7 ? Value(Null{}) : Value(to_db_text(start));
      const Value ended = m % 40 == 3 ? Value(Null{}) : Value(to_db_text(start + std::chrono::minutes(45)));
      must(tx.execute("INSERT INTO meetings (id, title, created_at, updated_at, started_at, ended_at, tag, source) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                      {id, "Meeting " + std::to_string(m), to_db_text(start), to_db_text(start), started, ended,
                       m % 5 == 0 ? Value("sales") : Value(Null{}), m % 9 == 0 ? "import" : "recording"}));
      if (m % 4 != 1) {
        static const char* kStatuses[] = {"completed", "failed", "PENDING", "completed"};
        must(tx.execute("INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result) VALUES (?, ?, ?, ?, ?)",
                        {id, kStatuses[m % 4], at, at, R"({"markdown":"## Summary\nA meeting.\n## Decisions\n- Ship\n"})"}));
      }
      if (m % 3 == 0) {
        must(tx.execute("INSERT INTO webhook_deliveries (id, webhook_id, event_type, payload, status, created_at, updated_at, meeting_id) "
                        "VALUES (?, 'hook-1', ?, '{}', ?, ?, ?, ?)",
                        {"delivery-" + std::to_string(m), m % 2 ? "outcome.created" : "transcription.completed",
                         m % 7 ? "success" : "failed", at, at, id}));
      }
      for (int i = 0; i < kLinesPerMeeting; ++i, ++g) {
        const std::string line = id + "-line-" + std::to_string(i);
        std::string text = "Line " + std::to_string(i) + " of the meeting, where we went through the roadmap and the release";
        if (g % 1000 == 7) text += " and the budget";
        if (m == 0 && i == 3) text += " at the kickoff";
        if (g % 11 == 4) text += " on the agenda";
        const Value speaker = i % 11 == 0 ? Value(Null{}) : Value("speaker-" + std::to_string((m + i) % kSpeakers));
        must(tx.execute("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time, speaker_id, "
                        "confidence) VALUES (?, ?, ?, '00:00', ?, ?, ?, ?)",
                        {line, id, text, i * 6.0, i * 6.0 + 5.5, speaker, 0.4 + (i % 6) * 0.1}));
        if (i % 97 == 5) {
          must(tx.execute("INSERT INTO transcript_edits (meeting_id, line_id, text, speaker_id, created_at) VALUES (?, ?, ?, ?, ?)",
                          {id, line, g % 2 ? Value(text + ", corrected") : Value(Null{}), "speaker-" + std::to_string(i % kSpeakers), at}));
        }
      }
    }
    return {};
  });
  (void)c.execute_script("PRAGMA wal_checkpoint(TRUNCATE)");
}

struct Library {
  Library() {
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(install_trace));
    manager = DatabaseManager::open_in_folder(scratch.path).value();
    auto c = manager->pool()->acquire().value();
    fill(*c);
  }
  Pool& pool() { return *manager->pool(); }
  // The application's one view of the meetings, kept between searches as the program keeps it.
  brisel_core::home::MeetingsSeen seen;
  fs::path file() const { return DatabasePaths(scratch.path).database; }
  Scratch scratch;
  std::shared_ptr<DatabaseManager> manager;
};
Library& library() {
  static Library l;
  return l;
}

// --- plan checks ------------------------------------------------------------------------------------

std::vector<std::string> plan_of(sqlite3* db, const std::string& sql) {
  std::vector<std::string> steps;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &stmt, nullptr) != SQLITE_OK) return steps;
  while (sqlite3_step(stmt) == SQLITE_ROW) steps.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3)));
  sqlite3_finalize(stmt);
  return steps;
}

// The one statement caught whose text holds `marker` and, as asked, does or does not hold `also`.
std::string caught(const std::string& marker, const std::string& also = {}, bool with_also = false) {
  std::lock_guard lock(traced_mutex);
  for (const auto& sql : traced) {
    if (sql.find(marker) == std::string::npos) continue;
    if (!also.empty() && (sql.find(also) != std::string::npos) != with_also) continue;
    return sql;
  }
  return {};
}
std::string timeline_statement(bool one_meeting) { return caught("AS last_line_end", "WHERE m.id = ?", one_meeting); }
// The moments' scan of a span of the lines, and its look whether a meeting has lines below a row.
constexpr const char* kMomentsScanMarker = "WHERE rowid BETWEEN ?2 AND ?3 AND transcript LIKE";
constexpr const char* kMomentsIndexMarker = "FROM transcripts_text x JOIN transcripts t";
constexpr const char* kMomentsBelowMarker = "AND rowid < ?2";

// The plan may scan only `allowed_scans`, each at most once; it may build no index of its own;
// and every step of `expected` (a prefix of a step's text) must appear.
bool check_plan(sqlite3* db, const char* name, const std::string& sql, const std::vector<std::string>& expected,
                const std::vector<std::string>& allowed_scans) {
  if (sql.empty()) {
    std::printf("plan %s: statement not caught\n", name);
    return false;
  }
  const auto steps = plan_of(db, sql);
  bool ok = !steps.empty();
  std::set<std::string> scanned;
  std::printf("plan %s:\n", name);
  for (const auto& step : steps) {
    bool allowed = true;
    if (step.starts_with("SCAN ")) {
      allowed = scanned.insert(step).second && std::find(allowed_scans.begin(), allowed_scans.end(), step) != allowed_scans.end();
    }
    if (step.find("AUTOMATIC") != std::string::npos || step.find("TEMP B-TREE") != std::string::npos) allowed = false;
    std::printf("  %s %s\n", allowed ? "  " : "!!", step.c_str());
    ok = ok && allowed;
  }
  for (const auto& want : expected) {
    if (std::none_of(steps.begin(), steps.end(), [&](const std::string& s) { return s.starts_with(want); })) {
      std::printf("  !! missing: %s\n", want.c_str());
      ok = false;
    }
  }
  return ok;
}

bool check_plans() {
  auto& lib = library();
  // Run each read once so that its statement is caught.
  (void)brisel_core::timeline::load_timeline(lib.pool());
  (void)brisel_core::timeline::load_timeline_for(lib.pool(), meeting_id(42));
  (void)brisel_core::home::search_moments(lib.pool(), lib.seen, kQuery, std::string("Person 3"), std::string("sales"), std::nullopt, std::nullopt);
  (void)brisel_core::home::search_moments(lib.pool(), lib.seen, kCommon, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  (void)brisel_core::home::search_moments(lib.pool(), lib.seen, "ag", std::nullopt, std::nullopt, std::nullopt, std::nullopt);  // too short for the index

  sqlite3* db = nullptr;
  sqlite3_open_v2(lib.file().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  const std::vector<std::string> timeline_lookups = {
      "SEARCH sp USING INDEX sqlite_autoindex_summary_processes_1 (meeting_id=?)",
      "CORRELATED SCALAR SUBQUERY",
      "SEARCH t USING COVERING INDEX idx_transcripts_meeting_id (meeting_id=?)",
      "SEARCH d USING INDEX idx_webhook_deliveries_meeting_id (meeting_id=?)",
  };
  bool ok = check_plan(db, "timeline, every meeting", timeline_statement(false), timeline_lookups, {"SCAN m"});
  auto one_expected = timeline_lookups;
  one_expected.push_back("SEARCH m USING INDEX sqlite_autoindex_meetings_1 (id=?)");
  ok = check_plan(db, "timeline, one meeting", timeline_statement(true), one_expected, {}) && ok;
  // The lines are read by spans of their row ids; whether a meeting has lines below a row is
  // looked up by the meeting's index, never scanned.
  ok = check_plan(db, "moments, a span of the lines", caught(kMomentsScanMarker),
                  {"SEARCH transcripts USING INTEGER PRIMARY KEY (rowid>? AND rowid<?)"}, {}) &&
       ok;
  ok = check_plan(db, "moments, a span of the index's matches", caught(kMomentsIndexMarker),
                  {"SCAN x VIRTUAL TABLE INDEX 0:M1><", "SEARCH t USING INTEGER PRIMARY KEY (rowid=?)"}, {"SCAN x VIRTUAL TABLE INDEX 0:M1><"}) &&
       ok;
  ok = check_plan(db, "moments, lines below a row", caught(kMomentsBelowMarker),
                  {"SEARCH transcripts USING COVERING INDEX idx_transcripts_meeting_id (meeting_id=?"}, {"SCAN CONSTANT ROW"}) &&
       ok;
  sqlite3_close_v2(db);
  return ok;
}

// --- the bare statements ----------------------------------------------------------------------------

// Steps the statement to its end, touching every column, as the least any reader must do.
std::size_t step_bare(sqlite3* db, const std::string& sql, const std::vector<std::string>& texts) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) return 0;
  for (std::size_t i = 0; i < texts.size(); ++i) sqlite3_bind_text(stmt, static_cast<int>(i + 1), texts[i].c_str(), -1, SQLITE_TRANSIENT);
  std::size_t rows = 0, bytes = 0;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    ++rows;
    for (int c = 0; c < sqlite3_column_count(stmt); ++c) bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt, c));
  }
  benchmark::DoNotOptimize(bytes);
  sqlite3_finalize(stmt);
  return rows;
}

sqlite3* open_bare() {
  sqlite3* db = nullptr;
  sqlite3_open_v2(library().file().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
  return db;
}

// --- the benchmarks ---------------------------------------------------------------------------------

void BM_Timeline_Ours(benchmark::State& state) {
  auto& pool = library().pool();
  for (auto _ : state) {
    auto sessions = brisel_core::timeline::load_timeline(pool);
    if (!sessions || sessions->size() != static_cast<std::size_t>(kMeetings)) state.SkipWithError("wrong timeline");
    benchmark::DoNotOptimize(sessions);
  }
}

void BM_Timeline_Bare(benchmark::State& state) {
  sqlite3* db = open_bare();
  const std::string sql = timeline_statement(false);
  for (auto _ : state) {
    if (step_bare(db, sql, {}) != static_cast<std::size_t>(kMeetings)) state.SkipWithError("wrong timeline");
  }
  sqlite3_close_v2(db);
}

void BM_TimelineOneMeeting_Ours(benchmark::State& state) {
  auto& pool = library().pool();
  for (auto _ : state) {
    auto sessions = brisel_core::timeline::load_timeline_for(pool, meeting_id(4'321));
    if (!sessions || sessions->size() != 1) state.SkipWithError("wrong timeline");
    benchmark::DoNotOptimize(sessions);
  }
}

// --- the moments search beside a bare scan of the same file -----------------------------------------

// Each benchmark's ratios, ours over the bare scan's time, one an iteration.
std::map<std::string, std::vector<double>> ratios;

// Each iteration times ours and one bare scan of the lines for `word` (as the search's pattern,
// every row stepped), in turn, ours first in every other one, and keeps ours over the scan.
void beside_a_bare_scan(benchmark::State& state, const std::string& name, const char* word, const std::function<bool()>& ours) {
  sqlite3* db = open_bare();
  const std::string sql = "SELECT count(*) FROM transcripts WHERE transcript LIKE ?1 ESCAPE '\\'";
  const std::vector<std::string> pattern = {std::string("%") + word + "%"};
  auto& kept = ratios[name];
  bool ours_first = true;
  for (auto _ : state) {
    double mine = 0, bare = 0;
    const auto run_ours = [&] {
      mine = bench::seconds_of([&] {
        if (!ours()) state.SkipWithError("wrong answer");
      });
    };
    const auto run_bare = [&] { bare = bench::seconds_of([&] { step_bare(db, sql, pattern); }); };
    if (ours_first) {
      run_ours();
      run_bare();
    } else {
      run_bare();
      run_ours();
    }
    ours_first = !ours_first;
    state.SetIterationTime(mine);
    kept.push_back(mine / bare);
  }
  sqlite3_close_v2(db);
}

bool first_lines(const char* word, std::size_t expected) {
  auto moments = brisel_core::home::search_moments(library().pool(), library().seen, word, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  return moments && moments->size() == expected;
}

void BM_FirstLines_OneLineIn11(benchmark::State& state) {
  beside_a_bare_scan(state, "the first lines of a word in 1 line of 11", kCommon, [] { return first_lines(kCommon, brisel_core::home::kMaxMoments); });
}
void BM_FirstLines_OneLineInAThousand(benchmark::State& state) {
  beside_a_bare_scan(state, "the first lines of a word in 1 line of 1,000", kQuery,
                     [] { return first_lines(kQuery, brisel_core::home::kMaxMoments); });
}
void BM_FirstLines_OldestMeetingOnly(benchmark::State& state) {
  beside_a_bare_scan(state, "the first lines of a word of the oldest meeting", kOldest, [] { return first_lines(kOldest, 1); });
}
void BM_Counts_OneLineIn11(benchmark::State& state) {
  beside_a_bare_scan(state, "the counts of a word in 1 line of 11", kCommon, [] {
    auto counts = brisel_core::home::count_moments(library().pool(), library().seen, kCommon, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    // The lines g with g % 11 == 4.
    return counts && counts->total == static_cast<std::size_t>((kMeetings * kLinesPerMeeting - 5) / 11 + 1);
  });
}

void BM_SessionView(benchmark::State& state) {
  auto& pool = library().pool();
  for (auto _ : state) {
    auto view = brisel_core::sessions::view::get_session(pool, meeting_id(2'500));
    if (!view || view->lines.size() != static_cast<std::size_t>(kLinesPerMeeting)) state.SkipWithError("wrong view");
    benchmark::DoNotOptimize(view);
  }
}

BENCHMARK(BM_Timeline_Bare)->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_Timeline_Ours)->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_TimelineOneMeeting_Ours)->Unit(benchmark::kMicrosecond)->MinTime(0.5)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_FirstLines_OneLineIn11)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);
BENCHMARK(BM_FirstLines_OneLineInAThousand)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);
BENCHMARK(BM_FirstLines_OldestMeetingOnly)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(9);
BENCHMARK(BM_Counts_OneLineIn11)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(9);
BENCHMARK(BM_SessionView)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(9)->ReportAggregatesOnly(true);

// Prints the usual table and keeps each benchmark's median time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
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
  std::printf("building %d meetings with %d lines each...\n", kMeetings, kLinesPerMeeting);
  library();
  if (!check_plans()) {
    std::fprintf(stderr, "a statement's plan does not use the indexes it must\n");
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto ratio = [&](const char* label, const std::string& ours, const std::string& peer) {
    const auto a = reporter.times.find(ours);
    const auto b = reporter.times.find(peer);
    if (a != reporter.times.end() && b != reporter.times.end()) std::printf("  %-44s %.2fx\n", label, a->second / b->second);
  };
  std::printf("\nmedian times, ours against\n");
  ratio("timeline: its statement stepped bare", "BM_Timeline_Ours", "BM_Timeline_Bare");
  std::printf("\nthe moments search over one bare scan of the same file for its word, in turn each iteration\n"
              "(the median of the iterations' ratios, their 10th to 90th percentile)\n");
  for (const auto& [name, kept] : ratios) {
    if (kept.empty()) continue;
    std::printf("  %-50s %.3fx (%.3f-%.3f, %zu runs)\n", name.c_str(), bench::quantile(kept, 0.5), bench::quantile(kept, 0.1),
                bench::quantile(kept, 0.9), kept.size());
  }
  return 0;
}
