// The four consent commands through the real dispatcher, on a real database; detection from the
// locale runs in a child process per environment, so each case sees exactly its own variables.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "consent/consent.h"
#include "database/manager.h"
#include "settings/kv.h"
#include "database/state.h"
#include "support/child_case.h"
#include "support/command_harness.h"
#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using brisel_core::settings::kv::get_setting;
using brisel_core::settings::kv::set_setting;

class ConsentCommands : public ::testing::Test {
 protected:
  app_lib::test_support::CommandHarness h{app_lib::consent::register_commands};

  void SetUp() override {
    // A fatal failure here makes GoogleTest skip the test body, so pool(), which dereferences the
    // state unchecked, is not reached without an open database.
    ASSERT_TRUE(h.open_database());
  }

  brisel_core::database::Pool& pool() { return *h.app().state().get<app_lib::state::AppState>()->pool(); }

  // The answer as the pages see it: the value, or ["err", text].
  json call(std::string_view name, json args = json::object()) {
    auto reply = h.call(name, std::move(args));
    // The braces build a two-element array, not an object, because the elements are plain values.
    // Successful answers here are objects or booleans, so is_array() is enough to tell a refusal.
    return reply ? *reply : json{"err", reply.error()};
  }
};

TEST(ConsentCommandsWithoutDatabase, EveryCommandWaitsForTheDatabase) {
  app_lib::test_support::CommandHarness h{app_lib::consent::register_commands};
  for (auto name : {"api_get_consent_settings", "api_set_consent_settings", "api_get_announce_before_recording", "api_set_announce_before_recording"}) {
    // Both arguments go to all four commands, so a setter cannot fail over a missing argument
    // instead of the missing state.
    auto reply = h.call(name, {{"region", "de"}, {"enabled", true}});
    ASSERT_FALSE(reply) << name;
    EXPECT_NE(reply.error().get<std::string>().find("is not managed"), std::string::npos) << name << ": " << reply.error();
  }
}

TEST_F(ConsentCommands, SetAcceptsCountryCodesAndRefusesTheRestQuotingTheArgument) {
  struct Case {
    std::string sent;
    json answer;
  };
  // The first entry is trimmed and upper-cased, " de " to "DE". The language follows the region,
  // and of these four only DE is strict.
  const std::vector<Case> accepted = {
      {" de ", {{"region", "DE"}, {"strict", true}, {"language", "de"}, {"source", "user"}}},
      {"dk", {{"region", "DK"}, {"strict", false}, {"language", "da"}, {"source", "user"}}},
      {"fr", {{"region", "FR"}, {"strict", false}, {"language", "fr"}, {"source", "user"}}},
      {"us", {{"region", "US"}, {"strict", false}, {"language", "en"}, {"source", "user"}}},
  };
  for (const auto& c : accepted) {
    EXPECT_EQ(call("api_set_consent_settings", {{"region", c.sent}}), c.answer) << c.sent;
    EXPECT_EQ(call("api_get_consent_settings"), c.answer) << c.sent;
    EXPECT_EQ(get_setting(pool(), "consent.region"), c.answer["region"]);
  }
  // Last stored: "US". Each refusal quotes the argument as sent and leaves it there.
  for (std::string sent : {"DEU", "D", "", "1A", "\u00d6", " de u "}) {
    // The one non-ASCII letter takes two bytes in UTF-8, so counting bytes alone would let it
    // through. " de u " is still four characters once trimmed, and the message quotes it with its
    // outer spaces.
    EXPECT_EQ(call("api_set_consent_settings", {{"region", sent}}), (json{"err", "'" + sent + "' is not a country code"}));
    EXPECT_EQ(get_setting(pool(), "consent.region"), "US") << sent;
  }
  EXPECT_EQ(call("api_get_consent_settings")["region"], "US");
}

TEST_F(ConsentCommands, AStoredValueThatIsNoRegionCountsAsNothingStored) {
  ASSERT_TRUE(set_setting(pool(), "consent.region", "xx1"));
  const json answer = call("api_get_consent_settings");
  // Only the source is compared, because the detected region depends on the locale of the machine
  // that runs the test.
  EXPECT_EQ(answer["source"], "detected") << answer;
  // Lower case is normalised on reading as well.
  ASSERT_TRUE(set_setting(pool(), "consent.region", "de"));
  EXPECT_EQ(call("api_get_consent_settings"), (json{{"region", "DE"}, {"strict", true}, {"language", "de"}, {"source", "user"}}));
}

TEST_F(ConsentCommands, AnnounceIsOnUnlessStoredAsOneOfThreeTexts) {
  EXPECT_EQ(call("api_get_announce_before_recording"), true);
  // Stored text is trimmed but its case counts: " 0 " switches the announcement off, while "False"
  // and "no" match none of the three texts and leave it on.
  for (auto [stored, want] : std::vector<std::pair<std::string, bool>>{{"false", false}, {" 0 ", false}, {"off", false}, {"False", true}, {"no", true}}) {
    ASSERT_TRUE(set_setting(pool(), "announce_before_recording", stored));
    EXPECT_EQ(call("api_get_announce_before_recording"), want) << "'" << stored << "'";
  }
  EXPECT_EQ(call("api_set_announce_before_recording", {{"enabled", false}}), false);
  EXPECT_EQ(get_setting(pool(), "announce_before_recording"), "false");
  EXPECT_EQ(call("api_get_announce_before_recording"), false);
  EXPECT_EQ(call("api_set_announce_before_recording", {{"enabled", true}}), true);
  EXPECT_EQ(get_setting(pool(), "announce_before_recording"), "true");
}

