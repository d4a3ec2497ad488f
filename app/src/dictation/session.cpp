#include "dictation/session.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>

#include "audio/devices/configuration.h"
#include "audio/recording/recording_state.h"
#include "audio/capture/stream.h"
#include "dictation/commands.h"
#include "dictation/history_commands.h"
#include "dictionary/prompt.h"
#include "log/log.h"
#include "parakeet_engine/parakeet_engine.h"
#include "database/state.h"
#include "text/unicode.h"
#include "whisper_engine/commands.h"
#include "whisper_engine/whisper_engine.h"

namespace app_lib::dictation::session {
namespace {

constexpr std::string_view kTarget = "app_lib::dictation::session";
constexpr std::uint32_t kCaptureRate = 48000;
constexpr std::uint32_t kRedemptionMs = 1000;
constexpr auto kLevelInterval = std::chrono::milliseconds(100);

using audio::recording_state::AudioChunk;
using audio::recording_state::RecordingState;
using brisel_core::sync::SteadyTime;
namespace engine = audio::transcription::engine;

std::string join_texts(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) {
    if (!out.empty()) out += ' ';
    out += t;
  }
  return out;
}

constexpr std::string_view kAppEnded = "the application is ending";

// The engine check's answer, given once: a check let go unrun (its work dropped at the
// application's end) answers that the application ended, so no transcription waits for ever.
struct ModelCheck {
  std::promise<std::expected<void, std::string>> answer;
  std::once_flag given;

  void give(std::expected<void, std::string> outcome) {
    std::call_once(given, [&] { answer.set_value(std::move(outcome)); });
  }
  ModelCheck() = default;
  ModelCheck(const ModelCheck&) = delete;
  ModelCheck& operator=(const ModelCheck&) = delete;
  ~ModelCheck() { give(std::unexpected(std::string(kAppEnded))); }
};

// Over one chunk alone: the root mean square and the largest magnitude.
DictationAudioLevel measure(const std::vector<float>& samples) {
  double sum = 0.0;
  float peak = 0.0f;
  for (float s : samples) {
    sum += double(s) * s;
    peak = std::max(peak, std::fabs(s));
  }
  return {static_cast<float>(std::sqrt(sum / double(samples.size()))), peak};
}

}  // namespace

// What the session's tasks share; the tasks hold their own references, so the last one frees it.
struct DictationSession::Shared {
  Shared(shell::AppHandle& app, SessionSeams seams) : app(app), seams(std::move(seams)) {}

  shell::AppHandle& app;
  const SessionSeams seams;
  SteadyTime started_at{};

  // Every sample the session captured, at 48 kHz, up to `max_duration` of them.
  std::mutex buffer_mutex;
  std::vector<float> buffer;
  std::size_t buffer_limit = 0;
  // How many samples at the front of `buffer` the detector has had. Locked after `buffer_mutex`.
  std::mutex offset_mutex;
  std::size_t processed_offset = 0;
  std::mutex vad_mutex;
  std::unique_ptr<audio::vad::SpeechDetector> vad;
  std::mutex texts_mutex;
  std::vector<std::string> partial_texts;

  // The engine check's outcome, set once; every transcription waits for it.
  std::shared_future<std::expected<void, std::string>> model_ready;
  // The vocabulary prompt, read at the first transcription and kept for the session.
  std::once_flag prompt_once;
  std::optional<std::string> prompt;

  std::mutex stop_mutex;
  std::condition_variable stop_changed;
  bool stop_requested = false;
  OnCapReached on_cap_reached;

  void request_stop() {
    {
      std::lock_guard lock(stop_mutex);
      stop_requested = true;
    }
    stop_changed.notify_all();
  }

  std::expected<void, std::string> ensure_ready() { return model_ready.get(); }

  // Transcribes the segments in order; the texts added before a failure stay.
  std::expected<void, std::string> transcribe_segments_and_accumulate(std::vector<audio::vad::SpeechSegment> segments) {
    if (auto ready = ensure_ready(); !ready) return ready;
    std::call_once(prompt_once, [&] { prompt = get_initial_prompt(app); });
    for (auto& segment : segments) {
      if (segment.samples.empty()) continue;
      auto text = seams.transcribe(app, std::move(segment.samples), prompt);
      if (!text) return std::unexpected(text.error());
      const std::string trimmed(brisel_core::text::trim_unicode_space(*text));
      if (trimmed.empty()) continue;
      brisel_core::log::info(kTarget, "Dictation: transcribed chunk ({} chars)", brisel_core::text::count_chars(trimmed));
      std::string joined;
      {
        std::lock_guard lock(texts_mutex);
        partial_texts.push_back(trimmed);
        joined = join_texts(partial_texts);
      }
      app.emit("dictation-partial-text", joined);
    }
    return {};
  }

