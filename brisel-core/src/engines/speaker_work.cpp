/*
 * Does the speaker work on one recording and carries its outcome as lines of text. A separation
 * finds segments, gathers the audio of each cluster from them and computes an embedding where
 * there is enough of it; a single voice goes straight to the extractor. Models come from maker
 * functions, so each is loaded only when its step begins. When a run fails, two further functions
 * work out which model is to blame. The line writers and read_answer are two halves of one format,
 * so a change to a word or to the order of fields must be made in both.
 */
#include "engines/speaker_work.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <utility>

#include "engines/sherpa_onnx_api.h"
#include "engines/sherpa_separation.h"
#include "engines/speaker_graphs.h"
#include "engines/speaker_model_check.h"

namespace brisel_core::engines::speaker_work {

namespace {

// Sample index of a time: in 64 bits, cut to a whole number (negative or not a number gives 0),
// capped at `n`.
std::size_t sample_at(float seconds, std::size_t n) {
  // The product is taken in double because a float holds whole numbers exactly only up to
  // 16777216, which at 16 kHz is passed after about seventeen and a half minutes.
  const double at = static_cast<double>(seconds) * kSampleRate;
  // The test is written as a negation so that a time that is not a number, for which every
  // comparison is false, also ends here and does not reach the cast.
  if (!(at > 0.0)) return 0;
  // The cap comes before the cast: converting an infinite or too large double to an integer is
  // undefined.
  if (at >= static_cast<double>(n)) return n;
  return static_cast<std::size_t>(at);
}

// The audio of each cluster as half-open sample ranges, in segment order; segments that hold no
// audio (at or past the end, or empty) add nothing.
std::map<std::int32_t, std::vector<std::pair<std::size_t, std::size_t>>> cluster_spans(std::span<const Segment> segments, std::size_t n) {
  std::map<std::int32_t, std::vector<std::pair<std::size_t, std::size_t>>> spans;
  for (const auto& segment : segments) {
    const std::size_t first = sample_at(segment.start, n), end = sample_at(segment.end, n);
    // The cluster's entry is made only here, so a cluster without audio is absent from the map and
    // not present with an empty list. In a recording of 10 s, a segment from 9.5 s to 12 s is cut
    // to samples 152000 to 160000.
    if (first < end) spans[segment.cluster].emplace_back(first, end);
  }
  return spans;
}

// A caller may pass no sink; calling an empty std::function would throw.
void tell(const PhaseSink& phase, std::string_view step) {
  if (phase) phase(step);
}

WorkError refused_by(Model model, std::string reason) { return WorkError{WorkError::Kind::Refused, model, std::move(reason)}; }

// Fits the sherpa-onnx separation to the Diarizer interface that separate works with. It owns the
// separation, which is therefore released together with the diarizer.
class SherpaDiarizer final : public Diarizer {
 public:
  explicit SherpaDiarizer(std::unique_ptr<sherpa_separation::Separation> separation) : separation_(std::move(separation)) {}
  std::optional<std::vector<Segment>> process(std::span<const float> samples) override { return separation_->process(samples); }

 private:
  std::unique_ptr<sherpa_separation::Separation> separation_;
};

// --- The answer's lines ---

// A float that reads back to itself (nine significant digits), or "nan"/"inf" as the C library
// writes them.
void put_number(std::string& out, float value) {
  // The longest text a float gives here, such as -3.40282347e+38, has 15 characters, so 32 always
  // hold it and n is never a cut length.
  char buffer[32];
  const int n = std::snprintf(buffer, sizeof buffer, "%.9g", static_cast<double>(value));
  out.append(buffer, static_cast<std::size_t>(n));
}

// The words are views into the line, so they are valid only as long as its text is. Runs of spaces
// give no empty words.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < line.size()) {
    // Without a further space, find gives npos and the minimum turns that into the line's end, so
    // the last word is taken like the others.
    const std::size_t space = std::min(line.find(' ', at), line.size());
    if (space > at) words.push_back(line.substr(at, space - at));
    at = space + 1;
  }
  return words;
}

