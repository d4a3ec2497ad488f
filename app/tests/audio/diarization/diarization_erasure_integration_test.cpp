// A speaker separation under way when an erasure of the person it would name reaches its meeting:
// the erasure stops it and waits for it, and the separation then writes nothing (no sample, no
// voice print, no line given back to her), in every mode. Scripted engines that wait inside the
// separation until the erasure has stopped the job.
#include <future>

#include "diarization_job_fixture.h"
#include "sync/meeting_work.h"

namespace app_lib::audio::diarization_test {
namespace {

TEST_F(DiarizationJob, AStoppedSeparationWritesNothingAndHerVoiceStaysForgotten) {
  place_models();
  std::ofstream(h.data_dir() / "app_preferences.json", std::ios::trunc) << json({{"remember_voices", true}}).dump();
  // Her known voice, which a held meeting still uses: its row stays, its print goes.
  sql("INSERT INTO speakers (id, display_name, voiceprint, embedding_model, created_at, updated_at) VALUES ('anna', 'Anna', ?, "
      "'nemo_en_titanet_small', '2026-07-20T10:00:00+00:00', '2026-07-20T10:00:00+00:00')",
      {voiceprint::embedding_to_blob({1, 0, 0})});
  add_meeting("kept");
  add_line("kept", "kept-l", 0, 4, "anna");
  sql("UPDATE meetings SET held_at = '2026-07-21T10:00:00+00:00' WHERE id = 'kept'");
  script->embeddings = {{1, 0, 0}};
  script->segments = std::vector<Segment>{{0, 4, 0}};

  for (const std::string mode : {"replace", "removeLines", "deleteSessions"}) {
    SCOPED_TRACE(mode);
    sql("UPDATE speakers SET voiceprint = ? WHERE id = 'anna'", {voiceprint::embedding_to_blob({1, 0, 0})});
    add_meeting(mode, "meet");
    sql("UPDATE meetings SET title = 'Sync with Anna' WHERE id = ?", {mode});
    add_line(mode, mode + "-l", 0, 4);
    add_source_files(mode);
    {
      std::lock_guard lock(script->mutex);
      script->hold = true;
      script->separating = false;
    }
    auto started = start(mode);
    ASSERT_TRUE(started) << started.error().dump();
    wait_separating();

    auto erased = std::async(std::launch::async, [&] { return h.call("api_erasure_apply", {{"query", "Anna"}, {"mode", mode}}, std::chrono::seconds(120)); });
    // The separation goes on only once the erasure has stopped it.
    ASSERT_TRUE(test_support::eventually([&] { return brisel_core::sync::meeting_work::has_stopped_claim(mode); }, std::chrono::seconds(60)));
    script->release();
    auto receipt = erased.get();
    ASSERT_TRUE(receipt) << receipt.error().dump();
    EXPECT_EQ((*receipt)["complete"], true);
    wait_idle();

    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM speakers WHERE id = 'anna' AND voiceprint IS NOT NULL"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM speaker_embeddings"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM transcripts WHERE speaker_id = 'anna'"), 1) << "only the held meeting's line";
    if (mode == "deleteSessions") {
      EXPECT_EQ(count("SELECT COUNT(*) AS n FROM meetings WHERE id = 'deleteSessions'"), 0);
    } else {
      EXPECT_EQ(status(mode), "failed");
    }
    for (const auto& [meeting, status] : webhooks()) EXPECT_NE(meeting, mode) << "no webhook carries the stopped separation";
  }
}

}  // namespace
}  // namespace app_lib::audio::diarization_test
