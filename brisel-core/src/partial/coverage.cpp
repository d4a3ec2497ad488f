// The coverage of a meeting and the classification of its failure note.
#include "partial/coverage.h"

#include <nlohmann/json.hpp>

#include <cmath>

#include "audio_files/audio_files.h"
#include "partial/duration.h"
#include "recording/metadata_file.h"
#include "text/path_text.h"
#include "text/unicode.h"

namespace brisel_core::partial {

namespace {

// `is_resumable` compares notes with these texts, so rewording one means that notes stored with
// the old wording are no longer recognised.
constexpr std::string_view kDefaultReason = "The transcription stopped before the end of the recording.";
constexpr std::string_view kBackgroundReason =
    "The recording ended while the app was in the background, so transcribing waits until the app is open.";
constexpr std::string_view kDrainStalledReason =
    "The transcriber stopped responding when the recording ended, so the rest was skipped to save the session.";
// Matched as an ending, so the words before it may vary, such as an amount of audio.
constexpr std::string_view kStillWaitingEnd = "were still waiting to be transcribed when the recording ended.";
constexpr std::string_view kSomeStillWaitingStart = "Some of the audio was still waiting";

// A tail of at most this many seconds is not worth a note.
constexpr double kPartialSlackSeconds = 10.0;

bool is_blank(std::string_view text) { return text::trim_unicode_space(text).empty(); }

// "duration_seconds" of the folder's metadata.json when it is a number above 0.
std::optional<double> duration_from_metadata(const std::filesystem::path& folder) {
  const auto value = recording::metadata_file::read(folder);
  if (!value) return std::nullopt;
  const auto found = value->find("duration_seconds");
  // A missing key, or a length written as text such as "120", counts as no length.
  if (found == value->end() || !found->is_number()) return std::nullopt;
  const double seconds = found->get<double>();
  // Negated so that NaN is refused along with zero and negative values.
  if (!(seconds > 0.0)) return std::nullopt;
  return seconds;
}

}  // namespace

// A note left on a meeting whose transcript now reaches the end is ignored rather than shown.
std::optional<std::string> failure_reason(const std::optional<std::string>& stored_note, bool partial) {
  if (!partial) return std::nullopt;
  if (stored_note && !is_blank(*stored_note)) return std::string(text::trim_unicode_space(*stored_note));
  return std::string(kDefaultReason);
}

bool is_resumable(const std::optional<std::string>& reason) {
  if (!reason) return true;
  const std::string_view r = text::trim_unicode_space(*reason);
  // A blank reason counts as none. Any other wording, such as an engine's own error message, makes
  // the result false.
  return r.empty() || r == kDefaultReason || r == kBackgroundReason || r == kDrainStalledReason || r.ends_with(kStillWaitingEnd) ||
         r.starts_with(kSomeStillWaitingStart);
}

// Gives the writer of the note the very text that `is_resumable` matches.
std::string drain_stalled_reason() { return std::string(kDrainStalledReason); }

// Works on its arguments alone, with no database or file access.
Coverage build_coverage(std::optional<std::string> folder_path, std::optional<double> audio_duration, std::optional<double> stored_covered_until,
                        std::optional<double> latest_line_end, const std::optional<std::string>& stored_note) {
  Coverage c;
  // Either value may lag behind the other: with 120 s stored and a last line ending at 135.5 s,
  // the transcript reaches 135.5 s.
  if (stored_covered_until && latest_line_end) {
    c.covered_until = std::max(*stored_covered_until, *latest_line_end);
  } else {
    c.covered_until = stored_covered_until ? stored_covered_until : latest_line_end;
  }
  c.audio_duration = audio_duration;
  if (folder_path && !is_blank(*folder_path)) c.folder_path = std::move(folder_path);
  // A covered point that is not finite is measured as 0 here, while `covered_until` keeps the
  // value as given.
  const double covered = c.covered_until && std::isfinite(*c.covered_until) ? *c.covered_until : 0.0;
  // For a 600 s recording, coverage to 589 s leaves 11 s and is partial; coverage to 590 s leaves
  // exactly 10 s and is not. An unknown length is never partial.
  c.partial = audio_duration && std::isfinite(*audio_duration) && *audio_duration - covered > kPartialSlackSeconds;
  c.reason = failure_reason(stored_note, c.partial);
  return c;
}

std::optional<double> audio_duration_for_folder(const std::filesystem::path& folder) {
  // Without a recording there is nothing to measure; the metadata alone does not make one.
  const auto file = audio_files::find_audio_file(folder);
  if (!file) return std::nullopt;
  // The metadata steps in when the header gives nothing or 0, as for WebM files, which the probe
  // declines.
  if (const auto probed = probe_audio_duration(*file); probed && *probed > 0.0) return probed;
  return duration_from_metadata(folder);
}

std::expected<Coverage, std::string> load_coverage(database::Pool& pool, std::string_view meeting_id) {
  struct Stored {
    std::optional<std::string> folder_path;
    std::optional<std::string> note;
    std::optional<double> covered_until;
    std::optional<double> latest_line_end;
  };
  const auto failed = [](const database::DbError& e) { return std::unexpected("Failed to load the transcript coverage: " + e.display()); };
  // The connection goes back to the pool before the file is probed.
  auto row = [&]() -> database::DbResult<std::optional<Stored>> {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error());
    // MAX over no lines is NULL, so a meeting without a transcript still yields its row, with
    // `latest_line_end` empty.
    return (*conn)->fetch_optional<Stored>(
        "SELECT m.folder_path AS folder_path, m.transcription_error AS note, m.transcription_covered_until AS covered_until, "
        "(SELECT MAX(t.audio_end_time) FROM transcripts t WHERE t.meeting_id = m.id) AS latest_line_end FROM meetings m WHERE m.id = ?",
        {meeting_id}, [](const database::Row& r) -> database::DbResult<Stored> {
          // The first column that cannot be read ends the mapping, and its error becomes the load
          // failure below.
          auto folder = r.optional_text("folder_path");
          if (!folder) return std::unexpected(folder.error());
          auto note = r.optional_text("note");
          if (!note) return std::unexpected(note.error());
          auto covered = r.optional_real("covered_until");
          if (!covered) return std::unexpected(covered.error());
          auto latest = r.optional_real("latest_line_end");
          if (!latest) return std::unexpected(latest.error());
          return Stored{std::move(*folder), std::move(*note), *covered, *latest};
        });
  }();
  if (!row) return failed(row.error());
  // The query worked but no meeting has this id, which callers can tell from a database failure by
  // the text.
  if (!*row) return std::unexpected(std::string("Session not found"));
  Stored& stored = **row;

  // Stays empty when the folder is blank, its path cannot be converted or nothing can be measured;
  // the coverage is then returned as not partial.
  std::optional<double> duration;
  if (stored.folder_path && !is_blank(*stored.folder_path)) {
    if (auto folder = text::path_from_text(*stored.folder_path)) {
      try {
        duration = audio_duration_for_folder(*folder);
      } catch (const std::exception&) {
        duration.reset();  // a probe that fails leaves the length unknown, never the coverage
      }
    }
  } else {
    stored.folder_path.reset();
  }
  return build_coverage(std::move(stored.folder_path), duration, stored.covered_until, stored.latest_line_end, stored.note);
}

}  // namespace brisel_core::partial
