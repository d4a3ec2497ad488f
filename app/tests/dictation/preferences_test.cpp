// The dictation preferences on a temporary store: what a load answers for each stored shape, that
// only the migration writes, and that the command never fails.
#include "dictation/preferences.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "shell/app_notices.h"
#include "shell/store.h"
#include "support/command_harness.h"
#include "support/log_capture.h"

namespace {
namespace preferences_test {

using namespace app_lib;
using dictation::preferences::DictationPreferences;
using dictation::preferences::KeyChord;
using nlohmann::json;
using test_support::CommandHarness;
using test_support::LogCapture;
namespace fs = std::filesystem;

// The whole record as the command returns it and the migration writes it. Tests compare against
// all of it, so a renamed, added or missing member fails them, and a copy with one member changed
// states the rest as unchanged. The keys are in sorted order, as a load returns them.
const json kDefaults = json::parse(
    R"({"hold_shortcut":{"keys":["Alt","Control"]},"handsfree_shortcut":{"keys":["Alt","Control","Space"]},"fallback_shortcut":"Control+Alt+Shift+Space","migrated_from_legacy":null})");

class DictationPreferencesTest : public ::testing::Test {
 protected:
  // Loads reach the file through this registry in the application's state, so it must be there
  // before the first call. A load without it logs a failure and answers with the defaults.
  void SetUp() override { ASSERT_TRUE(h.app().state().manage(std::make_shared<shell::Stores>(h.app().app_data_dir()))); }
  fs::path file() { return h.data_dir() / "dictation_preferences.json"; }
  // Through the store, which holds what it read of the file.
  void store(const json& value) { ASSERT_TRUE((*h.app().state().get<shell::Stores>()->open("dictation_preferences.json"))->set("preferences", value)); }
  // Parses the file anew, so it shows what was really written and not what the store holds in
  // memory. A missing file makes the parse throw; a missing key reads as null.
  json on_disk() { return json::parse(std::ifstream(file()))["preferences"]; }

