// Which model an import loads and when: the settings row against the engine asked for, and the
// engine slot's model kept, replaced or refused, with a scripted engine in the slot.
#include "audio/import/import_engine.h"

#include <gtest/gtest.h>

#include "database/manager.h"
#include "database/repositories/setting.h"
#include "support/command_harness.h"
#include "support/scripted_parakeet.h"

namespace app_lib::audio::import {
namespace {

namespace pe = parakeet_engine::parakeet_engine;
using test_support::ScriptedParakeet;
using brisel_core::database::repositories::setting::SettingsRepository;

// A row counts only when its provider names the wanted engine, and whisper answers to two names,
// "localWhisper" and "whisper". Otherwise the engine's default is used. An engine that is not
// known, as "tolmar", gets whisper's default even when the row names the same engine.
TEST(ConfiguredModel, FollowsTheRowOnlyForItsOwnEngine) {
  using Row = std::optional<std::pair<std::string, std::string>>;
  struct Case {
    std::string_view wanted;
    Row row;
    std::string model;
  };
  const Case cases[] = {
      {"whisper", std::nullopt, "large-v3-turbo"},
      {"parakeet", std::nullopt, "parakeet-tdt-0.6b-v3-int8"},
      {"whisper", Row{{"localWhisper", "small"}}, "small"},
      {"whisper", Row{{"whisper", "base.en"}}, "base.en"},
      {"whisper", Row{{"parakeet", "parakeet-x"}}, "large-v3-turbo"},
      {"whisper", Row{{"LocalWhisper", "small"}}, "large-v3-turbo"},  // exact comparison
      {"parakeet", Row{{"parakeet", "parakeet-x"}}, "parakeet-x"},
      {"parakeet", Row{{"localWhisper", "small"}}, "parakeet-tdt-0.6b-v3-int8"},
      {"tolmar", Row{{"tolmar", "tolmar-v5"}}, "large-v3-turbo"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(configured_model_for(c.wanted, c.row), c.model) << c.wanted << " with " << (c.row ? c.row->first : "no row");
  }
}

class ParakeetPreparation : public ::testing::Test {
 protected:
  // The fixture keeps its own pointer to the engine in the slot, so a test can script it and read
  // its counters afterwards.
  void SetUp() override {
    pe::engine_slot(h_.app()).set(engine_);
  }
  
  test_support::CommandHarness h_;
  std::shared_ptr<ScriptedParakeet> engine_ = std::make_shared<ScriptedParakeet>();
};

TEST_F(ParakeetPreparation, KeepsTheSameModelAndReplacesAnother) {
  // Set by hand, as if the model had been loaded earlier. Asking for the same one must neither
  // scan nor load.
  engine_->current = "parakeet-a";
  ASSERT_TRUE(get_or_init_parakeet(h_.app(), "parakeet-a"));
  EXPECT_EQ(engine_->scans, 0);
  EXPECT_TRUE(engine_->loads.empty());

  // A failed scan only warns; the load goes on.
  engine_->fail_scan = true;
  ASSERT_TRUE(get_or_init_parakeet(h_.app(), "parakeet-b"));
  EXPECT_EQ(engine_->scans, 1);
  EXPECT_EQ(engine_->loads, std::vector<std::string>{"parakeet-b"});

  // Here the failure has to reach the caller, with the model's name in front of the engine's own
  // text, unlike the failed scan above.
  engine_->load_error = "file truncated";
  auto failed = get_or_init_parakeet(h_.app(), "parakeet-c");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Failed to load model 'parakeet-c': file truncated");
}

TEST_F(ParakeetPreparation, WithoutAModelAsksTheSettings) {
  // No database is open yet, so there are no settings to ask, and the call fails instead of
  // falling back to the default model.
  auto no_state = get_or_init_parakeet(h_.app(), std::nullopt);
  ASSERT_FALSE(no_state);
  EXPECT_EQ(no_state.error(), "App state not available");

  auto db = h_.open_database();
  ASSERT_TRUE(db);
  ASSERT_TRUE(get_or_init_parakeet(h_.app(), std::nullopt));
  EXPECT_EQ(engine_->loads.back(), "parakeet-tdt-0.6b-v3-int8");  // no row: the default

  // Saved after a model was already loaded: the next call must read the row again and replace that
  // model.
  ASSERT_TRUE(SettingsRepository::save_transcript_config(*db->pool(), "parakeet", "parakeet-custom"));
  ASSERT_TRUE(get_or_init_parakeet(h_.app(), std::nullopt));
  EXPECT_EQ(engine_->loads.back(), "parakeet-custom");
}

TEST_F(ParakeetPreparation, AnEmptySlotIsAnError) {
  // Overrides what SetUp put there. Naming a model does not help, since an import does not create
  // an engine by itself.
  pe::engine_slot(h_.app()).set(nullptr);
  auto prepared = prepare_engine(h_.app(), common::BatchEngine::Parakeet, "parakeet-a", std::nullopt);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error(), "Parakeet engine not initialized");
}

}  // namespace
}  // namespace app_lib::audio::import
