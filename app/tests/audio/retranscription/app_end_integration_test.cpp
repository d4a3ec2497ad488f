// The application's end while a stored recording is transcribed (an import, a re-transcription):
// the work stops at its next check rather than running on, and once the end has returned nothing
// more of it runs. The real decoder and speech detector on espeak-ng's speech, a scripted
// Parakeet engine that holds its first segment until the end begins, a real database.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "audio/import/import_run.h"
#include "audio/retranscription/retranscription.h"
#include "audio/stored_meeting.h"
#include "ipc/dispatcher.h"
#include "ipc/register_all.h"

namespace app_lib::audio::retranscription {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class TheApplicationsEnd : public test::StoredMeeting {};

TEST_F(TheApplicationsEnd, StopsAnImportOrARetranscriptionUnderWayAndRunsNothingAfter) {
  meeting();
  line("old-1", "Good morning.", 0, 1);
  // Two segments: the end comes while the first is transcribed.
  const auto& words = speech("The budget for next quarter is approved.");
  recording({words, silence(4), words});
  const fs::path recordings = h_.root() / "recordings";
  const struct {
    const char* command;
    json args;
  } cases[] = {
      {"start_import_audio_command", json{{"sourcePath", (folder_ / "audio.wav").string()}, {"title", "Imported"}, {"model", "parakeet-test"}, {"provider", "parakeet"}}},
      {"start_retranscription_command", json{{"meetingId", "m"}, {"meetingFolderPath", folder_.string()}, {"model", "parakeet-test"}, {"provider", "parakeet"}}},
  };
  ipc::CommandTable table;
  ipc::register_all_commands(table);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    engine_->calls.clear();
    auto told_after_end = std::make_shared<std::atomic<int>>(0);
    {
      shell::Runtime runtime(2);
      shell::AppHandle app(runtime, shell::AppPaths{.data = h_.data_dir(), .cache = h_.root() / "cache", .config = h_.root() / "config"});
      ASSERT_TRUE(app.state().manage(std::make_shared<state::AppState>(state::AppState{db_})));
      test::pe::engine_slot(app).set(engine_);
      import::ImportEnv env;
      env.recordings_folder = recordings;
      ASSERT_TRUE(app.state().manage(std::make_shared<import::ImportEnv>(env)));
      auto ending = app.ending();
      app.events().set_page_sink([told_after_end, ending](std::string_view name, const std::string&) {
        if (ending->is_cancelled() && !name.ends_with("-progress")) ++*told_after_end;
      });
      std::atomic<bool> in_engine{false};
      engine_->on_call = [&in_engine, ending] {
        in_engine = true;
        ending->wait_for(std::chrono::minutes(2));
      };
      auto answer = std::make_shared<std::promise<ipc::Reply>>();
      ASSERT_TRUE(ipc::dispatch_command(table, app, ipc::Request{std::string(c.command), c.args, "main"},
                                        ipc::Responder([answer](ipc::Reply r) { answer->set_value(std::move(r)); })));
      auto reply = answer->get_future().get();
      ASSERT_TRUE(reply) << reply.error().dump();
      ASSERT_TRUE(test_support::eventually([&] { return in_engine.load(); }, std::chrono::seconds(120))) << "the first segment";
    }  // the application ends here, then its run time
    engine_->on_call = nullptr;
    EXPECT_EQ(engine_->calls.size(), 1u) << "the second segment is never transcribed";
    EXPECT_EQ(*told_after_end, 0) << "nothing told after the end began";
    EXPECT_TRUE(!fs::exists(recordings) || fs::is_empty(recordings)) << "no half-made meeting";
    EXPECT_EQ(text("SELECT group_concat(id) AS v FROM meetings"), "m") << "no meeting imported";
    const auto kept = lines();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].text, "Good morning.");
    EXPECT_FALSE(fs::exists(folder_ / "transcripts.json"));
  }
}

}  // namespace
}  // namespace app_lib::audio::retranscription
