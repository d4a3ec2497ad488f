// What an import accepts before any work starts: the meeting date a page gives (local noon of a
// plain date, in the zone the system names), the file a dialog hands back, and the checks on a
// chosen file that need no decoding.
#include "audio/import/import_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

#include "support/scratch_dir.h"

namespace app_lib::audio::import {
namespace {

namespace fs = std::filesystem;
using brisel_core::database::parse_db_time;
using brisel_core::database::to_db_text;

// Sets TZ for one test and puts back what was there.
class LocalZone {
 public:
  explicit LocalZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~LocalZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(ParseMeetingDate, ReadsInstantsDatesAndBlanks) {
  LocalZone zone("Europe/Copenhagen");
  struct Case {
    std::optional<std::string> given;
    std::optional<std::string> stored;  // none: no date
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
      // An instant is taken as it stands, whatever the local zone.
      {"2024-05-01T08:30:00+02:00", "2024-05-01T06:30:00+00:00"},
      {" 2024-05-01T08:30:00Z ", "2024-05-01T08:30:00+00:00"},
      // A date means local noon: summer and winter time, and the day the clocks go forward.
      {"2024-06-01", "2024-06-01T10:00:00+00:00"},
      {"2024-01-15", "2024-01-15T11:00:00+00:00"},
      {"2024-03-31", "2024-03-31T10:00:00+00:00"},
      {"2024-10-27", "2024-10-27T11:00:00+00:00"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_meeting_date(c.given);
    ASSERT_TRUE(parsed) << c.given.value_or("(none)") << ": " << parsed.error();
    ASSERT_EQ(parsed->has_value(), c.stored.has_value()) << c.given.value_or("(none)");
    if (c.stored) {
      EXPECT_EQ(to_db_text(**parsed), *c.stored) << *c.given;
    }
  }
}

TEST(ParseMeetingDate, RefusesWhatIsNoDate) {
  LocalZone zone("Europe/Copenhagen");
  for (const std::string bad : {"2024-02-30", "yesterday", "2024-13-01", "2024-05-01 extra", "01/05/2024"}) {
    auto parsed = parse_meeting_date(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error(), "'" + bad + "' is not a date (expected YYYY-MM-DD)");
  }
  // The text quoted is the trimmed one.
  EXPECT_EQ(parse_meeting_date(" 2024-02-30 ").error(), "'2024-02-30' is not a date (expected YYYY-MM-DD)");
}

TEST(ParseMeetingDate, RefusesADayThatNeverHappenedLocally) {
  // Samoa moved across the date line and skipped 30 December 2011 entirely.
  LocalZone zone("Pacific/Apia");
  auto parsed = parse_meeting_date("2011-12-30");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error(), "'2011-12-30' is not a valid local date");
  // The days around it exist: noon at -10:00 before, +14:00 after.
  EXPECT_EQ(to_db_text(**parse_meeting_date("2011-12-29")), "2011-12-29T22:00:00+00:00");
  EXPECT_EQ(to_db_text(**parse_meeting_date("2011-12-31")), "2011-12-30T22:00:00+00:00");
}

TEST(PickedPath, TurnsFileUrlsIntoPathsAndRefusesOthers) {
  EXPECT_EQ(*picked_path("/home/me/talk.wav"), "/home/me/talk.wav");
  EXPECT_EQ(*picked_path("file:///home/me/my%20talk.wav"), "/home/me/my talk.wav");
  auto remote = picked_path("https://example.com/talk.wav");
  ASSERT_FALSE(remote);
  EXPECT_TRUE(remote.error().starts_with("Could not open the chosen file: ")) << remote.error();
}

class ValidateFile : public ::testing::Test {
 protected:
  fs::path write(const std::string& name, const std::string& bytes) {
    const fs::path file = dir_.path() / name;
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
  }
  brisel_core::test_support::ScratchDir dir_;
};

TEST_F(ValidateFile, RefusesMissingUnsupportedAndEmptyFiles) {
  const std::string supported =
      "mp4, m4a, m4b, mov, 3gp, wav, mp3, flac, ogg, oga, opus, aac, aiff, aif, caf, amr, 3ga, mkv, webm, wma, srt, vtt, txt";
  const fs::path missing = dir_.path() / "gone.wav";
  EXPECT_EQ(validate_audio_file(missing).error(), "File does not exist: " + missing.string());
  EXPECT_EQ(validate_audio_file(write("talk.mpeg", "x")).error(), "Unsupported format: .mpeg. Supported: " + supported);
  EXPECT_EQ(validate_audio_file(write("talk", "x")).error(), "Unsupported format: .. Supported: " + supported);
  EXPECT_EQ(validate_audio_file(write("empty.wav", "")).error(),
            "The file is empty (0 bytes). If it lives in iCloud or another cloud folder, wait for it to finish downloading and "
            "try again.");
}

TEST_F(ValidateFile, DescribesATranscriptByItsParsedLength) {
  const fs::path file = write("Minutes.TXT", "First line.\nSecond line.\n");
  auto info = validate_audio_file(file);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->format, "TXT");
  EXPECT_EQ(info->filename, "Minutes");
  EXPECT_EQ(info->path, file.string());
  EXPECT_EQ(info->size_bytes, 25u);
  EXPECT_GT(info->duration_seconds, 0.0);

  const fs::path srt = write("cues.srt", "1\n00:00:01,000 --> 00:01:05,500\nHello\n");
  EXPECT_DOUBLE_EQ(validate_audio_file(srt)->duration_seconds, 65.5);
  // A transcript without text is the reader's failure.
  EXPECT_EQ(validate_audio_file(write("blank.txt", " \n\n\t\n")).error(), "The transcript file has no text in it");
}

}  // namespace
}  // namespace app_lib::audio::import
