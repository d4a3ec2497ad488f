// The recording start through the real dispatcher, on a fake audio host, with a fake live worker
// and the events the pages would see: the order of a good start and what every kind of failure
// leaves behind (no recording the pages do not know about, the lock free for the next start).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "audio/capture/backend_config.h"
#include "audio/diarization/models.h"
#include "audio/recording/recording_commands.h"
#include "recording/meeting_places.h"
#include "audio/recording/recording_manager.h"
#include "audio/transcription/worker.h"
#include "audio/fakes.h"
#include "shell/event_bus.h"
#include "shell/store.h"
#include "support/command_harness.h"
#include "support/fake_audio_host.h"
#include "support/spoken_audio.h"
#include "audio/speech_sink.h"
#include "support/eventually.h"

namespace app_lib::audio {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
namespace rc = recording_commands;
namespace worker = transcription::worker;
using test_support::FakeAudioHost;

// A detector that never finds speech, or cannot be made at all.
class Silent : public vad::SpeechDetector {
 public:
  // Empty braces make a successful result with no segments in it, so the pipeline hears silence
  // and not a detector error. The one failure the tests want from the detector comes from its
  // factory, not from here.
  std::expected<std::vector<vad::SpeechSegment>, std::string> process_audio(std::span<const float>) override { return {}; }
  std::expected<std::vector<vad::SpeechSegment>, std::string> flush() override { return {}; }
};

// What the fake worker saw.
struct WorkerLog {
  // Atomic because the seam raises it on whatever thread runs the start, and two starts can run at
  // once.
  std::atomic<int> started{0};
};

// Takes the running recording apart the way a stop would, without saving it.
void end_recording(shell::AppHandle& app) {
  // The manager is moved out under its lock and stopped after the lock is released, so nothing
  // that needs the lock waits for the stop. A second call finds a null manager, no listener id and
  // no task and passes through, which lets TearDown follow a test that already ended its
  // recording.
  std::unique_ptr<recording_manager::RecordingManager> manager;
  {
    std::lock_guard lock(rc::recording_area(app).manager.mutex);
    manager = std::move(rc::recording_area(app).manager.manager);
  }
  rc::running_flags(app).recording.store(false);
  rc::recording_area(app).cloud.store(false);
  {
    std::lock_guard lock(rc::recording_area(app).listener.mutex);
    // The listener has to be unregistered before its id is forgotten, or transcript events would
    // still reach it in the next recording.
    if (rc::recording_area(app).listener.id) app.events().unlisten(*rc::recording_area(app).listener.id);
    rc::recording_area(app).listener.id.reset();
  }
  if (manager) {
    // The order runs from source to sink: first the state, then the streams that deliver blocks,
    // and last the pipeline that is flushed of what they left.
    manager->recording_state()->stop_recording();
    manager->stream_manager().stop_streams();
    manager->pipeline_manager().force_flush_and_stop();
  }
  std::lock_guard lock(rc::recording_area(app).task.mutex);
  // The task reads what the pipeline sends, so it is waited for after the pipeline has stopped. In
  // cloud mode no worker was started and there is nothing to wait for. The local manager outlives
  // this wait, as it is destroyed when the function returns.
  if (rc::recording_area(app).task.task) rc::recording_area(app).task.task->wait_for(10s);
  rc::recording_area(app).task.task.reset();
}

// Runs starts through the harness against fake devices. The seams capture this fixture and read
// its fields when they are called, so a test can set model_error, model_check_takes or
// detector_fails after SetUp, as long as it does so before the start.
class RecordingStart : public ::testing::Test {
 public:
  test_support::CommandHarness h;
  std::shared_ptr<FakeAudioHost> host = std::make_shared<FakeAudioHost>();
  WorkerLog worker;
  // When set, the model check fails with this text; empty means the check passes.
  std::optional<std::string> model_error;
  // Stretches the model check, which holds a start open long enough for another one to overlap it.
  std::chrono::milliseconds model_check_takes{0};
  // Makes the detector factory return an error, which fails the start at the pipeline.
  bool detector_fails = false;
  // Polled by the feeding thread and cleared by the test's thread, hence atomic.
  std::atomic<bool> feeding{false};
  std::thread feeder;

