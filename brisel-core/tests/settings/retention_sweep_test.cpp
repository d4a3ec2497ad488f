// The retention passes over all meetings, on a real database and a real folder tree: the preview
// counts, the sweep, deleting a meeting's rows, the view with its hold list, the storage summary,
// holds, and deleting audio after an outcome.

#include "settings/retention_sweep.h"

#include "retention_fixture.h"

#include <fstream>
#include <future>
#include <iterator>

#include "recording/meeting_places.h"
#include "sync/clock.h"

namespace {
namespace retention_sweep_test {

using namespace brisel_core::settings::retention;
using namespace brisel_core::settings::retention::test;
namespace database = brisel_core::database;

class RetentionSweep : public RetentionFixture {
 protected:
  std::int64_t count(std::string_view sql, std::string_view id) {
    return ok(read_one<std::int64_t>(sql, {id}, +[](const database::Row& r) { return r.integer("n"); }));
  }
  std::string view_json() { return ok(view(pool())).to_json(); }
};

TEST_F(RetentionSweep, DefaultSettingsDeleteNothingAndShowNothingDue) {
  add("m-ancient", kDay * 4000, folder_with(root(), "ancient", {"audio.mp4"}));
  EXPECT_EQ(ok(sweep(pool(), roots(), now)).debug_text(), "SweepReport { recordings_deleted: 0, sessions_deleted: 0 }");
  EXPECT_TRUE(exists("m-ancient"));
  EXPECT_EQ(entries(root() / "ancient"), (std::vector<std::string>{"audio.mp4"}));
  const auto counts = impact(ok(rows(pool())), load_settings(pool()), now);
  EXPECT_EQ(counts.sessions + counts.recordings, 0u);
  EXPECT_EQ(view_json(), R"({"settings":{"audio":"keep","text":"keep","deleteAudioAfterOutcome":false},"nextCount":0,"nextDate":null,"holds":[]})");
  EXPECT_TRUE(logged().empty());
}

TEST_F(RetentionSweep, ExpiredMeetingsGoWholeAndExpiredAudioGoesFromTheProgramsFoldersOnly) {
  set("retention_text", "30d");
  set("retention_audio", "7d");
  add("m-old", kDay * 31, folder_with(root(), "old", {"audio.mp4", "meeting.md", "transcripts.json", "notes.txt", ".checkpoints/p1.mp4"}));
  add("m-old-clean", kDay * 31, folder_with(root(), "old-clean", {"audio.wav", "metadata.json"}));
  // Outside the roots (a recordings folder the user has left, a folder the recording followed):
  // the program's while it holds only what the meeting wrote, the user's once it holds more.
  add("m-outside", kDay * 31, folder_with(outside(), "outside-old", {"audio.mp4", "meeting.md"}));
  add("m-outside-users", kDay * 31, folder_with(outside(), "outside-users", {"audio.mp4", "meeting.md", "letter.odt"}));
  add("m-no-folder", kDay * 31);
  add("m-held", kDay * 400, folder_with(root(), "held", {"audio.mp4", "meeting.md"}), /*held=*/true);
  add("m-audio", kDay * 8, folder_with(root(), "audio", {"audio.mp4", "meeting.md"}));
  add("m-audio-outside", kDay * 8, folder_with(outside(), "outside-audio", {"audio.mp4"}));
  add("m-exactly-7d", std::chrono::seconds(604'800), folder_with(root(), "exact", {"audio.mp4"}));
  add("m-exactly-30d", std::chrono::seconds(2'592'000));
  run("INSERT INTO transcripts (id, meeting_id, transcript, timestamp) VALUES ('t1', 'm-old', 'hello', '00:00')");
  run("INSERT INTO summary_processes (meeting_id, status, created_at, updated_at) VALUES ('m-old', 'completed', 'x', 'x')");
  run("INSERT INTO meeting_markers (id, meeting_id, t, created_at) VALUES ('k1', 'm-old', 1.0, 'x')");

  // The preview applies no folder rule: the recording outside the roots counts too.
  const auto counts = impact(ok(rows(pool())), load_settings(pool()), now);
  EXPECT_EQ(counts.sessions, 5u);
  EXPECT_EQ(counts.recordings, 2u);

  const auto report = ok(sweep(pool(), roots(), now));
  EXPECT_EQ(report.debug_text(), "SweepReport { recordings_deleted: 2, sessions_deleted: 5 }");
  for (auto id : {"m-old", "m-old-clean", "m-outside", "m-outside-users", "m-no-folder"}) EXPECT_FALSE(exists(id)) << id;
  for (auto id : {"m-held", "m-audio", "m-audio-outside", "m-exactly-7d", "m-exactly-30d"}) EXPECT_TRUE(exists(id)) << id;
  EXPECT_EQ(count("SELECT count(*) AS n FROM transcripts WHERE meeting_id = ?", "m-old"), 0);
  EXPECT_EQ(count("SELECT count(*) AS n FROM summary_processes WHERE meeting_id = ?", "m-old"), 0);
  EXPECT_EQ(count("SELECT count(*) AS n FROM meeting_markers WHERE meeting_id = ?", "m-old"), 0);

  EXPECT_EQ(entries(root() / "old"), (std::vector<std::string>{"notes.txt"}));
  EXPECT_EQ(entries(root() / "old-clean"), (std::vector<std::string>{"(gone)"}));
  EXPECT_EQ(entries(outside() / "outside-old"), (std::vector<std::string>{"(gone)"}));
  EXPECT_EQ(entries(outside() / "outside-users"), (std::vector<std::string>{"audio.mp4", "letter.odt", "meeting.md"}));
  EXPECT_EQ(entries(root() / "held"), (std::vector<std::string>{"audio.mp4", "meeting.md"}));
  EXPECT_EQ(entries(root() / "audio"), (std::vector<std::string>{"meeting.md"}));
  EXPECT_EQ(entries(outside() / "outside-audio"), (std::vector<std::string>{}));
  EXPECT_EQ(entries(root() / "exact"), (std::vector<std::string>{"audio.mp4"}));
  EXPECT_EQ(logged(), (std::vector<std::string>{"retention: not touching \"" + (outside() / "outside-users").string() +
                                                "\", outside the recordings folders"}));

  // Everything it aimed at is gone: a second pass finds nothing more.
  EXPECT_EQ(ok(sweep(pool(), roots(), now)).debug_text(), "SweepReport { recordings_deleted: 0, sessions_deleted: 0 }");
}

TEST_F(RetentionSweep, TheTextRuleWinsOverTheAudioRule) {
  set("retention_text", "7d");
  set("retention_audio", "30d");
  add("m-8d", kDay * 8, folder_with(root(), "m", {"audio.mp4"}));
  EXPECT_EQ(ok(sweep(pool(), roots(), now)).debug_text(), "SweepReport { recordings_deleted: 0, sessions_deleted: 1 }");
}

// The search's index keeps pieces of a deleted line in its older segments until they are merged:
// the pass merges them, so the file holds nothing of the deleted meetings' words.
TEST_F(RetentionSweep, TheSearchIndexKeepsNothingOfTheDeletedMeetings) {
  set("retention_text", "7d");
  add("m-8d", kDay * 8);
  add("m-1d", kDay * 1);
  run("INSERT INTO transcripts (id, meeting_id, transcript, timestamp) VALUES ('t1', 'm-8d', 'Anna has the budget', '00:00'), "
      "('t2', 'm-1d', 'the plan stays', '00:00')", {});
  // In the file itself, as a library's older lines are; and another connection stays open, as the
  // running program's do, so that no last close empties the log into the file.
  exec("PRAGMA wal_checkpoint(TRUNCATE);");
  auto other = ok(pool().acquire());
  EXPECT_EQ(ok(sweep(pool(), roots(), now)).debug_text(), "SweepReport { recordings_deleted: 0, sessions_deleted: 1 }");
  auto count = [&](std::string sql) { return ok(read_one<std::int64_t>(sql, {}, +[](const database::Row& r) { return r.integer("n"); })); };
  EXPECT_EQ(count("SELECT count(*) AS n FROM transcripts_text WHERE transcripts_text MATCH '\"plan\"'"), 1);
  // Merged already: merging again changes no block.
  const std::string blocks = "SELECT count(*) AS n FROM transcripts_text_data";
  const auto before = count(blocks);
  run("INSERT INTO transcripts_text (transcripts_text) VALUES ('optimize')", {});
  EXPECT_EQ(count(blocks), before);
  // Nor do the database's files hold the deleted line, while the program still has them open.
  for (const auto& file : {database_file(), fs::path(database_file().string() + "-wal")}) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find("Anna has the budget"), std::string::npos) << file;
  }
}

TEST_F(RetentionSweep, ADatabaseErrorEndsThePassAndLeavesTheRestForTheNext) {
  set("retention_text", "7d");
  for (int i = 1; i <= 5; ++i) add("m" + std::to_string(i), kDay * 10, folder_with(root(), "m" + std::to_string(i), {"audio.mp4"}));
  exec("CREATE TRIGGER refuse_m2 BEFORE DELETE ON meetings WHEN OLD.id = 'm2' BEGIN SELECT RAISE(ABORT, 'refused for the test'); END");

  const auto failed = sweep(pool(), roots(), now);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "error returned from database: (code: 1811) refused for the test");
  EXPECT_FALSE(exists("m1"));
  for (auto id : {"m2", "m3", "m4", "m5"}) EXPECT_TRUE(exists(id)) << id;
  // The files go before the rows: m2's are gone although its rows stay; m3 to m5 were not reached.
  EXPECT_EQ(entries(root() / "m2"), (std::vector<std::string>{"(gone)"}));
  EXPECT_EQ(entries(root() / "m3"), (std::vector<std::string>{"audio.mp4"}));

