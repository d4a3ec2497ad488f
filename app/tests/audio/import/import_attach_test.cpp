// Attaching a recording to a meeting through the command, as the meeting page calls it: a real
// database, real files in a temporary folder, and the dialog played by a managed picker.
#include "audio/import/import_attach.h"

#include <gtest/gtest.h>

#include <fstream>

#include "audio/import/import_run.h"
#include "database/manager.h"
#include "support/answering_desktop.h"
#include "support/command_harness.h"
#include "support/files.h"

namespace app_lib::audio::import {
namespace {

namespace fs = std::filesystem;
using test_support::CommandHarness;

// A WAV file of `samples` of silence at 16 kHz.
void write_silent_wav(const fs::path& file, std::uint32_t samples) {
  // Appends the n lowest bytes of v, lowest first, as WAV headers want them: 16000 is 0x3E80, so
  // with n = 4 it becomes 80 3E 00 00. n may be at most 4, the width of v.
  auto le = [](std::string& out, std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  std::string out = "RIFF";
  // The RIFF size leaves out the first 8 bytes of the file: 36 bytes of header remain, plus 2
  // bytes a sample. 48000 samples give 96036.
  le(out, 36 + samples * 2, 4);
  out += "WAVEfmt ";
  // The format block in order: its length 16, PCM (1), one channel, 16000 samples a second, 32000
  // bytes a second (16000 times 2), 2 bytes a frame, 16 bits a sample. The rates and widths must
  // agree with each other and with the data size below.
  le(out, 16, 4), le(out, 1, 2), le(out, 1, 2), le(out, 16000, 4), le(out, 32000, 4), le(out, 2, 2), le(out, 16, 2);
  out += "data";
  le(out, samples * 2, 4);
  out.append(samples * 2, '\0');
  // The temporary stream closes at the end of this statement, so the file is complete on disk when
  // the function returns.
  std::ofstream(file, std::ios::binary) << out;
}

using brisel_core::test_support::read_file;

// Each case gets its own harness root, database and three-second source file. The cases add
// meetings straight into the table, call the command by name, and then read back the folder, the
// row and the events.
class AttachRecording : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = h_.open_database();
    ASSERT_TRUE(db_);
    auto env = std::make_shared<ImportEnv>();
    // New meeting folders go below this path. It is only named here, not created, so a case can
    // tell from its absence that a refused call made nothing.
    env->recordings_folder = h_.root() / "recordings";
    ASSERT_TRUE(h_.app().state().manage(env));
    source_ = h_.root() / "Call.WAV";
    // 48000 samples at 16000 a second are the 3.0 seconds that the cases expect. The upper-case
    // extension of the source shows that the copy's name is put in lower case.
    write_silent_wav(source_, 48'000);
  }
  // Without a folder the column is stored as NULL. The folder itself is not created, so a case may
  // also name one that does not exist.
  void meeting(const std::string& id, std::optional<fs::path> folder) {
    auto conn = db_->pool()->acquire();
    ASSERT_TRUE(conn);
    auto added = (*conn)->execute(
        "INSERT INTO meetings (id, title, created_at, updated_at, folder_path, source) VALUES (?, 'Board call', "
        "'2026-07-20T10:00:00+00:00', '2026-07-20T10:00:00+00:00', ?, 'import')",
        {id, folder ? brisel_core::database::Value(folder->string()) : brisel_core::database::Value(brisel_core::database::Null{})});
    ASSERT_TRUE(added);
  }
  // Reads the row afresh on each call, so it shows what the command stored. A NULL column and a
  // failed query both come out as nullopt.
  std::optional<std::string> folder_of(const std::string& id) {
    auto conn = db_->pool()->acquire();
    auto v = (*conn)->fetch_one<std::optional<std::string>>("SELECT folder_path AS v FROM meetings WHERE id = ?", {id},
                                                            [](const brisel_core::database::Row& r) { return r.optional_text("v"); });
    return v ? *v : std::nullopt;
  }
  // Plays the user in the dialog from now on: answers `choice`, noting the filter shown.
  void choose(std::optional<fs::path> choice) {
    choice_ = std::move(choice);
    // The picker reads choice_ through this at the time it is asked, so one picker serves all
    // later calls, and a second choose() only has to change the member.
    if (picker_) return;
    picker_ = std::make_shared<test_support::AnsweringDesktop>();
    picker_->pick = [this](const std::string& name, const std::vector<std::string>& extensions) {
      filter_name_ = name;
      filter_ = extensions;
      return choice_;
    };
    h_.app().set_desktop(picker_);
  }
  // Looks at the events sent so far and does not wait, which suits the checks that nothing was
  // announced. A case that expects the event uses wait_for_event instead.
  bool attached_event_sent() const {
    for (const auto& e : h_.events()) {
      if (e.name == "recording-attached") return true;
    }
    return false;
  }

  CommandHarness h_;
  std::shared_ptr<brisel_core::database::DatabaseManager> db_;
  fs::path source_;
  std::shared_ptr<test_support::AnsweringDesktop> picker_;
  std::optional<fs::path> choice_;
  std::string filter_name_;
  std::vector<std::string> filter_;
};

TEST_F(AttachRecording, CopiesIntoTheMeetingsFolderNotesItAndAnnouncesIt) {
  const fs::path folder = h_.root() / "Board call";
  fs::create_directories(folder);
  // The folder already has metadata with a name and a duration of 0. Afterwards the duration must
  // be replaced and the name kept, which shows that the file is updated and not written anew.
  std::ofstream(folder / "metadata.json") << R"({"meeting_name": "Board call", "duration_seconds": 0})";
  meeting("m1", folder);

  auto reply = h_.call("attach_recording_command", {{"meetingId", "m1"}, {"sourcePath", source_.string()}});
  ASSERT_TRUE(reply) << reply.error().dump();
  EXPECT_EQ((*reply)["duration_seconds"], 3.0);
  EXPECT_EQ((*reply)["format"], "WAV");
  // The extension in lower case; nothing else is left in the folder.
  EXPECT_EQ(read_file(folder / "audio.wav"), read_file(source_));
  EXPECT_FALSE(fs::exists(folder / ".audio.wav.tmp"));
  EXPECT_EQ(folder_of("m1"), folder.string());
  const auto metadata = nlohmann::json::parse(read_file(folder / "metadata.json"));
  EXPECT_EQ(metadata["audio_file"], "audio.wav");
  EXPECT_EQ(metadata["duration_seconds"], 3.0);
  EXPECT_EQ(metadata["meeting_name"], "Board call");
  auto event = h_.wait_for_event("recording-attached");
  ASSERT_TRUE(event);
  // The whole payload is compared, so an extra or a missing field fails too.
  EXPECT_EQ(event->payload, (nlohmann::json{{"meetingId", "m1"}, {"duration_seconds", 3.0}}));
}

// The meeting has no folder, so the copy is looked for where the command noted it in the row. The
// name of the source must not reach the copy, which is plain audio.wav.
TEST_F(AttachRecording, AFileWhoseNameHoldsALineBreakIsAttached) {
  meeting("m1", std::nullopt);
  const fs::path odd = h_.root() / "Call\nrecorded.wav";
  fs::copy_file(source_, odd);
  auto reply = h_.call("attach_recording_command", {{"meetingId", "m1"}, {"sourcePath", odd.string()}});
  ASSERT_TRUE(reply) << reply.error().dump();
  EXPECT_EQ((*reply)["duration_seconds"], 3.0);
  const auto folder = folder_of("m1");
  ASSERT_TRUE(folder);
  EXPECT_EQ(read_file(fs::path(*folder) / "audio.wav"), read_file(source_));
}

TEST_F(AttachRecording, AMeetingWithoutAFolderThatExistsGetsANewOne) {
  // This path is stored in the row but never created on disk, so it stands for a folder that was
  // removed. The second meeting has no path at all; both must end in the same way.
  meeting("gone", h_.root() / "deleted long ago");
  meeting("none", std::nullopt);
  for (const std::string id : {"gone", "none"}) {
    SCOPED_TRACE(id);
    auto reply = h_.call("attach_recording_command", {{"meetingId", id}, {"sourcePath", source_.string()}});
    ASSERT_TRUE(reply) << reply.error().dump();
    const auto folder = folder_of(id);
    ASSERT_TRUE(folder);
    EXPECT_EQ(fs::path(*folder).parent_path(), h_.root() / "recordings");
    EXPECT_TRUE(fs::exists(fs::path(*folder) / "audio.wav"));
  }
  // Both meetings share one title, so their new folders must still be kept apart, or the second
  // recording would land in the folder of the first.
  EXPECT_NE(folder_of("gone"), folder_of("none"));
}

// Runs every refusal first and checks the state once at the end, so a trace left by one of the
// calls shows there.
TEST_F(AttachRecording, RefusalsLeaveEverythingAsItWas) {
  const fs::path full = h_.root() / "Has audio";
  fs::create_directories(full);
  std::ofstream(full / "audio.mp3") << "recorded";
  meeting("full", full);
  meeting("empty", std::nullopt);
  // The order of the checks shows in the cases: a text extension is refused although the file is
  // missing, while an unknown meeting is reported only for a source that can be read.
  const struct {
    const char* name;
    std::string meeting;
    fs::path source;
    std::string error;
  } cases[] = {
      // Refused before the file is read: these files do not exist.
      {"srt", "empty", h_.root() / "notes.srt", "That is a text file. Choose an audio or video recording."},
      {"VTT", "empty", h_.root() / "notes.VTT", "That is a text file. Choose an audio or video recording."},
      {"Txt", "empty", h_.root() / "notes.Txt", "That is a text file. Choose an audio or video recording."},
      {"a recording already there", "full", source_, "This meeting already has a recording"},
      {"an unknown meeting, after validation", "nope", source_, "Meeting not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = h_.call("attach_recording_command", {{"meetingId", c.meeting}, {"sourcePath", c.source.string()}});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.error);
  }
  // The validation's own failure comes before the meeting is looked up.
  auto missing = h_.call("attach_recording_command", {{"meetingId", "nope"}, {"sourcePath", (h_.root() / "missing.wav").string()}});
  ASSERT_FALSE(missing);
  // Both the meeting and the file are missing here. The error must be about the file, so it is
  // enough that it is not the one about the meeting.
  EXPECT_NE(missing.error(), "Meeting not found");

  EXPECT_EQ(read_file(full / "audio.mp3"), "recorded");
  // The one entry is the old audio.mp3, so no copy and no temporary file was left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(full), fs::directory_iterator()), 1);
  EXPECT_EQ(folder_of("empty"), std::nullopt);
  EXPECT_FALSE(fs::exists(h_.root() / "recordings"));
  EXPECT_FALSE(attached_event_sent());
}

TEST_F(AttachRecording, TheDialogOffersRecordingsAndClosingItAnswersNull) {
  meeting("m", std::nullopt);
  choose(std::nullopt);
  // With no sourcePath the command asks the dialog. Closing it is an answer and not an error,
  // hence a reply that holds null.
  auto closed = h_.call("attach_recording_command", {{"meetingId", "m"}});
  ASSERT_TRUE(closed) << closed.error().dump();
  EXPECT_TRUE(closed->is_null());
  EXPECT_EQ(filter_name_, "Audio");
  EXPECT_EQ(filter_, (std::vector<std::string>(AUDIO_EXTENSIONS.begin(), AUDIO_EXTENSIONS.end())));
  // This check has to come before the second call, which does send the event.
  EXPECT_FALSE(attached_event_sent());

  choose(source_);
  auto chosen = h_.call("attach_recording_command", {{"meetingId", "m"}});
  ASSERT_TRUE(chosen) << chosen.error().dump();
  EXPECT_EQ((*chosen)["duration_seconds"], 3.0);
  EXPECT_TRUE(h_.wait_for_event("recording-attached"));
}

// The last case ends in two bytes that cannot occur in UTF-8, so that extension is treated like a
// missing one and the name falls back to mp4.
TEST(AttachedRecordingName, LowerCaseExtensionElseMp4) {
  EXPECT_EQ(attached_recording_name("/x/Call.M4A"), "audio.m4a");
  EXPECT_EQ(attached_recording_name("/x/Call"), "audio.mp4");
  EXPECT_EQ(attached_recording_name("/x/Call.\xff\xfe"), "audio.mp4");
}

}  // namespace
}  // namespace app_lib::audio::import
