/*
 * Finds the stretches of speech in audio and returns them as timed segments. Incoming samples are
 * brought to 16 kHz, gathered into fixed-size chunks and fed to a Silero session, whose start and
 * end transitions drive a small state machine that queues finished utterances. Feeding leaves a
 * remainder and perhaps an open utterance behind, so a flush must follow the last samples. On top
 * of this, stored audio is run through a detector in one pass or, when long, piece by piece with
 * progress reports and cancellation.
 */
#include "audio/transcription/vad.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <variant>

#include "log/log.h"
#include "record_flow/events.h"
#include "shell/app_handle.h"

namespace app_lib::audio::vad {

namespace {

constexpr auto kTarget = "app_lib::audio::vad";

namespace silero = brisel_core::engines::silero_vad;

// Fixed confidences: the detector's own ends, and utterances that flush cut off.
constexpr float kEndedConfidence = 0.9f;
constexpr float kForcedConfidence = 0.8f;

constexpr std::size_t kMillion = 1'000'000;

}  // namespace

// Smooths first and then picks output points by linear interpolation, because dropping samples
// without smoothing would fold high frequencies into the speech band. At 48000 Hz the ratio is 3,
// so 480 samples become 160 and output 1 is read at position 3.
std::vector<float> to_vad_rate(std::span<const float> samples, std::uint32_t input_rate) {
  const std::size_t n = samples.size();
  const double ratio = static_cast<double>(input_rate) / ContinuousVadProcessor::kVadRate;
  const auto out_length = static_cast<std::size_t>(std::floor(static_cast<double>(n) / ratio));

  // Moving average over 5 samples, fewer at the two ends.
  std::vector<float> smooth(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The window is cut at the edges and the sum divided by its real width: sample 0 averages
    // samples 0 to 2, sample 2 averages 0 to 4.
    const std::size_t from = i >= 2 ? i - 2 : 0;
    const std::size_t to = std::min(n, i + 3);
    float sum = 0.0f;
    for (std::size_t k = from; k < to; ++k) sum += samples[k];
    smooth[i] = sum / static_cast<float>(to - from);
  }

  std::vector<float> out;
  out.reserve(out_length);
  for (std::size_t j = 0; j < out_length; ++j) {
    const double p = static_cast<double>(j) * ratio;
    const auto i = static_cast<std::size_t>(p);
    // The last input sample has no right neighbour and is taken as it is. This happens when the
    // rate is raised: from 8000 Hz, 4 samples become 8, and output 7 falls at position 3.5, past
    // the last pair.
    if (i + 1 < n) {
      out.push_back(smooth[i] + static_cast<float>(p - static_cast<double>(i)) * (smooth[i + 1] - smooth[i]));
    } else if (i < n) {
      out.push_back(smooth[i]);
    }
  }
  brisel_core::log::debug(kTarget, "Resampled from {} samples ({}Hz) to {} samples (16kHz) with anti-aliasing", n, input_rate, out.size());
  return out;
}

std::expected<std::unique_ptr<ContinuousVadProcessor>, std::string> ContinuousVadProcessor::create(std::uint32_t input_sample_rate,
                                                                                                 std::uint32_t redemption_ms) {
  brisel_core::log::debug(kTarget, "Creating VAD session with: sample_rate={}Hz, redemption={}ms, min_speech=250ms, input_rate={}Hz",
                          kVadRate, redemption_ms, input_sample_rate);
  // A rate of 0 would make the resampling ratio 0 and the output length a division by it, so it is
  // refused before a session is made.
  if (input_sample_rate == 0) return std::unexpected(std::string("Failed to create VAD session: the input sample rate is 0"));
  auto session = silero::create_silero_session(static_cast<double>(redemption_ms));
  if (!session) return std::unexpected("Failed to create VAD session: " + session.error());
  auto processor = std::make_unique<ContinuousVadProcessor>(input_sample_rate, std::move(*session));
  brisel_core::log::info(kTarget, "VAD processor created: input={}Hz, vad={}Hz, chunk_size={} samples", input_sample_rate, kVadRate,
                         kChunkSize);
  return processor;
}

ContinuousVadProcessor::ContinuousVadProcessor(std::uint32_t input_sample_rate, std::unique_ptr<VadSession> session)
    : session_(std::move(session)), input_sample_rate_(input_sample_rate) {
  pending_.reserve(2 * kChunkSize);
}

// Takes input of any length: whole chunks are processed now, and a remainder shorter than
// kChunkSize waits in pending_ for the next call or for flush. An utterance may therefore be
// returned by a later call than the one that brought its first samples.
std::expected<std::vector<SpeechSegment>, std::string> ContinuousVadProcessor::process_audio(std::span<const float> samples) {
  if (input_sample_rate_ == kVadRate) {
    pending_.insert(pending_.end(), samples.begin(), samples.end());
  } else {
    const auto converted = to_vad_rate(samples, input_sample_rate_);
    pending_.insert(pending_.end(), converted.begin(), converted.end());
  }

  std::vector<SpeechSegment> result;
  std::size_t used = 0;
  // Starts out as success, so a call that does not fill a chunk returns an empty list and no
  // error.
  std::expected<void, std::string> step;
  while (pending_.size() - used >= kChunkSize) {
    // The span points into pending_, which must stay unchanged while the chunk is processed; that
    // is why used chunks are erased together after the loop.
    step = process_chunk(std::span<const float>(pending_).subspan(used, kChunkSize));
    // Advanced before the result is looked at, so a chunk that failed is removed as well and not
    // fed again.
    used += kChunkSize;
    if (!step) break;
    for (auto& segment : take_queue()) result.push_back(std::move(segment));
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
  if (!step) return std::unexpected(step.error());
  return result;
}

// Applies one frame's transitions in the order the session gives them, which lets a single frame
// end one utterance and start the next. Finished utterances go to queue_, where process_audio or
// flush picks them up.
std::expected<void, std::string> ContinuousVadProcessor::process_chunk(std::span<const float> frame) {
  warn_if_speech_buffer_large();

  auto transitions = session_->process_frame(frame);
  if (!transitions) return std::unexpected("VAD processing failed: " + transitions.error());

  for (auto& transition : *transitions) {
    if (const auto* start = std::get_if<silero::SpeechStart>(&transition)) {
      if (!in_speech_) brisel_core::log::debug(kTarget, "VAD: Speech started at {}ms", start->start_ms);
      in_speech_ = true;
      // 16 samples make a millisecond at 16 kHz, so a start at 250 ms is sample 4000. The position
      // is kept for flush, which needs it to cut an utterance that has no end yet.
      speech_start_sample_ = static_cast<std::uint64_t>(start->start_ms * 16.0);
      speech_buffer_.clear();
      continue;
    }
    auto& end = std::get<silero::SpeechEnd>(transition);
    if (in_speech_) brisel_core::log::debug(kTarget, "VAD: Speech ended at {}ms (duration: {}ms)", end.end_ms, end.end_ms - end.start_ms);
    in_speech_ = false;
    std::vector<float> samples = std::move(end.samples);
    // The samples delivered with the end are preferred; the frames collected here stand in when
    // there are none. If both are empty, no segment is queued.
    if (samples.empty()) samples = speech_buffer_;
    if (samples.empty()) continue;
    brisel_core::log::info(kTarget, "VAD: Completed speech segment: {:.1f}ms duration, {} samples", end.end_ms - end.start_ms,
                           samples.size());
    queue_.push_back({std::move(samples), end.start_ms, end.end_ms, kEndedConfidence});
    speech_buffer_.clear();
  }

  // Done after the transitions, so the buffer includes the whole frame in which speech started and
  // leaves out the one in which it ended.
  if (in_speech_) speech_buffer_.insert(speech_buffer_.end(), frame.begin(), frame.end());
  // Counts whole frames, zero padding included, which is why flush works out the end of the input
  // before it pads.
  total_samples_ += kChunkSize;
  return {};
}

// Warns once for each further million samples instead of on every frame. The first warning comes
// at 1,000,000 samples, 62.5 s at 16 kHz, and the next at 2,000,000; when the buffer shrinks or
// empties, the mark falls with it and a later utterance can warn again.
void ContinuousVadProcessor::warn_if_speech_buffer_large() {
  const std::uint64_t millions = speech_buffer_.size() / kMillion;
  if (speech_buffer_.empty() || millions < large_buffer_mark_) {
    large_buffer_mark_ = millions;
  } else if (millions > large_buffer_mark_) {
    large_buffer_mark_ = millions;
    brisel_core::log::warn(kTarget, "VAD: Accumulated speech buffer is large: {} samples ({:.1f}s) - possible memory issue",
                           speech_buffer_.size(), static_cast<double>(speech_buffer_.size()) / kVadRate);
  }
}

std::vector<SpeechSegment> ContinuousVadProcessor::take_queue() {
  std::vector<SpeechSegment> out = std::move(queue_);
  // A moved-from vector is valid but its content is unspecified; clearing makes the queue certain
  // to be empty for the next frame.
  queue_.clear();
  return out;
}

// Ends the input: the remainder is padded to a full frame and processed, then an utterance still
// open is closed at the last real sample. With 5120 samples processed and 100 pending, that end is
// 5220, however long the padded frame is.
std::expected<std::vector<SpeechSegment>, std::string> ContinuousVadProcessor::flush() {
  brisel_core::log::debug(kTarget, "VAD flush: in_speech={}, current_speech_len={}, buffer_len={}, speech_segments_queued={}", in_speech_,
                          speech_buffer_.size(), pending_.size(), queue_.size());
  // The end of the real input: the padding below is not part of it.
  const std::uint64_t end_sample = pending_.size() + total_samples_;

  if (!pending_.empty()) {
    std::vector<float> frame = std::move(pending_);
    pending_.clear();
    frame.resize(kChunkSize, 0.0f);
    // The padded frame may itself bring the end of the utterance. It is then queued in the
    // ordinary way, and the forced ending below finds nothing open.
    if (auto step = process_chunk(frame); !step) return std::unexpected(step.error());
  }

  if (in_speech_ && !speech_buffer_.empty()) {
    const std::uint64_t start_sample = speech_start_sample_;
    // The audio comes from the session, while speech_buffer_ only shows that something was
    // collected. It has to be copied out before reset_speech closes the utterance there.
    const auto open = session_->open_speech_audio();
    // These cannot happen while the session keeps its promise. Should they, only the open
    // utterance is lost: the utterances already found are still handed back.
    std::string fault;
    if (start_sample >= end_sample) {
      fault = fmt::format("VAD flush invariant violated: active speech interval [{}, {}) is empty or reversed", start_sample, end_sample);
    } else if (open.size() < end_sample - start_sample) {
      fault = fmt::format("VAD flush invariant violated: Silero active speech buffer has {} samples, but [{}, {}) requires {}", open.size(),
                          start_sample, end_sample, end_sample - start_sample);
    }
    if (fault.empty()) {
      // For an utterance from sample 16000 to 40000, need is 24000 and the times are 1000 ms and
      // 2500 ms. Only the first need samples are copied, so zeros padded on behind them stay out
      // of the segment.
      const std::uint64_t need = end_sample - start_sample;
      const double start_ms = static_cast<double>(start_sample) / kVadRate * 1000.0;
      const double end_ms = static_cast<double>(end_sample) / kVadRate * 1000.0;
      brisel_core::log::debug(kTarget, "VAD flush: Force-ending speech - start={}ms, end={}ms, duration={}ms, samples={}", start_ms, end_ms,
                              end_ms - start_ms, need);
      queue_.push_back({std::vector<float>(open.begin(), open.begin() + static_cast<std::ptrdiff_t>(need)), start_ms, end_ms,
                        kForcedConfidence});
    } else {
      brisel_core::log::error(kTarget, "{}; the open utterance is dropped, {} finished ones are kept", fault, queue_.size());
    }
    speech_buffer_.clear();
    in_speech_ = false;
    // The utterance is over for the session too, or it would end it a second time later.
    session_->reset_speech();
  }
  return take_queue();
}

// Wraps create so that callers work with the SpeechDetector interface and can be handed another
// detector instead. A creation error passes through unchanged.
SpeechDetectorFactory silero_detector_factory() {
  return [](std::uint32_t input_rate, std::uint32_t redemption_ms) -> std::expected<std::unique_ptr<SpeechDetector>, std::string> {
    auto processor = ContinuousVadProcessor::create(input_rate, redemption_ms);
    if (!processor) return std::unexpected(processor.error());
    return std::unique_ptr<SpeechDetector>(std::move(*processor));
  };
}

// --- Speech chunks of stored audio ---

namespace {

// Events are best effort: a pass never fails because the pages could not be told.
void emit_quietly(shell::AppHandle& app, std::string_view name, const nlohmann::json& payload) {
  try {
    app.emit(name, payload);
  } catch (const std::exception& e) {
    brisel_core::log::debug(kTarget, "Could not emit {}: {}", name, e.what());
  }
}

}  // namespace

// The reporter keeps references to app and cancelled, so both must outlive it; the meeting id is
// moved in and belongs to it. From base 20, detection moves the overall figure up to at most 25.
VadProgressReporter retranscription_vad_reporter(shell::AppHandle& app, std::string meeting_id, const std::atomic<bool>& cancelled) {
  VadProgressReporter reporter;
  reporter.base_percentage = 20;
  reporter.report = [&app, meeting_id = std::move(meeting_id)](std::uint32_t overall, const std::string& message) {
    emit_quietly(app, "retranscription-progress", record_flow::events::retranscription_progress_payload(meeting_id, "vad", overall, message));
  };
  reporter.cancelled = [&cancelled] { return cancelled.load(); };
  return reporter;
}

VadProgressReporter import_vad_reporter(shell::AppHandle& app, const std::atomic<bool>& cancelled) {
  VadProgressReporter reporter;
  // Detection adds at most 5, so the import's figure runs from 25 to 30, the default base of the
  // segment loop's options.
  reporter.base_percentage = 25;
  reporter.report = [&app](std::uint32_t overall, const std::string& message) {
    nlohmann::json payload;
    payload["stage"] = "vad";
    payload["progress_percentage"] = overall;
    payload["message"] = message;
    emit_quietly(app, "import-progress", payload);
  };
  reporter.cancelled = [&cancelled] { return cancelled.load(); };
  return reporter;
}

// Runs one detector over the whole recording and returns the segments in the order it delivers
// them. The same detector serves all pieces of long audio, so speech that crosses a piece boundary
// can be carried on. An error at any point discards what was found.
std::expected<std::vector<SpeechSegment>, std::string> speech_chunks(std::span<const float> samples, std::uint32_t redemption_ms,
                                                                     const VadProgressReporter* reporter,
                                                                     const SpeechDetectorFactory& make_detector) {
  auto made = make_detector(ContinuousVadProcessor::kVadRate, redemption_ms);
  if (!made) return std::unexpected(made.error());
  // A factory can succeed and still hand back a null pointer, which must be caught before the
  // dereference below.
  if (!*made) return std::unexpected(std::string("Failed to create VAD session: no detector made"));
  auto& detector = **made;

  const std::size_t n = samples.size();
  std::vector<SpeechSegment> found;
  const auto append = [&found](std::vector<SpeechSegment>&& more) {
    for (auto& segment : more) found.push_back(std::move(segment));
  };

  // Short audio, empty input included, goes through in one call; the reporter is neither told of
  // progress nor asked about cancelling. From here on n is above the limit, so the percentage
  // below cannot divide by zero.
  if (n <= kSinglePassLimit) {
    auto segments = detector.process_audio(samples);
    if (!segments) return std::unexpected(segments.error());
    append(std::move(*segments));
    auto rest = detector.flush();
    if (!rest) return std::unexpected(rest.error());
    append(std::move(*rest));
    return found;
  }

  brisel_core::log::info(kTarget, "VAD: Processing large file ({} samples = {:.1f}s), will log progress...", n,
                         static_cast<double>(n) / ContinuousVadProcessor::kVadRate);
  // Rounded up, so audio of two and a half pieces takes three rounds, the last with what is left.
  const std::size_t total = (n + kPieceSamples - 1) / kPieceSamples;
  std::size_t last = 0;
  std::size_t processed = 0;
  for (std::size_t k = 1; k <= total; ++k) {
    const auto piece = samples.subspan(processed, std::min(kPieceSamples, n - processed));
    const auto began = std::chrono::steady_clock::now();
    auto segments = detector.process_audio(piece);
    if (!segments) return std::unexpected(segments.error());
    const std::size_t from_piece = segments->size();
    append(std::move(*segments));
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began);
    brisel_core::log::debug(kTarget, "VAD: Chunk {}/{} processed in {}, found {} segments", k, total, elapsed, from_piece);
    if (elapsed >= std::chrono::seconds(2)) {
      brisel_core::log::warn(kTarget, "VAD: Chunk {} took {} - possible performance issue", k, elapsed);
    }

    processed += piece.size();
    const std::size_t p = processed * 100 / n;
    // Reports come at steps of at least 5 points from the last one: after 7 the next is at 12 or
    // later, and after 97 there is no report for 100. The reporter's cancel question sits behind
    // the same test and is asked only at these steps.
    if (p < last + 5) continue;
    last = p;
    brisel_core::log::debug(kTarget, "VAD: Progress {}% ({} segments found so far)", p, found.size());
    if (!reporter) continue;
    if (reporter->report) {
      // Scales 0 to 100 percent of detection down to 0 to 5 overall points: 45 percent is 2.25,
      // cut to 2, so base 20 reports 22.
      const auto overall = reporter->base_percentage + static_cast<std::uint32_t>(static_cast<float>(p) * 0.05f);
      reporter->report(overall, fmt::format("Detecting speech segments... {}% ({} found)", p, found.size()));
    }
    if (reporter->cancelled && reporter->cancelled()) {
      brisel_core::log::info(kTarget, "VAD: Cancelled by callback at {}%", p);
      return std::unexpected(std::string("VAD processing cancelled"));
    }
  }

  // Without this, speech that runs to the end of the audio would be missing, along with samples
  // that did not fill a chunk.
  auto rest = detector.flush();
  if (!rest) return std::unexpected(rest.error());
  append(std::move(*rest));
  brisel_core::log::info(kTarget, "VAD: Complete! Found {} speech segments", found.size());
  return found;
}

std::expected<std::vector<SpeechSegment>, std::string> get_speech_chunks(std::span<const float> samples, std::uint32_t redemption_ms) {
  return speech_chunks(samples, redemption_ms, nullptr, silero_detector_factory());
}

std::expected<std::vector<SpeechSegment>, std::string> get_speech_chunks_with_progress(std::span<const float> samples,
                                                                                       std::uint32_t redemption_ms,
                                                                                       const VadProgressReporter& reporter) {
  return speech_chunks(samples, redemption_ms, &reporter, silero_detector_factory());
}

// Logs a summary of the detection and changes nothing. Two segments of 1000 and 3000 ms in 8 s of
// audio give an average of 2000 ms, 4.0 s of speech and 50%.
void log_segment_stats(std::string_view target, const std::vector<SpeechSegment>& segments, double length_seconds,
                       std::uint32_t redemption_ms) {
  brisel_core::log::info(target, "VAD detected {} speech segments (redemption_time={}ms)", segments.size(), redemption_ms);
  // Nothing below makes sense for an empty list: the average would divide by zero and the minimum
  // would stay infinite.
  if (segments.empty()) return;
  double total = 0.0, shortest = INFINITY, longest = 0.0;
  for (const auto& s : segments) {
    const double d = s.end_ms - s.start_ms;
    total += d;
    shortest = std::min(shortest, d);
    longest = std::max(longest, d);
  }
  const double speech_seconds = total / 1000.0;
  brisel_core::log::info(target, "VAD segment stats: avg={:.0f}ms, min={:.0f}ms, max={:.0f}ms, total_speech={:.1f}s/{:.1f}s ({:.0f}%)",
                         total / static_cast<double>(segments.size()), shortest, longest, speech_seconds, length_seconds,
                         length_seconds > 0 ? speech_seconds / length_seconds * 100.0 : 0.0);
  // Details stop after ten segments to keep the log short; with 12, the closing line says 2 more.
  for (std::size_t i = 0; i < segments.size() && i < 10; ++i) {
    const auto& s = segments[i];
    brisel_core::log::debug(target, "  Segment {}: {:.0f}ms-{:.0f}ms ({:.0f}ms, {} samples)", i, s.start_ms, s.end_ms, s.end_ms - s.start_ms,
                            s.samples.size());
  }
  if (segments.size() > 10) brisel_core::log::debug(target, "  ... and {} more segments", segments.size() - 10);
}

}  // namespace app_lib::audio::vad