  exec("DROP TRIGGER refuse_m2");
  EXPECT_EQ(ok(sweep(pool(), roots(), now)).debug_text(), "SweepReport { recordings_deleted: 0, sessions_deleted: 4 }");
}

// Two meetings can name one folder (a recording saved twice, a folder written another way): its
// files go only when no meeting that stays still needs them.
TEST_F(RetentionSweep, AFolderSharedWithAMeetingThatStaysKeepsItsFiles) {
  set("retention_text", "30d");
  set("retention_audio", "7d");
  set("delete_audio_after_outcome", "true");
  const auto held = folder_with(root(), "held", {"audio.mp4", "meeting.md"});
  add("m-expired-beside-held", kDay * 31, held);
  add("m-held", kDay * 400, held, /*held=*/true);
  const auto young = folder_with(root(), "young", {"audio.mp4", "meeting.md"});
  add("m-expired-beside-young", kDay * 31, young);
  add("m-young", kDay * 1, fs::path(young.string() + "/"));
  const auto both = folder_with(root(), "both", {"audio.mp4", "meeting.md"});
  add("m-expired-a", kDay * 31, both);
  add("m-expired-b", kDay * 32, root() / "sub" / ".." / "both");
  const auto linked = folder_with(root(), "linked", {"audio.mp4", "meeting.md"});
  fs::create_symlink(linked, root() / "link-to-linked");
  add("m-expired-beside-link", kDay * 31, linked);
  add("m-held-through-link", kDay * 2, root() / "link-to-linked", /*held=*/true);
  const auto audio = folder_with(root(), "audio", {"audio.mp4", "meeting.md"});
  add("m-audio-due", kDay * 8, audio);
  add("m-audio-not-due", kDay * 2, audio);

  ok(sweep(pool(), roots(), now));
  for (auto id : {"m-expired-beside-held", "m-expired-beside-young", "m-expired-a", "m-expired-b", "m-expired-beside-link"}) EXPECT_FALSE(exists(id)) << id;
  for (const auto& folder : {held, young, linked, audio}) EXPECT_EQ(entries(folder), (std::vector<std::string>{"audio.mp4", "meeting.md"})) << folder;
  EXPECT_EQ(entries(both), (std::vector<std::string>{"(gone)"}));

  // A written outcome takes no audio that another meeting of the folder keeps.
  run("UPDATE meetings SET diarization_status = 'completed'");
  brisel_core::sync::ManualClock clock;  // nothing waits: the separation has finished
  after_outcome_written(pool(), "m-audio-not-due", roots(), {}, clock);
  EXPECT_EQ(entries(audio), (std::vector<std::string>{"audio.mp4", "meeting.md"}));
}

// A hold set while a pass runs keeps the meeting: the pass reads each meeting again before any of
// its files or rows go.
TEST_F(RetentionSweep, AHoldSetDuringAPassIsHonoured) {
  set("retention_text", "30d");
  set("retention_audio", "7d");
  add("m-first", kDay * 31, folder_with(root(), "first", {"audio.mp4"}));
  add("m-text", kDay * 31, folder_with(root(), "text", {"audio.mp4", "meeting.md"}));
  add("m-audio", kDay * 8, folder_with(root(), "audio", {"audio.mp4", "meeting.md"}));
  // The user holds the other two while the pass deletes the first.
  exec("CREATE TRIGGER hold_the_rest AFTER DELETE ON meetings WHEN OLD.id = 'm-first' "
       "BEGIN UPDATE meetings SET held_at = '2026-08-01T11:59:00+00:00' WHERE id IN ('m-text', 'm-audio'); END");

  EXPECT_EQ(ok(sweep(pool(), roots(), now)).debug_text(), "SweepReport { recordings_deleted: 0, sessions_deleted: 1 }");
  EXPECT_FALSE(exists("m-first"));
  EXPECT_TRUE(exists("m-text"));
  EXPECT_EQ(entries(root() / "text"), (std::vector<std::string>{"audio.mp4", "meeting.md"}));
  EXPECT_EQ(entries(root() / "audio"), (std::vector<std::string>{"audio.mp4", "meeting.md"}));
  // The delete itself looks at the hold too, for one set after the files were looked at.
  EXPECT_FALSE(ok(delete_meeting_rows(pool(), "m-text", /*spare_held=*/true)));
  EXPECT_TRUE(exists("m-text"));
}

TEST_F(RetentionSweep, DeletingRowsOfAMeetingThatIsGoneIsANoOp) {
  add("m1", kDay);
  run("INSERT INTO transcripts (id, meeting_id, transcript, timestamp) VALUES ('t1', 'm1', 'hello', '00:00')");
  EXPECT_TRUE(ok(delete_meeting_rows(pool(), "m1")));
  EXPECT_FALSE(ok(delete_meeting_rows(pool(), "m1")));
  EXPECT_EQ(count("SELECT count(*) AS n FROM transcripts WHERE meeting_id = ?", "m1"), 0);
}

TEST_F(RetentionSweep, TheViewListsHoldsFirstThenTheFiveExpiringSoonest) {
  set("retention_audio", "7d");
  // Added out of order; m-c and m-d expire at the same instant and keep table order.
  const std::pair<const char*, std::chrono::hours> ages[] = {{"m-e", kDay * 2}, {"m-c", kDay * 4}, {"m-d", kDay * 4}, {"m-g", kDay * 1},
                                                             {"m-a", kDay * 9}, {"m-b", kDay * 5}, {"m-f", kDay * 3}};
  for (const auto& [id, age] : ages) add(id, age, folder_with(root(), id, {"audio.wav"}));
  add("m-held-1", kDay * 100, folder_with(root(), "h1", {"audio.wav"}), true);
  add("m-no-audio", kDay * 9, folder_with(root(), "no-audio", {"meeting.md"}));
  add("m-held-2", kDay * 2, {}, true);

  const auto v = ok(view(pool()));
  std::vector<std::string> ids;
  for (const auto& h : v.holds) ids.push_back(h.id + (h.held_at ? " held " + *h.held_at : ""));
  EXPECT_EQ(ids, (std::vector<std::string>{"m-held-1 held 2026-07-01T09:00:00+00:00", "m-held-2 held 2026-07-01T09:00:00+00:00", "m-a", "m-b",
                                           "m-c", "m-d", "m-f"}));
  // m-a ran out two days ago (no sweep since) and still counts as the next one, alone on its day.
  EXPECT_EQ(v.next_date, "2026-07-30T12:00:00+00:00");
  EXPECT_EQ(v.next_count, 1u);
  EXPECT_EQ(v.holds[0].held_at, "2026-07-01T09:00:00+00:00");

  // The audio period "keep" lists only the holds.
  set("retention_audio", "keep");
  EXPECT_EQ(view_json(),
            R"({"settings":{"audio":"keep","text":"keep","deleteAudioAfterOutcome":false},"nextCount":0,"nextDate":null,"holds":[)"
            R"({"id":"m-held-1","title":"Title of m-held-1","heldAt":"2026-07-01T09:00:00+00:00"},)"
            R"({"id":"m-held-2","title":"Title of m-held-2","heldAt":"2026-07-01T09:00:00+00:00"}]})");
}

TEST_F(RetentionSweep, NextCountTakesTheExpiriesOnTheEarliestUtcDate) {
  set("retention_audio", "7d");
  set("delete_audio_after_outcome", "true");
  // Started 2026-07-26 at 23:30 and 23:45, and 2026-07-27 at 00:30 (UTC): due 7 days later.
  for (auto [id, started] : {std::pair{"m1", "2026-07-27T01:30:00+02:00"}, std::pair{"m2", "2026-07-26T23:45:00.250Z"},
                             std::pair{"m3", "2026-07-27T00:30:00Z"}}) {
    add(id, kDay, folder_with(root(), id, {"audio.mp4"}));
    run("UPDATE meetings SET started_at = ? WHERE id = ?", {started, id});
  }
  EXPECT_EQ(view_json(),
            R"({"settings":{"audio":"7d","text":"keep","deleteAudioAfterOutcome":true},"nextCount":2,"nextDate":"2026-08-02T23:30:00+00:00",)"
            R"("holds":[{"id":"m1","title":"Title of m1","heldAt":null},{"id":"m2","title":"Title of m2","heldAt":null},)"
            R"({"id":"m3","title":"Title of m3","heldAt":null}]})");
  run("UPDATE meetings SET started_at = '2026-07-26T23:00:00.5Z' WHERE id = 'm2'");
  EXPECT_EQ(ok(view(pool())).next_date, "2026-08-02T23:00:00.500+00:00");
}

TEST_F(RetentionSweep, HoldsAreSetRenewedAndLifted) {
  add("m1", kDay);
  EXPECT_TRUE(ok(set_hold(pool(), "m1", true, at("2026-08-01T10:00:00Z"))));
  EXPECT_EQ(ok(rows(pool()))[0].held_at, "2026-08-01T10:00:00+00:00");
  ok(set_hold(pool(), "m1", true, at("2026-08-01T11:00:00.25Z")));
  EXPECT_EQ(ok(rows(pool()))[0].held_at, "2026-08-01T11:00:00.250+00:00");
  ok(set_hold(pool(), "m1", false, now));
  EXPECT_TRUE(ok(set_hold(pool(), "m1", false, now)));
  EXPECT_EQ(ok(rows(pool()))[0].held_at, std::nullopt);
  EXPECT_FALSE(ok(set_hold(pool(), "meeting-nobody", true, now)));
}

TEST_F(RetentionSweep, StorageCountsEveryMeetingAndItsFiles) {
  write_file(root() / "a" / "audio.wav", std::string(100, 'x'));
  write_file(root() / "a" / "meeting.md", std::string(10, 'x'));
  write_file(root() / "a" / ".checkpoints" / "p.mp4", std::string(7, 'x'));
  write_file(outside() / "b" / "audio.MP3", std::string(50, 'x'));
  add("m-a", kDay, root() / "a");
  add("m-b", kDay, outside() / "b", true);
  add("m-none", kDay);
  add("m-missing", kDay, root() / "not-there");
  std::string json;
  storage(ok(rows(pool()))).write_json(json);
  EXPECT_EQ(json, R"({"sessions":4,"bytes":167,"audioBytes":150,"keptCopies":0,"keptCopyBytes":0})");

  // With the data folder: the copy of a damaged library kept there counts apart.
  const auto data = outside() / "data";
  write_file(data / "meeting_minutes-damaged-20261228T100000Z" / "meeting_minutes.sqlite", std::string(20, 'x'));
  write_file(data / "meeting_minutes-copy-20261228T100000Z" / "meeting_minutes.sqlite", std::string(30, 'x'));
  json.clear();
  storage(ok(rows(pool())), data).write_json(json);
  EXPECT_EQ(json, R"({"sessions":4,"bytes":167,"audioBytes":150,"keptCopies":1,"keptCopyBytes":20})");
}

TEST_F(RetentionSweep, AudioGoesAfterAnOutcomeOnceSpeakerSeparationHasEnded) {
  brisel_core::sync::ManualClock clock;
  const auto t0 = clock.now();
  auto meeting = [&](const std::string& id, std::string_view status, bool held = false) {
    add(id, kDay, folder_with(root(), id, {"audio.mp4", "meeting.md"}), held);
    run("UPDATE meetings SET diarization_status = ? WHERE id = ?", {status, id});
  };

  // Nothing here waits: the clock never moves.
  meeting("m-off", "completed");
  after_outcome_written(pool(), "m-off", roots(), {}, clock);
  EXPECT_EQ(entries(root() / "m-off"), (std::vector<std::string>{"audio.mp4", "meeting.md"}));

  set("delete_audio_after_outcome", "true");
  for (auto status : {"pending", "completed", "failed", "unavailable"}) {
    const std::string id = std::string("m-") + status;
    meeting(id, status);
    after_outcome_written(pool(), id, roots(), {}, clock);
    EXPECT_EQ(entries(root() / id), (std::vector<std::string>{"meeting.md"})) << status;
  }
  // Its audio wherever it lies: the audio its folder had no room for, and the per-source audio,
  // go with the folder's, and no later finish joins them back.
  const fs::path data = root().parent_path() / "data";
  meeting("m-places", "completed");
  namespace places = brisel_core::recording::meeting_places;
  write_file(places::held_audio_dir(data, root() / "m-places") / "part-1.wav", "held");
  write_file(places::per_source_audio_dir(data, root() / "m-places") / "mic_only.wav", "mic");
  after_outcome_written(pool(), "m-places", roots(), data, clock);
  EXPECT_EQ(entries(root() / "m-places"), (std::vector<std::string>{"meeting.md"}));
  EXPECT_EQ(entries(places::held_audio_dir(data, root() / "m-places")), (std::vector<std::string>{"(gone)"}));
  EXPECT_EQ(entries(places::per_source_audio_dir(data, root() / "m-places")), (std::vector<std::string>{"(gone)"}));
  meeting("m-held", "completed", true);
  after_outcome_written(pool(), "m-held", roots(), {}, clock);
  EXPECT_EQ(entries(root() / "m-held"), (std::vector<std::string>{"audio.mp4", "meeting.md"}));
  after_outcome_written(pool(), "m-gone", roots(), {}, clock);
  EXPECT_EQ(clock.now(), t0);

  // Separation ends during the third wait: the audio goes then.
  meeting("m-running", "running");
  auto waiting = std::async(std::launch::async, [&] { after_outcome_written(pool(), "m-running", roots(), {}, clock); });
  for (int wait = 1; wait <= 3; ++wait) {
    ASSERT_TRUE(clock.await_waiters(1));
    EXPECT_EQ(clock.next_deadline(), clock.now() + std::chrono::seconds(10)) << "wait " << wait;
    if (wait == 3) run("UPDATE meetings SET diarization_status = 'completed' WHERE id = 'm-running'");
    clock.advance(std::chrono::seconds(10));
  }
  waiting.get();
  EXPECT_EQ(entries(root() / "m-running"), (std::vector<std::string>{"meeting.md"}));

  // It never ends: after more than 1,800 s the audio stays.
  meeting("m-stuck", "running");
  const auto began = clock.now();
  auto stuck = std::async(std::launch::async, [&] { after_outcome_written(pool(), "m-stuck", roots(), {}, clock); });
  while (stuck.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    if (clock.await_waiters(1, std::chrono::milliseconds(20))) clock.advance(std::chrono::seconds(10));
  }
  stuck.get();
  EXPECT_EQ(clock.now() - began, std::chrono::seconds(1'810));
  EXPECT_EQ(entries(root() / "m-stuck"), (std::vector<std::string>{"audio.mp4", "meeting.md"}));
  EXPECT_EQ(logged(), (std::vector<std::string>{"retention: diarization still running for m-stuck; keeping its audio"}));
}

}  // namespace retention_sweep_test
}  // namespace
