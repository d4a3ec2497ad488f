// The joining of a recording's checkpoints into its audio file, at the stop and in a recovery,
// the note of what a join holds, and the removal of what it holds.
#include "audio/recording/checkpoint_join.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <span>
#include <tuple>

#include <nlohmann/json.hpp>

#include "audio/codec/audio_check.h"
#include "audio/codec/decoder.h"
#include "audio/recording/incremental_saver.h"
#include "audio/recording/segment_encoder.h"
#include "database/date_time.h"
#include "database/models/json_writer.h"
#include "log/log.h"
#include "partial/duration.h"
#include "recording/atomic_file.h"
#include "recording/metadata_file.h"
#include "text/unicode.h"

namespace app_lib::audio::incremental_saver {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kPrefix = "audio_chunk_";

// The number of "audio_chunk_<digits><extension>", or nothing for any other name.
std::optional<std::uint64_t> checkpoint_number(const std::string& name, std::string_view extension) {
  if (!name.starts_with(kPrefix) || !name.ends_with(extension)) return std::nullopt;
  const std::string_view digits = std::string_view(name).substr(kPrefix.size(), name.size() - kPrefix.size() - extension.size());
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

std::string AudioRecoveryStatus::to_json() const {
  std::string out;
  brisel_core::database::models::json::ObjectWriter(out)
      .text("status", status)
      .integer("chunk_count", chunk_count)
      .real("estimated_duration_seconds", estimated_duration_seconds)
      .text("audio_file_path", audio_file_path)
      .text("message", message)
      .close();
  return out;
}

fs::path checkpoint_path(const fs::path& checkpoints_dir, std::uint32_t number, std::string_view extension) {
  return checkpoints_dir / fmt::format("{}{:03}{}", kPrefix, number, extension);
}

namespace {

// The last `count` samples `file` decodes to (its first channel), zeros in front when it holds
// fewer.
std::expected<std::vector<float>, std::string> last_samples(const fs::path& file, std::size_t count) {
  auto decoded = decoder::decode_audio_file_with_progress(file);
  if (!decoded) return std::unexpected(decoded.error());
  const std::size_t channels = std::max<std::size_t>(decoded->channels, 1);
  const std::size_t frames = decoded->samples.size() / channels;
  std::vector<float> tail(count, 0.0f);
  for (std::size_t i = 0; i < std::min(count, frames); ++i) tail[count - 1 - i] = decoded->samples[(frames - 1 - i) * channels];
  return tail;
}

// A segment of the one encoder's stream: an MP4 file that does not mark its own priming.
bool is_stream_segment(const fs::path& file) {
  return file.extension() == ".mp4" && segment_encoder::SegmentEncoder::starts_with_unmarked_priming(file);
}

}  // namespace

namespace {

// The files of one checkpoint (its MP4 and its WAV copy, or one file of another name), in the
// order they are tried.
struct Checkpoint {
  std::vector<fs::path> files;
  // The file whose audio is joined, and what it decodes to; none when no file of it reads.
  std::optional<fs::path> chosen;
  std::uint64_t samples = 0;
};

std::optional<std::uint64_t> number_of(const fs::path& file) {
  const std::string name = file.filename().string();
  if (auto n = checkpoint_number(name, ".mp4")) return n;
  return checkpoint_number(name, ".wav");
}

// `files` in the recovery's order, grouped by checkpoint; with `read`, each tried for the file it
// joins.
std::vector<Checkpoint> group_checkpoints(const std::vector<fs::path>& files, bool read = true) {
  std::vector<Checkpoint> checkpoints;
  std::optional<std::uint64_t> last;
  for (const auto& file : files) {
    const auto number = number_of(file);
    if (checkpoints.empty() || !number || number != last) checkpoints.emplace_back();
    checkpoints.back().files.push_back(file);
    last = number;
  }
  if (!read) return checkpoints;
  for (auto& checkpoint : checkpoints) {
    for (const auto& file : checkpoint.files) {
      const auto decoded = audio_check::decoded_samples(file);
      if (!decoded || *decoded == 0) {
        brisel_core::log::warn(kTarget, "Checkpoint file {} cannot be read", file.filename().string());
        continue;
      }
      // An MP4 is put in place only once it decodes whole. WAV copies of one checkpoint all start
      // where it starts, but one may have been cut short (the open checkpoint's file, when the
      // disk filled as it grew, beside the copy written whole from memory into another folder):
      // the longest holds the most of it.
      if (file.extension() == ".mp4") {
        checkpoint.chosen = file;
        checkpoint.samples = *decoded;
        break;
      }
      if (*decoded > checkpoint.samples) {
        checkpoint.chosen = file;
        checkpoint.samples = *decoded;
      }
    }
  }
  return checkpoints;
}


// Joins what `pieces` hold (files, or silence for what could not be read) into `output`.
std::expected<void, std::string> join_pieces(const std::vector<encode_ffmpeg::ContinuationPiece>& pieces, const fs::path& output,
                                             const encode_ffmpeg::FfmpegRun& ffmpeg) {
  std::size_t stream = 0;
  while (stream < pieces.size() && !pieces[stream].file.empty() && is_stream_segment(pieces[stream].file)) ++stream;
  std::vector<fs::path> files;
  for (std::size_t i = 0; i < stream; ++i) files.push_back(pieces[i].file);
  if (stream == pieces.size()) {
    // One stream: its first segment holds the encoder's priming as plain audio.
    return encode_ffmpeg::merge_audio_files(files, output, ffmpeg, segment_encoder::kEncoderDelay, 48000);
  }
  const bool one_by_one = stream == 0 && std::all_of(pieces.begin(), pieces.end(), [](const auto& p) { return p.file.extension() == ".mp4"; });
  if (one_by_one) {
    for (const auto& p : pieces) files.push_back(p.file);
    return encode_ffmpeg::merge_audio_files(files, output, ffmpeg);
  }
  std::vector<float> preroll;
  if (stream > 0) {
    auto tail = last_samples(files.back(), encode_ffmpeg::kPrerollSamples);
    if (!tail) return std::unexpected("Could not read the end of " + files.back().filename().string() + ": " + tail.error());
    preroll = std::move(*tail);
  }
  const std::span<const encode_ffmpeg::ContinuationPiece> rest(pieces.begin() + static_cast<std::ptrdiff_t>(stream), pieces.end());
  brisel_core::log::info(kTarget, "Encoding the {} checkpoint(s) after the recording's stream as its continuation", rest.size());
  // Beside the output, under a name the recovery never takes for a checkpoint.
  const fs::path continuation = output.parent_path() / ".checkpoints" / ".continuation.m4a";
  if (auto encoded = encode_ffmpeg::encode_continuation(rest, preroll, continuation, ffmpeg); !encoded) return encoded;
  files.push_back(continuation);
  auto merged = encode_ffmpeg::merge_audio_files(files, output, ffmpeg, segment_encoder::kEncoderDelay, 48000);
  std::error_code ec;
  fs::remove(continuation, ec);
  return merged;
}

}  // namespace

std::expected<JoinReport, std::string> join_checkpoints(const std::vector<fs::path>& checkpoints, const fs::path& output,
                                                        const encode_ffmpeg::FfmpegRun& ffmpeg, std::uint64_t missing_samples) {
  // The audio a checkpoint that cannot be read stood for: one segment of the recording.
  if (missing_samples == 0) missing_samples = segment_encoder::whole_frames(30ull * 48000);
  if (checkpoints.empty()) return std::unexpected(std::string("No input files to merge"));
  const auto grouped = group_checkpoints(checkpoints);
  JoinReport report;
  std::vector<encode_ffmpeg::ContinuationPiece> pieces;
  std::uint64_t silence = 0;
  std::uint64_t expected = 0;
  report.checkpoints = static_cast<std::uint32_t>(grouped.size());
  for (const auto& checkpoint : grouped) {
    if (!checkpoint.chosen) ++report.unreadable;
    auto& into = checkpoint.chosen ? report.merged : report.left_out;
    into.insert(into.end(), checkpoint.files.begin(), checkpoint.files.end());
    if (!checkpoint.chosen) {
      silence += missing_samples;
      continue;
    }
    // Silence only before audio that follows: later audio stays at its time, and nothing is
    // made up at the end.
    if (silence > 0) {
      pieces.push_back({fs::path(), silence});
      expected += silence;
      ++report.gaps;
      silence = 0;
    }
    pieces.push_back({*checkpoint.chosen, 0});
    expected += checkpoint.samples;
  }
  if (pieces.empty()) return std::unexpected(fmt::format("None of the {} checkpoint files can be read", checkpoints.size()));
  if (!report.left_out.empty()) {
    brisel_core::log::warn(kTarget, "Joining the meeting's audio without {} checkpoint file(s) that cannot be read ({} silent gap(s) in their place); they are kept",
                           report.left_out.size(), report.gaps);
  }
  if (auto joined = join_pieces(pieces, output, ffmpeg); !joined) return std::unexpected(joined.error());
  // The joined file counts only once it decodes to what went into it (give or take each piece's
  // priming and padding): until then nothing of the checkpoints may go.
  const auto decoded = audio_check::decoded_samples(output);
  const std::uint64_t slack = 2048 * (pieces.size() + 1);
  if (!decoded || *decoded + slack < expected) {
    std::error_code ec;
    fs::remove(output, ec);
    return std::unexpected(fmt::format("The joined audio does not decode whole ({} of {} samples)", decoded.value_or(0), expected));
  }
  report.samples = *decoded;
  return report;
}

std::vector<fs::path> order_checkpoint_files(std::vector<fs::path> files) {
  std::erase_if(files, [&](const fs::path& p) { return p.extension() != ".mp4" && !checkpoint_number(p.filename().string(), ".wav"); });
  auto key = [](const fs::path& p) {
    const std::string name = p.filename().string();
    const auto number = number_of(p);
    // A checkpoint's MP4 before its WAV copy.
    return std::tuple(number ? 0 : 1, number.value_or(0), p.extension() == ".mp4" ? 0 : 1, name);
  };
  std::stable_sort(files.begin(), files.end(), [&](const fs::path& a, const fs::path& b) { return key(a) < key(b); });
  return files;
}

namespace {

// A recording that never stopped left "metadata.json" saying "recording", with no end and no
// length, for ever. Once its audio is recovered the file says when it ended (when its last
// checkpoint was written) and how long the recovered audio is. Files that say anything else are
// left alone.
void record_recovered_end(const fs::path& meeting_folder, const std::vector<fs::path>& checkpoints, const fs::path& audio) {
  std::optional<fs::file_time_type> last_written;
  for (const auto& file : checkpoints) {
    std::error_code ec;
    const auto written = fs::last_write_time(file, ec);
    if (!ec && (!last_written || written > *last_written)) last_written = written;
  }
  const auto duration = brisel_core::partial::probe_audio_duration(audio);
  auto updated = brisel_core::recording::metadata_file::update(meeting_folder, [&](nlohmann::ordered_json& current) -> std::expected<void, std::string> {
    const auto status = current.find("status");
    if (status == current.end() || *status != "recording") return std::unexpected(std::string("not a recording left running"));
    if (last_written) {
      const auto at = std::chrono::file_clock::to_sys(*last_written);
      current["completed_at"] = brisel_core::database::to_db_text(std::chrono::time_point_cast<std::chrono::nanoseconds>(at));
    }
    current["duration_seconds"] = duration ? nlohmann::ordered_json(*duration) : nlohmann::ordered_json(nullptr);
    current["status"] = "completed";
    return {};
  });
  if (updated) {
    brisel_core::log::info(kTarget, "Recorded the recovered recording's end in metadata.json ({:.2f}s)", duration.value_or(0.0));
  } else {
    brisel_core::log::debug(kTarget, "metadata.json left as it is: {}", updated.error());
  }
}

}  // namespace

namespace {

constexpr auto kManifest = ".merged.json";

std::optional<std::int64_t> modified_at(const fs::path& file) {
  std::error_code ec;
  const auto at = fs::last_write_time(file, ec);
  if (ec) return std::nullopt;
  return static_cast<std::int64_t>(at.time_since_epoch().count());
}

std::optional<std::uintmax_t> size_of(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec) return std::nullopt;
  return size;
}

nlohmann::json listed(const std::vector<fs::path>& files) {
  auto list = nlohmann::json::array();
  for (const auto& file : files) {
    if (auto size = size_of(file)) list.push_back({{"name", file.filename().string()}, {"size", *size}});
  }
  return list;
}

// The checkpoint files of a folder the recovery would take.
std::vector<fs::path> checkpoint_files(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_file(it->path())) files.push_back(it->path());
  }
  return order_checkpoint_files(std::move(files));
}

