/*
 * Turns a copied recording into recognised text by passing one result along a chain: decoded
 * samples, speech segments, then lines with their confidences. Percentages sent to the pages rise
 * from 15 at the decode through 20 and 25 to 30, where the engine's work begins. Between the steps
 * the import slot's cancel flag is read, and a cancel seen there deletes the meeting folder and
 * ends the chain. Failures travel back as error texts, and the two event senders log an exception
 * instead of passing it on.
 */
#include "audio/import/import_local.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <system_error>

#include "audio/codec/decoder.h"
#include "audio/import/import.h"
#include "audio/import/import_engine.h"
#include "audio/transcription/segment_loop.h"
#include "audio/transcription/vad.h"
#include "log/log.h"

namespace app_lib::audio::import {
namespace {

// In milliseconds, so two seconds. The speech search and the statistics logged after it share this
// value, so the log describes the search that was run.
constexpr std::uint32_t kRedemptionMs = 2000;

// Percentage `base` + trunc(p × 0.05), in single precision.
std::uint32_t adapted(std::uint32_t base, std::uint32_t p) {
  // The fraction is cut off, not rounded: with base 15, p = 50 gives 2.5 and so 17, and p = 100
  // gives 20, the figure the next stage reports.
  return base + static_cast<std::uint32_t>(std::trunc(static_cast<float>(p) * 0.05f));
}

// Succeeds while no cancel is set. Otherwise the folder is already deleted when the error comes
// back, so a caller must return at once and touch nothing in it. A failed deletion does not change
// the answer.
std::expected<void, std::string> cancel_check(shell::AppHandle& app, const std::filesystem::path& meeting_folder) {
  if (!import_slot(app).cancelled.load()) return {};
  std::error_code ignored;
  std::filesystem::remove_all(meeting_folder, ignored);
  return std::unexpected(std::string("Import cancelled"));
}

// Runs a step that the blocking pool would run, turning an escaped exception into the step's
// join-error text.
template <typename F>
auto guarded(std::string_view join_text, F&& step) -> decltype(step()) {
  // The step must return an expected whose error can be built from a string, since both paths
  // share its return type. An error the step returns itself passes through without the prefix.
  try {
    return step();
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("{}{}", join_text, e.what()));
  }
}

}  // namespace

void emit_progress(shell::AppHandle& app, std::string_view stage, std::uint32_t percentage, std::string_view message) {
  try {
    app.emit("import-progress", nlohmann::json{{"stage", stage}, {"progress_percentage", percentage}, {"message", message}});
  } catch (const std::exception& e) {
    brisel_core::log::debug(kTarget, "import-progress not sent: {}", e.what());
  }
}

void emit_warning(shell::AppHandle& app, const ImportWarning& warning) {
  try {
    // The "details" key is sent even when there are none, with null as its value.
    app.emit("import-warning", nlohmann::json{{"warning", warning.warning},
                                              {"details", warning.details ? nlohmann::json(*warning.details) : nlohmann::json(nullptr)}});
  } catch (const std::exception& e) {
    brisel_core::log::debug(kTarget, "import-warning not sent: {}", e.what());
  }
}

std::expected<decoder::WhisperAudio, std::string> decode_for_recognition(shell::AppHandle& app, const std::filesystem::path& audio_path) {
  emit_progress(app, "decoding", 15, "Decoding audio file...");
  // Converted to 16 kHz mono as it decodes: an afternoon's recording held at 48 kHz would be
  // gigabytes.
  // The import's cancel (the user's, or the application's end) stops the decode between packets.
  const auto cancel = import_slot(app).cancel.token();
  // The options carry only what get() returns, so the token is kept in a local that outlives the
  // decode.
  decoder::DecodeOptions options;
  options.cancel = cancel.get();
  return guarded("Decode task join error: ", [&] {
    return decoder::decode_audio_file_to_whisper_format(
        audio_path, [&app](std::uint32_t p, const std::string& message) { emit_progress(app, "decoding", adapted(15, p), message); }, options);
  });
}

