// The import task around a scripted import: the single slot and its race, the cancel flag cleared
// at the claim, the engine unloaded by provider, the final event before the slot is free, the tag
// after it, and the inbox copy discarded whatever happened.
#include "audio/import/import_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "audio/common.h"
#include "audio/import/import.h"
#include "database/manager.h"
#include "audio/import/import_inbox.h"
#include "settings/privacy/erasure_run.h"
#include "support/command_harness.h"

namespace app_lib::audio::import {
namespace {

namespace fs = std::filesystem;
using common::BatchEngine;

class ImportTask : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = h_.open_database();
    for (auto kind : {BatchEngine::Whisper, BatchEngine::Parakeet, BatchEngine::Tolmar}) {
      common::set_engine_unloader(kind, [this, kind](shell::AppHandle&) { unloaded_.push_back(kind); });
    }
  }
  void TearDown() override {
    for (auto kind : {BatchEngine::Whisper, BatchEngine::Parakeet, BatchEngine::Tolmar}) common::set_engine_unloader(kind, {});
    import_slot(h_.app()).in_progress = false;
    import_slot(h_.app()).cancelled = false;
  }
  // A file handed over through the import inbox, in its own folder there.
  fs::path inbox_file() {
    auto root = import_inbox::inbox_root(h_.app());
    EXPECT_TRUE(root);
    const fs::path folder = *root / "drop-1";
    fs::create_directories(folder);
    std::ofstream(folder / "notes.txt") << "Hello.\n";
    return folder / "notes.txt";
  }
  // Stores a meeting as an import would and reports what the task looked like meanwhile.
  ImportRunner storing_runner() {
    return [this](shell::AppHandle&, const ImportRequest& request) -> std::expected<ImportResult, std::string> {
      cancelled_seen_ = import_slot(h_.app()).cancelled.load();
      auto id = create_meeting_with_transcripts(*db_->pool(), request.title, "/nowhere", {}, std::nullopt);
      if (!id) return std::unexpected(id.error());
      return ImportResult{*id, request.title, 0, 12.5};
    };
  }
  std::optional<std::string> tag_of(const std::string& meeting_id) {
    auto conn = db_->pool()->acquire();
    auto tag = (*conn)->fetch_optional<std::optional<std::string>>(
        "SELECT tag AS v FROM meetings WHERE id = ?", {meeting_id},
        [](const brisel_core::database::Row& r) { return r.optional_text("v"); });
    return tag && *tag ? **tag : std::nullopt;
  }

  test_support::CommandHarness h_;
  std::shared_ptr<brisel_core::database::DatabaseManager> db_;
  std::vector<BatchEngine> unloaded_;
  bool cancelled_seen_ = true;
};

TEST_F(ImportTask, ASuccessEndsWithItsEventThenTheTagAndTheInboxCleanUp) {
  const fs::path source = inbox_file();
  import_slot(h_.app()).cancelled = true;  // left from an earlier import
  ImportRequest request{source.string(), "Weekly", std::nullopt, std::nullopt, "Parakeet", "  Team  ", std::nullopt};
  import_task(h_.app(), request, storing_runner());

  EXPECT_FALSE(cancelled_seen_);
  EXPECT_FALSE(import_slot(h_.app()).in_progress);
  EXPECT_EQ(unloaded_, std::vector<BatchEngine>{BatchEngine::Whisper});  // "Parakeet" is not "parakeet"
  const auto events = h_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "import-complete");
  EXPECT_EQ(events[0].payload["title"], "Weekly");
  EXPECT_EQ(events[0].payload["segments_count"], 0);
  EXPECT_EQ(events[0].payload["duration_seconds"], 12.5);
  EXPECT_EQ(tag_of(events[0].payload["meeting_id"]), "Team");  // the repository trims
  EXPECT_FALSE(fs::exists(source.parent_path()));
}