// The pieces a manifest that still holds lists under `key` (by name, with the size they had), or
// none when the manifest is missing, unreadable, or not about the audio file that is there now.
std::optional<std::set<std::pair<std::string, std::uintmax_t>>> manifest_entries(const fs::path& meeting_folder, const char* key) {
  std::ifstream in(meeting_folder / ".checkpoints" / kManifest, std::ios::binary);
  if (!in) return std::nullopt;
  const auto manifest = nlohmann::json::parse(in, nullptr, false);
  if (!manifest.is_object()) return std::nullopt;
  const fs::path audio = meeting_folder / "audio.mp4";
  const auto size = size_of(audio);
  const auto modified = modified_at(audio);
  if (!size || !modified || manifest.value("audio_size", std::uintmax_t{0}) != *size || manifest.value("audio_modified", std::int64_t{0}) != *modified) {
    return std::nullopt;
  }
  std::set<std::pair<std::string, std::uintmax_t>> entries;
  const auto list = manifest.find(key);
  if (list == manifest.end() || !list->is_array()) return entries;
  for (const auto& entry : *list) {
    if (entry.is_object() && entry.value("name", std::string()) != "") entries.emplace(entry.value("name", std::string()), entry.value("size", std::uintmax_t{0}));
  }
  return entries;
}

