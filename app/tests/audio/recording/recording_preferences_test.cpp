// The recording preferences, the capture back-end commands, the storage status and the meeting
// language, through the dispatcher on a real store file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "audio/capture/backend_config.h"
#include "audio/recording/recording_preferences.h"
#include "preferences/language_preference.h"
#include "platform/open_path.h"
#include "recording_session/recording_health.h"
#include "shell/store.h"
#include "support/command_harness.h"
#include "support/eventually.h"

namespace app_lib::audio {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace backend = capture::backend_config;

// Drives the recording preferences and capture back-end commands through the dispatcher, and
// compares their replies with what the store file on disk holds. The helpers give each side its
// own path: `store` plants a record without the command's checks, `stored` reads the file back,
// `get` asks the command, and `record` and `defaults` build the expected values. The stores have
// to be managed before the first command. The current back end outlives a single test, so a test
// that switches it relies on the teardown to put it back. The RecordingHealth tests at the end use
// a harness of their own, without this fixture.
class RecordingPreferences : public ::testing::Test {
 protected:
  test_support::CommandHarness h;

  // A fatal failure here keeps the test body from running, so no test goes on without its stores.
  void SetUp() override { ASSERT_TRUE(h.app().state().manage(std::make_shared<shell::Stores>(h.data_dir()))); }
  // The back end is process-wide; every run starts at Core Audio.
  void TearDown() override { backend::BACKEND_CONFIG().set(backend::AudioCaptureBackend::CoreAudio); }