TEST_F(ConsentCommands, AFailedWriteKeepsTheStoredValuesAndSaysWhy) {
  // Both rows have to exist before the trigger does: it fires on UPDATE only, so a first insert
  // would get past it.
  ASSERT_TRUE(set_setting(pool(), "consent.region", "FR"));
  ASSERT_TRUE(set_setting(pool(), "announce_before_recording", "off"));
  {
    auto conn = *pool().acquire();
    ASSERT_TRUE(conn->execute("CREATE TRIGGER refuse BEFORE UPDATE ON app_settings BEGIN SELECT RAISE(ABORT, 'settings are read-only'); END", {}));
  }
  const json region = call("api_set_consent_settings", {{"region", "DE"}});
  ASSERT_TRUE(region.is_array()) << region;
  EXPECT_TRUE(region[1].get<std::string>().starts_with("Failed to save where you record: ")) << region;
  EXPECT_NE(region[1].get<std::string>().find("settings are read-only"), std::string::npos) << region;
  const json announce = call("api_set_announce_before_recording", {{"enabled", true}});
  ASSERT_TRUE(announce.is_array()) << announce;
  EXPECT_TRUE(announce[1].get<std::string>().starts_with("Failed to save the announcement setting: ")) << announce;
  EXPECT_EQ(get_setting(pool(), "consent.region"), "FR");
  // The stored "off" still reads as false; had the refused write gone through, this would be true.
  EXPECT_EQ(call("api_get_announce_before_recording"), false);
}

// ---- Detection from the locale, one child process per environment --------------------------

constexpr auto kAnswerFileVariable = "BRISEL_CONSENT_TEST_ANSWER";

// Started only by the test below: answers api_get_consent_settings on a fresh database into the
// file it is given.
TEST(ConsentDetectionChild, AnswersIntoTheFile) {
  const char* out = std::getenv(kAnswerFileVariable);
  // In an ordinary run of the whole program the variable is unset and this case steps aside.
  if (!out) GTEST_SKIP() << "started only by ConsentCommands detection";
  app_lib::test_support::CommandHarness h{app_lib::consent::register_commands};
  ASSERT_TRUE(h.open_database());
  auto reply = h.call("api_get_consent_settings");
  ASSERT_TRUE(reply);
  // The temporary stream is flushed and closed at the end of this statement, so the parent finds a
  // whole file once the child has ended.
  std::ofstream(out) << reply->dump();
}

// The child's answer with exactly `locale` as its locale variables (every other one removed).
json detected_with(const std::vector<std::string>& locale, const fs::path& answer) {
  std::vector<std::string> set = locale;
  set.push_back(std::string(kAnswerFileVariable) + "=" + answer.string());
  // "LANG=" does not match LANGUAGE, which is why that one is listed separately; "LC_" covers the
  // whole family.
  EXPECT_TRUE(app_lib::test_support::run_child_case("ConsentDetectionChild.AnswersIntoTheFile", set, {"LC_", "LANG=", "LANGUAGE="}));
  std::ifstream in(answer);
  // A child that wrote nothing yields a plain string, which fails the comparison readably instead
  // of throwing in the parser.
  if (!in) return json("no answer");
  return json::parse(in);
}

TEST(ConsentDetection, TheRegionFollowsTheLocaleOfTheProcess) {
  struct Case {
    std::vector<std::string> locale;
    json answer;
  };
  // LC_ALL goes before LANG, so da_DK beats de_DE, but "C" and "POSIX" name no country and the
  // next variable is tried. Script parts and "@latin" are passed over. Regions without a language
  // of their own here, TW and RS, get "en", and when no variable names a country the answer is DK.
  const std::vector<Case> cases = {
      {{"LANG=de_DE.UTF-8"}, {{"region", "DE"}, {"strict", true}, {"language", "de"}, {"source", "detected"}}},
      // A variable that names no country does not end the search.
      {{"LC_ALL=C", "LANG=fr_FR.UTF-8"}, {{"region", "FR"}, {"strict", false}, {"language", "fr"}, {"source", "detected"}}},
      {{"LC_MESSAGES=POSIX", "LANG=zh-Hant-TW"}, {{"region", "TW"}, {"strict", false}, {"language", "en"}, {"source", "detected"}}},
      {{"LANG=sr_RS@latin"}, {{"region", "RS"}, {"strict", false}, {"language", "en"}, {"source", "detected"}}},
      {{"LC_ALL=da_DK.UTF-8", "LANG=de_DE.UTF-8"}, {{"region", "DK"}, {"strict", false}, {"language", "da"}, {"source", "detected"}}},
      {{}, {{"region", "DK"}, {"strict", false}, {"language", "da"}, {"source", "detected"}}},
      {{"LANG=C.UTF-8"}, {{"region", "DK"}, {"strict", false}, {"language", "da"}, {"source", "detected"}}},
  };
  brisel_core::test_support::ScratchDir folder;
  int n = 0;
  for (const auto& c : cases) {
    // The running number gives each case its own file, so an earlier answer cannot stand in for a
    // missing one.
    EXPECT_EQ(detected_with(c.locale, folder.path() / ("answer-" + std::to_string(n++) + ".json")), c.answer)
        << (c.locale.empty() ? "no locale" : c.locale.back());
  }
}

}  // namespace
