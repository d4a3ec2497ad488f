#include "shell/back_end_events.h"

#include <algorithm>
#include <array>
#include <string>

#include "shell/event_bus.h"

namespace app_lib::shell {
namespace {

using namespace std::string_view_literals;

// Every event the back end sends, by area; sorted at compile time for the look-up. An event that
// a page also sends (such as "model-config-updated" or "recording-session-event") is not here.
constexpr auto kBackEndEvents = [] {
  std::array names{
      // The shell's own news to back-end listeners.
      EventBus::kPageLoaded,
      // Start-up and database.
      "first-launch-detected"sv, "database-initialized"sv,
      // Application preferences, the tray and the file-open inbox.
      "always-show-hud-changed"sv, "theme-changed"sv, "recording-stop-complete"sv, "import-file-opened"sv, "import-file-rejected"sv,
      // Devices, system audio and levels.
      "mic-device-switched"sv, "mic-device-lost"sv, "mic-device-back"sv, "mic-swap-failed"sv, "mic-recovery-exhausted"sv, "mic-unavailable"sv,
      "system-audio-started"sv, "system-audio-stopped"sv, "audio-levels"sv,
      // The recording.
      "recording-starting"sv, "recording-started"sv, "recording-start-failed"sv, "recording-error"sv, "recording-shutdown-progress"sv,
      "recording-stopped"sv, "recording-paused"sv, "recording-resumed"sv, "recording-saved"sv, "recording-persistence-hold-overflow"sv,
      "transcription-drain-stalled"sv,
      // Live transcription and the speech models.
      "transcript-update"sv, "transcription-progress"sv, "transcription-queue-complete"sv, "transcription-warning"sv,
      "transcription-falling-behind"sv, "transcript-chunk-loss-detected"sv, "speech-detected"sv, "transcription-error"sv,
      "model-loading-started"sv, "model-loading-completed"sv, "model-loading-failed"sv, "model-download-progress"sv,
      "model-download-complete"sv, "model-download-cancelled"sv, "model-download-error"sv, "transcript-default-language-changed"sv,
      "transcript-quick-select-languages-changed"sv, "parakeet-model-loading-started"sv, "parakeet-model-loading-completed"sv,
      "parakeet-model-loading-failed"sv, "parakeet-model-download-progress"sv, "parakeet-model-download-complete"sv,
      "parakeet-model-download-error"sv, "tolmar-model-download-complete"sv, "tolmar-model-download-error"sv,
      // Outcomes and the language models.
      "outcome-written"sv, "outcome-failed"sv, "builtin-ai-download-progress"sv, "ollama-model-download-progress"sv,
      "ollama-model-download-complete"sv, "ollama-model-download-error"sv,
      // Work on stored meetings.
      "diarization-progress"sv, "diarization-complete"sv, "diarization-error"sv, "retranscription-progress"sv,
      "retranscription-complete"sv, "retranscription-error"sv, "retranscription-warning"sv, "import-progress"sv, "import-warning"sv, "import-complete"sv,
      "import-error"sv, "recording-attached"sv, "send-complete"sv, "erasure-progress"sv, "wipe-progress"sv,
      // Calendars.
      "calendar-connected"sv, "microsoft-calendar-connected"sv,
      // Dictation.
      "dictation-listening-changed"sv, "dictation-transcribing-changed"sv, "dictation-error"sv, "dictation-partial-text"sv,
      "dictation-audio-level"sv, "dictation-hud-state"sv, "dictation-capture-update"sv, "dictation-language-changed"sv,
  };
  std::ranges::sort(names);
  return names;
}();

}  // namespace

bool is_back_end_event(std::string_view name) { return std::ranges::binary_search(kBackEndEvents, name); }

std::string back_end_event_refusal(std::string_view name) {
  return "plugin:event|emit: \"" + std::string(name) + "\" is sent only by the application itself; a page cannot emit it";
}

}  // namespace app_lib::shell
