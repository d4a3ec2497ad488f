// The configuration rows and their secrets: provider keys, the custom endpoint, the local API row
// and the calendar connections, with every key and token kept in the secret store (the in-memory
// store here) and never in the database file.

#include "database/repositories/setting.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "database/repositories/calendar.h"
#include "database/repositories/local_api_settings.h"
#include "database/repositories/microsoft_calendar.h"
#include "row_fixture.h"

namespace {
namespace settings_repository_test {

using namespace brisel_core::database;
using brisel_core::custom_openai::CustomOpenAIConfig;
using brisel_core::secrets::MemorySecretStore;
using repositories::calendar::CalendarRepository;
using repositories::local_api_settings::LocalApiSettingsRepository;
using repositories::microsoft_calendar::MicrosoftCalendarRepository;
using repositories::setting::SettingsRepository;
using row_test::ok;
using Repo = SettingsRepository;

// Sets the three members that most cases here need and leaves the others at their defaults. A key
// of nullopt means a configuration saved without a key, which the repository treats as a request
// to remove the stored one.
CustomOpenAIConfig endpoint(std::string url, std::optional<std::string> key, std::string model) {
  CustomOpenAIConfig c;
  c.endpoint = std::move(url);
  c.apiKey = std::move(key);
  c.model = std::move(model);
  return c;
}

// Given to the store as its reason for being unavailable and then expected back unchanged as the
// repository's error text, with none of the "encountered unexpected or invalid data" wording that
// rejected input gets.
constexpr const char* kNoService = "The secret service is not running";

// Adds to the row fixture a secret store of its own and helpers that look beneath the
// repositories, at raw columns and at the bytes on disk. The tests need both views, since a
// repository's answer does not tell whether a key came from the store or from a column.
class SettingsRepositoryTest : public row_test::RowFixture {
 protected:
  // Writes the row by plain SQL, without the repository. The two extras are pasted in as they are,
  // so each has to start with a comma and both must list the same number of items, as in ",
  // openaiApiKey" with ", 'sk-legacy'". The values are SQL expressions, which lets a test build a
  // line break with char(10).
  void add_settings_row(std::string_view extra_columns = "", std::string_view extra_values = "") {
    exec("INSERT INTO settings (id, provider, model, whisperModel" + std::string(extra_columns) + ") VALUES ('1', 'openai', 'gpt', 'large-v3'" +
         std::string(extra_values) + ")");
  }
  // Reads one column of row 1 directly, with nullopt for SQL NULL. Going around the repository
  // matters: its readers move a key they find in a column to the store, so they would change the
  // very thing being checked.
  std::optional<std::string> column(std::string_view table, std::string_view name) {
    return ok(read_one<std::optional<std::string>>("SELECT " + std::string(name) + " AS v FROM " + std::string(table) + " WHERE id = '1'", {},
                                                   +[](const Row& r) { return r.optional_text("v"); }));
  }
  // Every byte SQLite wrote for the database: the file and its write-ahead log.
  std::string database_bytes() {
    std::string all;
    // In write-ahead mode a committed change can sit in the log until a checkpoint copies it into
    // the main file, so a search of the main file alone could miss a key that was written. If
    // there is no log, the stream yields no characters and adds nothing.
    for (const char* suffix : {"", "-wal"}) {
      std::ifstream in(pool().path() + suffix, std::ios::binary);
      all.append(std::istreambuf_iterator<char>(in), {});
    }
    return all;
  }

