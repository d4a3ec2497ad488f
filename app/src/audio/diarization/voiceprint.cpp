/*
 * Turns a named speaker's speech in one meeting into a stored voice embedding and refreshes that
 * speaker's centroid. enroll_speaker runs the steps from cheap to costly: skips, activation of an
 * already stored sample, locating the audio, reading the speaker's line times, then decoding,
 * model loading and embedding. speech_spans supplies times in seconds, and speech_buffer uses them
 * to cut the decoded samples into one run of speech for embed. The sample must be saved before the
 * centroid is recomputed.
 */
#include "audio/diarization/voiceprint.h"

#include <cmath>
#include <limits>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "audio/diarization/clustering.h"
#include "audio/diarization/job.h"
#include "audio/diarization/models.h"
#include "audio_files/audio_files.h"
#include "database/models/speaker.h"
#include "database/repositories/meeting.h"
#include "database/repositories/speaker.h"
#include "database/repositories/speaker_embeddings.h"
#include "engines/voiceprint.h"
#include "log/log.h"
#include "settings/store.h"
#include "shell/app_handle.h"
#include "database/state.h"
#include "text/uuid.h"

namespace app_lib::audio::voiceprint {

namespace {

namespace log = brisel_core::log;
namespace core = brisel_core::engines::voiceprint;
using brisel_core::database::Pool;
using brisel_core::database::repositories::meeting::MeetingsRepository;
using brisel_core::database::repositories::speaker::SpeakersRepository;
using brisel_core::database::repositories::speaker_embeddings::SpeakerEmbeddingsRepository;

constexpr std::string_view kTarget = "app_lib::audio::voiceprint";
// Has to equal the rate decode_to_16k_samples produces, since sample_index turns seconds into
// positions with it; otherwise the wrong audio would be cut out.
constexpr std::uint32_t kRate = 16000;

// Seconds from the start of the meeting's audio; speech_spans lets through just those with start
// before end.
struct Span {
  double start;
  double end;
};

// The speaker's lines with both times and a start before the end, in audio order.
std::expected<std::vector<Span>, std::string> speech_spans(Pool& pool, const std::string& meeting_id, const std::string& speaker_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected("Failed to fetch transcripts: " + conn.error().display());
  // A line with a missing or unusable time maps to an empty optional and is dropped below, whereas
  // a column that cannot be read fails the whole fetch.
  auto spans = (*conn)->fetch_all<std::optional<Span>>(
      "SELECT * FROM transcripts WHERE meeting_id = ? AND speaker_id = ? ORDER BY audio_start_time ASC", {meeting_id, speaker_id},
      [](const brisel_core::database::Row& row) -> brisel_core::database::DbResult<std::optional<Span>> {
        auto start = row.optional_real("audio_start_time");
        if (!start) return std::unexpected(start.error());
        auto end = row.optional_real("audio_end_time");
        if (!end) return std::unexpected(end.error());
        // Written as a negated less-than so that a NaN on either side is rejected as well.
        if (!*start || !*end || !(**start < **end)) return std::nullopt;
        return Span{**start, **end};
      });
  if (!spans) return std::unexpected("Failed to fetch transcripts: " + spans.error().display());
  std::vector<Span> out;
  for (const auto& span : *spans) {
    if (span) out.push_back(*span);
  }
  return out;
}

// A time in seconds as a sample index, saturating: negative gives 0.
std::size_t sample_index(double seconds) {
  // For example, 1.5 s gives 24000; a fraction of a sample is cut off.
  const double at = seconds * kRate;
  // The negated comparison also sends NaN to 0.
  if (!(at > 0)) return 0;
  // Converting a double that does not fit the integer type is undefined, so the range is checked
  // before the cast. The limit itself rounds up as a double, hence >= rather than >.
  if (at >= static_cast<double>(std::numeric_limits<std::size_t>::max())) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(at);
}

// Joins the spans back to back, without the pauses between them; spans that overlap contribute
// their shared part twice. Indexing assumes one channel with sample 0 at time zero.
std::vector<float> speech_buffer(const std::vector<float>& samples, const std::vector<Span>& spans) {
  std::vector<float> out;
  for (const auto& span : spans) {
    const std::size_t first = sample_index(span.start);
    // Line times can run past the decoded audio: with 32000 samples, a span from 1.5 to 3.0 s
    // becomes 24000 to 32000, which is 8000 samples. A span that starts beyond the end has first
    // >= last and adds nothing.
    const std::size_t last = std::min(sample_index(span.end), samples.size());
    if (first < last) out.insert(out.end(), samples.begin() + static_cast<std::ptrdiff_t>(first), samples.begin() + static_cast<std::ptrdiff_t>(last));
  }
  return out;
}

// In the speaker program's child, like a separation's embeddings.
std::expected<core::Embedding, std::string> embed(const diarization::ModelPaths& models, const std::string& meeting_id, std::vector<float> speech) {
  auto embedding = diarization::embed_speech(std::move(speech), models, meeting_id, diarization::job_seams().engines);
  if (!embedding) return std::unexpected(embedding.error());
  // A call that succeeds but yields no embedding is turned into an error here, so callers have a
  // single failure path.
  if (!*embedding) return std::unexpected(std::string("Failed to compute voice embedding"));
  return std::move(**embedding);
}

}  // namespace

std::expected<void, std::string> enroll_speaker(shell::AppHandle& app, std::string meeting_id, std::string speaker_id) {
  if (speaker_id == brisel_core::database::models::kMeSpeakerId) {
    log::info(kTarget, "Skipping voice enrollment for the fixed \"Me\" speaker");
    return {};
  }
  if (auto data = app.app_data_dir(); data && !brisel_core::settings::store::remember_voices(*data)) {
    log::info(kTarget, "Voice prints are switched off; not enrolling speaker {}", speaker_id);
    return {};
  }
  auto state = app.state().get<state::AppState>();
  if (!state) return std::unexpected(std::string("App state not available"));
  // Kept in a local for the whole function, because pool is a reference to what it points to.
  auto pool_ptr = state->pool();
  Pool& pool = *pool_ptr;

  // A sample the separation already stored makes decoding and embedding unnecessary, so this comes
  // before any work on files.
  auto activated = core::activate_stored_sample(pool, speaker_id, meeting_id);
  if (!activated) return std::unexpected(activated.error());
  if (*activated) {
    log::info(kTarget, "Speaker {} already has an embedding sample for meeting {} -- activated it, skipping file-based enrollment", speaker_id,
              meeting_id);
    return {};
  }

  auto meeting = MeetingsRepository::get_meeting_metadata(pool, meeting_id);
  if (!meeting) return std::unexpected("Failed to load meeting: " + meeting.error().display());
  // The lookup has two layers: the outer error is a failed query, the empty inner value a meeting
  // that does not exist.
  if (!*meeting) return std::unexpected("Meeting not found: " + meeting_id);
  if (!(*meeting)->folder_path) return std::unexpected(fmt::format("Meeting {} has no folder_path", meeting_id));
  auto audio = brisel_core::audio_files::find_audio_file(*(*meeting)->folder_path);
  if (!audio) return std::unexpected(audio.error());

  auto spans = speech_spans(pool, meeting_id, speaker_id);
  if (!spans) return std::unexpected(spans.error());
  // Summed from the line times before decoding, so a speaker with too little speech costs no
  // decode or model download. Two lines of 0.6 s and 0.8 s make 1.4 s and are skipped.
  double total = 0.0;
  for (const auto& span : *spans) total += span.end - span.start;
  if (total < kMinEnrollSeconds) {
    log::info(kTarget, "Skipping voice enrollment for speaker {} in meeting {}: only {:.2f}s of speech (need {:.2f}s)", speaker_id, meeting_id,
              total, kMinEnrollSeconds);
    return {};
  }

  // The samples are held in memory at once: an hour at 16 kHz is 57.6 million floats, about 230
  // MB.
  auto samples = diarization::decode_to_16k_samples(*audio);
  if (!samples) return std::unexpected(samples.error());
  auto speech = speech_buffer(*samples, *spans);

  // No job of this meeting runs: a download is reported as the background fetch.
  auto models =
      diarization::ensure_diarization_models(app, diarization::kPrefetchId, diarization::model_download_options(), diarization::job_seams().engines.trial);
  if (!models) return std::unexpected(models.error());
  auto embedding = embed(*models, meeting_id, std::move(speech));
  if (!embedding) return std::unexpected(embedding.error());

  const std::string sample_id = "embedding-" + brisel_core::text::new_uuid_v4();
  if (auto stored = SpeakerEmbeddingsRepository::upsert_sample(pool, sample_id, speaker_id, meeting_id, core::embedding_to_blob(*embedding),
                                                               core::kEmbeddingModel);
      !stored) {
    return std::unexpected("Failed to save voice embedding sample: " + stored.error().display());
  }
  // Comes after the upsert so that the new sample is there to be counted. A failure here is
  // returned as an error but does not undo the saved sample.
  if (auto recomputed = SpeakersRepository::recompute_centroid(pool, speaker_id); !recomputed) {
    return std::unexpected("Failed to recompute voiceprint centroid: " + recomputed.error().display());
  }
  log::info(kTarget, "Enrolled voiceprint sample for speaker {} from meeting {} ({:.2f}s of speech)", speaker_id, meeting_id, total);
  return {};
}

}  // namespace app_lib::audio::voiceprint