  // One periodic pass: the audio new since the last pass through the detector, and the segments it
  // closed through the engine. Audio once handed over is never handed again.
  std::expected<void, std::string> process_pending_chunk() {
    std::vector<float> fresh;
    {
      std::lock_guard buffer_lock(buffer_mutex);
      std::lock_guard offset_lock(offset_mutex);
      if (buffer.size() > processed_offset) {
        fresh.assign(buffer.begin() + static_cast<std::ptrdiff_t>(processed_offset), buffer.end());
        processed_offset = buffer.size();
      }
    }
    if (fresh.empty()) return {};
    std::vector<audio::vad::SpeechSegment> segments;
    {
      std::lock_guard lock(vad_mutex);
      auto closed = vad->process_audio(fresh);
      if (!closed) return std::unexpected(closed.error());
      segments = std::move(*closed);
    }
    if (segments.empty()) return {};
    brisel_core::log::info(kTarget, "Dictation: periodic tick processed {} new samples, found {} speech segment(s)", fresh.size(),
                           segments.size());
    return transcribe_segments_and_accumulate(std::move(segments));
  }

  // Microphone chunks into `buffer`, with a level event for the first chunk after each 100 ms.
  void collect(audio::recording_state::AudioReceiver chunks) {
    auto& clock = *seams.clock;
    auto last_level = clock.now() - kLevelInterval;
    while (auto chunk = chunks.recv()) {
      const auto& samples = chunk->data;
      if (samples.empty()) continue;
      const auto now = clock.now();
      std::optional<DictationAudioLevel> level;
      if (now - last_level >= kLevelInterval) {
        level = measure(samples);
        last_level = now;
      }
      {
        std::lock_guard lock(buffer_mutex);
        // Past the cap the controller is already stopping the session; later audio is not kept.
        const std::size_t room = buffer_limit - std::min(buffer_limit, buffer.size());
        buffer.insert(buffer.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(std::min(room, samples.size())));
      }
      // Sent once its samples are in the buffer, outside the lock.
      if (level) app.emit("dictation-audio-level", nlohmann::json{{"rms", level->rms}, {"peak", level->peak}});
    }
  }

  // A pass every `tick` until stop is requested; the stop is seen between passes only, so a pass
  // that is transcribing finishes first. Ticks that fell due during a long pass run back to back.
  void run_processor() {
    auto& clock = *seams.clock;
    auto next_tick = started_at + seams.tick;
    const auto cap = started_at + seams.max_duration;
    bool cap_reported = false;
    while (true) {
      {
        std::unique_lock lock(stop_mutex);
        const auto wake = cap_reported ? next_tick : std::min(next_tick, cap);
        clock.wait_until(lock, stop_changed, wake, [&] { return stop_requested; });
        if (stop_requested) return;
      }
      if (!cap_reported && clock.now() >= cap) {
        cap_reported = true;
        brisel_core::log::info(kTarget, "Dictation: session reached its {} s limit, stopping", seams.max_duration.count() / 1000);
        if (on_cap_reached) on_cap_reached();
      }
      if (clock.now() >= next_tick) {
        next_tick += seams.tick;
        if (auto pass = process_pending_chunk(); !pass) {
          brisel_core::log::warn(kTarget, "Dictation: periodic chunk processing failed: {}", pass.error());
        }
      }
    }
  }
};

struct DictationSession::Parts {
  std::shared_ptr<Shared> shared;
  std::optional<audio::stream::AudioStream> stream;
  std::shared_ptr<RecordingState> state;
  std::future<void> collector_done;
  std::future<void> processor_done;
};

SessionSeams SessionSeams::defaults() {
  SessionSeams seams;
  seams.host = platform::audio_host::default_host();
  seams.make_detector = audio::vad::silero_detector_factory();
  seams.validate_transcription_model_ready = engine::validate_transcription_model_ready;
  seams.transcribe = transcribe_speech;
  seams.clock = brisel_core::sync::system_clock();
  return seams;
}