  // A refused call is reported and gives a null value, so the caller's comparison fails instead of
  // reading an empty reply. ASSERT cannot be used in a function that returns a value.
  json get() {
    auto reply = h.call("get_recording_preferences");
    EXPECT_TRUE(reply) << reply.error();
    return reply ? *reply : json();
  }
  // The folder is asked from the program, since it depends on the machine; the other values are
  // fixed text, so a changed default shows up.
  json defaults() {
    return {{"save_folder", recording_preferences::get_default_recordings_folder().string()},
            {"auto_save", true},
            {"file_format", "mp4"},
            {"preferred_mic_device", nullptr},
            {"preferred_system_device", nullptr},
            {"system_audio_backend", "coreaudio"}};
  }
  // Reads the file itself, not the open store, so it shows what has reached the disk by the time a
  // command has replied. Parsing throws if the file is not there.
  json stored() {
    std::ifstream in(h.data_dir() / "recording_preferences.json");
    return json::parse(in)["preferences"];
  }
  // Can plant records that the saving command would refuse. The ASSERT leaves only this helper,
  // not the test that called it.
  void store(json value) {
    auto stores = h.app().state().get<shell::Stores>();
    ASSERT_TRUE((*stores->open("recording_preferences.json"))->set("preferences", std::move(value)));
  }
  // The auto save, format and microphone differ from the defaults, so a reply equal to this record
  // cannot be the defaults. The back end is JSON rather than a string so that null can be passed.
  json record(const fs::path& folder, json backend_name = "coreaudio") {
    return {{"save_folder", folder.string()},     {"auto_save", false}, {"file_format", "wav"}, {"preferred_mic_device", "Desk Mic (input)"},
            {"preferred_system_device", nullptr}, {"system_audio_backend", backend_name}};
  }
};

// The current back end is switched first, so a default that followed it would read
// "screencapturekit".
TEST_F(RecordingPreferences, WithoutAStoreTheDefaultsSayCoreAudioWhateverIsCurrent) {
  EXPECT_EQ(get(), defaults());
  ASSERT_TRUE(h.call("set_audio_backend", {{"backend", "screenCaptureKit"}}));
  EXPECT_EQ(*h.call("get_current_audio_backend"), "screencapturekit");
  EXPECT_EQ(get()["system_audio_backend"], "coreaudio");
}

// One bad field discards the whole record: with `auto_save` as "yes", even the good folder "/x"
// gives way to the default one. The path with a NUL is built with its length, 4, because the bare
// literal would end at the NUL and become the valid "/x".
TEST_F(RecordingPreferences, AnIncompleteOrMistypedRecordLoadsAsTheWholeDefaults) {
  for (const json& bad : {json{{"save_folder", "/x"}, {"auto_save", true}},                             // no format
                          json{{"save_folder", "/x"}, {"auto_save", "yes"}, {"file_format", "mp4"}},    // wrong type
                          json{{"save_folder", "/x"}, {"auto_save", true}, {"file_format", "mp4"}, {"preferred_mic_device", 3}},
                          json{{"save_folder", std::string("/x\0y", 4)}, {"auto_save", true}, {"file_format", "mp4"}},
                          json::array()}) {
    SCOPED_TRACE(bad.dump());
    store(bad);
    EXPECT_EQ(get(), defaults());
  }
  // Absent optional keys read as none; the current back end replaces the stored one.
  store({{"save_folder", "/x"}, {"auto_save", false}, {"file_format", "mp4"}, {"extra", 1}});
  // The unknown key `extra` is not passed on. The parentheses of `json(...)` keep the commas
  // between the braces from splitting the macro's arguments.
  EXPECT_EQ(get(), json({{"save_folder", "/x"},
                         {"auto_save", false},
                         {"file_format", "mp4"},
                         {"preferred_mic_device", nullptr},
                         {"preferred_system_device", nullptr},
                         {"system_audio_backend", "coreaudio"}}));
}

TEST_F(RecordingPreferences, SavingWritesTheRecordSwitchesTheBackEndAndMakesTheFolder) {
  // Two levels are missing, so the save has to make the parent as well.
  const fs::path folder = h.root() / "my recordings" / "2026";
  ASSERT_TRUE(h.call("set_recording_preferences", {{"preferences", record(folder, "Core_Audio")}}));
  EXPECT_EQ(stored(), record(folder, "Core_Audio"));  // kept as written
  EXPECT_TRUE(fs::is_directory(folder));
  // The file says "Core_Audio" and the reply "coreaudio": the reply names the current back end in
  // its own spelling, not the stored text.
  EXPECT_EQ(get(), record(folder, "coreaudio"));

  ASSERT_TRUE(h.call("set_recording_preferences", {{"preferences", record(folder, "screencapturekit")}}));
  EXPECT_EQ(*h.call("get_current_audio_backend"), "screencapturekit");
  // No back end, or one nobody knows: the current one stays.
  for (const json& name : {json(nullptr), json("pipewire")}) {
    // The save itself still succeeds. The current back end is not the one the tests start with, so
    // a fall back to Core Audio would be seen.
    ASSERT_TRUE(h.call("set_recording_preferences", {{"preferences", record(folder, name)}}));
    EXPECT_EQ(*h.call("get_current_audio_backend"), "screencapturekit");
  }
}

TEST_F(RecordingPreferences, AFolderThatCannotBeMadeFailsTheSaveAfterTheFileWasWritten) {
  const fs::path file = h.root() / "a file";
  std::ofstream(file) << "x";
  // A file where the folder would be counts as there.
  ASSERT_TRUE(h.call("set_recording_preferences", {{"preferences", record(file)}}));
  EXPECT_TRUE(fs::is_regular_file(file));

  // Nothing can be made below a regular file, so making the folder fails.
  auto reply = h.call("set_recording_preferences", {{"preferences", record(file / "below")}});
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().get<std::string>().starts_with("Failed to save recording preferences: ")) << reply.error();
  // The new path is already stored although the reply was an error: the record is written before
  // the folder is made.
  EXPECT_EQ(stored()["save_folder"], (file / "below").string());

  // A record the reader refuses never reaches the store.
  auto refused = h.call("set_recording_preferences", {{"preferences", {{"save_folder", "/y"}, {"auto_save", true}}}});
  // The record lacks `file_format`, and this refusal comes before the write, so the path from the
  // failed save above is still there.
  ASSERT_FALSE(refused);
  EXPECT_EQ(stored()["save_folder"], (file / "below").string());
}