std::expected<LocalTranscription, std::string> transcribe_locally(const std::optional<std::string>& language,
                                                                  const std::optional<std::string>& model, shell::AppHandle& app,
                                                                  const std::filesystem::path& audio_path,
                                                                  const std::filesystem::path& meeting_folder, common::BatchEngine kind) {
  auto decoded = decode_for_recognition(app, audio_path);
  if (!decoded) {
    // A decode the cancel stopped is the import cancelled.
    if (auto go_on = cancel_check(app, meeting_folder); !go_on) return std::unexpected(go_on.error());
    return std::unexpected(decoded.error());
  }
  brisel_core::log::info(kTarget, "Decoded audio: {:.2f}s, {}Hz, {} channels", decoded->duration_seconds, decoded->sample_rate,
                         decoded->channels);

  // The samples are already 16 kHz mono here; this stage only reports and gives a cancel another
  // chance to be seen.
  emit_progress(app, "resampling", 20, "Converting audio format...");
  if (auto go_on = cancel_check(app, meeting_folder); !go_on) return std::unexpected(go_on.error());
  std::vector<float>& samples = decoded->samples;
  brisel_core::log::info(kTarget, "Converted to 16kHz mono format: {} samples", samples.size());
  const double length_seconds = decoded->duration_seconds;

  emit_progress(app, "vad", 25, "Detecting speech segments...");
  if (auto go_on = cancel_check(app, meeting_folder); !go_on) return std::unexpected(go_on.error());
  const vad::VadProgressReporter reporter = vad::import_vad_reporter(app, import_slot(app).cancelled);
  auto segments = guarded("VAD task panicked: ", [&]() -> std::expected<std::vector<vad::SpeechSegment>, std::string> {
    // A failure the search reports and an exception it throws get different prefixes, which tells
    // them apart in the error text.
    auto found = vad::get_speech_chunks_with_progress(samples, kRedemptionMs, reporter);
    if (!found) return std::unexpected("VAD processing failed: " + found.error());
    return found;
  });
  if (!segments) return std::unexpected(segments.error());
  // Gives the samples' memory back before an engine is prepared; clear alone would keep the
  // capacity. Nothing below may read them, which is why the length was copied out earlier.
  samples.clear();
  samples.shrink_to_fit();
  vad::log_segment_stats(kTarget, *segments, length_seconds, kRedemptionMs);

  if (segments->empty()) {
    brisel_core::log::warn(kTarget, "No speech detected in audio");
    emit_warning(app, {"No speech detected in audio file",
                       "The file was imported successfully, but VAD did not detect any speech. The meeting was created but contains no "
                       "transcripts."});
  }

  if (auto go_on = cancel_check(app, meeting_folder); !go_on) return std::unexpected(go_on.error());
  emit_progress(app, "transcribing", 30, "Loading transcription engine...");
  LocalTranscription out;
  // Set before the early return, so a recording without speech still reports its length.
  out.duration_seconds = length_seconds;
  if (segments->empty()) return out;

  auto engine = prepare_engine(app, kind, model, language);
  if (!engine) return std::unexpected(engine.error());
  segment_loop::Options options;
  options.base = 30;
  options.span = 50;
  options.engine_label = engine->label;
  // This percentage is sent on as it comes, unlike the decoder's, which is scaled first.
  options.progress = [&app](std::uint32_t p, const std::string& message) { emit_progress(app, "transcribing", p, message); };
  // Captures by reference, which holds because the loop runs and ends within this call.
  options.check_cancel = [&app, &meeting_folder] { return cancel_check(app, meeting_folder); };
  auto lines = segment_loop::run(*segments, options, engine->transcribe);
  if (!lines) return std::unexpected(lines.error());
  out.lines = std::move(lines->lines);
  out.confidences = std::move(lines->confidences);
  return out;
}

}  // namespace app_lib::audio::import