// The copy gives strtof the terminating zero that a view lacks. The whole word must be a number:
// "1.5x" stops at the x and is refused, and "1e99" is out of a float's range.
std::optional<float> number_of(std::string_view word) {
  const std::string text(word);
  char* end = nullptr;
  // strtof sets errno on a range error but does not clear it on success, so an old ERANGE would
  // otherwise refuse a good number.
  errno = 0;
  const float value = std::strtof(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || errno == ERANGE) return std::nullopt;
  return value;
}

// Takes the word only when all of it is an integer that fits the type: "-1" is a valid cluster but
// not a valid count, and "3000000000" is too large for a 32-bit cluster.
template <typename Integer>
std::optional<Integer> integer_of(std::string_view word) {
  Integer value{};
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (error != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

// The inverse of model_word; the two must keep the same spellings.
std::optional<Model> model_of(std::string_view word) {
  if (word == "segmentation") return Model::Segmentation;
  if (word == "embedding") return Model::Embedding;
  return std::nullopt;
}

// The words from `first` on, joined again: a reason holds spaces of its own.
std::string rest_of(std::string_view line, const std::vector<std::string_view>& words, std::size_t first) {
  if (first >= words.size()) return {};
  // The pointer difference is the word's offset, which holds only if the words were cut from this
  // very line. In "refused embedding its graph", word 2 starts at offset 18, and the rest keeps
  // its spacing as it was.
  return std::string(line.substr(static_cast<std::size_t>(words[first].data() - line.data())));
}

// One line of text: a reason never breaks the answer's lines.
std::string one_line(std::string text) {
  for (char& c : text) {
    // The cast matters where char is signed: bytes of 0x80 and above, as in UTF-8 text, would be
    // negative there and would be blanked along with the control characters.
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return text;
}

}  // namespace

std::string_view model_word(Model model) { return model == Model::Segmentation ? "segmentation" : "embedding"; }

// Joins the segments of each cluster into one stretch of audio and computes one embedding from it.
// A cluster may end up without an embedding, so callers cannot expect one for each cluster among
// the segments. A refused output leaves as an exception, which separate catches.
ClusterEmbeddings embed_clusters(voiceprint::extractor::Extractor& extractor, std::span<const float> samples, std::span<const Segment> segments) {
  ClusterEmbeddings embeddings;
  for (const auto& [cluster, spans] : cluster_spans(segments, samples.size())) {
    std::size_t total = 0;
    for (const auto& [first, end] : spans) total += end - first;
    // The minimum applies to the cluster's total, not to a single segment, so many short turns can
    // add up to enough.
    if (static_cast<float>(total) / static_cast<float>(kSampleRate) < kMinEmbeddingSeconds) continue;
    std::vector<float> buffer;
    buffer.reserve(total);
    // Only the cluster's own ranges are copied, end to end, so what lies between its segments
    // stays out of the embedding.
    for (const auto& [first, end] : spans) buffer.insert(buffer.end(), samples.begin() + first, samples.begin() + end);
    if (auto embedding = voiceprint::extractor::compute_embedding_chunked(extractor, kSampleRate, buffer)) {
      embeddings.emplace(cluster, std::move(*embedding));
    }
  }
  return embeddings;
}

// The segments are the main result and the embeddings an addition: without a diarizer or its
// result there is an error, without an extractor the segments are still returned. A refused
// embedding output is different and fails the whole call.
std::expected<Separated, WorkError> separate(std::span<const float> samples, const DiarizerMaker& make_diarizer, const ExtractorMaker& make_extractor,
                                             const PhaseSink& phase, const std::function<void(const std::string&)>& no_extractor) {
  Separated out;
  {
    tell(phase, "separation-load");
    // The diarizer lives only in this block, so its models are released before the extractor loads
    // its own and the two are not held at once.
    auto diarizer = make_diarizer();
    // No model is named, because the separation loads both and does not say which one failed; the
    // speaker program asks unloadable_model for that afterwards.
    if (!diarizer) return std::unexpected(WorkError{WorkError::Kind::NotSetUp, std::nullopt, diarizer.error()});
    tell(phase, "separation");
    auto found = (*diarizer)->process(samples);
    if (!found) return std::unexpected(WorkError{WorkError::Kind::NoResult, std::nullopt, {}});
    out.segments = std::move(*found);
  }
  tell(phase, "embeddings-load");
  auto extractor = make_extractor();
  if (!extractor) {
    // The reason goes to the callback, since a successful result has no place for it.
    if (no_extractor) no_extractor(extractor.error());
    return out;
  }
  tell(phase, "embeddings");
  try {
    out.embeddings = embed_clusters(**extractor, samples, out.segments);
  } catch (const voiceprint::extractor::OutputRefused& e) {
    // The segments already found are dropped here: an output the extractor refuses condemns the
    // model.
    return std::unexpected(refused_by(Model::Embedding, e.what()));
  }
  return out;
}

// Here the embedding is the whole purpose, so an extractor that cannot be made is an error, unlike
// in separate. A result that holds no embedding is not an error: the work ran, but the audio gave
// none.
std::expected<std::optional<voiceprint::Embedding>, WorkError> embed(std::span<const float> samples, const ExtractorMaker& make_extractor,
                                                                     const PhaseSink& phase) {
  tell(phase, "embeddings-load");
  auto extractor = make_extractor();
  if (!extractor) return std::unexpected(WorkError{WorkError::Kind::NotSetUp, Model::Embedding, extractor.error()});
  tell(phase, "embeddings");
  try {
    return voiceprint::extractor::compute_embedding_chunked(**extractor, kSampleRate, samples);
  } catch (const voiceprint::extractor::OutputRefused& e) {
    return std::unexpected(refused_by(Model::Embedding, e.what()));
  }
}

// Loads nothing yet. Both paths are captured by value, so the maker can be called after the
// caller's strings are gone.
DiarizerMaker sherpa_diarizer(std::string segmentation_model, std::string embedding_model) {
  return [=]() -> std::expected<std::unique_ptr<Diarizer>, std::string> {
    auto separation = sherpa_separation::Separation::create(
        segmentation_model, embedding_model,
        {.threshold = kClusteringThreshold, .min_duration_on = kMinDurationOn, .min_duration_off = kMinDurationOff});
    if (!separation) return std::unexpected(separation.error());
    return std::make_unique<SherpaDiarizer>(std::move(*separation));
  };
}

// The width travels with the path, so the extractor is told how many values an embedding of this
// model must have.
ExtractorMaker sherpa_extractor(std::string embedding_model, std::size_t width) {
  return [=] { return voiceprint::extractor::create(voiceprint::extractor::Settings{.model = embedding_model, .width = width}); };
}

std::optional<Model> unloadable_model(const std::string& segmentation_model, const std::string& embedding_model, std::size_t width) {
  // The separation loads both models and says only that it could not; the checks and the
  // extractor look at one model each. With the library there, whichever of the two the extractor
  // does not refuse is the segmentation model's fault.
  if (!sherpa_onnx::shared_api()) return std::nullopt;
  // The metadata checks come first because they read only the files' declarations; the extractor
  // has to load a model.
  if (!speaker_model_check::check_embedding_model(embedding_model)) return Model::Embedding;
  if (!speaker_model_check::check_segmentation_model(segmentation_model)) return Model::Segmentation;
  // Both files look right by now, so the embedding model is loaded alone. If that works, the
  // segmentation model is left as the one to name.
  if (!voiceprint::extractor::create(voiceprint::extractor::Settings{.model = embedding_model, .width = width})) return Model::Embedding;
  return Model::Segmentation;
}

// Repeats the graphs' work outside sherpa-onnx to find which model misbehaves on this recording.
// Segmentation is tried first, and its window then bounds the lengths to try on the embedding
// graph. The width must be the real one by now: the speaker program replaces a 0 with the stated
// width before it calls this, as a 0 would match no graph that gives values.
std::optional<WorkError> find_fault(std::span<const float> samples, const std::string& segmentation_model, const std::string& embedding_model,
                                    std::size_t width) {
  auto segmentation = speaker_graphs::SegmentationGraph::open(segmentation_model);
  if (!segmentation) return refused_by(Model::Segmentation, segmentation.error());
  // The trial saw one window of generated tones; this runs on the recording itself, whose audio
  // may bring out what the tones did not.
  if (auto fits = (*segmentation)->check_recording(samples); !fits) {
    return refused_by(Model::Segmentation, fits.error() + " on this recording's audio");
  }
  auto embedding = speaker_graphs::EmbeddingGraph::open(embedding_model);
  if (!embedding) return refused_by(Model::Embedding, embedding.error());
  // The library embeds each local speaker's speech within one window: at most a window's frames.
  const std::int64_t longest = (*embedding)->frames_of((*segmentation)->window());
  // Each length gets a run of its own, since a graph may give the right width for the trial's 16
  // and 160 frames and another one for a length between them.
  for (std::int64_t frames = 1; frames <= longest; ++frames) {
    auto given = (*embedding)->width(frames);
    if (!given) return refused_by(Model::Embedding, given.error());
    if (*given != width) {
      return refused_by(Model::Embedding, "its graph gives " + std::to_string(*given) + " values per embedding for " + std::to_string(frames) +
                                               " frames of speech, where its trial measured " + std::to_string(width));
    }
  }
  return std::nullopt;
}

// --- The answer ---

std::string phase_line(std::string_view step) { return "phase " + std::string(step) + "\n"; }

// Writes the segments, then the embeddings, then a closing line with both counts, by which the
// reader can tell that nothing was lost. One segment without an embedding gives "segment 0 1.5 0"
// and then "done 1 0".
std::string separated_lines(const Separated& separated) {
  std::string out;
  for (const auto& s : separated.segments) {
    out += "segment ";
    put_number(out, s.start);
    out += ' ';
    put_number(out, s.end);
    out += ' ' + std::to_string(s.cluster) + '\n';
  }
  for (const auto& [cluster, embedding] : separated.embeddings) {
    out += "embedding " + std::to_string(cluster);
    for (float v : embedding) {
      out += ' ';
      put_number(out, v);
    }
    out += '\n';
  }
  out += "done " + std::to_string(separated.segments.size()) + ' ' + std::to_string(separated.embeddings.size()) + '\n';
  return out;
}

// No embedding is written as the bare word "voice", which is still a full answer. The line carries
// no count and ends the answer by itself.
std::string voice_line(const std::optional<voiceprint::Embedding>& voice) {
  std::string out = "voice";
  if (voice) {
    for (float v : *voice) {
      out += ' ';
      put_number(out, v);
    }
  }
  return out + '\n';
}

// Each reason goes through one_line, because a newline inside it would start a line that the
// reader takes for a new one.
std::string error_line(const WorkError& error) {
  switch (error.kind) {
    case WorkError::Kind::NoResult:
      return error.reason.empty() ? std::string("no-result\n") : "no-result " + one_line(error.reason) + '\n';
    case WorkError::Kind::Refused:
      // The reader accepts "refused" only with a model's word after it, so an error that names no
      // model is written as the embedding model's.
      return "refused " + std::string(model_word(error.model.value_or(Model::Embedding))) + ' ' + one_line(error.reason) + '\n';
    case WorkError::Kind::NotSetUp:
      // The model's word is optional here: it is left out when nobody knows which model failed to
      // load.
      return "not-set-up " + (error.model ? std::string(model_word(*error.model)) + ' ' : std::string()) + one_line(error.reason) + '\n';
  }
  return "no-result\n";
}


// Reads an answer line by line into whatever it holds. A bad line is noted and reading goes on, so
// a later phase or error is still picked up. The unfit text can therefore stand beside a result,
// and a caller has to look at it before using the rest.
Answer read_answer(std::string_view text) {
  Answer answer;
  auto unfit = [&](std::string why) {
    // The first complaint is kept: later ones often follow from it, as when a dropped segment
    // makes the counts wrong.
    if (answer.unfit.empty()) answer.unfit = std::move(why);
  };
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t newline = text.find('\n', at);
    // A line without its newline may have been cut in the middle: "segment 0 1.5 1" could be the
    // start of a cluster 12. It is not read at all.
    if (newline == std::string_view::npos) {
      unfit("its last line is not whole");
      break;
    }
    const std::string_view line = text.substr(at, newline - at);
    // The position moves on before the line is read, so that each continue below goes to the next
    // line.
    at = newline + 1;
    const auto words = words_of(line);
    if (words.empty()) continue;
    const std::string_view kind = words[0];
    // A done, voice or error line is the last one; only blank lines may follow it.
    if (answer.done || answer.error) {
      unfit("it goes on after its end");
      break;
    }
    if (kind == "phase" && words.size() == 2) {
      // Each phase replaces the one before, so an answer that breaks off still shows which step
      // had begun.
      answer.last_phase = std::string(words[1]);
    } else if (kind == "segment" && words.size() == 4) {
      const auto start = number_of(words[1]), end = number_of(words[2]);
      const auto cluster = integer_of<std::int32_t>(words[3]);
      if (!start || !end || !cluster) {
        unfit("a segment is not three numbers");
        continue;
      }
      answer.segments.push_back({*start, *end, *cluster});
    } else if (kind == "embedding" && words.size() >= 2) {
      const auto cluster = integer_of<std::int32_t>(words[1]);
      voiceprint::Embedding values;
      values.reserve(words.size() - 2);
      bool numbers = cluster.has_value();
      // Stops at the first word that is not a number, or at once when the cluster was not one, and
      // the embedding is then dropped whole.
      for (std::size_t i = 2; i < words.size() && numbers; ++i) {
        const auto v = number_of(words[i]);
        numbers = v.has_value();
        if (v) values.push_back(*v);
      }
      if (!numbers) {
        unfit("an embedding is not numbers");
        continue;
      }
      answer.embeddings.emplace_back(*cluster, std::move(values));
    } else if (kind == "voice") {
      voiceprint::Embedding values;
      bool numbers = true;
      for (std::size_t i = 1; i < words.size() && numbers; ++i) {
        const auto v = number_of(words[i]);
        numbers = v.has_value();
        if (v) values.push_back(*v);
      }
      if (!numbers) {
        unfit("the voice's embedding is not numbers");
        continue;
      }
      // The bare word leaves the voice unset while voice_given is true, which keeps "no embedding
      // in this audio" apart from "no voice line came".
      if (words.size() > 1) answer.voice = std::move(values);
      answer.voice_given = true;
      answer.done = true;
    } else if (kind == "done" && words.size() == 3) {
      const auto segments = integer_of<std::size_t>(words[1]), embeddings = integer_of<std::size_t>(words[2]);
      // The counts are held against what was really taken in: after two good segments, "done 3 0"
      // is unfit and the answer does not count as done.
      if (!segments || !embeddings || *segments != answer.segments.size() || *embeddings != answer.embeddings.size()) {
        unfit("its counts do not match what it gave");
        continue;
      }
      answer.done = true;
    } else if (kind == "refused" && words.size() >= 2 && model_of(words[1])) {
      answer.error = refused_by(*model_of(words[1]), rest_of(line, words, 2));
    } else if (kind == "not-set-up") {
      const auto model = words.size() >= 2 ? model_of(words[1]) : std::nullopt;
      // With a model's word the reason starts at the third word, without one at the second.
      answer.error = WorkError{WorkError::Kind::NotSetUp, model, rest_of(line, words, model ? 2 : 1)};
    } else if (kind == "no-result") {
      answer.error = WorkError{WorkError::Kind::NoResult, std::nullopt, rest_of(line, words, 1)};
    } else {
      // A known word with the wrong number of fields ends here too, such as "segment 0 1.5".
      unfit("a line of it is of no known kind");
    }
  }
  // Text that stops after a whole line is not called unfit: it comes back with neither done nor
  // error set, and that is how a caller sees that the answer never ended.
  return answer;
}

}  // namespace brisel_core::engines::speaker_work
