// One dictation end to end, on the private PulseAudio server (scripts/with-pulse-server) and an X
// display at once: espeak-ng's "hello there", a pause and "world" played into the fake microphone, real
// capture and the Silero detector, the stop command, the paste into a GTK entry through the real
// clipboard and XTest keys, and the history row. Once with an engine that answers per segment,
// once with whisper.cpp over a synthetic model (whose text is noise, so it is not compared).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include "audio/pulse_programs.h"
#include "database/manager.h"
#include "database/repositories/setting.h"
#include "dictation/commands.h"
#include "dictation/history_commands.h"
#include "dictation/session.h"
#include "dictation/text_insert.h"
#include "dictation_fixture.h"
#include "gtk_desktop.h"
#include "platform/pulse_audio_host.h"
#include "secrets/secret_store.h"
#include "shell/store.h"
#include "support/command_harness.h"
#include "support/scratch_dir.h"
#include "support/spoken_audio.h"
#include "support/synthetic_whisper_model.h"
#include "sync/process_state.h"
#include "whisper_engine/commands.h"
#include "whisper_engine/whisper_engine.h"

namespace app_lib::dictation {
namespace {

using namespace std::chrono_literals;
using test_support::pulse::env;
using test_support::pulse::run;
namespace fs = std::filesystem;

// The server's host, whose default-input lookup a test can hold while it acts during a start.
class GatedHost final : public platform::audio_host::AudioHost {
 public:
  explicit GatedHost(std::shared_ptr<platform::audio_host::AudioHost> inner) : inner_(std::move(inner)) {}
  std::expected<std::vector<platform::audio_host::DeviceInfo>, std::string> devices() override { return inner_->devices(); }
  std::expected<std::optional<platform::audio_host::DeviceInfo>, std::string> default_input_device() override {
    {
      std::unique_lock lock(mutex_);
      waiting_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, 60s, [&] { return open_; });
    }
    return inner_->default_input_device();
  }
  std::expected<std::optional<platform::audio_host::DeviceInfo>, std::string> default_output_device() override {
    return inner_->default_output_device();
  }
  std::expected<std::unique_ptr<platform::audio_host::Stream>, std::string> build_input_stream(
      const platform::audio_host::DeviceInfo& device, const platform::audio_host::StreamConfig& config,
      platform::audio_host::InputCallbacks callbacks) override {
    return inner_->build_input_stream(device, config, std::move(callbacks));
  }
  std::expected<std::unique_ptr<platform::audio_host::Stream>, std::string> build_output_stream(
      const platform::audio_host::DeviceInfo& device, const platform::audio_host::StreamConfig& config,
      platform::audio_host::OutputCallbacks callbacks) override {
    return inner_->build_output_stream(device, config, std::move(callbacks));
  }
  std::expected<std::unique_ptr<platform::audio_host::Stream>, std::string> build_monitor_stream(
      std::string_view output_id, std::optional<std::uint32_t> playback_stream, const platform::audio_host::StreamConfig& config,
      platform::audio_host::InputCallbacks callbacks) override {
    return inner_->build_monitor_stream(output_id, playback_stream, config, std::move(callbacks));
  }
  std::expected<std::vector<platform::audio_host::PlaybackStream>, std::string> playback_streams() override {
    return inner_->playback_streams();
  }
  std::unique_ptr<platform::audio_host::Subscription> subscribe(std::function<void(platform::audio_host::Change)> callback) override {
    return inner_->subscribe(std::move(callback));
  }

  bool await_waiting() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] { return waiting_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::shared_ptr<platform::audio_host::AudioHost> inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool waiting_ = false;
  bool open_ = false;
};

// How many recording streams the server has from clients that call themselves `name`.
int source_outputs_of(const std::string& name) {
  std::string listing;
  if (FILE* pipe = popen("pactl list source-outputs", "r")) {
    char buffer[4096];
    while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) listing.append(buffer, n);
    pclose(pipe);
  }
  const std::string needle = "application.name = \"" + name + "\"";
  int count = 0;
  for (auto at = listing.find(needle); at != std::string::npos; at = listing.find(needle, at + 1)) ++count;
  return count;
}

struct Spoken {
  fs::path hello;
  fs::path world;
};