bool listed_in(const std::set<std::pair<std::string, std::uintmax_t>>& entries, const fs::path& file) {
  const auto size = size_of(file);
  return size && entries.contains({file.filename().string(), *size});
}

}  // namespace

void record_merge(const fs::path& meeting_folder, const JoinReport& report) {
  const fs::path audio = meeting_folder / "audio.mp4";
  const auto size = size_of(audio);
  const auto modified = modified_at(audio);
  if (!size || !modified) return;
  const nlohmann::json manifest = {{"audio_size", *size}, {"audio_modified", *modified}, {"merged", listed(report.merged)}, {"left_out", listed(report.left_out)}};
  const fs::path file = meeting_folder / ".checkpoints" / kManifest;
  if (auto written = brisel_core::recording::atomic_file::write_via(file, encode_ffmpeg::partial_path_for(file), manifest.dump()); !written) {
    brisel_core::log::warn(kTarget, "Could not note which checkpoints the meeting's audio holds ({}): they stay", written.error());
  }
}

std::expected<std::uint32_t, std::string> remove_merged_checkpoints(const fs::path& meeting_folder, const std::optional<fs::path>& held) {
  const fs::path dir = meeting_folder / ".checkpoints";
  std::error_code ec;
  auto merged = manifest_entries(meeting_folder, "merged");
  // The checkpoints are the only copy of the audio until the joined file and the manifest that
  // lists them are on the disk with their names.
  using brisel_core::recording::atomic_file::flush_in_place;
  if (merged && (!flush_in_place(meeting_folder / "audio.mp4") || !flush_in_place(dir / kManifest))) {
    brisel_core::log::warn(kTarget, "The joined audio is not known to be on the disk: its checkpoints stay");
    merged.reset();
  }
  // The held-audio folder's pieces the join holds go first; the folder with them, once empty.
  if (held && merged && fs::is_directory(*held, ec)) {
    for (const auto& file : checkpoint_files(*held)) {
      std::error_code removed;
      if (listed_in(*merged, file)) fs::remove(file, removed);
    }
    if (checkpoint_files(*held).empty()) fs::remove_all(*held, ec);
  }
  if (!fs::exists(dir, ec)) return 0u;
  std::uint32_t kept = 0;
  for (const auto& file : checkpoint_files(dir)) {
    if (merged && listed_in(*merged, file)) {
      std::error_code removed;
      if (fs::remove(file, removed); !removed) continue;
      return std::unexpected(removed.message());
    }
    ++kept;
  }
  if (kept > 0) return kept;
  // Nothing of the recording's audio is left here but in the checked file: the partial and
  // temporary files go with the folder.
  fs::remove_all(dir, ec);
  if (ec) return std::unexpected(ec.message());
  return 0u;
}

