// The export commands through the real dispatcher on a temporary data folder and database:
// staging in each format, the recording beside the document, delivery into a Downloads folder
// without overwriting, the refusal of paths no export handed out, the clean-up of stale staged
// folders by age, and the e-mail link.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include "database/manager.h"
#include "export/export.h"
#include "database/state.h"
#include "support/command_harness.h"
#include "support/files.h"
#include "sync/clock.h"
#include "text/unicode.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace app_lib;

const json kAll = {{"outcome", true}, {"transcript", true}, {"speakers", true}, {"recording", false}};

using brisel_core::test_support::read_file;

// The names directly in `folder`, sorted; nothing when it is not there.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class ExportCommands : public ::testing::Test {
 protected:
  test_support::CommandHarness h;
  std::shared_ptr<export_::ExportSeams> seams = std::make_shared<export_::ExportSeams>(export_::ExportSeams::defaults());

  void SetUp() override {
    ASSERT_TRUE(h.open_database());
    fs::create_directories(downloads());
    seams->downloads_dir = [folder = downloads()]() -> std::expected<fs::path, std::string> { return folder; };
    ASSERT_TRUE(h.app().state().manage(seams));
  }

  fs::path downloads() const { return h.root() / "Downloads"; }
  fs::path staging() const { return h.root() / "cache" / "exports"; }

  void sql(const std::string& statement, std::initializer_list<brisel_core::database::Value> values = {}) {
    auto conn = *h.app().state().get<state::AppState>()->pool()->acquire();
    auto done = conn->execute(statement, values);
    ASSERT_TRUE(done) << done.error().display();
  }
  void meeting(const std::string& id, const std::string& title, std::optional<fs::path> folder = std::nullopt) {
    sql("INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES (?, ?, '2025-06-03T08:00:00+00:00', "
        "'2025-06-03T08:00:00+00:00', ?)",
        {id, title, folder ? brisel_core::database::Value(folder->string()) : brisel_core::database::Value(nullptr)});
  }

  // The answer as the pages see it: the value, or ["err", text].
  json call(std::string_view name, json args) {
    auto reply = h.call(name, std::move(args));
    return reply ? *reply : json::array({"err", reply.error()});
  }
  json export_session(const std::string& id, const std::string& format, json include = kAll) {
    return call("api_export_session", {{"meetingId", id}, {"format", format}, {"include", std::move(include)}});
  }
  json deliver(json files) { return call("export_deliver", {{"files", std::move(files)}}); }
};

TEST_F(ExportCommands, StagesEachFormatUnderTheMeetingTitle) {
  meeting("m", "Weekly sync");
  // The document comes first, so an unknown meeting is reported whatever the format.
  EXPECT_EQ(export_session("nobody", "PDF"), json::array({"err", "Session not found"}));
  EXPECT_EQ(export_session("m", "PDF"), json::array({"err", "Unknown export format: PDF"}));
  EXPECT_TRUE(names_in(staging()).empty());

  for (const auto& [format, start] : std::vector<std::pair<std::string, std::string>>{{"md", "# Weekly sync\n"}, {"pdf", "%PDF-1.4\n"}, {"docx", "PK"}}) {
    const json paths = export_session("m", format);
    ASSERT_TRUE(paths.is_array() && paths.size() == 1) << paths;
    const fs::path staged = paths[0].get<std::string>();
    EXPECT_EQ(staged.filename(), "Weekly sync." + format);
    EXPECT_EQ(staged.parent_path().parent_path(), staging());
    EXPECT_EQ(staged.parent_path().filename().string().size(), 36u);  // a fresh folder named by a UUID
    EXPECT_TRUE(read_file(staged).starts_with(start)) << format;
  }
  EXPECT_EQ(names_in(staging()).size(), 3u);

  meeting("odd", "Plan: Q3/Q4?");
  EXPECT_EQ(fs::path(export_session("odd", "md")[0].get<std::string>()).filename(), "Plan- Q3-Q4-.md");
  EXPECT_EQ(export_session("m", "md", {{"outcome", true}, {"transcript", true}}),
            json::array({"err", "invalid args `include` for command `api_export_session`: missing field `speakers`"}));
}

