// One dictation, from the press to the recognised text: the default microphone captured at 48 kHz,
// speech segments cut by the voice-activity detector while the user speaks and transcribed every
// 3 s, and, at the stop, the tail transcribed and the whole text returned.
//
// A session never pastes, writes no history and touches no status window: that is the
// controller's. It sends "dictation-audio-level" (at most one per 100 ms) and
// "dictation-partial-text" (the whole text so far, after each segment that gave text).
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/transcription/engine.h"
#include "audio/transcription/vad.h"
#include "platform/audio_host.h"
#include "shell/app_handle.h"
#include "sync/clock.h"

namespace app_lib::dictation::session {

// The payload of "dictation-audio-level": over the one chunk that came first after each 100 ms.
struct DictationAudioLevel {
  float rms = 0.0f;
  float peak = 0.0f;
};

// What sessions are built on: the registered `SessionSeams` of the application state, or
// `defaults()` (the process-wide audio host, the Silero detector, the model check and engine
// selection of live transcription, the system clock).
struct SessionSeams {
  std::shared_ptr<platform::audio_host::AudioHost> host;
  audio::vad::SpeechDetectorFactory make_detector;
  // The engine check started with each session; its error text fails every later transcription.
  std::function<std::expected<void, std::string>(shell::AppHandle&)> validate_transcription_model_ready;
  // Recognises one segment (16 kHz mono) with the prompt given: `transcribe_speech` unless a test
  // scripts it.
  std::function<std::expected<std::string, std::string>(shell::AppHandle&, std::vector<float>, const std::optional<std::string>&)> transcribe;
  std::shared_ptr<brisel_core::sync::Clock> clock;
  // The periodic pass, and the longest a session listens before it asks to be stopped.
  std::chrono::milliseconds tick{3000};
  std::chrono::milliseconds max_duration{15 * 60 * 1000};

  static SessionSeams defaults();
};

const SessionSeams& session_seams(shell::AppHandle& app);

class DictationSession {
 public:
  using OnCapReached = std::function<void()>;

  // Opens the default microphone and starts the engine check, the collector and the periodic
  // processor. `on_cap_reached` runs once, on a pool thread, when the session has listened for
  // `max_duration`; it must stop the session (never from inside the call: stop waits for the
  // thread that makes it). Fails with "No default input device found", the host's text, the
  // capture's or the detector's error; nothing is left capturing then.
  static std::expected<std::unique_ptr<DictationSession>, std::string> start(shell::AppHandle& app, OnCapReached on_cap_reached = {});

  // Ends the capture, transcribes what is left and returns the whole text (segments joined by one
  // space, trimmed; empty when nothing was recognised). A tail whose transcription fails after
  // earlier segments gave text returns that text (the failure is logged); with nothing gathered
  // the failure is the answer.
  static std::expected<std::string, std::string> stop(std::unique_ptr<DictationSession> session, shell::AppHandle& app);

  // The instant the session started, on the seams' clock.
  brisel_core::sync::SteadyTime started_at() const;

  // Dropped without stop: the capture closes and the tasks wind down; nothing more is transcribed.
  ~DictationSession();

  struct Shared;
  struct Parts;

 private:
  explicit DictationSession(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

// Recognises one segment with `engine`: Whisper with the language and the prompt, Parakeet with
// the samples alone (a warning when a prompt is lost), a provider with the language.
std::expected<std::string, std::string> transcribe_with_engine(const audio::transcription::engine::TranscriptionEngine& engine,
                                                               std::vector<float> samples, const std::optional<std::string>& language,
                                                               const std::optional<std::string>& prompt);

// The configured engine (loaded when needed) and the active dictation language, then as above.
std::expected<std::string, std::string> transcribe_speech(shell::AppHandle& app, std::vector<float> samples,
                                                          const std::optional<std::string>& prompt);

// The vocabulary prompt; none while the database is not open or the vocabulary is empty.
std::optional<std::string> get_initial_prompt(shell::AppHandle& app);

}  // namespace app_lib::dictation::session
