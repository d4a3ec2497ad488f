// What the job queue's tests share: a migrated database file with a meeting "m1" whose folder holds
// a recording, a scripted service behind the environment's gate, the manual clock, and a host that
// runs the queue's tasks on threads of its own and records the events they send.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "cloud/jobs.h"
#include "cloud/pending.h"
#include "cloud/queue.h"
#include "cloud/scripted_service.h"
#include "database/migrator.h"
#include "database/repositories/summary.h"
#include "log/log.h"
#include "log/scope.h"
#include "support/db_ok.h"
#include "support/scratch_dir.h"

namespace brisel_core::test_support {

// This is "Cancelled." followed by the sentence that ends every failure reason tested in
// job_queue_test.cpp, so a change of that sentence must be made here too.
inline const std::string kCancelledText = "Cancelled. The recording is saved on this device. Trying again sends the whole recording again.";
inline const cloud::processing::CloudError kUnreachable = cloud::processing::CloudError::unreachable("Connection refused");

// Runs spawned work on threads of its own; `idle` waits until all of it has ended.
struct ThreadHost : host::Host {
  // Guards the events, the thread list and the running count, which tasks and the test's thread
  // both touch.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  std::vector<std::thread> threads;
  int running = 0;
  std::filesystem::path data;

  // Joins without taking the mutex, because each task needs it to finish and would otherwise wait
  // forever. No task may spawn another by now, as that would change the list being walked.
  ~ThreadHost() override {
    for (auto& t : threads) t.join();
  }
  void emit(std::string_view name, const nlohmann::json& payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(name, payload);
  }
  std::filesystem::path app_data_dir() const override { return data; }
  void spawn_blocking(std::function<void()> work) override {
    std::lock_guard lock(mutex);
    // Counted before the thread exists, so a wait for idle cannot slip in between the spawn and
    // the start and see zero.
    ++running;
    threads.emplace_back([this, work = std::move(work)]() mutable {
      work();
      work = nullptr;  // what the task held (a claim among it) goes before it counts as ended
      std::lock_guard done(mutex);
      --running;
      changed.notify_all();
    });
  }
  // True at once when nothing runs, false when the limit passes first. Work spawned by a running
  // task is covered, since it is counted before the task that spawned it ends.
  bool idle(std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [this] { return running == 0; });
  }
  // Returns copies in the order of sending, so the test can go through them while tasks add more.
  std::vector<nlohmann::json> payloads(std::string_view name) {
    std::lock_guard lock(mutex);
    std::vector<nlohmann::json> out;
    for (const auto& [n, p] : events) {
      if (n == name) out.push_back(p);
    }
    return out;
  }
};

// Collects the log lines of the queue while it lives.
struct QueueLog {
  std::mutex mutex;
  std::vector<std::string> lines;
  // Declared last and so destroyed first: the scope goes while the lines and the mutex its
  // callback uses still exist.
  log::Scope scope{"info", [this](log::Level, std::string_view, std::string_view message) {
                     std::lock_guard lock(mutex);
                     lines.emplace_back(message);
                   }};
  bool has(std::string_view text) {
    std::lock_guard lock(mutex);
    // The text must equal a whole message; a part of one is not found.
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  }
};

class JobQueueTest : public ::testing::Test {
 protected:
  // The order matters: the tables must exist before the meeting is inserted, and the host and
  // clock are in place before any test can start a queue task.
  void SetUp() override {
    database::PoolOptions options;
    options.connection.create = true;
    pool = ok(database::Pool::open((dir.path() / "db.sqlite").string(), options));
    auto conn = ok(pool->acquire());
    ok(database::run_migrations(*conn, database::migrations()));
    add_meeting("m1");
    host->data = dir.path();
    outcome::OutcomeEnv outcome;
    outcome.host = host;
    env = std::make_unique<cloud::jobs::JobEnv>(outcome);
    env->clock = clock;
    // Speaker results are accepted and dropped with zero counts, so these tests do not depend on
    // how speakers are applied.
    env->apply_speakers = [](auto&&...) { return std::expected<cloud::speakers::ApplyCounts, std::string>(cloud::speakers::ApplyCounts{}); };
    // Looks at the connection each time it is asked, so a test can disconnect while a task is
    // under way. A null processor means not connected. The lock is needed because tasks ask from
    // their own threads.
    env->processor_gate = [this](const std::shared_ptr<database::Pool>&) -> std::shared_ptr<const cloud::processing::CloudProcessor> {
      std::lock_guard lock(gate_mutex);
      return connected ? service : nullptr;
    };
  }
  // Waits before the members are destroyed, because a running task may still use the pool or the
  // gate, which points back into this fixture.
  void TearDown() override { EXPECT_TRUE(host->idle()) << "a queue task is still running"; }

