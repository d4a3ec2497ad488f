// Database figures: writing a long meeting's transcript in one transaction, and reading a
// meeting's lines back, on a real file with the real schema.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "database/manager.h"
#include "database/models/transcript.h"

namespace {

using namespace brisel_core::database;
namespace fs = std::filesystem;

constexpr int kLines = 100'000;

struct Scratch {
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "brisel-bench-XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~Scratch() { fs::remove_all(path); }
  fs::path path;
};

std::shared_ptr<DatabaseManager> open_with_meeting(const fs::path& folder) {
  auto manager = DatabaseManager::open_in_folder(folder).value();
  auto c = manager->pool()->acquire().value();
  const auto now = now_utc();
  (void)c->execute("INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('meeting-bench', 'Bench', ?, ?)", {now, now});
  (void)c->execute("INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('meeting-other', 'Other', ?, ?)", {now, now});
  return manager;
}

DbResult<void> insert_lines(Connection& c, const std::string& meeting, int count) {
  return c.transaction([&](Connection& tx) -> DbResult<void> {
    for (int i = 0; i < count; ++i) {
      const double start = i * 2.5;
      auto r = tx.execute(
          "INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time, duration) "
          "VALUES (?, ?, ?, ?, ?, ?, ?)",
          {meeting + "-transcript-" + std::to_string(i), meeting, "This is spoken line number " + std::to_string(i) + " of the meeting.",
           "00:00:00", start, start + 2.4, 2.4});
      if (!r) return std::unexpected(r.error());
    }
    return {};
  });
}

void BM_InsertTranscriptLinesInOneTransaction(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Scratch scratch;
    auto manager = open_with_meeting(scratch.path);
    auto c = manager->pool()->acquire().value();
    state.ResumeTiming();
    if (!insert_lines(*c, "meeting-bench", kLines)) state.SkipWithError("insert failed");
  }
  state.SetItemsProcessed(state.iterations() * kLines);
  state.SetLabel("rows");
}
BENCHMARK(BM_InsertTranscriptLinesInOneTransaction)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReadAMeetingsLines(benchmark::State& state) {
  Scratch scratch;
  auto manager = open_with_meeting(scratch.path);
  {
    auto c = manager->pool()->acquire().value();
    // Another meeting's lines share the table, as they do in use.
    (void)insert_lines(*c, "meeting-other", kLines);
    (void)insert_lines(*c, "meeting-bench", kLines);
  }
  size_t rows = 0;
  for (auto _ : state) {
    auto c = manager->pool()->acquire().value();
    auto lines = c->fetch_all<models::Transcript>(
        "SELECT * FROM transcripts WHERE meeting_id = ? ORDER BY audio_start_time", {"meeting-bench"},
        [](const Row& r) { return models::Transcript::from_row(r); });
    if (!lines) state.SkipWithError("read failed");
    rows += lines->size();
    benchmark::DoNotOptimize(lines);
  }
  state.SetItemsProcessed(static_cast<int64_t>(rows));
  state.SetLabel("rows");
}
BENCHMARK(BM_ReadAMeetingsLines)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