bool audio_needs_finishing(const fs::path& meeting_folder, const std::optional<fs::path>& held) {
  const fs::path dir = meeting_folder / ".checkpoints";
  std::error_code ec;
  // A folder that has its audio file is finished, whatever is left beside it: joining what is left
  // would replace that file with less.
  if (fs::exists(meeting_folder / "audio.mp4", ec)) return false;
  if (held && fs::is_directory(*held, ec) && !checkpoint_files(*held).empty()) return true;
  if (!fs::is_directory(dir, ec)) return false;
  return !checkpoint_files(dir).empty();
}

std::expected<bool, std::string> has_recoverable_audio(const fs::path& meeting_folder, const std::optional<fs::path>& held) {
  const fs::path dir = meeting_folder / ".checkpoints";
  std::error_code ec;
  if (held && fs::is_directory(*held, ec) && !checkpoint_files(*held).empty()) return true;
  if (!fs::exists(dir, ec)) return false;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected("Failed to read checkpoints directory: " + ec.message());
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() == ".mp4" || checkpoint_number(it->path().filename().string(), ".wav")) return true;
  }
  return false;
}

std::expected<AudioRecoveryStatus, std::string> recover_audio_from_checkpoints(const fs::path& meeting_folder,
                                                                              const encode_ffmpeg::FfmpegRun& ffmpeg,
                                                                              const std::optional<fs::path>& held) {
  brisel_core::log::info(kTarget, "Starting audio recovery from the meeting folder's checkpoints");
  const fs::path dir = meeting_folder / ".checkpoints";
  std::error_code ec;
  // The pieces the meeting's folder had no room for at its stop are joined in their place.
  std::vector<fs::path> held_files;
  if (held && fs::is_directory(*held, ec)) held_files = checkpoint_files(*held);
  if (!held_files.empty() && !fs::exists(dir, ec)) fs::create_directory(dir, ec);
  if (!fs::exists(dir, ec)) {
    brisel_core::log::info(kTarget, "No checkpoints directory found in the meeting folder");
    return AudioRecoveryStatus{"none", 0, 0.0, std::nullopt, "No audio checkpoints found"};
  }
  auto list = [&]() -> std::expected<std::vector<fs::path>, std::string> {
    std::vector<fs::path> entries;
    std::error_code list_ec;
    fs::directory_iterator it(dir, list_ec);
    if (list_ec) return std::unexpected("Failed to read checkpoints directory: " + list_ec.message());
    for (const fs::directory_iterator end; it != end; it.increment(list_ec)) {
      if (list_ec) break;
      entries.push_back(it->path());
    }
    return entries;
  };
  auto entries = list();
  if (!entries) return std::unexpected(entries.error());

  std::vector<fs::path> files;
  for (const auto& entry : *entries) {
    if (is_file(entry)) files.push_back(entry);
  }
  if (!held_files.empty()) brisel_core::log::info(kTarget, "Joining {} piece(s) of the meeting's audio held in the data folder", held_files.size());
  files.insert(files.end(), held_files.begin(), held_files.end());
  files = order_checkpoint_files(std::move(files));
  if (files.empty()) {
    brisel_core::log::info(kTarget, "No checkpoint files found in the meeting folder");
    return AudioRecoveryStatus{"none", 0, 0.0, std::nullopt, "No audio checkpoint files found"};
  }
  const auto count = static_cast<std::uint32_t>(group_checkpoints(files, false).size());
  const double estimate = 30.0 * count;
  brisel_core::log::info(kTarget, "Found {} checkpoint files, estimated duration: {:.2f}s", count, estimate);

  const fs::path output = meeting_folder / "audio.mp4";
  if (!brisel_core::text::is_valid_utf8(output.native())) return std::unexpected(std::string("Invalid output path"));
  auto merged = join_checkpoints(files, output, ffmpeg);
  if (!merged) {
    brisel_core::log::error(kTarget, "Audio recovery merge failed: {}", merged.error());
    return AudioRecoveryStatus{"failed", count, estimate, std::nullopt, "Failed to merge audio checkpoints: " + merged.error()};
  }
  record_merge(meeting_folder, *merged);
  record_recovered_end(meeting_folder, merged->merged, output);
  brisel_core::log::info(kTarget, "Successfully recovered the meeting's audio");
  if (merged->unreadable > 0) {
    return AudioRecoveryStatus{"success", count, estimate, output.string(),
                               fmt::format("Recovered {} of {} audio chunks; {} could not be read and {} kept, with silence in {} place",
                                           count - merged->unreadable, count, merged->unreadable, merged->unreadable == 1 ? "is" : "are",
                                           merged->unreadable == 1 ? "its" : "their")};
  }
  return AudioRecoveryStatus{"success", count, estimate, output.string(), fmt::format("Successfully recovered {} audio chunks", count)};
}

}  // namespace app_lib::audio::incremental_saver
