/*
 * Turns 16 kHz samples into speaker segments with at most one voice embedding per cluster, or a
 * single speaker's speech into one embedding. The samples and model files go to a child process
 * when child limits are set, else to engines made in this process. A child's answer is judged in
 * stages: how the process ended, whether its text is whole, then whether the values fit the audio
 * and model; clusters are merged only after that. Failures become a ClusteringError whose
 * `library` flag lets the two-channel job count them as silence. A stop, a passed bound or a
 * misfit leaves both models in place.
 */
#include "audio/diarization/clustering.h"

#include <cmath>
#include <set>
#include <utility>

#include "audio/common.h"
#include "audio/codec/decoder.h"
#include "audio/diarization/models.h"
#include "context/build_settings.h"
#include "log/log.h"
#include "text/unicode.h"

namespace app_lib::audio::diarization {

namespace fs = std::filesystem;
namespace voiceprint = brisel_core::engines::voiceprint;
namespace work = brisel_core::engines::speaker_work;
using work::Model;
using work::WorkError;

namespace {

// Runs `work`, turning an exception into "<what> task panicked: <reason>", the way a worker that
// died is reported.
template <typename T, typename E, typename Work, typename Wrap>
std::expected<T, E> guarded(std::string_view what, Work&& work, Wrap&& wrap) {
  // `wrap` builds the caller's error type from the text, so one guard serves plain strings and
  // ClusteringError. An error that `work` returns passes through unchanged; only a throw is
  // reworded, so "Decode" and an exception saying "bad header" give "Decode task panicked: bad
  // header".
  try {
    return std::forward<Work>(work)();
  } catch (const std::exception& e) {
    return std::unexpected(wrap(std::string(what) + " task panicked: " + e.what()));
  } catch (...) {
    // A thrown value that is no std::exception carries no text to quote, yet must not escape
    // either.
    return std::unexpected(wrap(std::string(what) + " task panicked: unknown failure"));
  }
}

std::string text_of(const fs::path& path) { return brisel_core::text::replace_invalid_utf8(path.string()); }

// --- What the work's failures mean ---

// `voice`: the embedding of a named speaker's voice, not a separation.
ClusteringError from_work(const WorkError& error, const ModelPaths& models, std::string_view meeting_id, bool voice = false) {
  // The flag in each returned error matters as much as its words: true lets the two-channel job go
  // on with the microphone alone, false fails the whole separation.
  switch (error.kind) {
    case WorkError::Kind::NotSetUp: {
      brisel_core::log::debug(kTarget, "Speaker separation could not be set up: {}", error.reason);
      const std::string failure = voice ? std::string("Failed to initialize speaker embedding extractor")
                                        : fmt::format("Failed to initialize offline speaker diarization for meeting {}", meeting_id);
      // With no model named nothing is refused, and the reason stays in the debug log, out of the
      // message. A named model is refused, and what refuse_model answers becomes part of the
      // message.
      if (!error.model) return {failure, true};
      return {failure + ": " + refuse_model(models, *error.model, "the speaker library cannot load it"), false};
    }
    case WorkError::Kind::NoResult:
      if (!error.reason.empty()) brisel_core::log::debug(kTarget, "Speaker separation gave no result: {}", error.reason);
      return {fmt::format("Diarization failed to process audio for meeting {}", meeting_id), true};
    // A refusal that names no model falls on the embedding model.
    case WorkError::Kind::Refused:
      return {refuse_model(models, error.model.value_or(Model::Embedding), error.reason), false};
  }
  // A kind that no case handles ends like NoResult, so the function returns an error on every
  // path.
  return {fmt::format("Diarization failed to process audio for meeting {}", meeting_id), true};
}

// --- In this process, on scripted engines ---

work::DiarizerMaker diarizer_here(const ClusteringEngines& engines, const ModelPaths& models) {
  // The path texts are copied into the maker but the engines are held by reference, so the maker
  // must not outlive `engines`. The callers here use it up within one call.
  return [&engines, segmentation = text_of(models.segmentation), embedding = text_of(models.embedding)] {
    return engines.make_diarizer(segmentation, embedding);
  };
}

work::ExtractorMaker extractor_here(const ClusteringEngines& engines, const ModelPaths& models) {
  return [&engines, embedding = text_of(models.embedding), width = models.embedding_width] { return engines.make_extractor(embedding, width); };
}

// The warning names the meeting and the debug line the cause. This is a notice, not a failure: the
// separation goes on, and its clusters come back without embeddings.
void log_no_extractor(std::string_view meeting_id, const std::string& why) {
  brisel_core::log::warn(kTarget, "Failed to initialize speaker embedding extractor for voice matching on meeting {}", meeting_id);
  brisel_core::log::debug(kTarget, "The extractor could not be made: {}", why);
}

// --- In the speaker program's child ---

// The two files as the child gets them: those proven, or, for a caller that holds only the
// paths, the paths opened now.
struct HandedFiles {
  // Shared ownership keeps each file alive while raw pointers to it are in the child's hands, so
  // this struct must outlive the runs that use it.
  std::shared_ptr<const ModelFile> segmentation;
  std::shared_ptr<const ModelFile> embedding;
};

std::expected<HandedFiles, ClusteringError> handed_files(const ModelPaths& models, std::string_view meeting_id) {
  HandedFiles files{models.segmentation_file, models.embedding_file};
  // Each pair points into `files` and `models`, so what the loop opens lands in the result.
  for (auto [file, path] : {std::pair{&files.segmentation, &models.segmentation}, std::pair{&files.embedding, &models.embedding}}) {
    // A file already proven is used as it is. Opening its path again could pick up a file changed
    // since the proof.
    if (*file) continue;
    auto opened = ModelFile::open(*path);
    if (!opened) {
      // `library` stays false here, so a model that cannot be read fails the job and is not taken
      // for silence.
      return std::unexpected(
          ClusteringError{fmt::format("The speaker separation of meeting {} cannot read the model {}: {}", meeting_id, text_of(*path), opened.error().reason)});
    }
    *file = std::move(*opened);
  }
  return files;
}

// A view, not a copy: the samples must outlive it. One second of audio, 16000 floats of 4 bytes,
// is 64000 bytes in the machine's own byte order.
std::string_view bytes_of(std::span<const float> samples) {
  return {reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(float)};
}

// Where in its work a child that ended itself was, and so which model led it there: the
// embedding model alone in the embedding steps; either in the separation, where a second child
// runs each graph alone on this audio to find which (none when neither shows a fault: both stay).
std::optional<WorkError> model_that_ended_it(const std::string& phase, std::span<const float> samples, const HandedFiles& files,
                                             const ModelPaths& models, const speaker_child::Limits& limits, const brisel_core::sync::CancelToken* cancel) {
  // Here the step alone settles the blame, so no second child is run. The empty reason tells
  // run_work_child to add nothing to its own words.
  if (phase == "embeddings" || phase == "embeddings-load" || phase == "separation-unloadable") {
    return WorkError{WorkError::Kind::Refused, Model::Embedding, {}};
  }
  // A step that is unknown or was never reported blames no model, and both are kept.
  if (phase != "separation" && phase != "separation-load") return std::nullopt;
  // The order must match the handed paths below: 0 is the segmentation model, 1 the embedding
  // model.
  const ModelFile* handed[] = {files.segmentation.get(), files.embedding.get()};
  // The limits passed in are already scaled to this audio, so they are used as they are. The same
  // `cancel` also ends this search.
  const auto found = speaker_child::run(
      limits, {"find-fault", speaker_child::handed_path(0), speaker_child::handed_path(1), std::to_string(models.embedding_width)},
      bytes_of(samples), handed, cancel);
  // A search that is itself stopped, passes a bound or dies proves nothing against either model,
  // so none is blamed.
  if (found.kind != speaker_child::End::Kind::Answered) {
    brisel_core::log::warn(kTarget, "The search for the speaker model at fault did not end with an answer: it {}", found.reason);
    return std::nullopt;
  }
  auto answer = work::read_answer(found.run.stdout_text);
  // Only an explicit refusal counts as a finding; another kind of error in the answer leaves both
  // models in place.
  if (answer.error && answer.error->kind == WorkError::Kind::Refused) return answer.error;
  return std::nullopt;
}

// One run of the child in `mode` over `samples`; its answer, or the failure of the work in words.
std::expected<work::Answer, ClusteringError> run_work_child(const std::string& mode, std::span<const float> samples, const ModelPaths& models,
                                                            std::string_view meeting_id, const speaker_child::Limits& base,
                                                            const brisel_core::sync::CancelToken* cancel) {
  auto files = handed_files(models, meeting_id);
  if (!files) return std::unexpected(files.error());
  // The bounds grow with the number of samples, so a long recording is not cut off by limits meant
  // for a short one.
  const auto limits = speaker_child::work_limits(samples.size(), base);
  const std::string width = std::to_string(models.embedding_width);
  std::vector<std::string> args{mode};
  std::vector<const ModelFile*> handed;
  // A mode other than "separate" is handled as the voice embedding. There the embedding model is
  // the only file, so it becomes handed path 0, while in a separation it is path 1. Arguments and
  // `handed` must change together.
  if (mode == "separate") {
    args.insert(args.end(), {speaker_child::handed_path(0), speaker_child::handed_path(1), width});
    handed = {files->segmentation.get(), files->embedding.get()};
  } else {
    args.insert(args.end(), {speaker_child::handed_path(0), width});
    handed = {files->embedding.get()};
  }
  // Recorded while the child works, for the next start to say what a quit cut off.
  LoadingMarker marker(models.embedding.parent_path(), std::string(meeting_id));
  // `files`, `samples` and `marker` stay in scope until the function returns, so they also cover a
  // search for the model at fault.
  const auto ran = speaker_child::run(limits, args, bytes_of(samples), handed, cancel);
  const std::string work_name = fmt::format("The speaker {} of meeting {}", mode == "separate" ? "separation" : "voice embedding", meeting_id);
  switch (ran.kind) {
    case speaker_child::End::Kind::NotRun:
      return std::unexpected(ClusteringError{work_name + " could not run: the speaker program " + ran.reason});
    // An end forced from outside, such as a passed bound, is no evidence against a model. Only a
    // child that ended itself leads to the search for a fault below.
    case speaker_child::End::Kind::Ended:
      return std::unexpected(ClusteringError{work_name + " failed: the speaker library " + ran.reason + "; the models are kept"});
    case speaker_child::End::Kind::Stopped:
      return std::unexpected(ClusteringError{work_name + " was stopped"});
    // The output of a child that died is still read, for the last step it reported; the rest of
    // that answer is not used.
    case speaker_child::End::Kind::EndedItself: {
      const auto phase = work::read_answer(ran.run.stdout_text).last_phase;
      brisel_core::log::error(kTarget, "{} ended the speaker library's child in its step \"{}\": it {}", work_name, phase, ran.reason);
      auto fault = model_that_ended_it(phase, samples, *files, models, limits, cancel);
      if (!fault) {
        return std::unexpected(ClusteringError{work_name + " failed: the speaker library " + ran.reason +
                                               "; neither model shows a fault on its own, so both are kept"});
      }
      // After a death in the step "embeddings" the fault has no reason of its own, so the text
      // ends at the closing bracket. A reason found by the search follows after "; ".
      const std::string why = "it ended the speaker library on this meeting's audio (" + ran.reason + ")" +
                              (fault->reason.empty() ? std::string() : "; " + fault->reason);
      return std::unexpected(ClusteringError{refuse_model(models, *fault->model, why)});
    }
    case speaker_child::End::Kind::Answered:
      break;
  }
  auto answer = work::read_answer(ran.run.stdout_text);
  // A reported error is looked at before the shape of the answer, so the child's own account wins
  // over "does not fit".
  if (answer.error) return std::unexpected(from_work(*answer.error, models, meeting_id, mode == "embed"));
  // An answer without its end mark may have been cut short. Taken as whole, it would quietly lose
  // speakers or segments.
  if (!answer.unfit.empty() || !answer.done) {
    return std::unexpected(ClusteringError{work_name + " handed back an answer that does not fit (" +
                                           (answer.unfit.empty() ? std::string("it has no end") : answer.unfit) + "); the models are kept"});
  }
  return answer;
}

// --- What comes back, checked ---

// The segments and embeddings against what a separation of `samples` samples can give: times in
// order, within the recording and a window past it, non-negative clusters (-1 is the user's own
// voice), and at most one embedding per cluster, of the embedding model's width (one width for
// all without a trial), every value a number. The first misfit.
std::optional<std::string> misfit(const work::Separated& separated, std::size_t samples, std::size_t width) {
  // Both ways of working pass through here before clusters are merged, so later steps can rely on
  // these rules.
  const double seconds = static_cast<double>(samples) / kSampleRate;
  // The bound is 100 segments plus one per 160 samples, which is 10 ms of audio. One second, 16000
  // samples, allows 100 + 100 = 200; 201 is refused.
  if (separated.segments.size() > 100 + samples / 160) return "more segments than the audio has room for";
  std::set<std::int32_t> clusters;
  float last_start = 0.0f;
  for (const auto& s : separated.segments) {
    // The finite checks are needed because comparisons with NaN are false and would let it
    // through. A segment of no length passes, and for 10 s of audio an end up to 70 s does.
    if (!std::isfinite(s.start) || !std::isfinite(s.end) || s.start < 0.0f || s.end < s.start || s.end > seconds + 60.0) {
      return fmt::format("a segment from {} s to {} s of {:.1f} s of audio", s.start, s.end, seconds);
    }
    // Equal starts are allowed, and so are overlaps, as two people can speak at once.
    if (s.start < last_start) return std::string("segments out of order");
    // The two-channel job adds the user's own segments under -1, so a negative cluster from the
    // separation could be mixed up with them.
    if (s.cluster < 0) return fmt::format("a segment of cluster {}", s.cluster);
    last_start = s.start;
    clusters.insert(s.cluster);
  }
  std::optional<std::size_t> seen_width;
  for (const auto& [cluster, embedding] : separated.embeddings) {
    // A cluster without an embedding is fine, for instance one with too little speech; the reverse
    // is not.
    if (!clusters.contains(cluster)) return fmt::format("an embedding of cluster {}, which has no segment", cluster);
    // With a known width each embedding must match it. With width 0 the first one sets it: if that
    // has 3 values, a later one of 4 is a misfit.
    const std::size_t wanted = width > 0 ? width : seen_width.value_or(embedding.size());
    // The check for empty is separate because an empty first embedding would otherwise set the
    // wanted width to 0 and match it.
    if (embedding.empty() || embedding.size() != wanted) {
      return fmt::format("an embedding of {} values, where the model's are {}", embedding.size(), wanted);
    }
    seen_width = embedding.size();
    for (float v : embedding) {
      if (!std::isfinite(v)) return std::string("an embedding that is not all numbers");
    }
  }
  return std::nullopt;
}

// The answer lists its embeddings one by one and can name a cluster twice, which the map cannot
// hold. The duplicate has to be caught here, since misfit sees only the map.
std::expected<work::Separated, ClusteringError> separated_from(work::Answer answer, std::string_view meeting_id) {
  work::Separated out;
  out.segments = std::move(answer.segments);
  for (auto& [cluster, embedding] : answer.embeddings) {
    if (!out.embeddings.emplace(cluster, std::move(embedding)).second) {
      return std::unexpected(
          ClusteringError{fmt::format("The speaker separation of meeting {} handed back two embeddings of cluster {}; the models are kept", meeting_id, cluster)});
    }
  }
  return out;
}

}  // namespace

// The two makers stay empty. That is sound only while `child` is set, since both entry points then
// take the child's way and never call them.
ClusteringEngines sherpa_engines() {
  ClusteringEngines engines;
  engines.child = speaker_child::Limits{};
  // A program built to take its settings from the environment (the end-to-end tests') can be
  // told to use models untried, to show what the child alone does.
  if (context::build_settings::setting("", "BRISEL_SPEAKER_TRIAL") != "off") engines.trial = speaker_model_trial();
  return engines;
}

std::expected<std::vector<float>, std::string> decode_to_16k_samples(const fs::path& path) {
  // Converted as it decodes: the recording is never held whole at its own rate.
  auto decoded = guarded<decoder::WhisperAudio, std::string>(
      "Decode", [&] { return decoder::decode_audio_file_to_whisper_format(path); }, [](std::string s) { return s; });
  if (!decoded) return std::unexpected(decoded.error());
  // The samples are moved out, as a copy would briefly hold a long recording twice.
  return std::move(decoded->samples);
}

std::expected<std::vector<Segment>, std::string> me_segments_from_vad(std::vector<float> samples, const vad::SpeechDetectorFactory& make_detector) {
  return guarded<std::vector<Segment>, std::string>(
      "Me-channel VAD",
      [&]() -> std::expected<std::vector<Segment>, std::string> {
        // The samples are passed by reference and stay owned by this function, which blocks until
        // the detector is done.
        auto speech = vad::speech_chunks(samples, kVadRedemptionMs, nullptr, make_detector);
        if (!speech) return std::unexpected(speech.error());
        // The `common::` prefix is needed: the bare name would mean this function.
        return common::me_segments_from_vad(std::move(*speech));
      },
      [](std::string s) { return s; });
}

// `samples` is taken by value and lives until the return, so the byte view given to the child
// stays valid and its size is still there for the misfit check.
std::expected<ClusteringResult, ClusteringError> run_offline_clustering(std::vector<float> samples, const ModelPaths& models, std::string_view meeting_id,
                                                                        const ClusteringEngines& engines, const brisel_core::sync::CancelToken* cancel) {
  // An exception is wrapped with `library` true, so in a two-channel job it counts as silence on
  // the system track, while in a single-file job it still fails the separation.
  auto separated = guarded<work::Separated, ClusteringError>(
      "Diarization",
      [&]() -> std::expected<work::Separated, ClusteringError> {
        if (engines.child) {
          auto answer = run_work_child("separate", samples, models, meeting_id, *engines.child, cancel);
          if (!answer) return std::unexpected(answer.error());
          return separated_from(std::move(*answer), meeting_id);
        }
        // Without child limits the same work runs here through the makers. A missing extractor is
        // only logged, whereas a missing diarizer comes back as an error.
        auto here = work::separate(samples, diarizer_here(engines, models), extractor_here(engines, models), {},
                                   [&](const std::string& why) { log_no_extractor(meeting_id, why); });
        if (!here) return std::unexpected(from_work(here.error(), models, meeting_id));
        return std::move(*here);
      },
      [](std::string s) { return ClusteringError{std::move(s), true}; });
  if (!separated) return std::unexpected(separated.error());
  // `library` is left false, so a result that does not fit fails the separation and is never
  // mistaken for silence.
  if (auto wrong = misfit(*separated, samples.size(), models.embedding_width)) {
    return std::unexpected(ClusteringError{
        fmt::format("The speaker separation of meeting {} handed back what does not fit: {}; the models are kept", meeting_id, *wrong)});
  }
  // Merging compares embeddings with one another, so it comes after the check that they share one
  // width and hold only finite numbers.
  auto [merged, kept] = brisel_core::engines::diarization::merge_similar_clusters(std::move(separated->segments), std::move(separated->embeddings));
  return ClusteringResult{std::move(merged), std::move(kept)};
}

std::expected<std::optional<voiceprint::Embedding>, std::string> embed_speech(std::vector<float> speech, const ModelPaths& models,
                                                                             std::string_view meeting_id, const ClusteringEngines& engines,
                                                                             const brisel_core::sync::CancelToken* cancel) {
  std::optional<voiceprint::Embedding> voice;
  if (engines.child) {
    auto answer = run_work_child("embed", speech, models, meeting_id, *engines.child, cancel);
    if (!answer) return std::unexpected(answer.error().message);
    // A child that found no voice says so, and that is a valid result. This tells it apart from an
    // answer that never mentions a voice, though `voice` is empty in both.
    if (!answer->voice_given) return std::unexpected(fmt::format("The speaker voice embedding of meeting {} handed back no voice", meeting_id));
    voice = std::move(answer->voice);
  } else {
    auto here = work::embed(speech, extractor_here(engines, models));
    if (!here) {
      // Scripted extractors that cannot be made say nothing of a model.
      if (here.error().kind == WorkError::Kind::NotSetUp) here.error().model.reset();
      // Only the text goes on: the caller gets a plain string, so the `library` flag has no use
      // here.
      return std::unexpected(from_work(here.error(), models, meeting_id, true).message);
    }
    voice = std::move(*here);
  }
  // No voice is a success with an empty result, and must leave before the checks below read the
  // value.
  if (!voice) return voice;
  // With no measured width the voice's own size is taken, so the size test cannot fail and only
  // the tests for empty and non-finite values remain.
  const std::size_t width = models.embedding_width > 0 ? models.embedding_width : voice->size();
  if (voice->empty() || voice->size() != width || !std::all_of(voice->begin(), voice->end(), [](float v) { return std::isfinite(v); })) {
    return std::unexpected(
        fmt::format("The speaker voice embedding of meeting {} handed back {} values, where the model's are {}", meeting_id, voice->size(), width));
  }
  return voice;
}

}  // namespace app_lib::audio::diarization