  // Belongs to the fixture object, so it starts empty in each test. Tests also reach into it
  // directly, to list its entries or to make it refuse work.
  MemorySecretStore secrets;
};

// Asks for each provider's key twice, first with no settings rows and then with rows that hold no
// key. For a provider that keeps a key in a column, nullopt means there is no row and "" means
// there is a row without a key.
TEST_F(SettingsRepositoryTest, ProviderNamesAndWhatEachReads) {
  struct Case {
    const char* provider;
    bool transcript;
    // The second answer differs from the first only for providers with a key of their own in the
    // row. builtin-ai, parakeet and tolmar keep none, and custom-openai has no saved configuration
    // here, so these stay at nullopt.
    std::optional<std::string> without_row;  // "!" + text: an error
    std::optional<std::string> with_empty_row;
  };
  const std::string invalid = "!encountered unexpected or invalid data: Invalid provider: ";
  // Names are matched with their case, so "openai" is known and "OpenAI" is an error, whether or
  // not a row exists. The summary and transcription lists are separate: groq and openai are in
  // both, while claude is tried only as a summary provider and deepgram only for transcription.
  const std::vector<Case> cases = {
      {"openai", false, std::nullopt, ""},
      {"claude", false, std::nullopt, ""},
      {"groq", false, std::nullopt, ""},
      {"ollama", false, std::nullopt, ""},
      {"openrouter", false, std::nullopt, ""},
      {"builtin-ai", false, std::nullopt, std::nullopt},
      {"custom-openai", false, std::nullopt, std::nullopt},
      {"OpenAI", false, invalid + "OpenAI", invalid + "OpenAI"},
      {"gemini", false, invalid + "gemini", invalid + "gemini"},
      {"localWhisper", true, std::nullopt, ""},
      {"deepgram", true, std::nullopt, ""},
      {"elevenLabs", true, std::nullopt, ""},
      {"groq", true, std::nullopt, ""},
      {"openai", true, std::nullopt, ""},
      {"parakeet", true, std::nullopt, std::nullopt},
      {"tolmar", true, std::nullopt, std::nullopt},
      {"whisper", true, invalid + "whisper", invalid + "whisper"},
  };
  // Folds the three possible results into one optional string so that a single comparison covers
  // them. The "!" in front keeps an error text from being taken for a key.
  auto answer = [&](const Case& c) -> std::optional<std::string> {
    auto key = c.transcript ? Repo::get_transcript_api_key(pool(), secrets, c.provider) : Repo::get_api_key(pool(), secrets, c.provider);
    if (!key) return "!" + key.error().display();
    return *key;
  };
  // This pass has to come before the two inserts below, since the answers it expects hold only
  // while both tables are empty.
  for (const auto& c : cases) EXPECT_EQ(answer(c), c.without_row) << c.provider << (c.transcript ? " (transcription)" : "");
  add_settings_row();
  exec("INSERT INTO transcript_settings (id, provider, model) VALUES ('1', 'parakeet', 'p')");
  for (const auto& c : cases) EXPECT_EQ(answer(c), c.with_empty_row) << c.provider << (c.transcript ? " (transcription)" : "");
}

// With the pool closed and the store unavailable, these reads can succeed only if they return
// before needing either one.
TEST_F(SettingsRepositoryTest, ProvidersWithoutKeysReadNothingAtAll) {
  pool().close();
  secrets.set_unavailable(kNoService);
  EXPECT_EQ(ok(Repo::get_api_key(pool(), secrets, "builtin-ai")), std::nullopt);
  EXPECT_EQ(ok(Repo::get_transcript_api_key(pool(), secrets, "parakeet")), std::nullopt);
  EXPECT_EQ(ok(Repo::get_transcript_api_key(pool(), secrets, "tolmar")), std::nullopt);
}

TEST_F(SettingsRepositoryTest, SavedKeysLiveInTheSecretStoreOnly) {
  // Both tables are empty at this point, so each save also has to create its row, with the
  // defaults checked next.
  ok(Repo::save_api_key(pool(), secrets, "groq", "gsk-summary-key"));
  ok(Repo::save_transcript_api_key(pool(), secrets, "deepgram", "dg-transcript-key"));
  // The rows were created with their defaults.
  EXPECT_EQ(column("settings", "provider"), "openai");
  EXPECT_EQ(column("settings", "model"), "gpt-4o-2024-11-20");
  EXPECT_EQ(column("settings", "whisperModel"), "large-v3");
  EXPECT_EQ(column("transcript_settings", "provider"), "parakeet");
  EXPECT_EQ(column("transcript_settings", "model"), "parakeet-tdt-0.6b-v3-int8");

  EXPECT_EQ(ok(Repo::get_api_key(pool(), secrets, "groq")), "gsk-summary-key");
  // The row now exists because of the groq save, so a provider without a key reads as "" and no
  // longer as nullopt.
  EXPECT_EQ(ok(Repo::get_api_key(pool(), secrets, "openai")), "");
  EXPECT_EQ(ok(Repo::get_transcript_api_key(pool(), secrets, "deepgram")), "dg-transcript-key");
  EXPECT_EQ(ok(Repo::get_transcript_api_key(pool(), secrets, "groq")), "") << "the two tables' groq keys are apart";
  // Entry names are the table and the column joined by a slash, which keeps the two groq keys
  // apart. Comparing the whole map also shows that the saves left no other entry.
  EXPECT_EQ(secrets.entries(), (std::map<std::string, std::string>{{"settings/groqApiKey", "gsk-summary-key"},
                                                                   {"transcript_settings/deepgramApiKey", "dg-transcript-key"}}));
  // Taken after both saves and searched for both keys, so a key that passed through a column or
  // the log on its way to the store would be found.
  const std::string bytes = database_bytes();
  EXPECT_EQ(bytes.find("gsk-summary-key"), std::string::npos);
  EXPECT_EQ(bytes.find("dg-transcript-key"), std::string::npos);

  // An existing row keeps its model choice; a new key replaces the old.
  ok(Repo::save_model_config(pool(), "claude", "sonnet", "base", std::string("http://localhost:11434")));
  ok(Repo::save_api_key(pool(), secrets, "groq", "gsk-second"));
  EXPECT_EQ(column("settings", "provider"), "claude");
  EXPECT_EQ(ok(Repo::get_api_key(pool(), secrets, "groq")), "gsk-second");

  // Providers that keep no key store nothing; custom-openai has its own save.
  ok(Repo::save_api_key(pool(), secrets, "builtin-ai", "x"));
  ok(Repo::save_transcript_api_key(pool(), secrets, "tolmar", "x"));
  // Still two entries: the second groq key took the place of the first under the same name, and
  // the builtin-ai and tolmar saves reported success without storing anything.
  EXPECT_EQ(secrets.entries().size(), 2u);
  EXPECT_EQ(Repo::save_api_key(pool(), secrets, "custom-openai", "x").error().display(),
            "encountered unexpected or invalid data: custom-openai provider should use save_custom_openai_config() instead of save_api_key()");
  EXPECT_EQ(Repo::save_transcript_api_key(pool(), secrets, "Groq", "x").error().display(),
            "encountered unexpected or invalid data: Invalid provider: Groq");
}

TEST_F(SettingsRepositoryTest, KeysInOlderColumnsMoveToTheStoreOnFirstRead) {
  // One column holds a key and the other an empty string, to show that only the first counts as a
  // key to move. Claude's key is the one in anthropicApiKey.
  add_settings_row(", openaiApiKey, anthropicApiKey", ", 'sk-legacy-openai', ''");
  exec("INSERT INTO transcript_settings (id, provider, model, whisperApiKey) VALUES ('1', 'localWhisper', 'm', 'wh-legacy')");

  // This read also writes: it puts the key in the store and sets the column to NULL. The three
  // checks that follow look at the answer's source from both sides, then repeat the read when only
  // the store still has the key.
  EXPECT_EQ(ok(Repo::get_api_key(pool(), secrets, "openai")), "sk-legacy-openai");
  EXPECT_EQ(column("settings", "openaiApiKey"), std::nullopt) << "the column is blanked once the store holds the key";
  EXPECT_EQ(secrets.entries().at("settings/openaiApiKey"), "sk-legacy-openai");
  EXPECT_EQ(ok(Repo::get_api_key(pool(), secrets, "openai")), "sk-legacy-openai") << "read again, from the store";
  // An empty column is no key to move.
  EXPECT_EQ(ok(Repo::get_api_key(pool(), secrets, "claude")), "");
  EXPECT_FALSE(secrets.entries().contains("settings/anthropicApiKey"));

  // The whole-row reader moves them too.
  const auto row = ok(Repo::get_transcript_settings(pool(), secrets));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->whisperApiKey, "wh-legacy");
  // The whole-row reader gives nullopt for a key that is not there, where the single-key getter
  // gives "" once the row exists.
  EXPECT_EQ(row->deepgramApiKey, std::nullopt);
  EXPECT_EQ(column("transcript_settings", "whisperApiKey"), std::nullopt);
  EXPECT_EQ(secrets.entries().at("transcript_settings/whisperApiKey"), "wh-legacy");
}

TEST_F(SettingsRepositoryTest, WithoutASecretServiceNothingFallsBackToClearText) {
  // Leaves a key in the column, so the failing read below has a clear-text answer within reach
  // that it must not return.
  add_settings_row(", openaiApiKey", ", 'sk-legacy'");
  secrets.set_unavailable(kNoService);
  EXPECT_EQ(Repo::save_api_key(pool(), secrets, "groq", "gsk-new").error().display(), kNoService);
  EXPECT_EQ(Repo::save_transcript_api_key(pool(), secrets, "openai", "sk-t").error().display(), kNoService);
  // Even a read fails while the store is away. Returning the column's key would hide that it could
  // not be moved, so the caller gets the store's own message instead.
  EXPECT_EQ(Repo::get_api_key(pool(), secrets, "openai").error().display(), kNoService);
  EXPECT_EQ(Repo::save_custom_openai_config(pool(), secrets, endpoint("https://x", "k", "m")).error().display(), kNoService);
  // Nothing was written: no key in clear, no row created, the legacy column untouched.
  EXPECT_EQ(column("settings", "groqApiKey"), std::nullopt);
  // The column may be blanked only after the store has the key; blanking it first would lose the
  // only copy in a case like this one.
  EXPECT_EQ(column("settings", "openaiApiKey"), "sk-legacy");
  EXPECT_EQ(column("settings", "customOpenAIConfig"), std::nullopt);
  // The transcription table had no row before the refused save, so a count of 0 shows that the
  // failure did not leave a default row behind.
  EXPECT_EQ(ok(read_one<std::int64_t>("SELECT COUNT(*) AS n FROM transcript_settings", {}, +[](const Row& r) { return r.integer("n"); })), 0);
  EXPECT_EQ(database_bytes().find("gsk-new"), std::string::npos);
}

// A key with a control character is refused whole, with a text that says why, and nothing of it is
// kept: the system keyring would store it cut short at a NUL, and a line break would reach the
// headers it is sent in.
TEST_F(SettingsRepositoryTest, AKeyWithAControlCharacterIsRefused) {
  const std::string refused = "The key was not saved: it contains a control character (such as a line break or a tab). Copy it again without it.";
  // The first string needs its length of 15 (9 characters, the zero byte, 5 more); built from the
  // literal alone it would end at the zero and be the acceptable key "sk-before". The last one
  // ends in DEL, code 127, which lies outside the usual control range below 32 and so is tested
  // separately. Each key goes through all three saves.
  for (const std::string key : {std::string("sk-before\0after", 15), std::string("sk-pasted\n"), std::string("sk\tkey"), std::string("sk\x7f")}) {
    EXPECT_EQ(Repo::save_api_key(pool(), secrets, "openai", key).error().display(), refused);
    EXPECT_EQ(Repo::save_transcript_api_key(pool(), secrets, "deepgram", key).error().display(), refused);
    EXPECT_EQ(Repo::save_custom_openai_config(pool(), secrets, endpoint("https://x", key, "m")).error().display(), refused);
  }
  EXPECT_TRUE(secrets.entries().empty());
  // The check has to come before any write: a refused save leaves neither a store entry nor a new
  // settings row.
  EXPECT_EQ(ok(read_one<std::int64_t>("SELECT COUNT(*) AS n FROM settings", {}, +[](const Row& r) { return r.integer("n"); })), 0);

  // One an older version left in its column stays there rather than moving cut short.
  add_settings_row(", openaiApiKey", ", 'sk-old' || char(10)");
  // The read still answers with the whole key, line break included, because failing here would
  // take away a key the user already has. The checks after it show that it was neither moved nor
  // changed.
  EXPECT_EQ(ok(Repo::get_api_key(pool(), secrets, "openai")), "sk-old\n");
  EXPECT_EQ(column("settings", "openaiApiKey"), "sk-old\n");
  EXPECT_TRUE(secrets.entries().empty());
}

TEST_F(SettingsRepositoryTest, TheCustomEndpointKeepsItsKeyInTheStore) {
  // The numbers are floats, and the stored text below shows them as 0.7 and 1.0, so the writer
  // must use the short decimal form and not the digits of the nearest double.
  const CustomOpenAIConfig config{"https://llm.example/v1/", "ck-secret", "local-model", 512, 0.7f, 1.0f};
  ok(Repo::save_custom_openai_config(pool(), secrets, config));
  // No row before: one is made for the custom provider.
  EXPECT_EQ(column("settings", "provider"), "custom-openai");
  EXPECT_EQ(column("settings", "model"), "local-model");
  // The text carries "apiKey":null in the place of the key, while the key itself goes to the
  // store. The exact comparison also fixes the order of the fields.
  EXPECT_EQ(column("settings", "customOpenAIConfig"),
            R"({"endpoint":"https://llm.example/v1/","apiKey":null,"model":"local-model","maxTokens":512,"temperature":0.7,"topP":1.0})");
  const auto read = ok(Repo::get_custom_openai_config(pool(), secrets));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->apiKey, "ck-secret");
  // Comparing both as JSON checks all the written fields at once, with the key from the store put
  // back in its place.
  EXPECT_EQ(read->to_json(), config.to_json());
  EXPECT_EQ(ok(Repo::get_api_key(pool(), secrets, "custom-openai")), "ck-secret");
  EXPECT_EQ(database_bytes().find("ck-secret"), std::string::npos);

  // A save without a key removes the stored one; an existing row keeps its provider.
  ok(Repo::save_model_config(pool(), "openai", "gpt", "large-v3", std::nullopt));
  ok(Repo::save_custom_openai_config(pool(), secrets, endpoint("http://h", std::nullopt, "m2")));
  EXPECT_EQ(column("settings", "provider"), "openai");
  // The custom provider answers nullopt when its configuration has no key, although the row
  // exists; other providers with a key column answer "" in that case.
  EXPECT_EQ(ok(Repo::get_api_key(pool(), secrets, "custom-openai")), std::nullopt);
  EXPECT_TRUE(secrets.entries().empty());
}

// Puts stored texts straight into the column and checks how the reader takes them: unknown fields
// are ignored even when repeated, while a missing endpoint, a repeated known field, a list in
// place of an object and a number out of range are errors. 4294967296 is 2 to the power 32, one
// more than an unsigned 32-bit number can hold.
TEST_F(SettingsRepositoryTest, StoredCustomConfigurationsAsOlderVersionsLeftThem) {
  struct Case {
    const char* stored;  // nullptr: SQL NULL
    std::string answer;  // the config's JSON, "none", or the error
  };
  const std::vector<Case> cases = {
      {nullptr, "none"},
      {R"({"endpoint":"http://h","model":"m"})", R"({"endpoint":"http://h","apiKey":null,"model":"m","maxTokens":null,"temperature":null,"topP":null})"},
      {R"({"endpoint":"http://h","model":"m","apiKey":"ck-old","maxTokens":7,"extra":true})",
       R"({"endpoint":"http://h","apiKey":"ck-old","model":"m","maxTokens":7,"temperature":null,"topP":null})"},
      {"", "encountered unexpected or invalid data: Invalid JSON in customOpenAIConfig: "},
      {"not json", "encountered unexpected or invalid data: Invalid JSON in customOpenAIConfig: "},
      {R"({"model":"m"})", "encountered unexpected or invalid data: Invalid JSON in customOpenAIConfig: missing field `endpoint`"},
      {R"({"endpoint":"http://h","model":"m","endpoint":"http://x"})",
       "encountered unexpected or invalid data: Invalid JSON in customOpenAIConfig: duplicate field `endpoint`"},
      {R"({"endpoint":"http://h","model":"m","extra":1,"extra":2})", R"({"endpoint":"http://h","apiKey":null,"model":"m",)"},
      {R"(["http://h","m"])", "encountered unexpected or invalid data: Invalid JSON in customOpenAIConfig: invalid type: a sequence"},
      {R"({"endpoint":"http://h","model":"m","maxTokens":4294967296})",
       "encountered unexpected or invalid data: Invalid JSON in customOpenAIConfig: invalid type"},
  };
  add_settings_row();
  for (const auto& c : cases) {
    // Reading the third case moves its "ck-old" to the store. Without this removal the key would
    // still be there for the eighth case, which expects "apiKey":null.
    secrets.remove("settings/customOpenAIConfig/apiKey");
    run("UPDATE settings SET customOpenAIConfig = ? WHERE id = '1'", {c.stored ? Value(c.stored) : Value(Null{})});
    auto config = Repo::get_custom_openai_config(pool(), secrets);
    // There are two layers to unpack: the outer one holds an error or a result, and the result may
    // itself be empty when the column is NULL.
    const std::string answer = !config ? config.error().display() : *config ? (*config)->to_json() : "none";
    // Only the start of the answer is compared, as long as the expected text, so a case can leave
    // out the parser's own details after "Invalid JSON in customOpenAIConfig: ".
    EXPECT_EQ(answer.substr(0, c.answer.size()), c.answer) << (c.stored ? c.stored : "NULL");
  }
  // The key the older version kept inside the text moved into the store; the text keeps null.
  run("UPDATE settings SET customOpenAIConfig = ? WHERE id = '1'", {R"({"endpoint":"http://h","model":"m","apiKey":"ck-old"})"});
  // Here the key is asked for on its own, without reading the configuration first, and this path
  // has to move it to the store too.
  EXPECT_EQ(ok(Repo::get_api_key(pool(), secrets, "custom-openai")), "ck-old");
  EXPECT_EQ(secrets.entries().at("settings/customOpenAIConfig/apiKey"), "ck-old");
  EXPECT_EQ(column("settings", "customOpenAIConfig")->find("ck-old"), std::string::npos);
}

TEST_F(SettingsRepositoryTest, ConfigurationWritesTouchOnlyTheirColumns) {
  // Creates the row with a key, so that the two model saves after it can be checked for leaving
  // the key alone.
  ok(Repo::save_api_key(pool(), secrets, "openai", "sk-1"));
  ok(Repo::save_model_config(pool(), "ollama", "llama", "small", std::string("http://127.0.0.1:11434")));
  // Repeats the save above with no endpoint. The model save writes all of its columns, so nullopt
  // means clear and not keep.
  ok(Repo::save_model_config(pool(), "ollama", "llama", "small", std::nullopt));
  auto s = ok(Repo::get_settings(pool(), secrets));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->provider, "ollama");
  EXPECT_EQ(s->whisperModel, "small");
  EXPECT_EQ(s->ollamaEndpoint, std::nullopt) << "an absent endpoint clears the saved one";
  EXPECT_EQ(s->openaiApiKey, "sk-1");
  EXPECT_EQ(s->groqApiKey, std::nullopt);

  ok(Repo::save_transcript_config(pool(), "groq", "x"));
  // Saving the transcription choice created the row, so groq reads "" here. The key saved next has
  // to outlast the switch to localWhisper, since keys belong to a provider and not to the current
  // choice.
  EXPECT_EQ(ok(Repo::get_transcript_api_key(pool(), secrets, "groq")), "");
  ok(Repo::save_transcript_api_key(pool(), secrets, "groq", "gsk-t"));
  ok(Repo::save_transcript_config(pool(), "localWhisper", "large-v3-turbo"));
  EXPECT_EQ(ok(Repo::get_transcript_api_key(pool(), secrets, "groq")), "gsk-t");
  EXPECT_EQ(column("transcript_settings", "provider"), "localWhisper");
  EXPECT_FALSE(ok(Repo::get_transcript_settings(pool(), secrets)) == std::nullopt);
}

TEST_F(SettingsRepositoryTest, TheLocalApiRow) {
  EXPECT_EQ(ok(LocalApiSettingsRepository::get(pool())), std::nullopt);
  // The first write creates the row, with the API off and port 4757, so storing a key does not by
  // itself turn the API on.
  ok(LocalApiSettingsRepository::set_hashed_key(pool(), "hash-1"));
  auto row = ok(LocalApiSettingsRepository::get(pool()));
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->enabled);
  EXPECT_EQ(row->port, 4757);
  EXPECT_EQ(row->hashed_api_key, "hash-1");
  ASSERT_TRUE(row->key_created_at);
  // The time is set by the save itself, so the test can only bound it; a minute leaves room for a
  // slow machine.
  EXPECT_LT(now_utc() - *row->key_created_at, std::chrono::minutes(1));
  ok(LocalApiSettingsRepository::set_enabled(pool(), true));
  row = ok(LocalApiSettingsRepository::get(pool()));
  EXPECT_TRUE(row->enabled);
  EXPECT_EQ(row->hashed_api_key, "hash-1") << "the flag keeps the hash";
}

// Covers the reading side of both connections: tokens still held in the row are moved to the
// store, and a row whose tokens are incomplete counts as no connection.
TEST_F(SettingsRepositoryTest, CalendarTokensComeFromTheStore) {
  EXPECT_EQ(ok(CalendarRepository::get_connection(pool(), secrets)), std::nullopt);
  EXPECT_EQ(ok(MicrosoftCalendarRepository::get_connection(pool(), secrets)), std::nullopt);
  // An older database kept its tokens in the row.
  exec("INSERT INTO google_calendar_connection VALUES ('1', 'a@example.com', 'ya29.access', '1//refresh', '2026-07-20T10:00:00+00:00', "
       "'calendar.readonly', '2026-07-01T08:00:00+00:00')");
  auto google = ok(CalendarRepository::get_connection(pool(), secrets));
  ASSERT_TRUE(google);
  EXPECT_EQ(google->google_account_email, "a@example.com");
  EXPECT_EQ(google->access_token, "ya29.access");
  EXPECT_EQ(google->refresh_token, "1//refresh");
  // Moved tokens are replaced with an empty string here, whereas the settings columns are set to
  // NULL. The next read then has to find both tokens in the store.
  EXPECT_EQ(column("google_calendar_connection", "access_token"), "");
  EXPECT_EQ(column("google_calendar_connection", "refresh_token"), "");
  EXPECT_EQ(ok(CalendarRepository::get_connection(pool(), secrets))->refresh_token, "1//refresh");

  // Tokens written by this version are in the store only; a row whose tokens are not all there
  // cannot be used and reads as no connection.
  secrets.set("microsoft_calendar_connection/access_token", "eyJ.ms");
  exec("INSERT INTO microsoft_calendar_connection VALUES ('1', 'b@example.com', '', '', '2026-07-20T10:00:00+00:00', 's', "
       "'2026-07-01T08:00:00+00:00')");
  EXPECT_EQ(ok(MicrosoftCalendarRepository::get_connection(pool(), secrets)), std::nullopt);
  secrets.set("microsoft_calendar_connection/refresh_token", "");
  auto microsoft = ok(MicrosoftCalendarRepository::get_connection(pool(), secrets));
  ASSERT_TRUE(microsoft);
  EXPECT_EQ(microsoft->access_token, "eyJ.ms");
  EXPECT_EQ(microsoft->refresh_token, "") << "an empty refresh token in the store is a token";

  // Goes around the repository to test the table's own rule. The id '2' is what sets this row
  // apart from an acceptable one.
  auto conn = ok(pool().acquire());
  EXPECT_FALSE(conn->execute("INSERT INTO google_calendar_connection VALUES ('2', 'c', '', '', '2026-07-20T10:00:00Z', 's', '2026-07-20T10:00:00Z')"))
      << "only row 1 is allowed";
}

// Both providers' connections go through the same operations; each case runs on both.
template <typename R>
void connection_round_trip(Pool& pool, MemorySecretStore& secrets, std::string_view table, const std::function<std::string()>& row_bytes) {
  using repositories::calendar::NewConnection;
  // The store entries are named by table, which keeps the tokens of the two providers apart when
  // both are connected.
  const std::string access = std::string(table) + "/access_token";
  const std::string refresh = std::string(table) + "/refresh_token";
  const auto t0 = *parse_rfc3339("2026-07-20T10:00:00Z");
  // The two connection types name their email member differently. In this generic lambda the
  // branch that is not taken is discarded for the given type, so the missing member is not an
  // error and one test body serves both.
  const auto email_of = [](const auto& c) {
    if constexpr (requires { c.google_account_email; }) return c.google_account_email;
    else return c.microsoft_account_email;
  };

  // The two connections differ in email, tokens, expiry, scope and connection time, so any value
  // left over from the first would be seen in the checks after the second.
  ok(R::upsert_connection(pool, secrets, NewConnection{"a@example.com", "tok-A-access", "tok-A-refresh", t0, "s1", t0}));
  ok(R::upsert_connection(pool, secrets,
                             NewConnection{"b@example.com", "tok-B-access", "tok-B-refresh", t0 + std::chrono::hours(1), "s2",
                                           t0 + std::chrono::minutes(5)}));
  auto got = ok(R::get_connection(pool, secrets));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, "1");
  EXPECT_EQ(email_of(*got), "b@example.com") << "a second account replaces the first";
  EXPECT_EQ(got->access_token, "tok-B-access");
  EXPECT_EQ(got->refresh_token, "tok-B-refresh");
  EXPECT_EQ(got->token_expires_at, t0 + std::chrono::hours(1));
  EXPECT_EQ(got->scope, "s2");
  EXPECT_EQ(got->connected_at, t0 + std::chrono::minutes(5));
  EXPECT_EQ(secrets.entries().at(access), "tok-B-access");
  // The test's valid tokens start with "tok-", so one search covers those of the first account as
  // well as the second. The bytes are read at this moment, which is why the caller passes a
  // function and not a string.
  EXPECT_EQ(row_bytes().find("tok-"), std::string::npos) << "no token in the database file";

  // A refresh replaces the access token and its expiry only.
  ok(R::update_access_token(pool, secrets, "tok-C-access", t0 + std::chrono::hours(2)));
  got = ok(R::get_connection(pool, secrets));
  EXPECT_EQ(got->access_token, "tok-C-access");
  EXPECT_EQ(got->refresh_token, "tok-B-refresh");
  EXPECT_EQ(got->token_expires_at, t0 + std::chrono::hours(2));
  EXPECT_EQ(email_of(*got), "b@example.com");
  EXPECT_EQ(got->connected_at, t0 + std::chrono::minutes(5));

  // A write that fails halfway (the store refuses the second token) leaves the earlier
  // connection whole: row and both tokens.
  EXPECT_FALSE(R::upsert_connection(pool, secrets, NewConnection{"c@example.com", "tok-D-access", "bad\ntoken", t0, "s3", t0}));
  got = ok(R::get_connection(pool, secrets));
  ASSERT_TRUE(got);
  EXPECT_EQ(email_of(*got), "b@example.com");
  EXPECT_EQ(got->access_token, "tok-C-access");
  EXPECT_EQ(got->refresh_token, "tok-B-refresh");
  secrets.set_unavailable(kNoService);
  // Both calls need the store and must fail without touching the row. The update is given t0 as
  // the new expiry, so finding t0 plus two hours afterwards shows that the row was not changed
  // ahead of the store.
  EXPECT_FALSE(R::update_access_token(pool, secrets, "tok-E-access", t0));
  EXPECT_FALSE(R::delete_connection(pool, secrets));
  secrets.set_unavailable(std::nullopt);
  got = ok(R::get_connection(pool, secrets));
  ASSERT_TRUE(got) << "a failed delete keeps the connection";
  EXPECT_EQ(got->access_token, "tok-C-access");
  EXPECT_EQ(got->token_expires_at, t0 + std::chrono::hours(2));

  // Takes away the row and both store entries, so no token outlives its connection. Deleting again
  // is not an error, which lets a caller disconnect without checking first.
  ok(R::delete_connection(pool, secrets));
  EXPECT_EQ(ok(R::get_connection(pool, secrets)), std::nullopt);
  EXPECT_FALSE(secrets.entries().contains(access));
  EXPECT_FALSE(secrets.entries().contains(refresh));
  ok(R::delete_connection(pool, secrets));
  // A refresh that lands after a disconnect stores nothing.
  ok(R::update_access_token(pool, secrets, "tok-F-access", t0));
  EXPECT_FALSE(secrets.entries().contains(access));
  EXPECT_EQ(ok(R::get_connection(pool, secrets)), std::nullopt);
}

// The byte reader is passed in as a lambda because connection_round_trip is a free function and
// database_bytes is a protected member of the fixture.
TEST_F(SettingsRepositoryTest, GoogleConnectionIsWrittenReplacedAndDeletedWithItsTokens) {
  connection_round_trip<CalendarRepository>(pool(), secrets, "google_calendar_connection", [this] { return database_bytes(); });
}

TEST_F(SettingsRepositoryTest, MicrosoftConnectionIsWrittenReplacedAndDeletedWithItsTokens) {
  connection_round_trip<MicrosoftCalendarRepository>(pool(), secrets, "microsoft_calendar_connection", [this] { return database_bytes(); });
}

}  // namespace settings_repository_test
}  // namespace