// The recordings folder bounds where meeting files are read, written and deleted: the root, or a
// folder holding the program's own data, is refused when set and bounds nothing when an older
// version stored it.
TEST_F(RecordingPreferences, TheRootOrAFolderHoldingTheDataIsNeverARecordingsFolder) {
  const fs::path kept = h.root() / "recordings";
  ASSERT_TRUE(h.call("set_recording_preferences", {{"preferences", record(kept)}}));
  fs::create_directory_symlink("/", h.root() / "link-to-root");
  // The link and the trailing "/." name a refused folder in another spelling, so comparing the
  // path's text alone would let them through.
  for (const fs::path& folder : {fs::path("/"), h.root() / "link-to-root", h.root(), h.data_dir(), fs::path(h.data_dir().string() + "/.")}) {
    SCOPED_TRACE(folder.string());
    auto reply = h.call("set_recording_preferences", {{"preferences", record(folder)}});
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().get<std::string>().starts_with("Failed to save recording preferences: the recordings folder cannot ")) << reply.error();
    // Unlike a folder that cannot be made, these are refused before anything is written.
    EXPECT_EQ(stored()["save_folder"], kept.string());
  }

  const fs::path outside = h.root() / "elsewhere" / "private.wav";
  fs::create_directories(outside.parent_path());
  std::ofstream(outside) << "private";
  for (const fs::path& folder : {fs::path("/"), h.root()}) {
    SCOPED_TRACE(folder.string());
    // Planted directly, because the command would refuse it. The private file lies below both
    // folders, so it would be readable if the stored folder counted.
    store(record(folder));
    const std::string why = "the path is outside the recordings folders and the application data folder";
    EXPECT_EQ(h.call("read_audio_file", {{"filePath", outside.string()}}).error(), "Failed to read audio file: " + why);
    EXPECT_EQ(h.call("save_transcript", {{"filePath", outside.string()}, {"content", "x"}}).error(), "Failed to write transcript: " + why);
  }
  std::ifstream in(outside);
  // The refused transcript write left the content as it was.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "private");
}

// A relative folder would land wherever the program happened to start: it is refused with a
// clear text, and nothing is made. "~" and "~/..." are read as the home folder.
TEST_F(RecordingPreferences, ARelativeFolderIsRefusedAndTildeIsTheHome) {
  const fs::path kept = h.root() / "recordings";
  ASSERT_TRUE(h.call("set_recording_preferences", {{"preferences", record(kept)}}));
  const fs::path before = fs::current_path();
  // From here a relative path would land in the scratch folder, where the checks after the loop
  // look for it. "~bob" counts as relative too: another user's home is not looked up.
  fs::current_path(h.root());
  for (const std::string folder : {"relative-folder", "relative/recordings", "./here", "~bob/recordings"}) {
    SCOPED_TRACE(folder);
    auto reply = h.call("set_recording_preferences", {{"preferences", record(folder)}});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "Failed to save recording preferences: the recordings folder must be a full path, starting with / or ~/");
    EXPECT_EQ(stored()["save_folder"], kept.string());
  }
  EXPECT_FALSE(fs::exists(h.root() / "relative-folder"));
  EXPECT_FALSE(fs::exists(h.root() / "~bob"));

  const fs::path home = h.root() / "home";
  fs::create_directories(home);
  const char* old_home = std::getenv("HOME");
  // Copied before HOME is changed, since setenv may invalidate the pointer that getenv returned.
  const std::optional<std::string> saved_home = old_home ? std::optional<std::string>(old_home) : std::nullopt;
  setenv("HOME", home.c_str(), 1);
  auto tilde = h.call("set_recording_preferences", {{"preferences", record("~")}});
  // A failed first reply is carried over instead of making the second call.
  auto below = tilde ? h.call("set_recording_preferences", {{"preferences", record("~/Recordings/")}}) : tilde;
  // HOME and the working directory belong to the whole process, so both are put back before the
  // assertions on these two replies, which could leave the test early.
  saved_home ? setenv("HOME", saved_home->c_str(), 1) : unsetenv("HOME");
  fs::current_path(before);
  ASSERT_TRUE(tilde) << tilde.error();
  ASSERT_TRUE(below) << below.error();
  // The home folder is written out in full and the trailing slash is gone.
  EXPECT_EQ(stored()["save_folder"], (home / "Recordings").string());
  EXPECT_TRUE(fs::is_directory(home / "Recordings"));
  EXPECT_FALSE(fs::exists(h.root() / "~"));
}

TEST_F(RecordingPreferences, OpeningTheFolderMakesItAgainFirst) {
  const fs::path folder = h.root() / "shown";
  const fs::path opened = h.root() / "opened.txt";
  const fs::path opener = h.root() / "opener.sh";
  // The opener runs on its own: it renames its answer into place, so the file is whole once it exists.
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << opened.string() << ".part' && mv '" << opened.string() << ".part' '"
                        << opened.string() << "'\n";
  fs::permissions(opener, fs::perms::owner_all);
  platform::open_path::set_opener_program(opener.string());
  // Only the record is planted and the folder does not exist yet, so finding it afterwards shows
  // that the command made it.
  store(record(folder));
  ASSERT_TRUE(h.call("open_recordings_folder"));
  EXPECT_TRUE(fs::is_directory(folder));
  ASSERT_TRUE(test_support::eventually([&] { return fs::exists(opened); })) << "the file manager was not started";
  std::ifstream in(opened);
  // The script prints its argument without a newline, so the text has to match exactly.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), folder.string());
  platform::open_path::set_opener_program(std::nullopt);

  EXPECT_EQ(*h.call("get_default_recordings_folder_path"), recording_preferences::get_default_recordings_folder().string());
  EXPECT_TRUE(h.call("select_recording_folder")->is_null());
}

