// The transcript language preferences: reading stored values, the commands and their events.

#include "preferences/transcript_language_preferences.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/store.h"
#include "support/command_harness.h"
#include "support/log_capture.h"

namespace {
namespace transcript_language_preferences_test {

using namespace app_lib::transcript_language_preferences;
using app_lib::test_support::CommandHarness;
using app_lib::test_support::LogCapture;
using nlohmann::json;

// The array form is read by position: the first item is the default language, the second the
// quick-select list. Missing trailing items take their defaults, so ["sv"] gives sv with an empty
// list, while a third item is an error.
TEST(TranscriptLanguagePreferences, ReadsStoredValues) {
  struct Case {
    const char* stored;
    std::optional<TranscriptLanguagePreferences> want;  // absent: an error
  };
  const Case cases[] = {
      {R"({"quick_select_languages":["da","en"]})", TranscriptLanguagePreferences{"auto", {"da", "en"}}},
      {R"({"default_language":"da","extra":1})", TranscriptLanguagePreferences{"da", {}}},
      {R"(["sv"])", TranscriptLanguagePreferences{"sv", {}}},
      {R"(["sv",["de"]])", TranscriptLanguagePreferences{"sv", {"de"}}},
      {R"([])", TranscriptLanguagePreferences{}},
      {R"(["a",[],"b"])", std::nullopt},
      {R"(42)", std::nullopt},
      {R"({"default_language":7})", std::nullopt},
      {R"({"quick_select_languages":["da",1]})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = read_preferences(json::parse(c.stored));
    // This has to stop the test on a mismatch, because below both optionals are dereferenced after
    // checking only one.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.stored;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.stored;
    }
  }
}

// Fixture whose Stores object is shared with the application, so store() shows the values the
// commands work on and can plant broken ones.
struct LanguagePreferences : testing::Test {
  CommandHarness h;
  // Built from the harness's data folder, so h must stay declared above it.
  std::shared_ptr<app_lib::shell::Stores> stores = std::make_shared<app_lib::shell::Stores>(h.app().app_data_dir());
  void SetUp() override { ASSERT_TRUE(h.app().state().manage(stores)); }
  std::shared_ptr<app_lib::shell::Store> store() { return stores->open("transcript_language_preferences.json").value(); }
};

TEST_F(LanguagePreferences, CommandsSaveAndAnnounceEveryChange) {
  EXPECT_EQ(h.call("get_transcript_language_preferences"), json({{"default_language", "auto"}, {"quick_select_languages", json::array()}}));

  ASSERT_EQ(h.call("set_transcript_default_language", {{"language", "da"}}), json(nullptr));
  // The repeated da is deliberate: the list is announced and stored as given, with order and
  // duplicates kept.
  ASSERT_EQ(h.call("set_transcript_quick_select_languages", {{"languages", {"da", "en", "da"}}}), json(nullptr));
  ASSERT_EQ(h.call("set_transcript_default_language", {{"language", "auto"}}), json(nullptr));
  ASSERT_EQ(h.call("set_transcript_default_language", {{"language", "auto"}}), json(nullptr));

  const auto events = h.events();
  // Four successful sets give four events, including the last one, which changes nothing.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].name, "transcript-default-language-changed");
  EXPECT_EQ(events[0].payload, json("da"));
  EXPECT_EQ(events[1].name, "transcript-quick-select-languages-changed");
  EXPECT_EQ(events[1].payload, json({"da", "en", "da"}));
  EXPECT_EQ(events[3].payload, json("auto")) << "setting the same language again announces it again";

  // Each setter replaces only its own field: the list survives the later language change.
  EXPECT_EQ(store()->get("preferences"), json({{"default_language", "auto"}, {"quick_select_languages", {"da", "en", "da"}}}));
  // A single string is not taken as a list of one.
  EXPECT_FALSE(h.call("set_transcript_quick_select_languages", {{"languages", "da"}}));
}

TEST_F(LanguagePreferences, UnreadableValueLoadsDefaultsAndNextSetRepairsIt) {
  ASSERT_TRUE(store()->set("preferences", json({{"default_language", 5}, {"extra", true}})));
  // Capturing starts after the broken value is planted, so the one expected line comes from the
  // read.
  LogCapture log;
  EXPECT_EQ(h.call("get_transcript_language_preferences"), json({{"default_language", "auto"}, {"quick_select_languages", json::array()}}));
  EXPECT_EQ(log.count_starting("TranscriptLanguagePreferences: failed to deserialize preferences: "), 1u);

  ASSERT_EQ(h.call("set_transcript_quick_select_languages", {{"languages", {"nl"}}}), json(nullptr));
  // The set starts from defaults when the stored value does not read, so both the number 5 and the
  // unknown key are gone.
  EXPECT_EQ(store()->get("preferences"), json({{"default_language", "auto"}, {"quick_select_languages", {"nl"}}}));
}

// Uses the bare harness without registering Stores. Reading falls back to defaults, while setting
// must report the failure, as nothing could be kept.
TEST(PreferencesWithoutStore, LoadDefaultsAndSetFails) {
  CommandHarness h;
  EXPECT_EQ(h.call("get_transcript_language_preferences"), json({{"default_language", "auto"}, {"quick_select_languages", json::array()}}));
  auto failed = h.call("set_transcript_default_language", {{"language", "da"}});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().get<std::string>().starts_with("Failed to access preferences store: ")) << failed.error();
  // A change is announced only once it is stored, so the failed set leaves no event.
  EXPECT_TRUE(h.events().empty());
}

}  // namespace transcript_language_preferences_test
}  // namespace
