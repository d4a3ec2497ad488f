// The commands of a first launch, called by name as the pages call them: the probes for an older
// database, creating a fresh one, importing an older one, and what a failed attempt leaves behind.

#include "database/commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "database/manager.h"
#include "platform/open_path.h"
#include "database/state.h"
#include "summary/summary_engine/commands.h"
#include "support/command_harness.h"
#include "support/eventually.h"
#include "support/files.h"

namespace {
namespace first_launch_commands_test {

using namespace app_lib;
namespace fs = std::filesystem;
using nlohmann::json;
using test_support::CommandHarness;

// The answer as ["ok", value] or ["err", text], as the pages see it.
json answer(const ipc::Reply& reply) { return reply ? json{"ok", *reply} : json{"err", reply.error()}; }

using brisel_core::test_support::write_file;

// A database of an older installation in `folder`, holding one meeting and its own settings rows.
fs::path older_database(const fs::path& folder) {
  // The folder is opened with the program's own manager, so the tables exist before the rows go
  // in. Failure is thrown, because the ASSERT macros cannot be used in a function that returns a
  // value.
  auto manager = brisel_core::database::DatabaseManager::open_in_folder(folder);
  if (!manager) throw std::runtime_error(manager.error().display());
  {
    // The block ends the use of this connection before cleanup() runs on the manager.
    auto conn = *(*manager)->pool()->acquire();
    conn->execute_script(
        "INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('meeting-old', 'From before', '2026-01-05T09:00:00+00:00', "
        "'2026-01-05T09:00:00+00:00');"
        "INSERT INTO settings (id, provider, model, whisperModel, ollamaEndpoint) VALUES ('1', 'ollama', 'llama3', 'base', 'http://127.0.0.1:11434');"
        "INSERT INTO transcript_settings (id, provider, model) VALUES ('1', 'localWhisper', 'base')");
  }
  (*manager)->cleanup();
  // The path is handed out only after cleanup(), since callers copy or import this single file,
  // and anything still held outside it would not travel along.
  return folder / "meeting_minutes.sqlite";
}

// No database is opened in a SetUp, and the data folder need not exist yet: each test starts as a
// first launch and puts in place just the files its case needs. The commands are reached by name
// through the harness, while query() and files() look at the result behind them, in the open
// database and in the folder.
class FirstLaunch : public ::testing::Test {
 protected:
  CommandHarness h;
  fs::path data() const { return h.data_dir(); }
  fs::path elsewhere() const { return h.root() / "elsewhere"; }

  // The open database's rows, read as text.
  std::string query(const std::string& sql) {
    // The state is there only after a fresh start or an import has succeeded, so a test that
    // queries too early gets a readable text and not a crash.
    auto state = h.app().state().get<state::AppState>();
    if (!state) return "no database";
    auto conn = *state->pool()->acquire();
    std::string out;
    auto stmt = conn->prepare(sql);
    // Stepping also carries out statements that return no rows, which is how a test can send an
    // UPDATE through here and get an empty text back.
    while (*stmt->step()) {
      auto row = stmt->row();
      for (int i = 0; i < row.column_count(); ++i) {
        // Columns are joined by "|" and each row ends in a newline, as in "claude|sonnet\n". A
        // column that cannot be read as text prints NULL, just like an SQL null.
        const auto v = row.optional_text(row.column_name(i));
        out += (i ? "|" : "") + (v && *v ? **v : std::string("NULL"));
      }
      out += "\n";
    }
    return out;
  }