  void SetUp() override {
    rc::recording_area(h.app()).hold_armed.store(false);
    host->add(FakeAudioHost::input("Desk Mic", "mic"));
    host->add(FakeAudioHost::input("Headset", "headset"));
    // The U16 sample format is one the recording cannot open; the table of failures below relies
    // on this device being listed and refused.
    host->add(FakeAudioHost::input("Odd", "odd", 1, 48000, platform::audio_host::SampleFormat::U16));
    host->add(FakeAudioHost::output("Speakers", "out"));
    auto monitor = FakeAudioHost::input("Monitor of Speakers", "out.monitor");
    // The link to the output's id marks this input as the sound of the speakers. Without it the
    // device would look like one more microphone.
    monitor.monitor_of = "out";
    host->add(monitor);
    host->default_input = "mic";
    host->default_output = "out";
    // Registered before any start, and the same object the preferences test opens its store from.
    ASSERT_TRUE(h.app().state().manage(std::make_shared<shell::Stores>(h.data_dir())));

    rc::StartSeams seams;
    // The event puts the check into the same ordered list as the start's own events, so a test can
    // see whether it ran and when. It is emitted before the sleep and before the verdict, so a
    // failing check shows up too.
    seams.validate_transcription_model_ready = [this](shell::AppHandle& app) -> std::expected<void, std::string> {
      app.emit("test:model-check", json());
      std::this_thread::sleep_for(model_check_takes);
      if (model_error) return std::unexpected(*model_error);
      return {};
    };
    seams.start_transcription_task = [this](shell::AppHandle& app, recording_state::AudioReceiver receiver) {
      // Counted before the task is made, so a test can tell that one start means one worker and a
      // cloud start means none.
      ++worker.started;
      return app_lib::test_support::drop_speech_segments(app, std::move(receiver));
    };
    seams.cloud_recording_mode = [](shell::AppHandle&) { return false; };
    // Downloads nothing; the event alone shows that the start asked for the models.
    seams.prefetch_diarization_models = [](shell::AppHandle& app) { app.emit("test:diarization-prefetch", json()); };
    seams.manager_seams = [this](shell::AppHandle& app) {
      recording_manager::ManagerSeams m;
      m.runtime = &app.runtime();
      m.host = host;
      m.detector_factory = [this](std::uint32_t, std::uint32_t) -> std::expected<std::unique_ptr<vad::SpeechDetector>, std::string> {
        // This text does not reach the caller as it stands: the start answers with its own code,
        // which the "pipeline" case expects.
        if (detector_fails) return std::unexpected(std::string("Failed to create VAD session: no model"));
        return std::make_unique<Silent>();
      };
      m.saver_options = [this] {
        recording_saver::SaverOptions o;
        // Keeps the meeting folders below the harness's own root. The folder is not created here,
        // so a test can check that a failed start did not create it either.
        o.recordings_folder = [this] { return recordings(); };
        return o;
      };
      m.settle = 0ms;
      return m;
    };
    // The check ends as soon as audio arrives; the room is for a loaded machine, where the
    // feeding thread can wait long for its turn.
    seams.access_check = {200, 10ms};
    seams.wake_silence = 5ms;
    // The state keeps a shared object, and the cloud test later changes that same object in place.
    ASSERT_TRUE(h.app().state().manage(std::make_shared<rc::StartSeams>(std::move(seams))));
  }

  void TearDown() override {
    // Feeding ends first, so no block is delivered while the streams are being taken down. It also
    // joins the thread: destroying a std::thread that is still joinable ends the process.
    stop_feeding();
    end_recording(h.app());
  }

  fs::path recordings() const { return h.root() / "recordings"; }