TEST_F(RecordingPreferences, TheBackEndCommands) {
  EXPECT_EQ(*h.call("get_current_audio_backend"), "coreaudio");
  EXPECT_EQ(*h.call("get_available_audio_backends"), json({"screencapturekit", "coreaudio"}));
  EXPECT_EQ(*h.call("get_audio_backend_info"),
            json::parse(R"([{"id":"screencapturekit","name":"ScreenCaptureKit","description":"Apple's ScreenCaptureKit framework - Higher level API with good compatibility"},
                            {"id":"coreaudio","name":"Core Audio","description":"Direct Core Audio API - Lower latency, more control over audio pipeline"}])"));
  // Starts from the other back end, so that "core_audio" is a real switch; the next two names
  // select what is already current.
  ASSERT_TRUE(h.call("set_audio_backend", {{"backend", "ScreenCaptureKit"}}));
  for (const char* name : {"core_audio", "COREAUDIO", "coreaudio"}) {  // the current one again is fine
    ASSERT_TRUE(h.call("set_audio_backend", {{"backend", name}})) << name;
    EXPECT_EQ(*h.call("get_current_audio_backend"), "coreaudio");
  }
  ASSERT_TRUE(h.call("set_audio_backend", {{"backend", "screencapturekit"}}));
  // Case and the underscore are accepted, a space is not.
  auto refused = h.call("set_audio_backend", {{"backend", "core audio"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Invalid backend: core audio");
  EXPECT_EQ(*h.call("get_current_audio_backend"), "screencapturekit");
}

// --- storage status and meeting language ---

TEST(RecordingHealth, TheMeetingLanguageTakesOnlyTheKnownCodes) {
  test_support::CommandHarness h;
  // A preference other than "auto" tells the two apart: without a choice for the recording the
  // preference is read, while a missing or null language sets "auto".
  set_language_preference_internal("auto-translate");
  recording_health::reset_recording_language();
  EXPECT_EQ(recording_health::recording_language(), "auto-translate");
  for (const json& args : {json::object(), json{{"language", nullptr}}}) {
    ASSERT_TRUE(h.call("set_recording_language", args));
    EXPECT_EQ(recording_health::recording_language(), "auto");  // "auto" itself, not the preference
  }
  ASSERT_TRUE(h.call("set_recording_language", {{"language", "de"}}));
  // The match is exact: capitals, a region suffix, an empty text and even the well-formed "fr" are
  // refused, and "de" stays in force.
  for (const char* refused : {"DE", "en-US", "fr", ""}) {
    auto reply = h.call("set_recording_language", {{"language", refused}});
    ASSERT_FALSE(reply) << refused;
    EXPECT_EQ(reply.error(), std::string("Unsupported meeting language: ") + refused);
  }
  EXPECT_EQ(recording_health::recording_language(), "de");
  recording_health::reset_recording_language();
  EXPECT_EQ(recording_health::recording_language(), "auto-translate");
}

TEST(RecordingHealth, FreeSpaceIsMeasuredAtTheNearestFolderThatExists) {
  test_support::CommandHarness h;
  const auto dir = recording_health::recordings_dir(h.app());
  EXPECT_TRUE(fs::exists(dir) || dir.empty()) << dir;
  const auto status = h.call("recording_storage_status");
  ASSERT_TRUE(status) << status.error();
  ASSERT_TRUE((*status)["freeBytes"].is_number_unsigned()) << status->dump();
  EXPECT_GT((*status)["freeBytes"].get<std::uint64_t>(), 0u);

  EXPECT_GT(recording_health::free_bytes_at(h.root()).value_or(0), 0u);
  // This function does not climb to a parent: a missing folder has no answer, even though its
  // parent was just measured.
  EXPECT_EQ(recording_health::free_bytes_at(h.root() / "missing"), std::nullopt);
  // The length, 6, keeps the NUL and the "x". Cut at the NUL, the path would be "/tmp" and could
  // give a number.
  EXPECT_EQ(recording_health::free_bytes_at(fs::path(std::string("/tmp\0x", 6))), std::nullopt);
}

}  // namespace
}  // namespace app_lib::audio