TEST_F(ExportCommands, TheRecordingIsHandedOutWhereItLies) {
  const fs::path with_audio = h.root() / "recordings" / "a";
  const fs::path without_audio = h.root() / "recordings" / "b";
  fs::create_directories(with_audio);
  fs::create_directories(without_audio);
  std::ofstream(with_audio / "audio.mp4") << "audio";
  std::ofstream(without_audio / "notes.txt") << "text";
  meeting("a", "With audio", with_audio);
  meeting("b", "Without audio", without_audio);
  meeting("c", "No folder");
  json include = kAll;
  include["recording"] = true;

  const json two = export_session("a", "pdf", include);
  ASSERT_EQ(two.size(), 2u) << two;
  EXPECT_EQ(two[1], (with_audio / "audio.mp4").string());
  EXPECT_EQ(export_session("b", "pdf", include).size(), 1u);
  EXPECT_EQ(export_session("c", "pdf", include).size(), 1u);
  // Without the flag the audio stays out.
  EXPECT_EQ(export_session("a", "pdf").size(), 1u);

  // Both handed-out files can be delivered, the audio file under its own name.
  const json copies = deliver(two);
  ASSERT_EQ(copies.size(), 2u) << copies;
  EXPECT_EQ(copies[0], (downloads() / "With audio.pdf").string());
  EXPECT_EQ(copies[1], (downloads() / "audio.mp4").string());
  EXPECT_EQ(read_file(downloads() / "audio.mp4"), "audio");
}

// Every path answered is a file on disk under the name answered, and can be delivered: a title
// stored with bytes that are not UTF-8 is mended before it names the file; an audio file whose own
// name is not UTF-8 cannot be named to the pages, so the export says so instead.
TEST_F(ExportCommands, EveryPathAnsweredIsAFileOnDisk) {
  sql("INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('m', CAST(X'436166E9' AS TEXT), '2025-06-03T08:00:00+00:00', "
      "'2025-06-03T08:00:00+00:00')");
  for (const std::string format : {"md", "pdf", "docx"}) {
    const json paths = export_session("m", format);
    ASSERT_TRUE(paths.is_array() && paths.size() == 1) << paths;
    EXPECT_TRUE(fs::is_regular_file(paths[0].get<std::string>())) << paths[0];
    EXPECT_EQ(fs::path(paths[0].get<std::string>()).filename(), "Caf\uFFFD." + format);
    EXPECT_EQ(deliver(paths), json::array({(downloads() / ("Caf\uFFFD." + format)).string()}));
  }

  const fs::path folder = h.root() / "recordings" / "odd";
  fs::create_directories(folder);
  std::ofstream(folder / "audio\xFF.mp4") << "audio";
  meeting("odd", "Odd audio", folder);
  json include = kAll;
  include["recording"] = true;
  const json answer = export_session("odd", "md", include);
  ASSERT_TRUE(answer.is_array() && answer.size() == 2 && answer[0] == "err") << answer;
  EXPECT_EQ(answer[1], "The recording's file name cannot be shown: rename it in the meeting folder and export again");
}