  CommandHarness h;
};

TEST_F(DictationPreferencesTest, NoFileOrNoKeyGivesTheDefaultsAndWritesNothing) {
  EXPECT_EQ(h.call("get_dictation_preferences").value(), kDefaults);
  // Checked before the file is made below: the first call must not have created it.
  EXPECT_FALSE(fs::exists(file()));

  fs::create_directories(h.data_dir());
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // next call.
  std::ofstream(file()) << R"({"other": 1})";
  EXPECT_EQ(h.call("get_dictation_preferences").value(), kDefaults);
  EXPECT_EQ(json::parse(std::ifstream(file())), json({{"other", 1}}));
}

TEST_F(DictationPreferencesTest, LegacyShortcutIsMigratedOnce) {
  LogCapture log;
  // The hold chord here is Alt alone, unlike the default, so the checks below can tell whether the
  // migration carried it over.
  store({{"shortcut", "Control+Shift+D"}, {"hold_shortcut", {{"keys", {"Alt"}}}}});
  auto first = dictation::preferences::load_dictation_preferences(h.app());
  EXPECT_EQ(first.fallback_shortcut, "Control+Shift+D");
  EXPECT_EQ(first.migrated_from_legacy, "Control+Shift+D");
  EXPECT_EQ(first.hold_shortcut, (KeyChord{{"Alt", "Control"}})) << "a migrated record has the default chords";
  EXPECT_EQ(log.count("Dictation: migrating legacy shortcut 'Control+Shift+D' into fallback_shortcut"), 1u);

  // The old shortcut ends up in two members: as the fallback in use and as the record of where it
  // came from. The rest equals the defaults.
  json expected = kDefaults;
  expected["fallback_shortcut"] = expected["migrated_from_legacy"] = "Control+Shift+D";
  EXPECT_EQ(on_disk(), expected);

  // This second load reads the migrated record. The log capture has run since before the first
  // load, so a count of one covers both.
  EXPECT_EQ(h.call("get_dictation_preferences").value(), expected);
  EXPECT_EQ(log.count_starting("Dictation: migrating"), 1u) << "the new shape is read without migrating again";
}

TEST(DictationPreferenceDefaults, NoTwoActionsShareAChord) {
  DictationPreferences defaults;
  // These two go in first, so index 2 below is the first fallback candidate.
  std::vector<KeyChord> chords{defaults.hold_shortcut, defaults.handsfree_shortcut};
  for (auto text : dictation::preferences::kFallbackDefaults) chords.push_back(dictation::preferences::chord_of_fallback(text));
  EXPECT_EQ(dictation::preferences::chord_of_fallback(defaults.fallback_shortcut), chords[2]) << "the first candidate is the default";
  // Compares each pair once and no chord with itself. The candidates must differ from both
  // dictation chords too, or moving a fallback could land it on a default chord.
  for (std::size_t i = 0; i < chords.size(); ++i) {
    for (std::size_t j = i + 1; j < chords.size(); ++j) {
      EXPECT_NE(chords[i], chords[j]) << ::testing::PrintToString(chords[i].keys);
    }
  }
}

// An earlier run's defaults put the fallback shortcut on the hands-free chord; the fallback moves to
// the first default that is neither chord, once, and the user's chords stay.
TEST_F(DictationPreferencesTest, AFallbackOnADictationChordMovesOnce) {
  struct Case {
    json hold, handsfree;
    std::string fallback, moved_to;
  };
  // In the second case the keys stand in another order in both the chord and the fallback, and
  // still count as the same chord. In the third the first candidate is itself the hands-free
  // chord, so the next is taken. Control+Alt+Space is on neither chord there, which shows that it
  // is no candidate ahead of Control+Super+Space.
  const std::vector<Case> cases = {
      {json({"Alt", "Control"}), json({"Alt", "Control", "Space"}), "Control+Alt+Space", "Control+Alt+Shift+Space"},
      {json({"Alt", "Control"}), json({"Space", "Control", "Alt"}), "Alt+Control+Space", "Control+Alt+Shift+Space"},
      {json({"Control", "Shift", "Alt"}), json({"Alt", "Control", "Shift", "Space"}), "Control+Alt+Shift+Space", "Control+Super+Space"},
  };
  for (const auto& c : cases) {
    // One capture per case, so the count below holds this case's loads only.
    LogCapture log;
    json value = kDefaults;
    value["hold_shortcut"] = {{"keys", c.hold}};
    value["handsfree_shortcut"] = {{"keys", c.handsfree}};
    value["fallback_shortcut"] = c.fallback;
    store(value);
    EXPECT_EQ(dictation::preferences::load_dictation_preferences(h.app()).fallback_shortcut, c.moved_to) << c.fallback;
    EXPECT_EQ(on_disk()["fallback_shortcut"], c.moved_to);
    EXPECT_EQ(h.call("get_dictation_preferences").value()["fallback_shortcut"], c.moved_to);
    EXPECT_EQ(log.count("Dictation: fallback shortcut '" + c.fallback + "' is also a dictation chord; moved to '" + c.moved_to + "'"), 1u)
        << "said once: the moved record is what the next load reads";
  }

  // A fallback on no dictation chord stays, even an earlier default.
  json value = kDefaults;
  // Alt, Control and Space are all part of this chord, but only an equal set of keys is a clash,
  // not an overlap.
  value["handsfree_shortcut"] = {{"keys", {"Alt", "Control", "Shift", "Space"}}};
  value["fallback_shortcut"] = "Control+Alt+Space";
  store(value);
  EXPECT_EQ(dictation::preferences::load_dictation_preferences(h.app()).fallback_shortcut, "Control+Alt+Space");
}

TEST_F(DictationPreferencesTest, ChordsComeBackSortedButStayAsStored) {
  json value = kDefaults;
  value["hold_shortcut"] = {{"keys", {"Shift", "Control"}}};
  value["handsfree_shortcut"] = {{"keys", {"Space", "Shift", "Control", "Shift"}}};
  // A missing origin and an unknown member must not make the record unreadable. If they did, the
  // load would answer Alt and Control for the hold chord and the next check would fail.
  value.erase("migrated_from_legacy");
  value["unknown"] = true;
  store(value);
  auto prefs = dictation::preferences::load_dictation_preferences(h.app());
  EXPECT_EQ(prefs.hold_shortcut.keys, (std::vector<std::string>{"Control", "Shift"}));
  EXPECT_EQ(prefs.handsfree_shortcut.keys, (std::vector<std::string>{"Control", "Shift", "Shift", "Space"})) << "duplicates stay";
  // Sorting happens in the loaded copy only; the file keeps the user's order.
  EXPECT_EQ(on_disk()["hold_shortcut"]["keys"], json({"Shift", "Control"}));
}

TEST_F(DictationPreferencesTest, ValuesNeitherShapeReadsGiveTheDefaultsAndStayStored) {
  LogCapture log;
  // A number, a bare string, a record short of members, a chord without its keys, and an array
  // with two positions. The last is too short for the new shape, and its first position is no
  // string, as the legacy shape needs.
  const std::vector<json> broken = {json(5), json("Alt+Space"), json::parse(R"({"hold_shortcut":{"keys":["Fn"]}})"),
                                    json::parse(R"({"hold_shortcut":{"names":["Fn"]},"handsfree_shortcut":{"keys":[]},"fallback_shortcut":"x"})"),
                                    json::array({json::array({{"Fn"}}), json::array({{"Fn", "Space"}})})};
  for (const auto& value : broken) {
    store(value);
    EXPECT_EQ(h.call("get_dictation_preferences").value(), kDefaults) << value.dump();
    EXPECT_EQ(on_disk(), value) << "nothing is written back";
  }
  EXPECT_EQ(log.count_starting("Dictation: failed to deserialize preferences: "), broken.size());
  // The message names the legacy struct because the error reported is that of the legacy reading.
  EXPECT_EQ(log.count("Dictation: failed to deserialize preferences: invalid type: integer `5`, expected struct "
                      "LegacyDictationPreferences, using defaults"),
            1u);
}

TEST_F(DictationPreferencesTest, PositionalArraysAreRead) {
  // The inner json::array is needed: plain braces around two strings would build the object
  // {"Shift": "Alt"}. Here the chord is an array whose one position is the list of keys, and the
  // second chord shows that both forms can stand in one record.
  store(json::array({json::array({{"Shift", "Alt"}}), {{"keys", {"Alt", "Shift", "Space"}}}, "Super+D"}));
  auto prefs = dictation::preferences::load_dictation_preferences(h.app());
  EXPECT_EQ(prefs.hold_shortcut.keys, (std::vector<std::string>{"Alt", "Shift"}));
  EXPECT_EQ(prefs.handsfree_shortcut.keys, (std::vector<std::string>{"Alt", "Shift", "Space"}));
  EXPECT_EQ(prefs.fallback_shortcut, "Super+D");
  EXPECT_EQ(prefs.migrated_from_legacy, std::nullopt);

  // The fourth position is the origin, which the three-position array above leaves out and so
  // reads as empty.
  store(json::array({json::array({{"Fn"}}), json::array({{"Fn", "Space"}}), "Alt+Space", "Control+D"}));
  EXPECT_EQ(dictation::preferences::load_dictation_preferences(h.app()).migrated_from_legacy, "Control+D");

  store(json::array({"Control+Shift+D"}));
  EXPECT_EQ(dictation::preferences::load_dictation_preferences(h.app()).fallback_shortcut, "Control+Shift+D") << "the legacy array form";
}

TEST(DictationPreferencesStore, ABrokenStoreGivesTheDefaultsAndSaveFails) {
  LogCapture log;
  app_lib::shell::app_notices::Scope notices;  // the unreadable store is told once
  CommandHarness h;
  // The data folder is a plain file: the store cannot be opened for writing.
  fs::create_directories(h.root());
  std::ofstream(h.root() / "not-a-folder") << "x";
  ASSERT_TRUE(h.app().state().manage(std::make_shared<shell::Stores>(h.root() / "not-a-folder")));
  EXPECT_EQ(h.call("get_dictation_preferences").value(), kDefaults);
  // Saving hands the failure to its caller, where loading hides it behind the defaults.
  EXPECT_FALSE(dictation::preferences::save_dictation_preferences(h.app(), DictationPreferences{}));

  // Another way to have no store: nothing is registered in the state at all.
  CommandHarness without_store;
  EXPECT_EQ(without_store.call("get_dictation_preferences").value(), kDefaults);
  EXPECT_GE(log.count_starting("Dictation: failed to access preferences store: "), 1u);
}

}  // namespace preferences_test
}  // namespace