class DictationEndToEnd : public ::testing::Test {
 protected:
  const brisel_core::process_state::Scope put_back;  // the case seeds the process's dictation language
  void SetUp() override {
    ASSERT_EQ(env("BRISEL_PULSE_TEST_SERVER"), "1") << "run under scripts/with-pulse-server";
    ASSERT_TRUE(gtk.ok()) << "needs a display";
    spoken.hello = scratch.path() / "hello.wav";
    spoken.world = scratch.path() / "world.wav";
    // Two words first: the microphone's normaliser meets the first speech after silence with the
    // gain of a block that is mostly silence, and a lone short word, pushed into the limiter, sits
    // at the detector's threshold (it was missed in about half of the runs).
    ASSERT_TRUE(brisel_core::test_support::espeak_to_wav("hello there", spoken.hello));
    ASSERT_TRUE(brisel_core::test_support::espeak_to_wav("world", spoken.world));
    ASSERT_TRUE(h.app().state().manage(std::make_shared<shell::Stores>(h.data_dir())));
    db = h.open_database();
    ASSERT_TRUE(db);
    commands::seed_dictation_language("auto");
    gtk.lend_to(h.app());
    ASSERT_TRUE(gtk.focus_entry());
    gtk.set_clipboard_text("earlier");
  }
  void TearDown() override { h.app().set_window_host(nullptr); }

  // The real session seams on the server's default source, with `transcribe` when given.
  void use_session(std::function<std::expected<std::string, std::string>(shell::AppHandle&, std::vector<float>,
                                                                          const std::optional<std::string>&)>
                       transcribe) {
    auto seams = session::SessionSeams::defaults();
    seams.host = platform::pulse_audio::make_pulse_audio_host("Brisel tests");
    if (transcribe) {
      // A scripted engine needs no model.
      seams.transcribe = std::move(transcribe);
      seams.validate_transcription_model_ready = [](shell::AppHandle&) { return std::expected<void, std::string>(); };
    }
    ASSERT_TRUE(h.app().state().manage(std::make_shared<session::SessionSeams>(std::move(seams))));
  }
  // The real X11 paste, whose wait before the restore lasts until the entry shows a paste: a
  // loaded machine must not restore the clipboard before the entry has asked for it.
  void use_x11_paste() {
    commands::ControllerSeams seams;
    seams.insert_text = [this](shell::AppHandle& app, const std::string& text) {
      auto desktop = text_insert::desktop::x11_desktop(app);
      desktop.wait = [this, text](std::chrono::milliseconds span) {
        if (span == 100ms) {
          (void)test_support::eventually([&] { return gtk.entry_text() == text; });
        } else {
          std::this_thread::sleep_for(span);
        }
      };
      return text_insert::insert_text_at_cursor(text, desktop);
    };
    ASSERT_TRUE(h.app().state().manage(std::make_shared<commands::ControllerSeams>(std::move(seams))));
  }

  // Presses, speaks "hello there", pauses, speaks "world", releases; answers the milliseconds from the
  // press to the release.
  std::int64_t dictate() {
    const auto pressed = std::chrono::steady_clock::now();
    EXPECT_EQ(h.call("start_dictation_from_hud"), nlohmann::json(nullptr));
    EXPECT_TRUE(commands::is_dictation_active(h.app()));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(run({"paplay", "--device=" + env("BRISEL_PULSE_MIC_SINK"), spoken.hello.string()}), 0);
    std::this_thread::sleep_for(1800ms);  // past the detector's 1 s of silence
    EXPECT_EQ(run({"paplay", "--device=" + env("BRISEL_PULSE_MIC_SINK"), spoken.world.string()}), 0);
    std::this_thread::sleep_for(600ms);
    const auto released = std::chrono::steady_clock::now();
    // whisper.cpp encodes a whole 30 s window per segment: slow on a loaded machine.
    EXPECT_EQ(h.call("stop_dictation_from_hud", nlohmann::json::object(), 480s), nlohmann::json(nullptr));
    return std::chrono::duration_cast<std::chrono::milliseconds>(released - pressed).count();
  }

  std::vector<nlohmann::json> partials() const {
    std::vector<nlohmann::json> out;
    for (const auto& e : h.events())
      if (e.name == "dictation-partial-text") out.push_back(e.payload);
    return out;
  }

  brisel_core::test_support::ScratchDir scratch;
  Spoken spoken;
  test_support::CommandHarness h;
  std::shared_ptr<brisel_core::database::DatabaseManager> db;
  test_support::GtkDesktop gtk;
};