// Without a Downloads folder in the desktop's user folders (a fresh account, a minimal desktop),
// deliveries go to "Downloads" in the home folder, made when missing. Run in a fresh process, where
// GLib reads the home and the user folders anew.
TEST(ExportDownloads, WithoutAnXdgDownloadsFolderTheHomesDownloadsIsMade) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path home = test_support::scratch_folder("downloads-home");
  fs::create_directories(home / "config");
  std::ofstream(home / "config" / "user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n";
  const auto keep = [](const char* name) { const char* v = std::getenv(name); return v ? std::optional<std::string>(v) : std::nullopt; };
  const auto old_home = keep("HOME");
  const auto old_config = keep("XDG_CONFIG_HOME");
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  unsetenv("XDG_DOWNLOAD_DIR");
  EXPECT_EXIT(
      {
        auto folder = export_::ExportSeams::defaults().downloads_dir();
        const bool made = folder && *folder == home / "Downloads" && fs::is_directory(*folder);
        // The child ends without its exit handlers, which would remove its scratch folder.
        std::error_code ec;
        fs::remove_all(home, ec);
        std::_Exit(made ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  old_home ? setenv("HOME", old_home->c_str(), 1) : unsetenv("HOME");
  old_config ? setenv("XDG_CONFIG_HOME", old_config->c_str(), 1) : unsetenv("XDG_CONFIG_HOME");
}

TEST_F(ExportCommands, DeliveryTakesTheNextFreeNumber) {
  meeting("m", "Weekly sync");
  std::ofstream(downloads() / "Weekly sync.pdf") << "mine";
  std::ofstream(downloads() / "Weekly sync 2.pdf") << "mine too";
  const json staged = export_session("m", "pdf");
  EXPECT_EQ(deliver(staged), json::array({(downloads() / "Weekly sync 3.pdf").string()}));
  EXPECT_EQ(read_file(downloads() / "Weekly sync.pdf"), "mine");
  EXPECT_TRUE(read_file(downloads() / "Weekly sync 3.pdf").starts_with("%PDF-1.4"));

  EXPECT_EQ(deliver(json::array()), json::array());
  // The Downloads folder is asked for first, even for nothing.
  seams->downloads_dir = []() -> std::expected<fs::path, std::string> { return std::unexpected(std::string("unknown path")); };
  EXPECT_EQ(deliver(json::array()), json::array({"err", "unknown path"}));
}

TEST_F(ExportCommands, OnlyFilesAnExportHandedOutAreDelivered) {
  meeting("m", "Weekly sync");
  const std::string staged = export_session("m", "md")[0];
  const fs::path secret = h.root() / "secret.txt";
  std::ofstream(secret) << "private";
  const fs::path folder = fs::path(staged).parent_path();
  for (const json& files : {json::array({staged, secret.string()}),
                            // Another spelling of a file not handed out is still that file.
                            json::array({(folder / ".." / ".." / ".." / "secret.txt").string()}),
                            json::array({(folder / ".partial").string()}), json::array({staged + std::string("\x01")})}) {
    EXPECT_EQ(deliver(files), json::array({"err", "Only exported files can be delivered"})) << files;
  }
  fs::create_symlink(secret, h.root() / "link.md");
  EXPECT_EQ(deliver(json::array({(h.root() / "link.md").string()})), json::array({"err", "Only exported files can be delivered"}));
  EXPECT_TRUE(names_in(downloads()).empty());
  EXPECT_EQ(deliver(json::array({h.root().string() + "/.."})), json::array({"err", "Bad file name"}));

  // A handed-out file reached through ".." or a link is the same file.
  fs::create_directory_symlink(folder, h.root() / "staged-link");
  const json copies = deliver(json::array({(folder / ".." / folder.filename() / "Weekly sync.md").string(), (h.root() / "staged-link" / "Weekly sync.md").string()}));
  EXPECT_EQ(copies, json::array({(downloads() / "Weekly sync.md").string(), (downloads() / "Weekly sync 2.md").string()}));
}

TEST_F(ExportCommands, AVeryLongTitleFitsLinuxsNameLimitTwice) {
  std::string title;
  for (int i = 0; i < 150; ++i) title += "会";
  meeting("m", title);
  std::vector<std::string> delivered;
  for (int round = 0; round < 2; ++round) {
    const json staged = export_session("m", "pdf");
    ASSERT_TRUE(staged.is_array()) << staged;
    EXPECT_LE(fs::path(staged[0].get<std::string>()).filename().string().size(), 255u);
    const json copies = deliver(staged);
    ASSERT_TRUE(copies.is_array() && copies.size() == 1) << copies;
    delivered.push_back(fs::path(copies[0].get<std::string>()).filename().string());
  }
  EXPECT_EQ(delivered[0].size(), 83u * 3 + 4);
  EXPECT_TRUE(delivered[1].ends_with(" 2.pdf"));
  EXPECT_EQ(delivered[1].size(), 255u);
  EXPECT_TRUE(brisel_core::text::is_valid_utf8(delivered[1]));
  EXPECT_EQ(names_in(downloads()).size(), 2u);
}

TEST_F(ExportCommands, StaleStagedFoldersGoAtTheNextExportAndAtTheDailySweep) {
  meeting("m", "Weekly sync");
  auto clock = std::make_shared<brisel_core::sync::ManualClock>(std::chrono::system_clock::now());
  seams->clock = clock;
  // An entry of the staging folder last modified `age` before the clock's time.
  const auto aged = [&](const std::string& name, std::chrono::seconds age, bool folder = true) {
    const fs::path path = staging() / name;
    fs::create_directories(staging());
    if (folder) {
      fs::create_directories(path);
      std::ofstream(path / "old.pdf") << "x";
    } else {
      std::ofstream(path) << "x";
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>((clock->wall_now() - age).time_since_epoch()).count();
    const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  const auto sorted = [](std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
  };
  aged("a-599", std::chrono::seconds(599));
  aged("b-600", std::chrono::seconds(600));
  aged("c-future", std::chrono::seconds(-60));
  aged("d-plain.pdf", std::chrono::hours(48), false);
  const std::string staged = export_session("m", "md")[0];
  const std::string fresh = fs::path(staged).parent_path().filename().string();
  EXPECT_EQ(names_in(staging()), sorted({"a-599", "d-plain.pdf", fresh}));

  // The daily sweep's hour, a little later (the fresh folder is not from the future then).
  clock->set_wall(std::chrono::system_clock::now() + std::chrono::seconds(1));
  aged("e-3599", std::chrono::seconds(3599));
  aged("f-3600", std::chrono::seconds(3600));
  export_::clear_old_staged_exports(h.app(), std::chrono::seconds(3600));
  EXPECT_EQ(names_in(staging()), sorted({"a-599", "d-plain.pdf", "e-3599", fresh}));
}

TEST_F(ExportCommands, TheEmailLinkNeverCarriesTheTranscript) {
  meeting("m", "Q&A #1");
  sql("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time) VALUES ('l', 'm', 'Secret words', '', 1)");
  sql("INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result) VALUES ('m', 'completed', "
      "'2025-06-03T09:00:00+00:00', '2025-06-03T09:00:00+00:00', ?)",
      {R"({"markdown":"## Summary\nWe met.\n\n## Action items\n- Book the room\n"})"});
  const json link = call("api_export_email", {{"meetingId", "m"}});
  ASSERT_TRUE(link.is_string()) << link;
  const std::string text = link;
  EXPECT_TRUE(text.starts_with("mailto:?subject=Q%26A%20%231&body=Q%26A%20%231%0A")) << text;
  EXPECT_NE(text.find("%0AACTIONS%0A-%20Book%20the%20room%0A"), std::string::npos) << text;
  EXPECT_NE(text.find("%0ASUMMARY%0AWe%20met.%0A"), std::string::npos) << text;
  EXPECT_EQ(text.find("Secret"), std::string::npos) << text;
  EXPECT_EQ(call("api_export_email", {{"meetingId", "nobody"}}), json::array({"err", "Session not found"}));
}

TEST(ExportsDir, WithoutACacheFolderThePathIsUnknown) {
  shell::Runtime runtime(1);
  shell::AppHandle app(runtime, shell::AppPaths{});
  EXPECT_EQ(export_::exports_dir(app).error(), "unknown path");
  export_::clear_old_staged_exports(app, std::chrono::seconds(3600));  // quietly nothing
  runtime.shutdown();
}

}  // namespace