  // Names in the data folder, sorted.
  std::vector<std::string> files() {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code given, a folder that does not exist yields an empty list instead of an
    // exception.
    for (const auto& e : fs::directory_iterator(data(), ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(FirstLaunch, TheFirstLaunchRule) {
  EXPECT_EQ(answer(h.call("check_first_launch")), json({"ok", true}));
  // Only the existence of this name decides, not its content or kind, so a damaged database is not
  // mistaken for a first launch.
  write_file(data() / "meeting_minutes.sqlite", "");
  EXPECT_EQ(answer(h.call("check_first_launch")), json({"ok", false})) << "an empty file counts";
  // The file has to go first, because a folder cannot be created under a name that is taken.
  fs::remove(data() / "meeting_minutes.sqlite");
  fs::create_directories(data() / "meeting_minutes.sqlite");
  EXPECT_EQ(answer(h.call("check_first_launch")), json({"ok", false})) << "a folder counts";
  EXPECT_EQ(answer(h.call("get_database_directory")), json({"ok", data().string()}));
}

TEST_F(FirstLaunch, ProbesForAnOlderDatabase) {
  write_file(elsewhere() / "empty.db", "");
  write_file(elsewhere() / "full.db", std::string(4096, 'x'));
  write_file(elsewhere() / "UPPER.DB", "x");
  fs::create_directories(elsewhere() / "folder.db");
  struct Case {
    const char* command;
    json args;
    json expected;
  };
  const auto at = [&](const char* name) { return (elsewhere() / name).string(); };
  // The path with a zero byte would end at "full.db" if it were treated as a C string, and that
  // file exists; the null answer shows that the whole text counts. The extension is compared with
  // its case, so UPPER.DB is not found although it holds a byte.
  const std::vector<Case> cases = {
      {"check_homebrew_database", {{"path", at("empty.db")}}, {"ok", nullptr}},
      {"check_homebrew_database", {{"path", at("folder.db")}}, {"ok", nullptr}},
      {"check_homebrew_database", {{"path", at("missing.db")}}, {"ok", nullptr}},
      {"check_homebrew_database", {{"path", at("full.db") + std::string(1, '\0') + "x"}}, {"ok", nullptr}},
      {"check_homebrew_database", {{"path", at("full.db")}}, {"ok", {{"exists", true}, {"size", 4096}}}},
      {"detect_legacy_database", {{"selectedPath", at("UPPER.DB")}}, {"ok", nullptr}},
      {"detect_legacy_database", {{"selectedPath", at("full.db")}}, {"ok", at("full.db")}},  // any .db file, SQLite or not
      {"detect_legacy_database", {{"selectedPath", at("nothing")}}, {"ok", nullptr}},
      {"detect_legacy_database", {{"selectedPath", ""}}, {"ok", nullptr}},
      {"check_homebrew_database", {}, {"err", "invalid args `path` for command `check_homebrew_database`: command check_homebrew_database missing required key path"}},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(h.call(c.command, c.args)), c.expected) << c.command << " " << c.args.dump();
  // Dumped to text so that the key names and their order are checked too.
  EXPECT_EQ(json(app_lib::database::commands::DatabaseCheckResult{true, 524288}).dump(), R"({"exists":true,"size":524288})");

  // A chosen folder: its own file before the one in `backend`.
  write_file(elsewhere() / "install" / "backend" / "meeting_minutes.db", "b");
  // At this point only the copy in `backend` exists, so it is the answer. The same question is put
  // again once the folder has a file of its own, which then wins.
  EXPECT_EQ(answer(h.call("detect_legacy_database", {{"selectedPath", at("install")}})),
            json({"ok", (elsewhere() / "install" / "backend" / "meeting_minutes.db").string()}));
  write_file(elsewhere() / "install" / "meeting_minutes.db", "a");
  EXPECT_EQ(answer(h.call("detect_legacy_database", {{"selectedPath", at("install")}})),
            json({"ok", (elsewhere() / "install" / "meeting_minutes.db").string()}));

  // The same-folder legacy file: only a regular file counts.
  EXPECT_EQ(answer(h.call("check_default_legacy_database")), json({"ok", nullptr}));
  // A folder under the legacy name gives null here, whereas under the name of the current database
  // it counts as present.
  fs::create_directories(data() / "meeting_minutes.db");
  EXPECT_EQ(answer(h.call("check_default_legacy_database")), json({"ok", nullptr}));
  fs::remove(data() / "meeting_minutes.db");
  write_file(data() / "meeting_minutes.db", "x");
  EXPECT_EQ(answer(h.call("check_default_legacy_database")), json({"ok", (data() / "meeting_minutes.db").string()}));
}

TEST_F(FirstLaunch, OpeningTheFolderCreatesItAndHandsItToTheFileManager) {
  // A stand-in for the file manager that writes down what it was asked to open.
  const fs::path bin = h.root() / "bin";
  // It writes aside and renames, so the file is whole the moment it appears.
  write_file(bin / "file-manager",
             "#!/bin/sh\nd=\"$(dirname \"$0\")\"\nprintf '%s' \"$1\" > \"$d/opened.part\" && mv \"$d/opened.part\" \"$d/opened\"\n");
  // Without the execute permission the script could not be started as a program.
  fs::permissions(bin / "file-manager", fs::perms::owner_all);
  // The opener is set through a free function and not through the harness, so it outlasts this
  // fixture unless it is reset.
  platform::open_path::set_opener_program((bin / "file-manager").string());
  EXPECT_FALSE(fs::exists(data()));
  EXPECT_EQ(answer(h.call("open_database_folder")), json({"ok", nullptr}));
  EXPECT_TRUE(fs::is_directory(data()));
  // The program runs as a process of its own and may write its file after the command has already
  // answered, hence the wait.
  ASSERT_TRUE(app_lib::test_support::eventually([&] { return fs::exists(bin / "opened"); })) << "the file manager was not started";
  std::ifstream in(bin / "opened");
  // The script prints its argument without a newline, so the content must equal the path exactly.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), data().string());

  platform::open_path::set_opener_program((h.root() / "nothing-here").string());
  const auto failed = answer(h.call("open_database_folder"));
  platform::open_path::set_opener_program(std::nullopt);
  EXPECT_EQ(failed[0], "err");
  // Searching from position 0 makes this a prefix check; the rest of the message is left open.
  EXPECT_EQ(failed[1].get<std::string>().rfind("Failed to open folder: ", 0), 0u) << failed;
}

TEST_F(FirstLaunch, AFreshDatabaseGetsTheDefaultChoices) {
  EXPECT_TRUE(h.call("check_first_launch").value());
  EXPECT_EQ(answer(h.call("initialize_fresh_database")), json({"ok", nullptr}));
  EXPECT_TRUE(h.wait_for_event("database-initialized"));
  EXPECT_EQ(h.wait_for_event("database-initialized")->payload, nullptr);
  ASSERT_NE(h.app().state().get<state::AppState>(), nullptr);
  // The same probe that answered true above now finds the new file.
  EXPECT_EQ(answer(h.call("check_first_launch")), json({"ok", false}));

  // The recommended model depends on the machine, so the expected value comes from the same
  // function here; the next test pins it for given sizes.
  const std::string model = summary::summary_engine::commands::get_recommended_summary_model_for_current_system();
  EXPECT_EQ(query("SELECT id, provider, model, whisperModel, ollamaEndpoint FROM settings"), "1|builtin-ai|" + model + "|large-v3|NULL\n");
  EXPECT_EQ(query("SELECT id, provider, model FROM transcript_settings"), "1|parakeet|parakeet-tdt-0.6b-v3-int8\n");

  // A second fresh start while the database is open changes nothing.
  query("UPDATE settings SET provider = 'claude', model = 'sonnet'");
  // The choices were just changed to claude and sonnet. If a second start wrote its defaults
  // again, the row would be back at builtin-ai.
  const auto again = answer(h.call("initialize_fresh_database"));
  EXPECT_EQ(again, json({"err", "Failed to initialize database: a database is already open; its settings were left as they are"}));
  EXPECT_EQ(query("SELECT provider, model FROM settings"), "claude|sonnet\n");
}

TEST_F(FirstLaunch, TheDefaultChoicesFollowTheMachine) {
  using namespace summary::summary_engine::commands;
  // 15,032,385,536 is 14 × 1024³, and the limit itself still gets the larger model; one less gets
  // the smaller.
  EXPECT_EQ(recommended_summary_model(15'032'385'536ULL), "qwen3.5:4b");
  EXPECT_EQ(recommended_summary_model(15'032'385'535ULL), "qwen3.5:2b");
  using audio::hardware_detector::GpuType;
  using Choice = std::pair<std::string, std::string>;
  // Metal is the one type here that leads to localWhisper; the others, None included, share the
  // parakeet choice.
  EXPECT_EQ(database::commands::default_transcription_choice(GpuType::Metal), Choice("localWhisper", "large-v3-turbo"));
  for (auto gpu : {GpuType::None, GpuType::Cuda, GpuType::Vulkan, GpuType::OpenCL}) {
    EXPECT_EQ(database::commands::default_transcription_choice(gpu), Choice("parakeet", "parakeet-tdt-0.6b-v3-int8"));
  }
}

TEST_F(FirstLaunch, AFreshStartAdoptsALegacyFileInTheFolderAndKeepsItsKeys) {
  // The comma expression creates the data folder while the arguments are being evaluated, so it
  // exists before copy_file runs.
  fs::copy_file(older_database(elsewhere()), (fs::create_directories(data()), data() / "meeting_minutes.db"));
  EXPECT_EQ(answer(h.call("initialize_fresh_database")), json({"ok", nullptr}));
  EXPECT_EQ(query("SELECT id FROM meetings"), "meeting-old\n");
  // The meeting comes over, but these settings are the fresh defaults: "ollama" and "base" from
  // the older file are replaced, and its endpoint address becomes NULL. An import, by contrast,
  // keeps them.
  EXPECT_EQ(query("SELECT provider, whisperModel, ollamaEndpoint FROM settings"), "builtin-ai|large-v3|NULL\n");
}

TEST_F(FirstLaunch, AFailedFreshStartLeavesAFirstLaunch) {
  // The open adopts the legacy file in the folder, which is no database.
  write_file(data() / "meeting_minutes.db", std::string(4096, 'z'));
  // 4096 bytes of 'z' lack the SQLite header, so the failure comes from SQLite itself, as code 26,
  // after the attempt has begun to work in the folder.
  const auto failed = answer(h.call("initialize_fresh_database"));
  EXPECT_EQ(failed, json({"err", "Failed to initialize database: error returned from database: (code: 26) file is not a database"}));
  // A state left behind here would make a later attempt fail as "already open".
  EXPECT_EQ(h.app().state().get<state::AppState>(), nullptr);
  EXPECT_EQ(files(), (std::vector<std::string>{"meeting_minutes.db"})) << "what the attempt made is gone, the user's file stays";
  EXPECT_EQ(answer(h.call("check_first_launch")), json({"ok", true}));
  // A wait of zero only looks at the events that have arrived by now.
  EXPECT_TRUE(h.wait_for_event("database-initialized", std::chrono::milliseconds(0)) == std::nullopt);
}

TEST_F(FirstLaunch, ImportingAnOlderDatabase) {
  const fs::path source = older_database(elsewhere());
  // The source stays where it is: its content ends up in the data folder as meeting_minutes.db,
  // and the database the program works on is meeting_minutes.sqlite beside it.
  EXPECT_EQ(answer(h.call("import_and_initialize_database", {{"legacyDbPath", source.string()}})), json({"ok", nullptr}));
  EXPECT_TRUE(h.wait_for_event("database-initialized"));
  EXPECT_EQ(query("SELECT id, title FROM meetings"), "meeting-old|From before\n");
  // Exactly the imported settings; no default is written.
  EXPECT_EQ(query("SELECT provider, model, whisperModel, ollamaEndpoint FROM settings"), "ollama|llama3|base|http://127.0.0.1:11434\n");
  EXPECT_EQ(query("SELECT provider, model FROM transcript_settings"), "localWhisper|base\n");
  EXPECT_TRUE(fs::is_regular_file(data() / "meeting_minutes.db"));
  EXPECT_TRUE(fs::is_regular_file(data() / "meeting_minutes.sqlite"));

  // A second import while this database is open copies nothing.
  const auto before = fs::last_write_time(data() / "meeting_minutes.db");
  write_file(elsewhere() / "other.db", "other");
  // The source is no database either, yet the answer is about the open one, so that check comes
  // before the file is judged.
  EXPECT_EQ(answer(h.call("import_and_initialize_database", {{"legacyDbPath", (elsewhere() / "other.db").string()}})),
            json({"err", "Failed to import database: a database is already open; nothing was copied"}));
  EXPECT_EQ(fs::last_write_time(data() / "meeting_minutes.db"), before);
  // The cast turns the count into text, the form in which query() reads columns.
  EXPECT_EQ(query("SELECT CAST(COUNT(*) AS TEXT) FROM meetings"), "1\n");
}

TEST_F(FirstLaunch, ImportingTheDefaultLegacyFileOpensItInPlace) {
  fs::create_directories(data());
  fs::copy_file(older_database(elsewhere()), data() / "meeting_minutes.db");
  // The inode number identifies the file itself: a copy renamed into place would have the same
  // name and content but another number.
  struct stat before{};
  ::stat((data() / "meeting_minutes.db").c_str(), &before);
  EXPECT_EQ(answer(h.call("import_and_initialize_database", {{"legacyDbPath", (data() / "meeting_minutes.db").string()}})), json({"ok", nullptr}));
  struct stat after{};
  ::stat((data() / "meeting_minutes.db").c_str(), &after);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the file was not copied onto itself";
  // Copying a file onto itself can cut it to nothing, which the size would show.
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(query("SELECT id FROM meetings"), "meeting-old\n");
  for (const auto& name : files()) EXPECT_FALSE(name.starts_with("meeting_minutes.replaced-")) << "nothing was set aside: " << name;
}

TEST_F(FirstLaunch, AnImportKeepsTheLegacyFileItReplaces) {
  // This text is no database; the import must set it aside without trying to open it.
  write_file(data() / "meeting_minutes.db", "the user's older file");
  const fs::path source = older_database(elsewhere());
  EXPECT_EQ(answer(h.call("import_and_initialize_database", {{"legacyDbPath", source.string()}})), json({"ok", nullptr}));
  const auto names = files();
  // The part of the name between prefix and extension is not fixed, so the file is looked up by
  // how its name begins.
  const auto kept = std::find_if(names.begin(), names.end(), [](const std::string& n) { return n.starts_with("meeting_minutes.replaced-"); });
  // Fatal, because the lines below dereference the iterator.
  ASSERT_NE(kept, names.end());
  EXPECT_TRUE(kept->ends_with(".db")) << *kept;
  std::ifstream in(data() / *kept);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the user's older file");
}

TEST_F(FirstLaunch, AFailedImportLeavesTheFolderAsItWas) {
  write_file(data() / "meeting_minutes.db", "the user's older file");
  write_file(elsewhere() / "garbage.db", std::string(4096, 'g'));
  ::mkfifo((elsewhere() / "pipe.db").c_str(), 0600);
  struct Case {
    std::string path;
    std::string error;
  };
  // Opening a pipe for reading waits for a writer, and /dev/zero has no end, so the kind of file
  // has to be checked before anything is copied. garbage.db passes that check and fails only when
  // SQLite reads it, the case in which the folder has to be put back.
  const std::vector<Case> cases = {
      {(elsewhere() / "missing.db").string(), "Failed to import database: error communicating with database: No such file or directory"},
      {(elsewhere() / "garbage.db").string(), "Failed to import database: error returned from database: (code: 26) file is not a database"},
      {(elsewhere() / "pipe.db").string(), "Failed to import database: error communicating with database: the source path is not a regular file"},
      {"/dev/zero", "Failed to import database: error communicating with database: the source path is not a regular file"},
      {elsewhere().string(), "Failed to import database: error communicating with database: the source path is not a regular file"},
      {"", "Failed to import database: error communicating with database: the path is not a usable file name"},
  };
  // The cases share one data folder, so a file left over from one would also show up in the next.
  for (const auto& c : cases) {
    EXPECT_EQ(answer(h.call("import_and_initialize_database", {{"legacyDbPath", c.path}})), json({"err", c.error})) << c.path;
    EXPECT_EQ(files(), (std::vector<std::string>{"meeting_minutes.db"})) << c.path;
    // The name alone would not prove much: the rejected source would have been stored under the
    // same one.
    std::ifstream in(data() / "meeting_minutes.db");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the user's older file") << c.path;
    EXPECT_EQ(answer(h.call("check_first_launch")), json({"ok", true})) << c.path;
  }
  EXPECT_EQ(h.app().state().get<state::AppState>(), nullptr);
}

TEST_F(FirstLaunch, AnImportIntoAFolderThatHasADatabaseIsRefused) {
  // An empty file is enough, in line with the first-launch rule. The source is a good database, so
  // the refusal can only be due to the target.
  write_file(data() / "meeting_minutes.sqlite", "");
  const fs::path source = older_database(elsewhere());
  EXPECT_EQ(answer(h.call("import_and_initialize_database", {{"legacyDbPath", source.string()}})),
            json({"err", "Failed to import database: a database already exists at " + (data() / "meeting_minutes.sqlite").string()}));
  // No meeting_minutes.db has appeared, so the refusal came before any copy was left in the
  // folder.
  EXPECT_EQ(files(), (std::vector<std::string>{"meeting_minutes.sqlite"}));
}

}  // namespace first_launch_commands_test
}  // namespace