TEST_F(ImportTask, AFailureSendsItsTextAndABlankTagIsIgnored) {
  ImportRequest request{"/elsewhere/talk.wav", "X", std::nullopt, std::nullopt, "parakeet", "   ", std::nullopt};
  import_task(h_.app(), request, [](shell::AppHandle&, const ImportRequest&) -> std::expected<ImportResult, std::string> {
    return std::unexpected(std::string("Source file not found: /elsewhere/talk.wav"));
  });
  EXPECT_EQ(unloaded_, std::vector<BatchEngine>{BatchEngine::Parakeet});
  const auto events = h_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "import-error");
  EXPECT_EQ(events[0].payload["error"], "Source file not found: /elsewhere/talk.wav");
  EXPECT_FALSE(import_slot(h_.app()).in_progress);
}

// The slot and RUNNING are looked at together: an import asked while an erasure or a wipe holds
// the lock is refused before it is started (no event, the slot free), and a claimed slot keeps a
// run from starting.
TEST_F(ImportTask, AnImportAndARunNeverBothGoAhead) {
  bool ran = false;
  {
    auto run = brisel_core::settings::privacy::erasure::RUNNING.lock();
    auto refused = start_import(h_.app(), ImportRequest{"/x/a.txt", "Late", {}, {}, {}, {}, {}},
                                [&](shell::AppHandle&, const ImportRequest&) -> std::expected<ImportResult, std::string> {
                                  ran = true;
                                  return std::unexpected(std::string("unreachable"));
                                });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ImportFailure::ErasureRunning);
  }
  EXPECT_FALSE(ran);
  EXPECT_FALSE(import_slot(h_.app()).in_progress);
  EXPECT_TRUE(h_.events().empty());

  ASSERT_TRUE(claim_import_slot(h_.app()));
  EXPECT_EQ(claim_import_slot(h_.app()).error().kind(), ImportFailure::Busy);
  bool locked = false;
  auto refusal = brisel_core::settings::privacy::erasure::RUNNING.lock_async_unless(
      [this] { return import_slot(h_.app()).in_progress.load() ? std::optional<std::string>("busy") : std::nullopt; }, [&](auto) { locked = true; },
      [](std::move_only_function<void()> task) { task(); });
  EXPECT_EQ(refusal, "busy");
  EXPECT_FALSE(locked);
}

// What start_import's caller does follows the kind, not the text: an import that fails with the
// very words of the busy refusal is still a failure with its event, and a held slot stays a
// refusal with none.
TEST_F(ImportTask, ABusySlotAndAFailureWithTheSameTextStayApart) {
  const auto fails_with = [](std::string text) {
    return [text](shell::AppHandle&, const ImportRequest&) -> std::expected<ImportResult, std::string> { return std::unexpected(text); };
  };
  const ImportRequest request{"/x/a.txt", "T", {}, {}, {}, {}, {}};
  auto failed = start_import(h_.app(), request, fails_with(std::string(kImportBusyText)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), ImportError(ImportFailure::Failed, std::string(kImportBusyText)));
  ASSERT_EQ(h_.events().size(), 1u);
  EXPECT_EQ(h_.events()[0].name, "import-error");

  import_slot(h_.app()).in_progress = true;
  auto busy = start_import(h_.app(), request, fails_with("unreachable"));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), ImportError(ImportFailure::Busy, "Import already in progress"));
  EXPECT_EQ(h_.events().size(), 1u) << "a refused start sends nothing";
}

TEST_F(ImportTask, OfManyTasksStartedTogetherExactlyOneRuns) {
  // The winner's import holds the slot until every other task has tried its claim and returned.
  constexpr int kTasks = 8;
  std::atomic<int> started{0}, ran{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kTasks; ++i) {
    threads.emplace_back([&] {
      (void)start_import(h_.app(), ImportRequest{"/x/a.txt", "T", {}, {}, {}, {}, {}}, [&](shell::AppHandle&, const ImportRequest&) -> std::expected<ImportResult, std::string> {
        ++ran;
        while (started.load() < kTasks - 1) std::this_thread::yield();
        return std::unexpected(std::string("done"));
      });
      ++started;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(h_.events().size(), 1u);
  EXPECT_FALSE(import_slot(h_.app()).in_progress);
}

}  // namespace
}  // namespace app_lib::audio::import
