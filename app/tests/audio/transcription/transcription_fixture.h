// Fakes for live transcription tests: a Whisper engine over a scripted backend (text, latency on a
// manual clock, a gate that holds a call open), a scripted provider, and segments of exact length.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "audio/recording/recording_state.h"
#include "audio/transcription/provider.h"
#include "support/fake_whisper_backend.h"
#include "support/model_files.h"
#include "sync/clock.h"
#include "whisper_engine/whisper_engine.h"

namespace app_lib::test_support {

using audio::recording_state::AudioChunk;
namespace we = whisper_engine::whisper_engine;

// A segment of `seconds` at `rate` starting at `start`, its samples a quiet tone.
inline AudioChunk segment(double start, double seconds, std::uint64_t id, std::uint32_t rate = 16000) {
  AudioChunk c;
  c.sample_rate = rate;
  c.timestamp = start;
  c.chunk_id = id;
  c.data.assign(static_cast<std::size_t>(seconds * rate + 0.5), 0.01f);
  return c;
}

// What each call answers and how long it takes; calls past the script say "line <n>" in 1 ms.
struct Script {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> texts;
  std::vector<std::int64_t> latency_ms;
  std::vector<std::size_t> samples_seen;
  std::vector<std::optional<std::string>> prompts_seen;
  int hold_call = -1;  // this call waits until release()
  // The prompt window of the scripted engine's model, one token per byte; none by default.
  std::optional<std::size_t> prompt_tokens;
  bool released = false;
  bool in_held_call = false;
  std::size_t answered = 0;
  // Moves only when a scripted call takes its time (or the test moves it).
  std::shared_ptr<brisel_core::sync::ManualClock> clock = std::make_shared<brisel_core::sync::ManualClock>();

  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  void wait_until_held() {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return in_held_call; });
  }
  std::vector<std::size_t> seen() {
    std::lock_guard lock(mutex);
    return samples_seen;
  }

  // One call: records the audio's length, holds when told, advances the clock, answers the text.
  std::string answer(std::size_t samples, const std::shared_ptr<std::atomic<bool>>& abort, std::optional<std::string> prompt = std::nullopt) {
    std::unique_lock lock(mutex);
    const std::size_t call = samples_seen.size();
    samples_seen.push_back(samples);
    prompts_seen.push_back(std::move(prompt));
    if (int(call) == hold_call) {
      in_held_call = true;
      changed.notify_all();
      changed.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
    }
    const std::int64_t took = call < latency_ms.size() ? latency_ms[call] : 1;
    std::string text = call < texts.size() ? texts[call] : "line " + std::to_string(call);
    lock.unlock();
    clock->advance(std::chrono::milliseconds(took));
    lock.lock();
    ++answered;
    changed.notify_all();
    if (abort && abort->load()) return "";
    return text;
  }
  // Waits until `count` calls have taken their time.
  bool await_answers(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return answered >= count; });
  }
};

// A Whisper engine with the named models on disk, `load` loaded, whose recognitions run the script.
inline std::shared_ptr<we::WhisperEngine> scripted_whisper(const std::filesystem::path& dir, std::shared_ptr<Script> script,
                                                           std::vector<std::string> on_disk = {"tiny"},
                                                           std::optional<std::string> load = std::string("tiny")) {
  auto backend = std::make_shared<FakeWhisperBackend>();
  backend->prompt_token_limit = script->prompt_tokens;
  backend->run = [script](const we::RecognitionSettings& settings, std::span<const float> audio, bool) {
    const std::string text = script->answer(audio.size(), settings.abort_flag, settings.initial_prompt);
    we::RawRecognition r{.eot = 50257};
    if (!text.empty()) r.segments.push_back({.text = " " + text});
    return std::expected<we::RawRecognition, std::string>(r);
  };
  for (const auto& name : on_disk) {
    const auto* entry = we::find_catalogue_entry(name);
    write_model_file(dir / std::string(entry->file), we::minimum_size_bytes(*entry));
  }
  we::EngineOptions options;
  options.backend = backend;
  options.profile = audio::hardware_detector::HardwareProfile{};
  auto engine = we::WhisperEngine::new_with_models_dir(dir, options).value();
  engine->discover_models();
  if (load) (void)engine->load_model(*load);
  return engine;
}

// A provider whose answers come from a function; it never joins segments.
class FakeProvider : public audio::transcription::provider::TranscriptionProvider {
 public:
  using Answer = std::function<std::expected<audio::transcription::provider::ProviderTranscript, audio::transcription::provider::TranscriptionError>(
      std::size_t samples)>;
  explicit FakeProvider(Answer answer) : answer_(std::move(answer)) {}
  std::expected<audio::transcription::provider::ProviderTranscript, audio::transcription::provider::TranscriptionError> transcribe(
      std::vector<float> audio, std::optional<std::string>) override {
    return answer_(audio.size());
  }
  bool is_model_loaded() override { return loaded.load(); }
  std::optional<std::string> get_current_model() override { return std::string("fake-model"); }
  std::string provider_name() const override { return "fake"; }
  std::atomic<bool> loaded{true};

 private:
  Answer answer_;
};

}  // namespace app_lib::test_support