  // The microphone delivers 10 ms of audio every 10 ms, as a real one would.
  void start_feeding(std::string device = "mic") {
    // Set before the thread exists, or its loop could read false and end at once.
    feeding.store(true);
    // One feeder at a time: assigning over a thread that is still joinable ends the process, so
    // stop_feeding has to come before another start_feeding. The device id is captured by copy
    // because the parameter is gone once this function returns.
    feeder = std::thread([this, device] {
      // 480 samples are 10 ms at 48000 samples a second (480 / 48000 = 0.01), which matches the
      // sleep below. The level is constant and not zero, so the blocks are not mere silence.
      const std::vector<float> block(480, 0.05f);
      while (feeding.load()) {
        host->deliver_floats(device, block);
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  void stop_feeding() {
    feeding.store(false);
    // The check makes a second call harmless, as when a test stops the feeding itself and TearDown
    // does it again.
    if (feeder.joinable()) feeder.join();
  }

  std::vector<std::string> event_names() const {
    std::vector<std::string> names;
    for (const auto& e : h.events()) names.push_back(e.name);
    return names;
  }
  // Only the start's own events, in order.
  std::vector<std::string> start_events() const {
    std::vector<std::string> names;
    for (const auto& name : event_names()) {
      // The prefix "recording-" takes in the starting, started and start-failed events, and "mic-"
      // the switched and unavailable ones. The diarization prefetch is left out on purpose, since
      // it is not part of the order that is compared.
      if (name == "test:model-check" || name.starts_with("recording-") || name == "transcription-error" || name.starts_with("mic-")) {
        names.push_back(name);
      }
    }
    return names;
  }

  // The lock covers only the reading of the pointer. The manager still belongs to the recording
  // area, so the pointer is good until end_recording moves the manager out and destroys it; ask
  // again after each new start.
  recording_manager::RecordingManager* running() {
    std::lock_guard lock(rc::recording_area(h.app()).manager.mutex);
    return rc::recording_area(h.app()).manager.manager.get();
  }
};

TEST_F(RecordingStart, AGoodStartAnnouncesItselfInOrderAndRecordsTheTranscript) {
  // The blocks go to the Desk Mic, although the Headset is the device asked for below. The start
  // still gets past its access check.
  start_feeding();
  auto reply = h.call("start_recording_with_devices_and_meeting",
                      {{"micDeviceName", "Headset (input)"}, {"systemDeviceName", "Speakers (output)"}, {"meetingName", "Weekly sync"}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(reply->is_null());

  // The model check comes before the first announcement, so a missing model never shows the pages
  // a recording that is starting.
  EXPECT_EQ(start_events(), (std::vector<std::string>{"test:model-check", "recording-starting", "recording-started"}));
  EXPECT_EQ(h.wait_for_event("recording-starting")->payload, json({{"message", "Recording initialization started"}}));
  // The devices are reported with the names as they were asked for, kind included, while the
  // recording state below holds the bare name "Headset".
  EXPECT_EQ(h.wait_for_event("recording-started")->payload,
            json({{"cloud", false},
                  {"devices", {"Headset (input)", "Speakers (output)"}},
                  {"message", "Recording started with custom devices and parallel processing"},
                  {"workers", 3}}));
  EXPECT_TRUE(rc::running_flags(h.app()).recording.load());
  EXPECT_EQ(*h.call("is_recording"), json(true));
  EXPECT_EQ(worker.started.load(), 1);

  auto* manager = running();
  ASSERT_NE(manager, nullptr);
  EXPECT_TRUE(manager->stream_manager().has_mic_stream());
  EXPECT_TRUE(manager->stream_manager().has_system_stream());
  EXPECT_EQ(manager->recording_state()->get_microphone_device()->name, "Headset");
  EXPECT_FALSE(manager->saver().hold());
  const auto folder = manager->saver().meeting_folder();
  ASSERT_TRUE(folder);
  // Only the beginning is compared, because the folder name goes on after the meeting name and the
  // underscore.
  EXPECT_TRUE(folder->filename().string().starts_with("Weekly sync_"));
  EXPECT_TRUE(fs::exists(*folder / "metadata.json"));
  EXPECT_TRUE(fs::is_directory(*folder / ".checkpoints"));

  // A line the worker announces reaches the meeting folder's transcript.
  // The listener reads with the record's one strict reader: a payload lacking a required key (as
  // "is_partial" here) is not a line.
  const worker::TranscriptUpdate hello{.text = "Hello there",
                                       .timestamp = "09:30:14",
                                       .sequence_id = 7,
                                       .chunk_start_time = 1.0,
                                       .audio_start_time = 1.0,
                                       .audio_end_time = 2.5,
                                       .duration = 1.5};
  // Sent as the worker's own text and not as json built here, so the listener is tried on the form
  // it gets in a real recording.
  shell::emit_text(h.app().events(), "transcript-update", worker::transcript_update_text(hello));
  json lacking = hello;
  lacking.erase("is_partial");
  h.app().emit("transcript-update", lacking);
  h.app().emit("transcript-update", {{"text", "not a line"}});
  // Three events were sent and one line is expected: the one without "is_partial" and the one that
  // is no line at all are dropped without disturbing the first.
  const auto lines = manager->saver().get_transcript_segments();
  ASSERT_EQ(lines.size(), 1u);
  // The id comes from the sequence number, so 7 gives "seg_7".
  EXPECT_EQ(lines[0].id, "seg_7");
  EXPECT_FALSE(lines[0].confidence);
  // Read without waiting: the listener writes the file while the event is being emitted, so the
  // line is on disk when emit returns.
  std::ifstream transcripts(*folder / "transcripts.json");
  EXPECT_EQ(json::parse(transcripts)["segments"][0]["text"], "Hello there");

  // A second start while this one runs is refused with the words the pages look for.
  auto again = h.call("start_recording", {{"meetingName", "Other"}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), json("Recording already in progress"));
  // The same pointer shows that the refused start did not replace the running manager.
  EXPECT_EQ(running(), manager);
}

TEST_F(RecordingStart, WithoutDeviceNamesThePreferredDevicesAreUsedAndTheDefaultLabelsReported) {
  auto stores = h.app().state().get<shell::Stores>();
  // Written before the start, which reads its preferences from this store. A null system device
  // means no preference, so the default output is used.
  ASSERT_TRUE((*stores->open("recording_preferences.json"))
                  ->set("preferences", {{"save_folder", (h.root() / "mine").string()}, {"auto_save", false}, {"file_format", "mp4"},
                                        {"preferred_mic_device", "Headset (input)"}, {"preferred_system_device", nullptr}}));
  start_feeding();
  auto reply = h.call("start_recording_with_devices_and_meeting", {{"meetingName", ""}});
  ASSERT_TRUE(reply) << reply.error();
  // The labels follow the request, not the outcome: no names were given, so the default labels are
  // reported although the preferred Headset is the microphone in use.
  EXPECT_EQ(h.wait_for_event("recording-started")->payload["devices"], json({"Default Microphone", "Default System Audio"}));
  auto* manager = running();
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(manager->recording_state()->get_microphone_device()->name, "Headset");
  EXPECT_EQ(manager->saver().meeting_name(), "");  // present but empty stays empty
  EXPECT_FALSE(manager->saver().has_audio_saver());  // auto-save off: transcripts only
}

TEST_F(RecordingStart, AFailedModelCheckTellsThePagesAndStartsNothing) {
  model_error = "No Whisper models are available. Please download a model to enable transcription.";
  auto reply = h.call("start_recording_with_devices_and_meeting", {{"micDeviceName", "Desk Mic (input)"}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), json(*model_error));
  // Neither "recording-starting" nor "recording-start-failed" is sent: nothing was announced yet,
  // so there is nothing to take back.
  EXPECT_EQ(start_events(), (std::vector<std::string>{"test:model-check", "transcription-error"}));
  // A failed check is reported as not actionable, unlike a failed pipeline, which the table of
  // failures expects to be actionable. The user's text is the error behind a fixed prefix.
  EXPECT_EQ(h.wait_for_event("transcription-error")->payload,
            json({{"actionable", false}, {"error", *model_error}, {"phase", "startup"}, {"userMessage", "Recording cannot start: " + *model_error}}));
  EXPECT_FALSE(rc::running_flags(h.app()).recording.load());
  EXPECT_EQ(running(), nullptr);
  EXPECT_TRUE(host->open_streams().empty());
}

TEST_F(RecordingStart, ARefusedMicrophoneFailsAfterStartingWasAnnounced) {
  // Nothing feeds the microphone: the access check hears nothing.
  auto reply = h.call("start_recording_with_devices_and_meeting", {{"micDeviceName", "Desk Mic (input)"}});
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().get<std::string>().starts_with("Microphone access required: Microphone permission not granted")) << reply.error();
  // Here the start had already been announced, so the failure has to be announced as well, or the
  // pages would go on waiting.
  EXPECT_EQ(start_events(), (std::vector<std::string>{"test:model-check", "recording-starting", "recording-start-failed"}));
  EXPECT_EQ(h.wait_for_event("recording-start-failed")->payload, json({{"message", "Recording failed to start"}}));
  EXPECT_FALSE(rc::running_flags(h.app()).recording.load());
  EXPECT_EQ(running(), nullptr);
  EXPECT_TRUE(host->open_streams().empty());
  // The access check comes before the meeting folder is made, so a refused microphone leaves
  // nothing on disk.
  EXPECT_FALSE(fs::exists(recordings()));
}

TEST_F(RecordingStart, OfTwoConcurrentStartsOneRunsAndTheOtherIsRefused) {
  start_feeding();
  // The check sleeps for 200 ms, far longer than two threads usually need to get going, so the
  // second start arrives before the first has finished.
  model_check_takes = 200ms;  // both are inside the start at once
  auto first = std::async(std::launch::async, [&] { return h.call("start_recording_with_devices_and_meeting", {{"meetingName", "A"}}); });
  auto second = std::async(std::launch::async, [&] { return h.call("start_recording_with_devices_and_meeting", {{"meetingName", "B"}}); });
  auto a = first.get();
  auto b = second.get();
  // Exactly one of the two may succeed; both succeeding and both failing are equally wrong.
  ASSERT_NE(bool(a), bool(b)) << (a ? "" : a.error().dump()) << (b ? "" : b.error().dump());
  const auto& refused = a ? b : a;
  // Only the common words are compared, and which of the two starts loses is left open.
  EXPECT_NE(refused.error().get<std::string>().find("already in progress"), std::string::npos);
  const auto names = event_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "recording-starting"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "recording-started"), 1);
  // The loser has to fail quietly: a "recording-start-failed" here would tell the pages that the
  // winner's recording is gone.
  EXPECT_EQ(std::count(names.begin(), names.end(), "recording-start-failed"), 0);
  EXPECT_EQ(worker.started.load(), 1);
  EXPECT_NE(running(), nullptr);
}

TEST_F(RecordingStart, AnArmedHoldIsTakenByTheNextStartOnly) {
  start_feeding();
  rc::recording_area(h.app()).hold_armed.store(true);
  ASSERT_TRUE(h.call("start_recording_with_devices_and_meeting", {{"meetingName", "Held"}}));
  // The start takes the flag as it reads it, so one arming holds one recording.
  EXPECT_FALSE(rc::recording_area(h.app()).hold_armed.load());
  ASSERT_NE(running(), nullptr);
  EXPECT_TRUE(running()->saver().hold());
  EXPECT_FALSE(running()->saver().meeting_folder());  // nothing reaches the disk before consent

  // Armed again while it runs: the refused start takes the flag, the running recording keeps its hold.
  rc::recording_area(h.app()).hold_armed.store(true);
  ASSERT_FALSE(h.call("start_recording_with_devices_and_meeting", {{"meetingName", "Refused"}}));
  EXPECT_FALSE(rc::recording_area(h.app()).hold_armed.load());
  EXPECT_TRUE(running()->saver().hold());

  // The held recording has to be gone before the third start, which would otherwise be refused
  // like the second.
  end_recording(h.app());
  ASSERT_TRUE(h.call("start_recording_with_devices_and_meeting", {{"meetingName", "Free"}}));
  ASSERT_NE(running(), nullptr);
  EXPECT_FALSE(running()->saver().hold());
  EXPECT_TRUE(running()->saver().meeting_folder());
}

TEST_F(RecordingStart, TheSpeakerModelsAreFetchedOnlyWhileTheyAreNotReady) {
  start_feeding();
  diarization::models_ready(h.app()).store(true);
  ASSERT_TRUE(h.call("start_recording_with_devices_and_meeting", {{"meetingName", "Ready"}}));
  end_recording(h.app());
  diarization::models_ready(h.app()).store(false);
  ASSERT_TRUE(h.call("start_recording_with_devices_and_meeting", {{"meetingName", "Not ready"}}));
  // The prefetch may run after the start has answered, so the event is waited for before the
  // events are counted.
  ASSERT_TRUE(h.wait_for_event("test:diarization-prefetch"));
  const auto events = h.events();
  // Two starts and one prefetch: the start with the models ready asked for none.
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const auto& e) { return e.name == "test:diarization-prefetch"; }), 1);
}

TEST_F(RecordingStart, InCloudModeNoModelIsCheckedAndNoWorkerStarts) {
  // With this set a model check would fail the start, so the success below shows that the check
  // was skipped.
  model_error = "No Whisper models are available. Please download a model to enable transcription.";
  auto seams = *h.app().state().get<rc::StartSeams>();
  start_feeding();
  rc::StartSeams cloud = seams;
  cloud.cloud_recording_mode = [](shell::AppHandle&) { return true; };
  // A second registration is refused, so the test swaps the one object's question in place.
  *h.app().state().get<rc::StartSeams>() = cloud;
  ASSERT_TRUE(h.call("start_recording_with_devices_and_meeting", {{"meetingName", "Cloud"}}));
  EXPECT_EQ(start_events(), (std::vector<std::string>{"recording-starting", "recording-started"}));
  EXPECT_EQ(h.wait_for_event("recording-started")->payload["cloud"], true);
  EXPECT_TRUE(rc::recording_area(h.app()).cloud.load());
  EXPECT_EQ(worker.started.load(), 0);
}

TEST_F(RecordingStart, OnlyARecordingWithAMeetingPlatformWritesPerSourceAudio) {
  start_feeding();
  ASSERT_TRUE(h.call("start_recording_with_devices_and_meeting", {{"micDeviceName", "Desk Mic (input)"}, {"meetingName", "Pages"}}));
  EXPECT_FALSE(running()->saver().platform());
  // Without a platform the folder for per-source audio is not even created.
  EXPECT_FALSE(fs::exists(h.data_dir() / "tmp_diarization"));
  end_recording(h.app());

  // The meeting detector's start names the platform.
  auto started = std::async(std::launch::async, [&] { return rc::start_recording_with_meeting_and_platform(h.app(), "Standup", "zoom"); }).get();
  ASSERT_TRUE(started) << started.error();
  ASSERT_NE(running(), nullptr);
  EXPECT_EQ(running()->saver().platform(), "zoom");
  const auto dir = brisel_core::recording::meeting_places::per_source_audio_dir(h.data_dir(), *running()->saver().meeting_folder());
  // The futures have to be taken while the manager exists, since end_recording destroys it. The
  // lock is released when the lambda returns, before end_recording asks for it again.
  auto writers = [&] {
    std::lock_guard lock(rc::recording_area(h.app()).manager.mutex);
    return rc::recording_area(h.app()).manager.manager->take_transient_writers();
  }();
  ASSERT_TRUE(writers);
  end_recording(h.app());  // the pipeline's end closes the writers' input
  ASSERT_EQ(writers->first.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(writers->second.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(writers->first.get());
  EXPECT_TRUE(writers->second.get());
  // A plain WAV header is 44 bytes, so a larger file holds samples. For the system side only the
  // existence is checked, as nothing feeds that device here.
  EXPECT_GT(fs::file_size(dir / "mic_only.wav"), 44u);  // the microphone's audio is in it
  EXPECT_TRUE(fs::exists(dir / "sys_only.wav"));
}

// Under a consent hold no per-source file exists; at the release both start, with the blocks that
// waited meanwhile first, so that the microphone's file holds the audio from the beginning.
TEST_F(RecordingStart, AHeldRecordingWritesItsPerSourceAudioFromTheBeginningAtTheRelease) {
  start_feeding();
  ASSERT_TRUE(h.call("recording_arm_persistence_hold", {{"armed", true}}));
  auto started = std::async(std::launch::async, [&] { return rc::start_recording_with_meeting_and_platform(h.app(), "Standup", "zoom"); }).get();
  ASSERT_TRUE(started) << started.error();
  // Keeps the last value that was polled; the length of the finished file is measured against it
  // at the end.
  double held = 0;
  const bool grew = test_support::eventually(
      [&] {
        held = h.call("recording_persistence_state").value()["bufferedSeconds"].get<double>();
        // The feeder adds about 10 ms per block, so 1.8 s takes some 180 blocks, well within the
        // 30 s allowed.
        return held >= 1.8;
      },
      30s, 50ms);
  ASSERT_TRUE(grew) << "the held audio did not grow past " << held << " s";
  EXPECT_FALSE(fs::exists(h.data_dir() / "tmp_diarization"));

  ASSERT_TRUE(h.call("recording_release_persistence_hold"));
  // The meeting folder exists only from the release on, and the per-source folder is derived from
  // it, so the path cannot be worked out earlier.
  ASSERT_TRUE(running()->saver().meeting_folder());
  const auto dir = brisel_core::recording::meeting_places::per_source_audio_dir(h.data_dir(), *running()->saver().meeting_folder());
  auto writers = [&] {
    std::lock_guard lock(rc::recording_area(h.app()).manager.mutex);
    rc::recording_area(h.app()).manager.manager->start_pending_transient_writers();  // a second call starts nothing more
    return rc::recording_area(h.app()).manager.manager->take_transient_writers();
  }();
  ASSERT_TRUE(writers);
  end_recording(h.app());
  ASSERT_EQ(writers->first.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(writers->second.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(writers->first.get());
  EXPECT_TRUE(writers->second.get());
  auto mic = brisel_core::test_support::read_wav(dir / "mic_only.wav");
  ASSERT_TRUE(mic) << mic.error();
  // The value was read before the release, so the file can only be longer. The tolerance is one
  // block: with 1.85 s held, the file must last at least 1.84 s. A writer that began at the
  // release would miss nearly all of that.
  EXPECT_GE(static_cast<double>(mic->samples.size()) / mic->rate, held - 0.01) << "the audio held before the release is in the file";
  EXPECT_TRUE(fs::exists(dir / "sys_only.wav"));
}

TEST_F(RecordingStart, MeetingNamesNeverLeaveTheRecordingsFolder) {
  start_feeding();
  // The names climb out of the folder, carry a zero byte, run to 100000 characters, or are absent.
  // The explicit length 7 keeps the zero byte inside the string: the six characters written plus
  // the literal's own terminator. Built from the bare literal, it would end after the "a".
  for (const std::optional<std::string>& name :
       {std::optional<std::string>("../../escape"), std::optional<std::string>(std::string("a\0b/..", 7)),
        std::optional<std::string>(std::string(100000, 'x')), std::optional<std::string>()}) {
    // Cut to 20 characters so that a failure does not print the very long name.
    SCOPED_TRACE(name ? name->substr(0, 20) : "none");
    json args = {{"micDeviceName", "Desk Mic (input)"}};
    if (name) args["meetingName"] = *name;
    auto reply = h.call("start_recording_with_devices_and_meeting", args);
    ASSERT_TRUE(reply) << reply.error();
    const auto folder = running()->saver().meeting_folder();
    ASSERT_TRUE(folder);
    // The parent must be the recordings folder itself, which rules out both climbing up and an
    // extra level made by a slash in the name.
    EXPECT_EQ(folder->parent_path(), recordings());
    if (!name) {
      // "Meeting - Mar 4, 09:05" in local time.
      const std::string given = *running()->saver().meeting_name();
      EXPECT_TRUE(given.starts_with("Meeting - ")) << given;
      // Counts from the comma to the end: ", 09:05" has seven characters, so hours and minutes
      // need two digits each.
      EXPECT_EQ(given.size() - given.find(',') , std::string(", 09:05").size()) << given;
    }
    // Without this the next name would be refused because a recording is still running.
    end_recording(h.app());
  }
}

TEST_F(RecordingStart, ATranscriptLineOnItsWayToDiskKeepsNobodyWaitingForTheRecording) {
  start_feeding();
  ASSERT_TRUE(h.call("start_recording_with_devices_and_meeting", {{"meetingName", "Slow disk"}}));
  const auto folder = *running()->saver().meeting_folder();
  // The transcript's temporary file is a pipe nobody reads yet: its write waits there.
  const auto pipe = folder / ".transcripts.json.tmp";
  // Opening a pipe for writing blocks until someone opens it for reading, which stands in for a
  // disk that does not answer.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // On a thread of its own, because the listener writes inside emit and the call does not return
  // while the pipe has no reader.
  auto writing = std::async(std::launch::async, [&] {
    h.app().emit("transcript-update",
                 json(worker::TranscriptUpdate{.text = "Slow", .timestamp = "09:00:01", .sequence_id = 1, .audio_end_time = 1.0, .duration = 1.0}));
  });
  // The timeout shows that the write really is stuck; otherwise the probe below would prove
  // nothing.
  ASSERT_EQ(writing.wait_for(200ms), std::future_status::timeout);
  // Pause, resume and the live queries take the manager's lock: it must be free meanwhile.
  auto probe = std::async(std::launch::async, [this] { std::lock_guard lock(rc::recording_area(h.app()).manager.mutex); });
  // The result is kept and checked only at the end. Leaving the test here would hang it, since the
  // future of std::async waits for its thread in its destructor and that thread waits for a
  // reader.
  const bool free = probe.wait_for(2s) == std::future_status::ready;
  {
    std::ifstream reader(pipe);  // lets the write go on
    std::string drained((std::istreambuf_iterator<char>(reader)), {});
    EXPECT_NE(drained.find("Slow"), std::string::npos);
  }
  writing.get();
  probe.get();
  EXPECT_TRUE(free);
  EXPECT_EQ(running()->saver().get_transcript_segments().size(), 1u);
}

// One more rig inside a test, for a table of cases each on a fresh one.
struct Rig : RecordingStart {
  // GoogleTest declares TestBody pure virtual, so an override is needed before the fixture can be
  // created by hand.
  void TestBody() override {}
};

TEST(RecordingStartFailures, ManagerFailuresAnswerTheirTextAndLeaveNothingRunning) {
  struct Case {
    const char* name;
    // Runs after SetUp and before the start, so it can spoil devices, flags or folders that are
    // already in place.
    std::function<void(RecordingStart&)> arrange;
    std::string command;
    std::optional<std::string> mic;
    // Compared as a prefix, because the text can go on with a reason from the system, as in the
    // folder case.
    std::string error;
    bool transcription_error;
  };
  const std::vector<Case> cases = {
      {"pipeline", [](RecordingStart& t) { t.detector_fails = true; }, "start_recording_with_devices_and_meeting", std::nullopt,
       "TRANSCRIPTION_RUNTIME_INITIALIZATION_FAILED", true},
      {"no devices at all",
       [](RecordingStart& t) {
         t.host->default_input.reset();
         t.host->default_output.reset();
         t.host->device_list.clear();
       },
       "start_recording", std::nullopt, "Failed to start recording: Failed to start recording: No audio streams could be created", false},
      // A microphone whose stream cannot be opened fails the start, though system audio would work.
      {"microphone stream", [](RecordingStart&) {}, "start_recording_with_devices_and_meeting", "Odd (input)",
       "Failed to start recording: Unsupported sample format: u16", false},
      // Audio saving is on and the folder cannot be made (a file stands in its way): no hour of
      // audio that can never be saved.
      {"meeting folder",
       [](RecordingStart& t) {
         // An ordinary file now has the path of the recordings folder, so no directory can be made
         // there or below it.
         std::ofstream(t.recordings()) << "in the way";
       },
       "start_recording_with_devices_and_meeting", std::nullopt, "Failed to start recording: Failed to initialize meeting folder: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig t;
    // The test framework calls SetUp and TearDown only for fixtures it creates itself, so both are
    // called by hand here.
    t.SetUp();
    c.arrange(t);
    t.start_feeding();
    json args = {{"meetingName", "M"}};
    if (c.mic) args["micDeviceName"] = *c.mic;
    auto reply = t.h.call(c.command, args);
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().get<std::string>().starts_with(c.error)) << reply.error();
    auto names = t.start_events();
    EXPECT_EQ(std::count(names.begin(), names.end(), "recording-start-failed"), 1);
    // A failed pipeline sends both events, while a failure of devices or of the folder sends only
    // "recording-start-failed".
    EXPECT_EQ(std::count(names.begin(), names.end(), "transcription-error"), c.transcription_error ? 1 : 0);
    if (c.transcription_error) {
      EXPECT_EQ(t.h.wait_for_event("transcription-error")->payload["actionable"], true);
      EXPECT_EQ(t.h.wait_for_event("transcription-error")->payload["phase"], "startup");
    }
    EXPECT_EQ(std::count(names.begin(), names.end(), "recording-started"), 0);
    EXPECT_FALSE(rc::running_flags(t.h.app()).recording.load());
    EXPECT_EQ(t.running(), nullptr);
    t.stop_feeding();
    EXPECT_TRUE(t.host->open_streams().empty());
    t.TearDown();
  }
}

TEST_F(RecordingStart, AStartThePagesCannotBeToldOfIsStoppedBeforeItAnswers) {
  start_feeding();
  // The sink throws at the last announcement, when the recording is already running, so the start
  // has to undo everything and not merely give up.
  h.app().events().set_page_sink([](std::string_view name, const std::string&) {
    if (name == "recording-started") throw std::runtime_error("the page went away");
  });
  auto reply = h.call("start_recording_with_devices_and_meeting", {{"meetingName", "Unseen"}});
  ASSERT_FALSE(reply);
  // The exception's own text becomes the answer.
  EXPECT_EQ(reply.error(), json("the page went away"));
  EXPECT_FALSE(rc::running_flags(h.app()).recording.load());
  EXPECT_EQ(running(), nullptr);
  stop_feeding();
  EXPECT_TRUE(host->open_streams().empty());
  // Held to the end of the test body and released before TearDown, whose end_recording takes the
  // same lock.
  std::lock_guard lock(rc::recording_area(h.app()).listener.mutex);
  // The transcript listener must go too, or it would outlive the recording it was registered for.
  EXPECT_FALSE(rc::recording_area(h.app()).listener.id);
}

// --- device resolution ---

// A microphone that is not there falls back to the default microphone: the default input when it
// is one, else the first microphone listed; the monitor of an output (the other side of the
// call) never.
TEST(DeviceResolution, TheMicrophoneFallsBackToTheDefaultAndSaysSo) {
  // One request against one set of devices. An empty "used" means that no microphone is found, and
  // "events" is the complete list the resolution may send. Falling back is announced only if a
  // device was named: with no request, taking the Desk Mic is silent.
  struct Case {
    std::optional<std::string> requested;
    std::optional<std::string> default_input;  // a device id
    bool microphones;                          // Desk Mic and Headset are listed beside the monitor
    std::optional<std::string> used;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"Headset (input)", "mic", true, "Headset", {}},
      {std::nullopt, "mic", true, "Desk Mic", {}},
      {"Gone (input)", "mic", true, "Desk Mic", {"mic-device-switched"}},
      {"Speakers (output)", "mic", true, "Desk Mic", {"mic-device-switched"}},  // an output is not an input
      {"Headset", "mic", true, "Desk Mic", {"mic-device-switched"}},            // no kind: does not parse
      {std::nullopt, "out.monitor", true, "Desk Mic", {}},                      // the default input is a monitor
      {"Gone (input)", std::nullopt, true, "Desk Mic", {"mic-device-switched"}},
      {"Gone (input)", std::nullopt, false, std::nullopt, {"mic-unavailable"}},
      {std::nullopt, "out.monitor", false, std::nullopt, {"mic-unavailable"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested.value_or("none") + " / default " + c.default_input.value_or("none"));
    // An empty command table is enough, since the resolution is called directly and needs the app
    // only for its events.
    test_support::CommandHarness h([](ipc::CommandTable&) {});
    FakeAudioHost host;
    if (c.microphones) {
      host.add(FakeAudioHost::input("Desk Mic", "mic"));
      host.add(FakeAudioHost::input("Headset", "headset"));
    }
    host.add(FakeAudioHost::output("Speakers", "out"));
    auto monitor = FakeAudioHost::input("Monitor of Speakers", "out.monitor");
    monitor.monitor_of = "out";
    host.add(monitor);
    host.default_input = c.default_input;
    auto device = rc::resolve_mic_or_default(h.app(), host, c.requested);
    EXPECT_EQ(device ? std::optional(device->name) : std::nullopt, c.used);
    if (device) {
      EXPECT_EQ(device->device_type, devices::configuration::DeviceType::Input);
    }
    std::vector<std::string> names;
    for (const auto& e : h.events()) names.push_back(e.name);
    EXPECT_EQ(names, c.events);
    if (!names.empty()) {
      // The payload names the device now in use, not the one that was lost; when there is no
      // microphone it is an empty object.
      EXPECT_EQ(h.events()[0].payload, names[0] == "mic-unavailable" ? json::object() : json({{"device_name", "Desk Mic"}}));
    }
  }
}

TEST(DeviceResolution, ANamedSystemDeviceIsTakenAsItIsAndOnlyAnUnreadableNameFallsBack) {
  FakeAudioHost host;
  host.add(FakeAudioHost::output("Speakers", "out"));
  host.default_output = "out";
  // The name has a kind and so can be read; it is taken without looking at the host's list, where
  // no such device exists.
  EXPECT_EQ(rc::resolve_system_or_default(host, "Long Gone (output)")->name, "Long Gone");
  // Without "(output)" the name cannot be read, and the default output takes its place.
  EXPECT_EQ(rc::resolve_system_or_default(host, "Long Gone")->name, "Speakers");
  EXPECT_EQ(rc::resolve_system_or_default(host, std::nullopt)->device_type, devices::configuration::DeviceType::Output);
  host.default_output.reset();
  // With neither a name nor a default output the answer is null, which callers have to expect.
  EXPECT_EQ(rc::resolve_system_or_default(host, std::nullopt), nullptr);
}

TEST(DeviceResolution, DeviceTypesByName) {
  // The match ignores case ("AIRPODS") and goes by words in the name, so "USB Headphones" counts
  // as Bluetooth in spite of its USB. "BT" has to stand apart: "BT Speaker" matches, "BTX-2 Mic"
  // does not.
  for (const auto& [name, type] : std::vector<std::pair<std::string, std::string>>{{"Jo's AIRPODS Pro", "Bluetooth"},
                                                                                    {"USB Headphones", "Bluetooth"},
                                                                                    {"BT Speaker", "Bluetooth"},
                                                                                    {"Built-in Microphone", "Wired"},
                                                                                    {"BTX-2 Mic", "Wired"}}) {
    EXPECT_EQ(rc::classify_device_type(name), type) << name;
  }
}

}  // namespace
}  // namespace app_lib::audio
