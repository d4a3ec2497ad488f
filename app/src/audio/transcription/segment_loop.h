// The loop that turns speech segments of stored audio into timed lines with a local engine, one
// segment after another: shared by the import and the re-transcription, which differ only in how
// they report progress, how they are cancelled and which engine answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/common.h"
#include "audio/transcription/vad.h"
#include "whisper/confidence.h"

namespace app_lib::audio::segment_loop {

// Segments shorter than this (0.1 s at 16 kHz) are not sent to an engine.
inline constexpr std::size_t kMinRecognitionSamples = 1'600;

// One engine answer: the text as the engine gave it and, where the engine scores lines, the score.
struct EngineText {
  std::string text;
  std::optional<brisel_core::whisper::confidence::LineConfidence> confidence;
};

// Transcribes one segment's samples (its own copy); an error is the engine's text.
using Transcriber = std::function<std::expected<EngineText, std::string>(std::vector<float> samples)>;

struct Options {
  // Progress runs from `base` to just under base + span over the segments.
  std::uint32_t base = 30;
  std::uint32_t span = 50;
  // Receives each segment's percentage and message; must not throw.
  std::function<void(std::uint32_t percentage, const std::string& message)> progress;
  // Asked before every segment; an error (the caller's cancel text) ends the loop with it.
  std::function<std::expected<void, std::string>()> check_cancel;
  // Names the engine in a segment's failure: "Whisper", "Parakeet" or "tolmar".
  std::string engine_label = "Whisper";
  // The caller's log target.
  std::string_view log_target = "app_lib::audio::import";
};

// What the loop gives back: the lines in time order (texts untrimmed) and the scores by start.
struct Lines {
  std::vector<common::RecognisedPiece> lines;
  common::ConfidenceTable confidences;
};

// The segments as the engines take them: longer than common::kMaxRecognitionSamples cut at quiet points,
// the rest copied as they are.
std::vector<vad::SpeechSegment> prepare_segments(std::span<const vad::SpeechSegment> segments, std::string_view log_target);

// The percentage of segment i of n: base + trunc(i / max(n, 1) * span), in single precision.
std::uint32_t segment_percentage(std::uint32_t base, std::uint32_t span, std::size_t i, std::size_t n);

// Runs the engine over every prepared segment in order. A failure on segment i (0-based) ends the
// loop with "{label} transcription failed on segment {i}: {error}" and drops the lines made.
std::expected<Lines, std::string> run(std::span<const vad::SpeechSegment> segments, const Options& options, const Transcriber& transcribe);

}  // namespace app_lib::audio::segment_loop
