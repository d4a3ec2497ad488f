// One step of the live worker: a (merged) speech segment through the held engine.
#include "audio/transcription/chunk_transcription.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <mutex>

#include "audio/audio_processing.h"
#include "audio/transcription/worker.h"
#include "log/log.h"
#include "parakeet_engine/parakeet_engine.h"
#include "record_flow/failure.h"
#include "recording_session/recording_health.h"
#include "whisper_engine/whisper_engine.h"

namespace app_lib::audio::transcription::worker {

namespace {

constexpr std::uint32_t kSpeechRate = 16000;
// 1600 samples are 0.1 s at kSpeechRate; the too-short error carries this number as the required
// length.
constexpr std::size_t kMinimumSamples = 1600;

// One flag for the whole process, so the Parakeet prompt warning is logged once and not again for
// each chunk or recording.
std::once_flag PARAKEET_PROMPT_UNSUPPORTED_WARNED;

// Unicode white space at either end (the ASCII set, NEL, NBSP and the U+2000 block's spaces).
std::string trim_unicode(const std::string& text) {
  // Gives the byte width of the space at i, or 0 when there is none. Forwards it reads from byte
  // i, backwards it reads the bytes that end just before i, so i must be below the size forwards
  // and above 0 backwards; both loops keep to that.
  auto space_at = [&](std::size_t i, bool backwards) -> std::size_t {
    static const char* const kSpaces[] = {"\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
                                          "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
    const char c = backwards ? text[i - 1] : text[i];
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    for (const char* s : kSpaces) {
      const std::string_view sp(s);
      if (!backwards && text.compare(i, sp.size(), sp) == 0) return sp.size();
      // The size test comes first because i - sp.size() would wrap round near the start of the
      // text. Comparing the whole UTF-8 sequence matters too: "à" ends in the same byte as NBSP
      // (C3 A0 against C2 A0) and must not lose it.
      if (backwards && i >= sp.size() && text.compare(i - sp.size(), sp.size(), sp) == 0) return sp.size();
    }
    return 0;
  };
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t w = space_at(begin, false);
    if (!w) break;
    begin += w;
  }
  std::size_t end = text.size();
  // For text that is all white space begin has already reached the end, so this loop does not run
  // and the result is empty.
  while (end > begin) {
    const std::size_t w = space_at(end, true);
    if (!w) break;
    end -= w;
  }
  return text.substr(begin, end - begin);
}

// An exception from the emit is swallowed, so a page that cannot be told does not hide the
// transcription error the caller is about to return.
void emit_failure(shell::AppHandle& app, const TranscriptionError& error) {
  const std::string display = error.display();
  // A failure of one chunk is not the user's to fix: the next chunk may well succeed.
  const nlohmann::json payload = {{"actionable", false}, {"error", display}, {"phase", "active"}, {"userMessage", "Transcription failed: " + display}};
  try {
    app.emit("transcription-error", payload);
  } catch (const std::exception&) {
  }
}

// Wraps a plain error string, from the converter or a local engine, as an engine failure, then
// records it and tells the pages. Returning the error lets callers report and fail in one
// expression.
TranscriptionError engine_failure(shell::AppHandle& app, const std::string& engine_error) {
  auto error = TranscriptionError::engine_failed(engine_error);
  record_flow::failure::record_engine_failed(app, engine_error);
  emit_failure(app, error);
  return error;
}

}  // namespace

std::expected<ChunkTranscript, TranscriptionError> transcribe_chunk_with_provider(const engine::TranscriptionEngine& engine, AudioChunk chunk,
                                                                                 std::optional<std::string> initial_prompt, shell::AppHandle& app,
                                                                                 std::shared_ptr<std::atomic<bool>> skip, bool) {
  const std::uint64_t id = chunk.chunk_id;
  std::vector<float> audio;
  // The chunk was taken by value, so its samples can be moved out instead of copied when the rate
  // already fits.
  if (chunk.sample_rate == kSpeechRate) {
    audio = std::move(chunk.data);
  } else if (auto resampled = audio_processing::resample_audio(chunk.data, chunk.sample_rate, kSpeechRate)) {
    audio = std::move(*resampled);
  } else {
    // Audio at a rate the converter refuses is not speech the engine can read.
    return std::unexpected(engine_failure(app, resampled.error()));
  }
  // Must come before the energy division, which would otherwise divide by zero. It follows the
  // conversion, so a result without samples is caught as well. No failure note or event is made
  // here, as no engine has failed.
  if (audio.empty()) {
    brisel_core::log::warn(kTarget, "Audio chunk {} is empty, skipping transcription", id);
    return std::unexpected(TranscriptionError::audio_too_short(0, kMinimumSamples));
  }
  // Mean of the squared samples, for the log line alone: samples 0.5 and -0.5 give 0.25. Nothing
  // below is decided by it.
  float sum = 0.0f;
  for (float s : audio) sum += s * s;
  const float energy = sum / float(audio.size());
  brisel_core::log::info(kTarget, "Processing speech audio chunk {} with {} samples (energy: {:.6f})", id, audio.size(), energy);

  // The kind has to agree with the alternative in `held`: 0 Whisper, 1 Parakeet, 2 provider. A
  // mismatch would make std::get throw.
  switch (engine.kind()) {
    case engine::TranscriptionEngine::Kind::Whisper: {
      const auto& whisper = std::get<0>(engine.held);
      // Of the three branches this is the one that hands on the prompt and the skip flag. The
      // samples and the prompt are moved away here and must not be read afterwards.
      auto result = whisper->transcribe_audio_scored_abortable(std::move(audio), recording_health::recording_language(), std::move(initial_prompt), skip);
      if (!result) {
        brisel_core::log::error(kTarget, "Whisper transcription failed for chunk {}: {}", id, result.error());
        return std::unexpected(engine_failure(app, result.error()));
      }
      std::string text = trim_unicode(result->text);
      // Empty text is a success, and it keeps the confidence and the partial flag; the Parakeet
      // branch returns a blank transcript instead.
      if (text.empty()) return ChunkTranscript{std::move(text), result->confidence, result->partial};
      brisel_core::log::info(kTarget, "Whisper transcription complete for chunk {}: {} chars (confidence: {}, partial: {})", id, text.size(),
                             result->confidence ? fmt::format("{:.2f}", result->confidence->confidence) : std::string("N/A"), result->partial);
      return ChunkTranscript{std::move(text), result->confidence, result->partial};
    }
    case engine::TranscriptionEngine::Kind::Parakeet: {
      if (initial_prompt && !initial_prompt->empty()) {
        std::call_once(PARAKEET_PROMPT_UNSUPPORTED_WARNED, [] {
          brisel_core::log::warn(kTarget,
                                 "Parakeet transcription engine has no initial_prompt/hotword support - shared dictionary vocabulary will not "
                                 "influence Parakeet transcriptions");
        });
      }
      auto result = std::get<1>(engine.held)->transcribe_audio_scored(std::move(audio));
      if (!result) {
        brisel_core::log::error(kTarget, "Parakeet transcription failed for chunk {}: {}", id, result.error());
        return std::unexpected(engine_failure(app, result.error()));
      }
      std::string text = trim_unicode(result->text);
      if (text.empty()) return ChunkTranscript{};
      brisel_core::log::info(kTarget, "Parakeet transcription complete for chunk {}: {} chars", id, text.size());
      return ChunkTranscript{std::move(text), result->confidence, false};
    }
    case engine::TranscriptionEngine::Kind::Provider: {
      const auto& provider = std::get<2>(engine.held);
      const std::string name = provider->provider_name();
      auto result = provider->transcribe(std::move(audio), recording_health::recording_language());
      if (!result) {
        brisel_core::log::error(kTarget, "{} transcription failed for chunk {}: {}", name, id, result.error().display());
        // The provider's error already has its type, so it is recorded and emitted directly;
        // engine_failure would wrap it a second time and lose its kind.
        record_flow::failure::record_engine_failed(app, result.error().display());
        emit_failure(app, result.error());
        return std::unexpected(result.error());
      }
      std::string text = trim_unicode(result->text);
      if (text.empty()) return ChunkTranscript{std::move(text), result->confidence, result->partial};
      // The plain confidence goes to the log, while the transcript carries the line confidence.
      brisel_core::log::info(kTarget, "{} transcription complete for chunk {}: {} chars ({}, partial: {})", name, id, text.size(),
                             result->plain_confidence ? fmt::format("confidence: {:.2f}", *result->plain_confidence) : std::string("no confidence"),
                             result->partial);
      return ChunkTranscript{std::move(text), result->confidence, result->partial};
    }
  }
  return std::unexpected(TranscriptionError::model_not_loaded());
}

}  // namespace app_lib::audio::transcription::worker