TEST_F(DictationEndToEnd, HelloWorldIsPastedRecordedAndTheClipboardRestored) {
  auto engine = std::make_shared<test_support::ScriptedEngine>();
  engine->texts = {"hello", "world"};
  // The final transcription takes a while; the history's listening time leaves it out.
  engine->on_call = [e = engine.get()] {
    if (e->calls() == 1) std::this_thread::sleep_for(1500ms);
  };
  use_session([engine](shell::AppHandle&, std::vector<float>, const std::optional<std::string>& prompt) { return engine->answer(prompt); });
  use_x11_paste();

  const auto listened = dictate();
  EXPECT_EQ(partials(), (std::vector<nlohmann::json>{"hello", "hello world"})) << "one segment per word";
  EXPECT_EQ(gtk.entry_text(), "hello world") << "pasted before the command answered";
  EXPECT_EQ(gtk.clipboard_text(), "earlier");
  const auto rows = *h.call("list_dictations");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["text"], "hello world");
  // The command's dispatch may add a little; the 1.5 s of the final transcription must not be in it.
  EXPECT_GT(rows[0]["duration_ms"].get<std::int64_t>(), listened - 1000);
  EXPECT_LT(rows[0]["duration_ms"].get<std::int64_t>(), listened + 1000);
}

TEST_F(DictationEndToEnd, WithWhisperOverASyntheticModel) {
  const fs::path models = scratch.path() / "models";
  fs::create_directories(models);
  brisel_core::test_support::WhisperShape tiny;
  tiny.n_vocab = 51865;
  tiny.ends_at_once = true;
  tiny.runner_up_token = 1000;
  ASSERT_TRUE(brisel_core::test_support::write_synthetic_whisper_model(models / "ggml-tiny.bin", tiny));
  ASSERT_TRUE(brisel_core::database::repositories::setting::SettingsRepository::save_transcript_config(*db->pool(), "localWhisper", "tiny"));
  h.use_memory_secrets();
  whisper_engine::commands::engine_slot(h.app()).set(whisper_engine::whisper_engine::WhisperEngine::new_with_models_dir(models).value());
  use_session(nullptr);
  use_x11_paste();

  dictate();
  ASSERT_FALSE(partials().empty()) << "the detector found speech and the engine gave text";
  const std::string text = partials().back().get<std::string>();
  EXPECT_EQ(gtk.entry_text(), text);
  EXPECT_EQ(gtk.clipboard_text(), "earlier");
  const auto rows = *h.call("list_dictations");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["text"], text);
  whisper_engine::commands::engine_slot(h.app()).set(nullptr);
}

TEST_F(DictationEndToEnd, AReleaseDuringTheStartLeavesNoRecordingStream) {
  const std::string client = "Brisel dictation release check";
  auto host = std::make_shared<GatedHost>(platform::pulse_audio::make_pulse_audio_host(client));
  auto seams = session::SessionSeams::defaults();
  seams.host = host;
  seams.validate_transcription_model_ready = [](shell::AppHandle&) { return std::expected<void, std::string>(); };
  ASSERT_TRUE(h.app().state().manage(std::make_shared<session::SessionSeams>(std::move(seams))));
  use_x11_paste();

  auto press = std::async(std::launch::async, [&] { return h.call("start_dictation_from_hud"); });
  ASSERT_TRUE(host->await_waiting());
  EXPECT_EQ(h.call("stop_dictation_from_hud"), nlohmann::json(nullptr)) << "the key is let go while the microphone opens";
  host->open();
  EXPECT_EQ(press.get(), nlohmann::json(nullptr));
  EXPECT_FALSE(commands::is_dictation_active(h.app()));
  EXPECT_EQ(source_outputs_of(client), 0);
  EXPECT_TRUE(h.wait_for_event("dictation-listening-changed"));

  // The check itself sees a listening session's stream.
  ASSERT_EQ(h.call("start_dictation_from_hud"), nlohmann::json(nullptr));
  EXPECT_EQ(source_outputs_of(client), 1);
  ASSERT_EQ(h.call("stop_dictation_from_hud"), nlohmann::json(nullptr));
  EXPECT_EQ(source_outputs_of(client), 0);
}

}  // namespace
}  // namespace app_lib::dictation