  // A meeting with a folder holding "audio.wav".
  void add_meeting(const std::string& id) {
    const auto folder = dir.path() / id;
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "audio.wav", std::ios::binary) << "not really audio";
    sql("INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES (?, 'M', '2026-07-20T10:00:00+00:00', "
        "'2026-07-20T10:00:00+00:00', ?)",
        {id, folder.string()});
  }
  void disconnect() {
    std::lock_guard lock(gate_mutex);
    connected = false;
  }
  std::int64_t sql(std::string_view text, std::initializer_list<database::Value> values = {}) {
    auto conn = ok(pool->acquire());
    return ok(conn->execute(text, values));
  }
  // The query must name its column "v". The outer optional is the row and the inner one its value,
  // so a missing row and a NULL both come back as none.
  std::optional<std::string> text_of(std::string_view query) {
    auto conn = ok(pool->acquire());
    auto found = ok(conn->fetch_optional<std::optional<std::string>>(query, {}, [](const database::Row& row) { return row.optional_text("v"); }));
    return found ? *found : std::nullopt;
  }
  std::optional<std::string> failure_note(std::string_view id = "m1") {
    return text_of("SELECT transcription_error AS v FROM meetings WHERE id = '" + std::string(id) + "'");
  }
  std::optional<std::string> attempt_status(std::string_view id = "m1") {
    return text_of("SELECT status AS v FROM summary_processes WHERE meeting_id = '" + std::string(id) + "'");
  }
  // The query must name its column "n" and give a row, as a COUNT does.
  std::int64_t count(std::string_view query) {
    auto conn = ok(pool->acquire());
    return ok(conn->fetch_one<std::int64_t>(query, {}, [](const database::Row& row) { return row.integer("n"); }));
  }
  // A row of `cloud_jobs` as an earlier run left it.
  void queued(const std::string& id, std::optional<std::string> job_id, const std::string& created_at) {
    sql("INSERT INTO cloud_jobs (meeting_id, job_id, audio_path, created_at, updated_at) VALUES (?, ?, '/rec/audio.wav', ?, ?)",
        {id, job_id, created_at, created_at});
  }
  // Lets the next 3 s wait of a queue task end.
  void poll(std::chrono::seconds span = std::chrono::seconds(3)) {
    // Advancing before a task waits would be lost on it. A failed assertion leaves only this
    // helper, and the test that called it goes on.
    ASSERT_TRUE(clock->await_waiters(1)) << "no queue task waits";
    clock->advance(span);
  }

  // Declared first and so destroyed last: the pool lets go of the database before its folder is
  // removed.
  ScratchDir dir;
  std::shared_ptr<database::Pool> pool;
  std::shared_ptr<sync::ManualClock> clock = std::make_shared<sync::ManualClock>();
  std::shared_ptr<ScriptedService> service = std::make_shared<ScriptedService>();
  std::shared_ptr<ThreadHost> host = std::make_shared<ThreadHost>();
  std::unique_ptr<cloud::jobs::JobEnv> env;
  std::mutex gate_mutex;
  bool connected = true;
};

inline cloud::JobStatus state(cloud::JobState s, double until = 0) { return {s, until}; }

inline cloud::JobResult one_line() {
  cloud::JobResult result;
  result.transcript.push_back({0, 2, "Hello", std::nullopt});
  // The outcome is kept as JSON text. In this raw string the \n is a JSON escape, which becomes a
  // line break only when the text is parsed.
  result.outcome = R"({"summary":"# Weekly\nAgreed."})";
  return result;
}

}  // namespace brisel_core::test_support
