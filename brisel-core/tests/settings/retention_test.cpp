// Retention one meeting or one folder at a time: the settings, the start and expiry of a meeting,
// its audio files, the folder rule and the deletions it guards, and the byte count of a folder.

#include "settings/retention.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "retention_fixture.h"

namespace {
namespace retention_test {

using namespace brisel_core::settings::retention;
using namespace brisel_core::settings::retention::test;
namespace database = brisel_core::database;

class Retention : public RetentionFixture {};

TEST_F(Retention, SettingsReadWithDefaultsAndOnlyExactTexts) {
  auto read = [&] {
    const auto s = load_settings(pool());
    return std::string(s.audio.text()) + "/" + std::string(s.text.text()) + "/" + (s.delete_audio_after_outcome ? "on" : "off");
  };
  EXPECT_EQ(read(), "keep/keep/off");
  struct Case {
    std::string_view audio, text, flag, expected;
  };
  for (const Case& c : {Case{"7d", "90d", "true", "7d/90d/on"}, Case{"30D", " 7d", "True", "keep/keep/off"},
                        Case{"seven days", "keep", "1", "keep/keep/off"}, Case{"30d", "", "false", "30d/keep/off"}}) {
    set("retention_audio", c.audio);
    set("retention_text", c.text);
    set("delete_audio_after_outcome", c.flag);
    EXPECT_EQ(read(), c.expected) << c.audio << " " << c.text << " " << c.flag;
  }
  std::string json;
  load_settings(pool()).write_json(json);
  EXPECT_EQ(json, R"({"audio":"30d","text":"keep","deleteAudioAfterOutcome":false})");
}

TEST_F(Retention, SetRetentionWritesInOrderAndStopsAtTheFirstUnknownPeriod) {
  ASSERT_TRUE(set_retention(pool(), "7d", std::nullopt, std::nullopt));
  EXPECT_EQ(brisel_core::settings::kv::get_setting(pool(), "retention_audio"), "7d");
  EXPECT_EQ(brisel_core::settings::kv::get_setting(pool(), "retention_text"), std::nullopt);
  EXPECT_EQ(brisel_core::settings::kv::get_setting(pool(), "delete_audio_after_outcome"), std::nullopt);

  // The audio value is written before the text one is refused; the flag is never reached.
  EXPECT_EQ(set_retention(pool(), "90d", "30D", true).error(), "Unknown period: 30D");
  EXPECT_EQ(brisel_core::settings::kv::get_setting(pool(), "retention_audio"), "90d");
  EXPECT_EQ(brisel_core::settings::kv::get_setting(pool(), "delete_audio_after_outcome"), std::nullopt);
  EXPECT_EQ(set_retention(pool(), " 7d", std::nullopt, std::nullopt).error(), "Unknown period:  7d");

  ASSERT_TRUE(set_retention(pool(), std::nullopt, "keep", false));
  EXPECT_EQ(brisel_core::settings::kv::get_setting(pool(), "delete_audio_after_outcome"), "false");
  pool().close();
  EXPECT_EQ(set_retention(pool(), "7d", std::nullopt, std::nullopt).error(), "attempted to acquire a connection on a closed pool");
}

TEST_F(Retention, StartComesFromAnRfc3339StartedAtElseFromCreatedAt) {
  Row row;
  row.created_at = at("2026-07-01T00:00:00Z");
  struct Case {
    std::optional<std::string> started_at;
    std::string_view start;
  };
  for (const Case& c : {Case{"2026-07-02T10:00:00+02:00", "2026-07-02T08:00:00Z"}, Case{"2026-07-02t08:00:00.5z", "2026-07-02T08:00:00.5Z"},
                        Case{std::nullopt, "2026-07-01T00:00:00Z"}, Case{"", "2026-07-01T00:00:00Z"},
                        Case{"2026-07-02 08:00:00", "2026-07-01T00:00:00Z"}, Case{"2026-07-02T08:00Z", "2026-07-01T00:00:00Z"},
                        Case{"yesterday", "2026-07-01T00:00:00Z"}}) {
    row.started_at = c.started_at;
    EXPECT_EQ(row.start(), at(c.start)) << c.started_at.value_or("(none)");
  }
}

TEST_F(Retention, APeriodExpiresOnlyAnAgeStrictlyGreaterThanIt) {
  Row row;
  row.created_at = now - std::chrono::seconds(604'800);
  EXPECT_FALSE(expires(Period::SevenDays, row, now));
  EXPECT_TRUE(expires(Period::SevenDays, row, now + std::chrono::nanoseconds(1)));
  EXPECT_FALSE(expires(Period::ThirtyDays, row, now + std::chrono::hours(24 * 23)));  // exactly 30 days
  row.created_at = at("1700-01-01T00:00:00Z");  // ages beyond what nanoseconds can count
  EXPECT_TRUE(expires(Period::NinetyDays, row, now));
  EXPECT_FALSE(expires(Period::Keep, row, now));
}

TEST_F(Retention, AudioFilesAreRegularFilesDirectlyInTheFolderWithAnAudioExtension) {
  const auto folder = folder_with(root(), "m", {"a.MP4", "b.wav", "c.Opus", "notes.txt", "summary.md", ".mp4", "noext", "sub/d.mp3"});
  fs::create_directories(folder / "dir.wav");
  write_file(outside() / "target.bin", "data");
  fs::create_symlink(outside() / "target.bin", folder / "link.ogg");
  fs::create_symlink(outside() / "missing.bin", folder / "dangling.mp3");

  std::vector<std::string> names;
  for (const auto& p : audio_files_in(folder)) names.push_back(p.filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.MP4", "b.wav", "c.Opus", "link.ogg"}));
  EXPECT_TRUE(audio_files_in(outside() / "no-such-folder").empty());

  Row row;
  EXPECT_TRUE(row.audio_files().empty());
  row.folder_path = folder.string() + std::string(1, '\0') + "x";  // a NUL byte never names a folder
  EXPECT_TRUE(row.audio_files().empty());
  row.folder_path = folder.string();
  EXPECT_EQ(row.audio_files().size(), 4u);
}

TEST_F(Retention, InsideMeansStrictlyBelowARootAfterResolvingLinks) {
  fs::create_directories(root() / "m" / "deeper");
  fs::create_directories(tree_root() / "recordings-other" / "m");
  fs::create_symlink(outside(), root() / "escape");
  fs::create_symlink(root() / "m", outside() / "way-in");
  struct Case {
    fs::path path;
    bool inside;
  };
  for (const Case& c : {Case{root() / "m", true}, Case{root() / "m" / "deeper", true}, Case{root(), false}, Case{root() / "m" / "..", false},
                        Case{root() / "m" / ".." / "m", true}, Case{root() / "missing", false}, Case{root() / "escape", false},
                        Case{outside() / "way-in", true}, Case{tree_root() / "recordings-other" / "m", false}}) {
    EXPECT_EQ(inside_roots(c.path, roots()), c.inside) << c.path;
  }
  // A root that cannot be resolved is skipped; the next one still counts.
  EXPECT_TRUE(inside_roots(root() / "m", {outside() / "not-there", root()}));
  EXPECT_FALSE(inside_roots(root() / "m", {}));
}

// Sets the immutable flag, which keeps even the superuser from removing the file; cleared on exit.
class Immutable {
 public:
  explicit Immutable(const fs::path& file) : file_(file) { ok_ = flag(true); }
  ~Immutable() {
    if (ok_) flag(false);
  }
  bool ok() const { return ok_; }

 private:
  bool flag(bool on) {
    const int fd = ::open(file_.c_str(), O_RDONLY);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
  }
  fs::path file_;
  bool ok_ = false;
};

TEST_F(Retention, DeleteAudioRemovesOnlyAudioOfTheProgramsFoldersAndCountsWhatWent) {
  // A folder that is not the program's (one holding the user's files outside the roots, a link to
  // a meeting's folder, a recordings folder): nothing is removed and nothing is logged.
  Row row;
  const auto users = folder_with(outside(), "m", {"a.mp4", "letter.odt"});
  fs::create_symlink(users, root() / "escape-link");
  for (const auto& folder : {users, root() / "escape-link", root()}) {
    row.folder_path = folder.string();
    EXPECT_EQ(delete_audio(row, roots()), 0u) << folder;
  }
  EXPECT_EQ(entries(users), (std::vector<std::string>{"a.mp4", "letter.odt"}));
  EXPECT_TRUE(logged().empty());
  // A meeting's folder outside the roots (saved into a recordings folder the user has left, or
  // followed out of one) holding only what the meeting wrote loses its audio like any other.
  const auto earlier = folder_with(outside(), "earlier", {"audio.mp4", "meeting.md"});
  row.folder_path = earlier.string();
  EXPECT_EQ(delete_audio(row, roots()), 1u);
  EXPECT_EQ(entries(earlier), (std::vector<std::string>{"meeting.md"}));

  const auto inside = folder_with(root(), "m", {"a.mp4", "b.wav", "c.m4a", "summary.md", "transcripts.json"});
  write_file(outside() / "target.wav", "data");
  fs::create_symlink(outside() / "target.wav", inside / "link.mp3");
  row.folder_path = inside.string();
  const Immutable locked(inside / "c.m4a");
  if (!locked.ok()) GTEST_SKIP() << "this file system cannot lock a file against removal";

  EXPECT_EQ(delete_audio(row, roots()), 3u);
  EXPECT_EQ(entries(inside), (std::vector<std::string>{"c.m4a", "summary.md", "transcripts.json"}));
  EXPECT_EQ(entries(outside()), (std::vector<std::string>{"earlier", "m", "target.wav"}));  // a link goes, its target stays
  ASSERT_EQ(logged().size(), 1u);
  EXPECT_EQ(logged()[0], "retention: could not delete \"" + (inside / "c.m4a").string() + "\": Operation not permitted");
}

TEST_F(Retention, RemoveSessionFilesTakesOnlyWhatTheMeetingWrote) {
  const auto kept = folder_with(root(), "kept", {"audio.MP4", "meeting.Md", "metadata.json", "notes.txt", ".checkpoints/part-1.mp4",
                                                 ".checkpoints/inner.md", ".Checkpoints/x.mp4", "sub/y.mp4"});
  const auto target = folder_with(outside(), "checkpoint-target", {"precious.mp4"});
  const auto linked = folder_with(root(), "linked", {"audio.wav"});
  fs::create_symlink(target, linked / ".checkpoints");
  const auto clean = folder_with(root(), "clean", {"audio.wav", "transcripts.json", ".checkpoints/c.mp4"});

  remove_session_files(kept, roots());
  EXPECT_EQ(entries(kept), (std::vector<std::string>{".Checkpoints", "notes.txt", "sub"}));
  remove_session_files(linked, roots());
  EXPECT_EQ(entries(linked), (std::vector<std::string>{"(gone)"}));
  EXPECT_EQ(entries(target), (std::vector<std::string>{"precious.mp4"}));
  remove_session_files(clean, roots());
  EXPECT_EQ(entries(clean), (std::vector<std::string>{"(gone)"}));
  EXPECT_TRUE(logged().empty());

  // Outside the roots a folder is the program's only while it holds nothing but the meeting's
  // files; a recordings folder never is.
  const auto away = folder_with(outside(), "away", {"audio.wav", "notes.txt"});
  const auto earlier = folder_with(outside(), "earlier", {"audio.wav", "meeting.md"});
  for (const auto& folder : {away, earlier, root(), root() / "kept" / "..", root() / "missing"}) remove_session_files(folder, roots());
  EXPECT_EQ(entries(away), (std::vector<std::string>{"audio.wav", "notes.txt"}));
  EXPECT_EQ(entries(earlier), (std::vector<std::string>{"(gone)"}));
  EXPECT_EQ(entries(kept), (std::vector<std::string>{".Checkpoints", "notes.txt", "sub"}));
  ASSERT_EQ(logged().size(), 4u);
  EXPECT_EQ(logged()[0], "retention: not touching \"" + away.string() + "\", outside the recordings folders");
}

// A meeting folder that is not a folder (a file stored as one, a pipe, a link to a file) is left
// alone, whatever its name: only a folder's contents and the folder itself go.
TEST_F(Retention, RemoveSessionFilesActsOnlyOnAFolder) {
  const auto other = folder_with(root(), "other", {"audio.mp4"});
  const auto fifo = root() / "pipe.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(other / "audio.mp4", root() / "link.md");
  for (const auto& named : {other / "audio.mp4", fifo, root() / "link.md"}) {
    remove_session_files(named, roots());
    EXPECT_TRUE(fs::exists(fs::symlink_status(named))) << named;
  }
  EXPECT_EQ(entries(other), (std::vector<std::string>{"audio.mp4"}));
}

TEST_F(Retention, FolderBytesFollowsLinkedFoldersOnceAndEndsOnALoop) {
  const auto folder = root() / "m";
  write_file(folder / "a.wav", std::string(1000, 'a'));
  write_file(folder / "sub" / "b.bin", std::string(200, 'b'));
  write_file(outside() / "shared" / "c.bin", std::string(30, 'c'));
  fs::create_symlink(outside() / "shared", folder / "shared-link");
  fs::create_symlink(outside() / "shared", folder / "sub" / "shared-again");
  fs::create_symlink(folder, folder / "sub" / "loop");
  const std::string file_target = (folder / "a.wav").string();
  fs::create_symlink(file_target, folder / "file-link");

  // A link to a file counts as the link (its own length); each folder once, whatever links reach it.
  EXPECT_EQ(folder_bytes(folder), 1000u + 200u + 30u + file_target.size());
  EXPECT_EQ(folder_bytes(folder / "a.wav"), 0u);
  EXPECT_EQ(folder_bytes(outside() / "missing"), 0u);
}

}  // namespace retention_test
}  // namespace