const SessionSeams& session_seams(shell::AppHandle& app) {
  static const SessionSeams defaults = SessionSeams::defaults();
  if (auto registered = app.state().get<SessionSeams>()) return *registered;
  return defaults;
}

DictationSession::DictationSession(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

DictationSession::~DictationSession() {
  if (!parts_) return;
  // The processor ends at its next wait; closing the capture and the state ends the collector.
  parts_->shared->request_stop();
  if (parts_->stream) audio::stream::AudioStream::stop(std::move(*parts_->stream));
  parts_->state->cleanup();
}

brisel_core::sync::SteadyTime DictationSession::started_at() const { return parts_->shared->started_at; }

std::expected<std::unique_ptr<DictationSession>, std::string> DictationSession::start(shell::AppHandle& app, OnCapReached on_cap_reached) {
  auto shared = std::make_shared<Shared>(app, session_seams(app));
  const auto& seams = shared->seams;
  shared->started_at = seams.clock->now();
  shared->on_cap_reached = std::move(on_cap_reached);
  shared->buffer_limit = static_cast<std::size_t>(seams.max_duration.count()) * (kCaptureRate / 1000);

  auto input = seams.host->default_input_device();
  if (!input) return std::unexpected(input.error());
  if (!*input) return std::unexpected(std::string("No default input device found"));
  auto device = std::make_shared<audio::devices::configuration::AudioDevice>(
      audio::devices::configuration::AudioDevice{(*input)->name, audio::devices::configuration::DeviceType::Input});
  brisel_core::log::info(kTarget, "Dictation: starting session on microphone '{}'", device->name);

  // The model loads while the user speaks; only a transcription waits for it.
  // Through the link: a check let go at the application's end answers so (ModelCheck).
  auto check = std::make_shared<ModelCheck>();
  shared->model_ready = check->answer.get_future().share();
  (void)app.link().spawn_blocking([check, validate = seams.validate_transcription_model_ready](shell::AppHandle& handle) {
    try {
      check->give(validate(handle));
    } catch (const std::exception& e) {
      check->give(std::unexpected("model readiness check panicked: " + std::string(e.what())));
    } catch (...) {
      check->give(std::unexpected(std::string("model readiness check panicked: unknown failure")));
    }
  });

  // The speech detector is made before the microphone opens: loading it takes a while, and the
  // microphone is open only once the session listens, so a dictation dropped meanwhile (its chord
  // turned out to be a shortcut) closes it at once.
  auto detector = seams.make_detector(kCaptureRate, kRedemptionMs);
  if (!detector) return std::unexpected(detector.error());
  shared->vad = std::move(*detector);

  auto parts = std::make_unique<Parts>();
  parts->shared = shared;
  auto clock = seams.clock;
  parts->state = RecordingState::create([clock] { return clock->now(); });
  parts->state->start_recording();
  auto [sender, receiver] = shell::unbounded_channel<AudioChunk>();
  parts->state->set_audio_sender(std::move(sender));

  auto stream = audio::stream::AudioStream::create(app.runtime(), *seams.host, device, parts->state,
                                                   audio::recording_state::DeviceType::Microphone);
  if (!stream) {
    parts->state->cleanup();
    return std::unexpected(stream.error());
  }
  parts->stream.emplace(std::move(*stream));
  parts->state->set_microphone_device(device);

  auto collected = std::make_shared<std::promise<void>>();
  parts->collector_done = collected->get_future();
  app.runtime().spawn_blocking([shared, collected, chunks = std::move(receiver)]() mutable {
    shared->collect(std::move(chunks));
    collected->set_value();
  });

  auto processed = std::make_shared<std::promise<void>>();
  parts->processor_done = processed->get_future();
  app.runtime().spawn_blocking([shared, processed] {
    shared->run_processor();
    processed->set_value();
  });
  return std::unique_ptr<DictationSession>(new DictationSession(std::move(parts)));
}

std::expected<std::string, std::string> DictationSession::stop(std::unique_ptr<DictationSession> session, shell::AppHandle&) {
  auto parts = std::move(session->parts_);
  session.reset();
  auto& shared = *parts->shared;

  audio::stream::AudioStream::stop(std::move(*parts->stream));
  parts->stream.reset();
  parts->state->stop_recording();
  parts->collector_done.wait();
  parts->state->cleanup();
  shared.request_stop();
  parts->processor_done.wait();

  std::size_t offset = 0;
  {
    std::lock_guard lock(shared.offset_mutex);
    offset = shared.processed_offset;
  }
  std::vector<float> tail;
  {
    std::lock_guard lock(shared.buffer_mutex);
    if (shared.buffer.size() > offset) tail.assign(shared.buffer.begin() + static_cast<std::ptrdiff_t>(offset), shared.buffer.end());
  }
  std::vector<audio::vad::SpeechSegment> segments;
  {
    std::lock_guard lock(shared.vad_mutex);
    if (!tail.empty()) {
      auto closed = shared.vad->process_audio(tail);
      if (!closed) return std::unexpected(closed.error());
      segments = std::move(*closed);
    }
    auto flushed = shared.vad->flush();
    if (!flushed) return std::unexpected(flushed.error());
    for (auto& s : *flushed) segments.push_back(std::move(s));
  }

  if (!segments.empty()) {
    brisel_core::log::info(kTarget, "Dictation: stop() transcribing {} trailing speech segment(s)", segments.size());
    if (auto done = shared.transcribe_segments_and_accumulate(std::move(segments)); !done) {
      std::lock_guard lock(shared.texts_mutex);
      // Speech recognised before the failing tail is still the user's: it is pasted, not lost.
      if (shared.partial_texts.empty()) return std::unexpected(done.error());
      brisel_core::log::error(kTarget, "Dictation: transcribing the tail failed, keeping the text gathered before it: {}", done.error());
    }
  }

  std::string text;
  {
    std::lock_guard lock(shared.texts_mutex);
    text = join_texts(shared.partial_texts);
  }
  text = std::string(brisel_core::text::trim_unicode_space(text));
  if (text.empty()) brisel_core::log::info(kTarget, "Dictation: no speech detected");
  return text;
}

std::expected<std::string, std::string> transcribe_with_engine(const engine::TranscriptionEngine& chosen, std::vector<float> samples,
                                                               const std::optional<std::string>& language,
                                                               const std::optional<std::string>& prompt) {
  switch (chosen.kind()) {
    case engine::TranscriptionEngine::Kind::Whisper:
      return std::get<0>(chosen.held)->transcribe_audio(std::move(samples), language, prompt);
    case engine::TranscriptionEngine::Kind::Parakeet:
      if (prompt && !prompt->empty()) {
        brisel_core::log::warn(kTarget,
                               "Dictation: Parakeet engine has no initial_prompt/hotword support - shared dictionary vocabulary will not "
                               "influence this transcription");
      }
      return std::get<1>(chosen.held)->transcribe_audio(std::move(samples));
    case engine::TranscriptionEngine::Kind::Provider: {
      auto result = std::get<2>(chosen.held)->transcribe(std::move(samples), language);
      if (!result) return std::unexpected(result.error().display());
      return std::move(result->text);
    }
  }
  return std::unexpected(std::string("unknown transcription engine"));
}

std::expected<std::string, std::string> transcribe_speech(shell::AppHandle& app, std::vector<float> samples,
                                                          const std::optional<std::string>& prompt) {
  auto chosen = engine::get_or_init_transcription_engine(app);
  if (!chosen) return std::unexpected(chosen.error());
  return transcribe_with_engine(*chosen, std::move(samples), commands::get_dictation_language_internal(), prompt);
}

std::optional<std::string> get_initial_prompt(shell::AppHandle& app) {
  auto state = app.state().get<state::AppState>();
  if (!state || !state->db_manager) return std::nullopt;
  auto pool = state->pool();
  if (!pool) return std::nullopt;
  // Only Whisper reads the prompt, and its engine is the application's one: the prompt is made to
  // fit the model it has loaded (the session's engine check loaded it).
  std::optional<brisel_core::dictionary::PromptWindow> window;
  if (auto whisper = whisper_engine::commands::engine_slot(app).get()) window = whisper->prompt_window();
  return brisel_core::dictionary::build_initial_prompt(*pool, window);
}

}  // namespace app_lib::dictation::session
