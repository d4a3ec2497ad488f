// Transcribing a stored meeting again from its recording, on this device or through Brisel Cloud,
// replacing its whole transcript; and the single slot that this work shares with transcribing the
// rest of a recording, so that the two never run together.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/api.h"
#include "audio/common.h"
#include "audio/transcription/segment_loop.h"
#include "audio/transcription/vad.h"
#include "shell/app_handle.h"
#include "sync/cancel_token.h"
#include "sync/meeting_work.h"

namespace app_lib::ipc {
class CommandTable;
}

namespace app_lib::audio::retranscription {

// The log target of every file of the module.
inline constexpr char kTarget[] = "app_lib::audio::retranscription";

// The application's one slot for a re-transcription or a transcription of the rest, in its
// managed state from the first use.
struct RetranscriptionSlot {
  // Held while a re-transcription or a transcription of the rest runs.
  std::atomic<bool> in_progress{false};
  // A cancel request for the holder; cleared when the next run takes the slot, not when one ends.
  std::atomic<bool> cancelled{false};
  // The same request as the token a cloud run's waits on the service watch; renewed by the claim.
  common::RunCancel cancel;

  // Asks the run in the slot to stop, as a cancel does; what an erasure calls through the run's claim.
  void stop_running();
};
RetranscriptionSlot& retranscription_slot(shell::AppHandle& app);

// How a run that an erasure stopped ends: its error text, or none when its meeting is gone (the
// meeting was deleted: nobody waits for its events).
std::optional<std::string> stopped_run_text(shell::AppHandle& app, const brisel_core::sync::meeting_work::Claim& work);


// The refusal of a re-transcription while the meeting's cloud work (a job, its resume, an outcome
// rewrite, another re-transcription) holds the meeting's in-flight claim.
inline constexpr std::string_view kCloudWorkRunning =
    "Brisel Cloud is still working on this session. Wait until it has finished, or cancel it, before transcribing it again.";

// Proof of holding the slot; the slot is free again when the guard ends, however its task ends.
class RetranscriptionGuard {
 public:
  // Takes the slot, or fails with "Retranscription already in progress" and changes nothing.
  static std::expected<RetranscriptionGuard, std::string> acquire(shell::AppHandle& app);
  RetranscriptionGuard(RetranscriptionGuard&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)) {}
  RetranscriptionGuard& operator=(RetranscriptionGuard&&) = delete;
  RetranscriptionGuard(const RetranscriptionGuard&) = delete;
  ~RetranscriptionGuard();

 private:
  explicit RetranscriptionGuard(RetranscriptionSlot& slot) : slot_(&slot) {}
  RetranscriptionSlot* slot_;
};

// Why a run left the meeting as it was without failing: a recording with no speech in it.
struct RetranscriptionWarning {
  std::string warning;
  std::string details;
};

struct RetranscriptionResult {
  std::string meeting_id{};
  std::optional<std::string> language{};
  std::size_t segments_count = 0;
  double duration_seconds = 0.0;
  // Set when nothing was saved: the old lines and files stay, and the run ends with
  // "retranscription-warning" instead of "retranscription-complete".
  std::optional<RetranscriptionWarning> kept{};
};

// "retranscription-progress" for the meeting; a failed emission is ignored.
void emit_progress(shell::AppHandle& app, std::string_view meeting_id, std::string_view stage, std::uint32_t percentage,
                   std::string_view message);

// --- Steps shared with the transcription of the rest; each blocks the calling worker ---

// The recording decoded and converted to 16 kHz mono as it decodes. An escaped exception fails with
// "Decode task panicked: {}"; `between` (a cancel check) runs once it is decoded.
struct Samples {
  std::vector<float> mono16k;
  double duration_seconds = 0.0;  // of the decoded file
};
std::expected<Samples, std::string> decode_to_16k_mono(shell::AppHandle& app, std::string_view meeting_id,
                                                       const std::filesystem::path& audio,
                                                       const std::function<std::expected<void, std::string>()>& between);

// The speech in `samples` (redemption 2,000 ms), reporting stage "vad" from 20 % and stopped by
// the slot's cancel request. Fails with "VAD processing failed: {}" or "VAD task panicked: {}".
std::expected<std::vector<vad::SpeechSegment>, std::string> detect_speech(shell::AppHandle& app, std::string_view meeting_id,
                                                                          std::span<const float> samples, double length_seconds);

// The segments through the engine of `kind` with `model` (none: the configured one), reporting
// stage "transcribing" from 25 to 79 %; a cancel between segments fails with "Retranscription
// cancelled". Times are milliseconds from the start of `segments`' samples.
std::expected<segment_loop::Lines, std::string> transcribe_vad_segments(shell::AppHandle& app, std::string_view meeting_id,
                                                                        const std::vector<vad::SpeechSegment>& segments,
                                                                        const std::optional<std::string>& language,
                                                                        const std::optional<std::string>& model, common::BatchEngine kind);

// --- The re-transcription ---

// Transcribes the folder's recording again (through Brisel Cloud when meetings are processed
// there) and saves it. Cancel checks fail with "Retranscription cancelled".
std::expected<RetranscriptionResult, std::string> run_retranscription(shell::AppHandle& app, const std::string& meeting_id,
                                                                      const std::filesystem::path& folder,
                                                                      const std::optional<std::string>& language,
                                                                      const std::optional<std::string>& model,
                                                                      const std::optional<std::string>& provider,
                                                                      const brisel_core::sync::CancelToken* stopped = nullptr);

// The task the start command spawns: takes the slot (else only logs) and the meeting's work claim,
// runs, unloads the engine of `provider`, sends "retranscription-complete" (mode "full"),
// "retranscription-warning" (the meeting kept as it was) or "retranscription-error", then frees
// the slot. A run an erasure stopped ends with the erasure's text, or without an event when the
// erasure deleted the meeting.
void start_retranscription(shell::AppHandle& app, const std::string& meeting_id, const std::filesystem::path& folder,
                           const std::optional<std::string>& language, const std::optional<std::string>& model,
                           const std::optional<std::string>& provider);

// start_retranscription_command, is_retranscription_in_progress_command and
// cancel_retranscription_command.
void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::audio::retranscription
