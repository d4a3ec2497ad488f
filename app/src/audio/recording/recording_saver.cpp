/*
 * Saves one running meeting to disk: its folder, metadata.json, transcripts.json and, when audio
 * is kept, the checkpoints joined at the stop. Chunks flow from the receiver through the consent
 * hold, if there is one, to the audio writer in writer_slot_, on a background task started by
 * start_accumulation. While the hold is closed no folder exists, and release_hold makes it. Folder
 * changes are queued by the places' listener and applied later by the saver's own calls.
 * stop_and_save must run last: it drains the task, judges consent, joins the audio and completes
 * the files. state_mutex_ guards the settings, while writer_slot_ has its own mutex.
 */
#include "audio/recording/recording_saver.h"

#include "recording/live_mark.h"

#include "audio/audio_processing.h"
#include "audio/recording/folder_taken.h"
#include "audio/recording/recording_places.h"
#include "audio/recording/recording_preferences.h"
#include "database/date_time.h"
#include "database/models/json_writer.h"
#include "log/log.h"
#include "recording/atomic_file.h"
#include "recording/metadata_file.h"
#include "text/path_text.h"
#include "text/unicode.h"

namespace app_lib::audio::recording_saver {

namespace {

constexpr auto kTarget = "app_lib::audio::recording_saver";
namespace fs = std::filesystem;
using persistence_gate::HoldState;
using persistence_gate::OfferOutcomeKind;

// Keeps nanoseconds, because created_at is more than a display value: initialize_meeting_folder
// later compares its text for equality to tell a copy of this recording's folder from another
// folder. A coarser text would let two recordings started close together look the same.
std::string rfc3339(std::chrono::system_clock::time_point at) {
  return brisel_core::database::to_db_text(std::chrono::time_point_cast<std::chrono::nanoseconds>(at));
}

// An absent value becomes null, so the key stays in the file. In write_metadata that matters: a
// key present here, even as null, replaces what the file holds, meeting_id excepted.
nlohmann::ordered_json optional_text(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// For JSON and messages alone. A path with bytes that are not UTF-8 comes out altered, so the
// result must not be used to open the file again.
std::string utf8(const fs::path& path) { return brisel_core::text::replace_invalid_utf8(path.native()); }

// "Some(60.0)" or "None": the duration as the completion log line shows it.
std::string optional_seconds_text(const std::optional<double>& value) {
  if (!value) return "None";
  std::string number;
  brisel_core::database::models::json::write_real(number, *value);
  return "Some(" + number + ")";
}

// What the accumulation task needs of the saver, held by shared pointer or by copy, so that the
// task can go on after the saver is gone. The counters and flags are the ones
// wait_for_accumulation reads.
struct AccumulationShared {
  std::shared_ptr<std::atomic<bool>> accumulating;
  std::shared_ptr<std::atomic<std::uint64_t>> taken;
  std::shared_ptr<std::atomic<bool>> writing;
  std::optional<persistence_gate::HoldHandle> hold;
  std::function<void()> on_overflow;
  bool save_audio = false;
};

}  // namespace

// --- Records ---

std::string transcript_history_json(const std::vector<LiveTranscriptSegment>& segments) {
  namespace json = brisel_core::database::models::json;
  // Written by hand to keep this field order; write_transcripts_json goes through nlohmann::json,
  // which sorts its keys. No segments gives "[]", and the comma is put before each element but the
  // first.
  std::string out = "[";
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i) out.push_back(',');
    const auto& s = segments[i];
    json::ObjectWriter(out)
        .text("id", s.id)
        .text("text", s.text)
        .real("audio_start_time", s.audio_start_time)
        .real("audio_end_time", s.audio_end_time)
        .real("duration", s.duration)
        .text("display_time", s.display_time)
        .real32("confidence", s.confidence)
        .integer("sequence_id", static_cast<std::int64_t>(s.sequence_id))
        .close();
  }
  out.push_back(']');
  return out;
}

// The ordered type keeps the keys in the order set here. The last two keys are left out when
// unset, not written as null, so that write_metadata's merge keeps the values a file already has
// for them.
nlohmann::ordered_json MeetingMetadata::to_json() const {
  nlohmann::ordered_json object;
  object["version"] = version;
  object["meeting_id"] = optional_text(meeting_id);
  object["meeting_name"] = optional_text(meeting_name);
  object["created_at"] = created_at;
  object["completed_at"] = optional_text(completed_at);
  object["duration_seconds"] = duration_seconds ? nlohmann::ordered_json(*duration_seconds) : nlohmann::ordered_json(nullptr);
  nlohmann::ordered_json device_object;
  device_object["microphone"] = optional_text(devices.microphone);
  device_object["system_audio"] = optional_text(devices.system_audio);
  object["devices"] = std::move(device_object);
  object["audio_file"] = audio_file;
  object["transcript_file"] = transcript_file;
  object["sample_rate"] = sample_rate;
  object["status"] = status;
  if (recording_id) object[std::string(brisel_core::recording::metadata_file::kRecordingKey)] = *recording_id;
  if (first_folder) object[std::string(brisel_core::recording::metadata_file::kFirstFolderKey)] = *first_folder;
  return object;
}

// The default is a function, not a path: the folder is looked up when a meeting folder is made,
// not when the options are built.
SaverOptions::SaverOptions() : recordings_folder([] { return recording_preferences::get_default_recordings_folder(); }) {}

// --- Saver ---

RecordingSaver::RecordingSaver(shell::Runtime& runtime, SaverOptions options) : runtime_(runtime), options_(std::move(options)) {
  // A cancel token given in the options is kept; otherwise the saver's own is used. The options
  // hold plain pointers, so the slot takes shared ownership of the saver's two tokens: the
  // accumulation task holds the slot and may still be encoding after the saver is destroyed.
  if (!options_.checkpoints.ffmpeg.cancel) options_.checkpoints.ffmpeg.cancel = ffmpeg_cancel_.get();
  writer_slot_->ffmpeg_cancel = ffmpeg_cancel_;
  // One direction only: cancelling FFmpeg as a whole also cancels a checkpoint's encoding, while
  // cancelling the checkpoint, as stop_and_save does, leaves the final join free to run. The
  // callback owns its token and is taken off again in the destructor.
  checkpoint_cancel_chain_ = options_.checkpoints.ffmpeg.cancel->on_cancel([token = checkpoint_cancel_] { token->cancel(); });
  options_.checkpoints.checkpoint_cancel = checkpoint_cancel_.get();
  writer_slot_->checkpoint_cancel = checkpoint_cancel_;
}

void RecordingSaver::cancel_ffmpeg() { ffmpeg_cancel_->cancel(); }

// Takes the writer's lock, so it waits for a chunk that is being written. Without a writer there
// is nothing pending, and that counts as success.
std::expected<void, std::string> RecordingSaver::keep_for_recovery_at_exit() {
  std::lock_guard lock(writer_slot_->mutex);
  if (!writer_slot_->writer) return {};
  return writer_slot_->writer->keep_pending_for_recovery();
}

RecordingSaver::~RecordingSaver() {
  // The token may be the caller's and outlive this saver, so the callback must not stay registered
  // on it.
  options_.checkpoints.ffmpeg.cancel->remove_on_cancel(checkpoint_cancel_chain_);
  // A saver that is gone writes nothing more, whether or not its stop ran.
  if (auto places = this->places()) places->ended();
}

void RecordingSaver::set_meeting_name(std::optional<std::string> name) {
  std::lock_guard lock(state_mutex_);
  meeting_name_ = std::move(name);
}

void RecordingSaver::set_platform(std::optional<std::string> platform) {
  std::lock_guard lock(state_mutex_);
  platform_ = std::move(platform);
}

// The first time given wins. complete_files uses it as completed_at, so later calls cannot move
// the meeting's end.
void RecordingSaver::set_stopped_at_if_absent(std::string stopped_at) {
  std::lock_guard lock(state_mutex_);
  if (!stopped_at_) stopped_at_ = std::move(stopped_at);
}

std::optional<std::string> RecordingSaver::meeting_name() const {
  std::lock_guard lock(state_mutex_);
  return meeting_name_;
}

std::optional<std::string> RecordingSaver::platform() const {
  std::lock_guard lock(state_mutex_);
  return platform_;
}

std::optional<std::string> RecordingSaver::stopped_at() const {
  std::lock_guard lock(state_mutex_);
  return stopped_at_;
}

// Hands out a shared pointer and drops the lock, so that callers use the places, which lock for
// themselves, without holding state_mutex_. It is null until initialize_meeting_folder has
// succeeded.
std::shared_ptr<recording_places::RecordingPlaces> RecordingSaver::places() const {
  std::lock_guard lock(state_mutex_);
  return places_;
}

// The folder's present name, for showing and for events. Writing goes through write_folder, whose
// path leads through the handle and so still reaches the folder after a rename.
std::optional<fs::path> RecordingSaver::meeting_folder() const {
  if (auto places = this->places()) return places->folder();
  return std::nullopt;
}

std::optional<std::string> RecordingSaver::recording() const {
  if (auto places = this->places()) return places->recording();
  return std::nullopt;
}

std::optional<fs::path> RecordingSaver::write_folder() const {
  if (auto places = this->places()) return places->via();
  return std::nullopt;
}

void RecordingSaver::set_data_dir(std::optional<fs::path> dir) {
  std::lock_guard lock(state_mutex_);
  data_dir_ = std::move(dir);
}

void RecordingSaver::set_folder_taken(brisel_core::recording::meeting_places::FolderTaken taken) {
  std::lock_guard lock(state_mutex_);
  folder_taken_ = std::move(taken);
}

void RecordingSaver::set_keeper(std::shared_ptr<held_audio::Keeper> keeper) {
  std::lock_guard lock(state_mutex_);
  keeper_ = std::move(keeper);
}

void RecordingSaver::set_on_folder_change(std::function<void(const recording_places::FolderChange&)> listener) {
  std::lock_guard lock(state_mutex_);
  on_folder_change_ = std::move(listener);
}

std::optional<incremental_saver::AudioLoss> RecordingSaver::audio_loss() const {
  std::lock_guard lock(state_mutex_);
  return loss_;
}

// Drains the queue the listener fills and rewrites the meeting's files when the recording went on
// in another folder. A plain move needs nothing, since the files went along. Several changes lead
// to one write: after a move and then a removal, the files go once into the folder in use now. The
// queue's lock is released before the disk is touched, so the thread reporting a change is not
// held up.
void RecordingSaver::apply_folder_changes() {
  std::vector<recording_places::FolderChange> changes;
  {
    std::lock_guard lock(folder_changes_->mutex);
    changes = std::exchange(folder_changes_->pending, {});
  }
  const bool relocated = std::any_of(changes.begin(), changes.end(), [](const auto& change) { return change.relocated(); });
  const auto folder = write_folder();
  if (!relocated || !folder) return;
  // The new folder is the meeting's from now on: it gets the meeting's files.
  if (const auto record = metadata()) {
    if (auto written = write_metadata(*folder, *record); !written) brisel_core::log::warn(kTarget, "Failed to write metadata to the new folder: {}", written.error());
  }
  if (auto written = write_transcripts_json(*folder); !written) brisel_core::log::warn(kTarget, "Failed to write transcripts to the new folder: {}", written.error());
}

std::optional<MeetingMetadata> RecordingSaver::metadata() const {
  std::lock_guard lock(state_mutex_);
  return metadata_;
}

bool RecordingSaver::has_audio_saver() const {
  std::lock_guard lock(writer_slot_->mutex);
  return writer_slot_->writer.has_value();
}

std::optional<persistence_gate::HoldHandle> RecordingSaver::hold() const {
  std::lock_guard lock(state_mutex_);
  return hold_;
}

// start_accumulation copies both values into its task, so a hold set after that is not seen by the
// running task. Set it before.
void RecordingSaver::set_hold(persistence_gate::HoldHandle hold, std::function<void()> on_overflow) {
  std::lock_guard lock(state_mutex_);
  hold_ = std::move(hold);
  on_hold_overflow_ = std::move(on_overflow);
}

std::expected<void, std::string> RecordingSaver::initialize_meeting_folder(const std::string& meeting_name, bool save_audio,
                                                                           std::optional<std::chrono::system_clock::time_point> started) {
  // For a recording that was held, `started` is when it began, not when consent came: begun at
  // 10:00 and released at 10:05, its folder and created_at say 10:00.
  const auto at = started.value_or(options_.now());
  std::optional<fs::path> data_dir;
  brisel_core::recording::meeting_places::FolderTaken taken;
  auto checkpoints = options_.checkpoints;
  {
    std::lock_guard lock(state_mutex_);
    data_dir = data_dir_;
    taken = folder_taken_;
    // A keeper given in the options goes before the one set with set_keeper. The copy of the
    // checkpoint options is changed, not the saver's own.
    if (!checkpoints.keeper) checkpoints.keeper = keeper_;
  }
  // Its first name is free on disk, in the library's rows and in every recording's record kept in
  // the data folder.
  const auto first_taken = data_dir ? audio::folder_taken::either(taken, [data = *data_dir](const fs::path& name) {
    return audio::folder_taken::followed_elsewhere(data, name, "");
  })
                                    : taken;
  auto folder = audio_processing::create_meeting_folder(options_.recordings_folder(), meeting_name, save_audio, at, first_taken);
  if (!folder) return std::unexpected(folder.error());
  // From here on every file of the meeting is made through the folder's handle.
  auto places = recording_places::RecordingPlaces::open(*folder, data_dir);
  if (!places) return std::unexpected(places.error());
  (*places)->set_folder_taken(std::move(taken));
  // Every copy of the program leaves a folder so marked alone, paused or not, for as long as the
  // recording runs and until its meeting is saved.
  auto marks = std::make_shared<brisel_core::recording::live_mark::Marks>();
  // A folder that cannot be marked still records; the failure is logged and nothing more.
  if (auto marked = marks->add((*places)->via()); !marked) brisel_core::log::warn(kTarget, "The meeting folder is not marked as recording: {}", marked.error());
  {
    // Called on the writer's thread, which may outlive this saver: it keeps only what it shares.
    std::function<void(const recording_places::FolderChange&)> tell;
    {
      // The listener is copied once, here: one set later with set_on_folder_change does not reach
      // this recording.
      std::lock_guard lock(state_mutex_);
      tell = on_folder_change_;
    }
    (*places)->set_listener([changes = folder_changes_, tell, weak_marks = std::weak_ptr(marks)](const recording_places::FolderChange& change) {
      // The folder the recording goes on in is marked too; the earlier ones keep their marks.
      if (auto held = weak_marks.lock(); held && change.relocated()) (void)held->add(change.to);
      {
        // The change is queued, not applied: this may run on the writer's thread and must not
        // touch the saver. The files are rewritten at the next apply_folder_changes. Queueing
        // comes before `tell`, and the lock is released first, so a listener that calls back into
        // the saver finds the change waiting and does not block.
        std::lock_guard lock(changes->mutex);
        changes->pending.push_back(change);
      }
      if (tell) tell(change);
    });
  }

  if (save_audio) {
    auto writer = incremental_saver::IncrementalAudioSaver::create(*places, 48000, checkpoints);
    if (!writer) return std::unexpected(writer.error());
    {
      std::lock_guard lock(writer_slot_->mutex);
      writer_slot_->writer.emplace(std::move(*writer));
    }
    // From here on add_transcript_segment leaves looking after the folder to the checkpoint
    // writer.
    writes_audio_.store(true);
    brisel_core::log::info(kTarget, "✅ Incremental audio saver initialized");
  } else {
    brisel_core::log::info(kTarget, "⚠️  Skipped incremental audio saver (auto-save disabled)");
  }

  MeetingMetadata metadata;
  metadata.meeting_name = meeting_name;
  metadata.created_at = rfc3339(at);
  metadata.audio_file = save_audio ? "audio.mp4" : "";
  metadata.recording_id = (*places)->recording();
  if (auto first = brisel_core::text::path_to_text((*places)->folder())) metadata.first_folder = std::move(*first);
  {
    std::lock_guard lock(state_mutex_);
    metadata.devices = devices_;
  }
  // The metadata is written before own_copy is set, since that check reads created_at back from
  // the file a copied folder carries.
  if (auto written = write_metadata((*places)->via(), metadata); !written) return written;
  // The recording's metadata, carried along by a copy of the folder, tells that copy from any
  // other folder that takes the lost folder's name: its start is this recording's, to the
  // nanosecond.
  (*places)->set_own_copy([created_at = metadata.created_at](const fs::path& copy) {
    const auto found = brisel_core::recording::metadata_file::read(copy);
    return found && found->is_object() && found->value("created_at", std::string()) == created_at;
  });
  // Published last and together: until every step above has succeeded, places() stays null and the
  // saver reports no folder. `places` is moved from here, so nothing may use it afterwards.
  std::lock_guard lock(state_mutex_);
  places_ = std::move(*places);
  marks_ = std::move(marks);
  metadata_ = std::move(metadata);
  return {};
}

// Ownership goes to the caller, and a second call gets null. The places' listener holds the marks
// weakly, so new folders are still marked for as long as the caller keeps them.
std::shared_ptr<brisel_core::recording::live_mark::Marks> RecordingSaver::take_live_marks() {
  std::lock_guard lock(state_mutex_);
  return std::exchange(marks_, nullptr);
}

namespace {

// The task's loop. It ends when the channel closes, or at the next chunk after `accumulating` goes
// down. The mutex and the writer are references into the slot, which the spawned closure keeps
// alive.
void run_accumulation(AccumulationShared shared, std::mutex& writer_mutex,
                      std::optional<incremental_saver::IncrementalAudioSaver>& writer, recording_state::AudioReceiver receiver) {
  brisel_core::log::info(kTarget, "Recording saver accumulation task started (save_audio: {})", shared.save_audio);
  while (auto chunk = receiver.recv()) {
    if (!shared.accumulating->load()) break;  // the chunk is dropped and the task ends
    // Counts in its destructor, so that each way out of the round, the `continue`s included,
    // counts the chunk once its handling is over. wait_for_accumulation takes a growing count as a
    // sign of life; the chunk dropped at the `break` above is not counted.
    struct Taken {
      std::atomic<std::uint64_t>& count;
      ~Taken() { count.fetch_add(1); }
    } taken{*shared.taken};
    // Without audio the channel is still emptied, so that its end is reached and the task finishes
    // by itself.
    if (!shared.save_audio) continue;
    if (shared.hold) {
      // Offering moves the chunk into the gate. Held and dropped chunks are done with; on overflow
      // the callback runs just when mark_overflow_reported answers true. For the remaining outcome
      // the gate hands the chunk back in `item`, and it goes on to the writer.
      auto outcome = shared.hold->offer(std::move(*chunk));
      if (outcome.kind == OfferOutcomeKind::Held || outcome.kind == OfferOutcomeKind::Dropped) continue;
      if (outcome.kind == OfferOutcomeKind::Overflow) {
        if (shared.hold->mark_overflow_reported()) {
          brisel_core::log::warn(kTarget, "Held audio reached its memory cap - discarding it");
          if (shared.on_overflow) shared.on_overflow();
        }
        continue;
      }
      chunk = std::move(outcome.item);
    }
    std::lock_guard lock(writer_mutex);
    if (!writer) {
      brisel_core::log::error(kTarget, "Incremental saver not available while accumulating");
      continue;
    }
    // Raised around the write because the chunk is counted only afterwards: during a long
    // checkpoint encoding the count stands still, and this flag alone tells wait_for_accumulation
    // that work goes on.
    shared.writing->store(true);
    auto added = writer->add_chunk(std::move(*chunk));
    shared.writing->store(false);
    // A chunk that fails is logged and the loop goes on with the next; one bad write does not end
    // the recording.
    if (!added) brisel_core::log::error(kTarget, "Failed to add chunk to incremental saver: {}", added.error());
  }
  brisel_core::log::info(kTarget, "Recording saver accumulation task ended");
}

}  // namespace

std::expected<void, std::string> RecordingSaver::start_accumulation(bool save_audio, recording_state::AudioReceiver receiver) {
  if (save_audio) {
    brisel_core::log::info(kTarget, "Initializing incremental audio saver for recording (auto-save ENABLED)");
  } else {
    brisel_core::log::info(kTarget, "Starting recording without audio saving (auto-save DISABLED - transcripts only)");
  }
  std::optional<std::string> name;
  std::optional<persistence_gate::HoldHandle> hold;
  std::function<void()> on_overflow;
  {
    std::lock_guard lock(state_mutex_);
    name = meeting_name_;
    hold = hold_;
    on_overflow = on_hold_overflow_;
  }
  if (name) {
    // Nothing may reach the disk before consent, so only the name, the audio choice and the start
    // time are kept for release_hold.
    if (hold && hold->state() == HoldState::Held) {
      std::lock_guard lock(state_mutex_);
      deferred_ = Deferred{*name, save_audio, options_.now()};
      brisel_core::log::info(kTarget, "Recording is held in memory: its meeting folder is made once consent is given");
    } else if (auto made = initialize_meeting_folder(*name, save_audio); !made) {
      brisel_core::log::error(kTarget, "Failed to initialize meeting folder: {}", made.error());
      // With audio, no folder means no recording, and the start fails. Without audio the recording
      // goes on, its transcript kept in memory.
      if (save_audio) return std::unexpected("Failed to initialize meeting folder: " + made.error());
    } else if (save_audio) {
      brisel_core::log::info(kTarget, "Successfully initialized meeting folder with checkpoints");
    } else {
      brisel_core::log::info(kTarget, "Successfully initialized meeting folder (transcripts only)");
    }
  }

  // The flag is up before the task can read it, or it would end at once.
  accumulating_->store(true);
  AccumulationShared shared{accumulating_, chunks_taken_, writing_, std::move(hold), std::move(on_overflow), save_audio};
  // The future is set after the catch, so a task that threw still counts as finished and the stop
  // does not wait out its limit for it.
  auto done = std::make_shared<std::promise<void>>();
  accumulation_done_ = done->get_future();
  runtime_.spawn_blocking([shared = std::move(shared), slot = writer_slot_, receiver = std::move(receiver), done]() mutable {
    try {
      run_accumulation(std::move(shared), slot->mutex, slot->writer, std::move(receiver));
    } catch (const std::exception& e) {
      brisel_core::log::error(kTarget, "Recording saver accumulation task failed: {}", e.what());
    }
    done->set_value();
  });
  return {};
}

void RecordingSaver::set_device_info(std::optional<std::string> microphone, std::optional<std::string> system_audio) {
  std::optional<MeetingMetadata> copy;
  std::optional<fs::path> folder;
  {
    std::lock_guard lock(state_mutex_);
    devices_ = DeviceInfo{std::move(microphone), std::move(system_audio)};
    // Before the folder exists the devices are only remembered; initialize_meeting_folder copies
    // them into the first metadata. Afterwards the record is copied and written once the lock is
    // released, as write_folder takes the same lock.
    if (!metadata_) return;
    metadata_->devices = devices_;
    copy = metadata_;
  }
  folder = write_folder();
  if (!folder) return;
  if (auto written = write_metadata(*folder, *copy); !written) {
    brisel_core::log::warn(kTarget, "Failed to update metadata with device info: {}", written.error());
  }
}

std::expected<double, std::string> RecordingSaver::release_hold() {
  const auto hold = this->hold();
  if (!hold) return 0.0;
  auto copy_hold = *hold;
  return copy_hold.with_gate([&](persistence_gate::Gate& gate) -> std::expected<double, std::string> {
    // Read before the release empties the gate; this is the number of seconds the caller is told.
    const double buffered = gate.status().buffered_seconds;
    if (gate.state() != HoldState::Held) return buffered;
    std::optional<Deferred> deferred;
    {
      std::lock_guard lock(state_mutex_);
      deferred = deferred_;
    }
    if (deferred) {
      // The folder is made before the gate opens. If that fails, the audio is still held and the
      // deferral still stands, so consent can be given again with nothing lost.
      if (auto made = initialize_meeting_folder(deferred->meeting_name, deferred->save_audio, deferred->started); !made) {
        brisel_core::log::error(kTarget, "Failed to initialize meeting folder: {}", made.error());
        return std::unexpected("Failed to initialize meeting folder: " + made.error());
      }
      {
        std::lock_guard lock(state_mutex_);
        deferred_.reset();
      }
      // Segments that came while the recording was held had no folder to go to; they are written
      // now.
      if (auto folder = write_folder(); folder && !get_transcript_segments().empty()) {
        if (auto written = write_transcripts_json(*folder); !written) {
          brisel_core::log::warn(kTarget, "Failed to write incremental transcript update: {}", written.error());
        }
      }
    }
    auto held = gate.release();
    std::optional<std::string> first_failure;
    // Locked once for the whole batch, so that no live chunk from the task gets in between held
    // ones. The gate has let go of the audio by now, so a failure does not put it back: of three
    // chunks where the second fails, the first and third are still added, and the second's error
    // is returned.
    std::lock_guard lock(writer_slot_->mutex);
    if (writer_slot_->writer) {
      for (auto& chunk : held) {
        if (auto added = writer_slot_->writer->add_chunk(std::move(chunk)); !added && !first_failure) first_failure = added.error();
      }
    }
    if (first_failure) return std::unexpected("Some held audio could not be saved: " + *first_failure);
    return buffered;
  });
}

// The transcript goes with the audio, since both came from a recording without consent.
void RecordingSaver::discard_hold() {
  if (auto hold = this->hold()) hold->discard();
  clear_transcript_segments();
}

void RecordingSaver::add_transcript_segment(LiveTranscriptSegment segment) {
  {
    std::lock_guard lock(segments_mutex_);
    // The sequence number identifies a segment: after 1, 2, 3, a second 2 replaces the earlier
    // text in its place and the total stays 3. A new number is appended at the end, even if it is
    // lower than the last.
    auto it = std::find_if(segments_.begin(), segments_.end(), [&](const LiveTranscriptSegment& s) { return s.sequence_id == segment.sequence_id; });
    const std::string id = segment.id;
    const std::uint64_t sequence = segment.sequence_id;
    if (it != segments_.end()) {
      *it = std::move(segment);
      brisel_core::log::info(kTarget, "Updated transcript segment {} (seq: {}) - total segments: {}", id, sequence, segments_.size());
    } else {
      segments_.push_back(std::move(segment));
      brisel_core::log::info(kTarget, "Added new transcript segment {} (seq: {}) - total segments: {}", id, sequence, segments_.size());
    }
  }
  // A transcript alone also looks after its folder (with audio, the checkpoint writer does).
  if (auto places = this->places(); places && !writes_audio_.load()) places->check();
  // Comes after the look at the folder, so that a change noticed just now is applied before the
  // transcript is written. While the recording is held there is no folder, and the segment stays
  // in memory until release_hold.
  apply_folder_changes();
  if (const auto folder = write_folder()) {
    if (auto written = write_transcripts_json(*folder); !written) {
      brisel_core::log::warn(kTarget, "Failed to write incremental transcript update: {}", written.error());
    }
  }
}

std::vector<LiveTranscriptSegment> RecordingSaver::get_transcript_segments() const {
  std::lock_guard lock(segments_mutex_);
  return segments_;
}

void RecordingSaver::clear_transcript_segments() {
  std::lock_guard lock(segments_mutex_);
  segments_.clear();
}

std::expected<void, std::string> RecordingSaver::write_transcripts_json(const fs::path& folder) {
  // Copy and write under one lock, so the file always ends with the newest lines.
  std::lock_guard write_lock(transcripts_write_mutex_);
  // Copied under the segments' own lock, which is released at once, so new segments need not wait
  // for the disk. Without the outer lock, a thread holding 5 segments could replace the file of
  // one that had already written 6.
  const auto segments = get_transcript_segments();
  brisel_core::log::info(kTarget, "Writing {} transcript segments to JSON", segments.size());

  nlohmann::json list = nlohmann::json::array();
  for (const auto& s : segments) {
    nlohmann::json object;
    object["audio_end_time"] = s.audio_end_time;
    object["audio_start_time"] = s.audio_start_time;
    // The float is widened to a double, so 0.9 appears in the file as 0.8999999761581421.
    object["confidence"] = s.confidence ? nlohmann::json(static_cast<double>(*s.confidence)) : nlohmann::json(nullptr);
    object["display_time"] = s.display_time;
    object["duration"] = s.duration;
    object["id"] = s.id;
    object["sequence_id"] = s.sequence_id;
    object["text"] = s.text;
    list.push_back(std::move(object));
  }
  nlohmann::json document;
  document["last_updated"] = rfc3339(options_.now());
  document["segments"] = std::move(list);
  document["total_segments"] = segments.size();
  document["version"] = "1.0";

  std::string text;
  try {
    // Bytes that are not UTF-8 become U+FFFD. With the default handler a single bad byte in a
    // segment would throw, and the whole transcript would go unwritten.
    text = document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    brisel_core::log::error(kTarget, "Failed to serialize transcripts to JSON: {}", e.what());
    return std::unexpected(std::string("JSON serialization failed: ") + e.what());
  }

  // Written beside the target and then put in its place, so a failed write leaves the previous
  // transcripts.json as it was. The temporary name is fixed, which is another reason for writers
  // to take turns under transcripts_write_mutex_.
  const fs::path temporary = folder / ".transcripts.json.tmp";
  const fs::path file = folder / "transcripts.json";
  if (auto written = brisel_core::recording::atomic_file::write_temporary(temporary, text); !written) {
    brisel_core::log::error(kTarget, "Failed to write transcript temp file to {}: {}", temporary.string(), written.error());
    return std::unexpected("Failed to write temp file: " + written.error());
  }
  std::error_code ec;
  if (!fs::exists(temporary, ec)) {
    brisel_core::log::error(kTarget, "Temp transcript file does not exist after write: {}", temporary.string());
    return std::unexpected(std::string("Temp file verification failed"));
  }
  if (auto placed = brisel_core::recording::atomic_file::put_in_place(temporary, file); !placed) {
    ec = placed.error();
    brisel_core::log::error(kTarget, "Failed to rename transcript file from {} to {}: {}", temporary.string(), file.string(), ec.message());
    return std::unexpected("Failed to rename transcript file: " + ec.message());
  }
  brisel_core::log::info(kTarget, "✅ Successfully wrote transcripts.json with {} segments", segments.size());
  return {};
}

std::expected<void, std::string> RecordingSaver::write_metadata(const fs::path& folder, const MeetingMetadata& metadata) {
  // Reads, merges and writes within one update. This record's keys come first and win; keys it
  // does not know are kept behind them. So an "audio_problem" noted by record_audio_problem
  // survives a later write of the metadata.
  return brisel_core::recording::metadata_file::update(folder, [&](nlohmann::ordered_json& current) -> std::expected<void, std::string> {
    nlohmann::ordered_json merged = metadata.to_json();
    // Another writer may have linked the meeting; this record never does.
    if (!metadata.meeting_id && current.contains("meeting_id") && current["meeting_id"].is_string()) {
      merged["meeting_id"] = current["meeting_id"];
    }
    for (auto& [key, value] : current.items()) {
      if (!merged.contains(key)) merged[key] = value;
    }
    current = std::move(merged);
    return {};
  });
}

void RecordingSaver::wait_for_accumulation() {
  if (accumulation_done_) {
    // The pipeline closes the channel when it has sent the recording's end; the task ends once it
    // has taken everything before that, so nothing of the tail is dropped.
    // A task still taking chunks, or still writing one (a checkpoint's encoding on a loaded
    // machine can outlast the limit), is waited for however long the tail takes; only one that
    // took nothing and wrote nothing for the whole limit is given up on.
    std::uint64_t seen = chunks_taken_->load();
    while (accumulation_done_->wait_for(options_.drain_timeout) == std::future_status::timeout) {
      // The limit applies to each stretch without progress, not to the whole wait. If the count
      // goes from 40 to 55 within one limit, another begins; if it is still 55 after that and
      // nothing is being written, the wait ends.
      const std::uint64_t now_taken = chunks_taken_->load();
      if (now_taken != seen || writing_->load()) {
        seen = now_taken;
        continue;
      }
      brisel_core::log::warn(kTarget, "The recording's audio did not end within {} s; saving what has arrived",
                             std::chrono::duration_cast<std::chrono::seconds>(options_.drain_timeout).count());
      break;
    }
  }
  // Whatever is still running now drops the next chunk it gets and ends.
  accumulating_->store(false);
}

std::expected<void, std::string> RecordingSaver::write_final_transcripts(const fs::path& folder) {
  if (auto written = write_transcripts_json(folder); !written) {
    brisel_core::log::error(kTarget, "❌ Failed to write final transcripts: {}", written.error());
    return std::unexpected("Failed to save transcripts: " + written.error());
  }
  const fs::path file = folder / "transcripts.json";
  std::error_code ec;
  // An error while looking also counts as missing, as the overload with an error code then returns
  // false.
  if (!fs::exists(file, ec)) {
    brisel_core::log::error(kTarget, "❌ Transcript file was not created at: {}", file.string());
    return std::unexpected(std::string("Transcript file verification failed"));
  }
  brisel_core::log::info(kTarget, "✅ Transcripts saved and verified");
  return {};
}

std::expected<void, std::string> RecordingSaver::complete_files(std::optional<double> duration) {
  std::optional<fs::path> folder;
  std::optional<MeetingMetadata> record;
  std::optional<std::string> stopped;
  // Must come before write_folder is used: a folder the recording has just gone on in needs its
  // metadata and transcript first. Without a folder there is nothing to complete, and that is a
  // success.
  apply_folder_changes();
  folder = write_folder();
  {
    std::lock_guard lock(state_mutex_);
    record = metadata_;
    stopped = stopped_at_;
  }
  if (!folder) return {};
  if (auto written = write_final_transcripts(*folder); !written) return written;
  if (!record) return {};

  record->status = "completed";
  // The time of the stop is preferred, because joining the audio can take a while and would
  // otherwise push the meeting's end back.
  record->completed_at = stopped ? *stopped : rfc3339(options_.now());
  if (duration) {
    record->duration_seconds = duration;
  } else {
    const auto segments = get_transcript_segments();
    // Takes the end of the segment last in the list: with ends of 12.5 and 60.0, in that order,
    // the duration is 60.0. With no segments it is null.
    record->duration_seconds = segments.empty() ? std::nullopt : std::optional<double>(segments.back().audio_end_time);
  }
  if (auto written = write_metadata(*folder, *record); !written) {
    brisel_core::log::error(kTarget, "❌ Failed to update metadata to completed: {}", written.error());
    return std::unexpected("Failed to update metadata: " + written.error());
  }
  brisel_core::log::info(kTarget, "✅ Metadata updated with duration: {}s", optional_seconds_text(record->duration_seconds));
  // The saver's own record changes once the file has been written, so after a failure metadata()
  // does not claim a completed meeting.
  std::lock_guard lock(state_mutex_);
  metadata_ = std::move(record);
  return {};
}

// Ends in one of three ways: the path of the joined audio, an empty value when there is none to
// save (no consent, or audio switched off), or an error. The "recording-saved" event goes out in
// the first case alone.
SaveOutcome RecordingSaver::stop_and_save(shell::AppHandle& app, std::optional<double> duration) {
  brisel_core::log::info(kTarget, "Stopping recording saver");
  // However the stop ends, nothing more is written into the folder: from then on its page may
  // discard it.
  struct Ended {
    const RecordingSaver& saver;
    ~Ended() {
      if (auto places = saver.places()) places->ended();
    }
  } ended{*this};
  // A checkpoint being encoded on its own ends now (its audio goes to its WAV file): the stop must
  // not wait for an FFmpeg that hangs, and the join encodes that audio again anyway.
  checkpoint_cancel_->cancel();
  // Must come before the hold is judged and the writer finalized, so that the tail of the
  // recording has reached one or the other.
  wait_for_accumulation();

  if (auto hold = this->hold()) {
    const bool consented = hold->with_gate([](persistence_gate::Gate& gate) {
      if (gate.state() == HoldState::Released) return true;
      gate.discard();  // a holding gate forgets its audio; a discarded or overflowed one stays so
      return false;
    });
    if (!consented) {
      clear_transcript_segments();
      brisel_core::log::info(kTarget, "Recording ended without consent - nothing was saved");
      return std::optional<std::string>();
    }
  }

  // Held through finalize, so that a task the wait gave up on cannot add a chunk while the pieces
  // are being joined. It is released before the files are completed.
  std::unique_lock writer_lock(writer_slot_->mutex);
  if (!writer_slot_->writer) {
    writer_lock.unlock();
    brisel_core::log::info(kTarget, "⚠️  No audio saver initialized (auto-save was disabled) - skipping audio finalization");
    brisel_core::log::info(kTarget, "✅ Transcripts and metadata already saved incrementally");
    // The meeting still ended: its files say so, without audio.
    if (auto completed = complete_files(duration); !completed) return std::unexpected(completed.error());
    return std::optional<std::string>();
  }
  auto finalized = writer_slot_->writer->finalize();
  // Read whether or not finalize succeeded, as the failure path records the loss too.
  const auto loss = writer_slot_->writer->loss();
  writer_lock.unlock();
  {
    std::lock_guard lock(state_mutex_);
    loss_ = loss;
  }
  if (!finalized) {
    brisel_core::log::error(kTarget, "❌ Failed to finalize incremental saver: {}", finalized.error());
    // complete_files is not reached on this path, so pending folder changes are applied here,
    // before the problem is noted in the folder's metadata. The status is not set to completed,
    // and the transcript stays in memory.
    apply_folder_changes();
    record_audio_problem(loss);
    return std::unexpected("Failed to finalize audio: " + finalized.error());
  }
  const std::string audio_path = utf8(*finalized);
  brisel_core::log::info(kTarget, "✅ Successfully finalized audio");

  if (auto completed = complete_files(duration); !completed) return std::unexpected(completed.error());
  record_audio_problem(loss);
  follow_per_source_audio();

  const auto folder = meeting_folder();
  nlohmann::json payload;
  payload["audio_file"] = audio_path;
  payload["meeting_folder"] = folder ? nlohmann::json(utf8(*folder)) : nlohmann::json(nullptr);
  const auto name = meeting_name();
  payload["meeting_name"] = name ? nlohmann::json(brisel_core::text::replace_invalid_utf8(*name)) : nlohmann::json(nullptr);
  payload["transcript_file"] = folder ? nlohmann::json(utf8(*folder / "transcripts.json")) : nlohmann::json(nullptr);
  try {
    // By now everything is on disk, so a failed event is logged and the stop still succeeds.
    app.emit("recording-saved", payload);
  } catch (const std::exception& e) {
    brisel_core::log::warn(kTarget, "Failed to emit recording-saved event: {}", e.what());
  }
  clear_transcript_segments();
  return std::optional<std::string>(audio_path);
}

// The per-source audio lies in the data folder under a name derived from the meeting folder's
// path. When the meeting folder has another name than at the start, that directory is renamed to
// match, so that a lookup by the present name finds it.
void RecordingSaver::follow_per_source_audio() {
  const auto places = this->places();
  std::optional<fs::path> data;
  {
    std::lock_guard lock(state_mutex_);
    data = data_dir_;
  }
  if (!places || !data) return;
  const auto names = places->names();
  const fs::path from = brisel_core::recording::meeting_places::per_source_audio_dir(*data, names.front());
  const fs::path to = brisel_core::recording::meeting_places::per_source_audio_dir(*data, places->folder());
  std::error_code ec;
  // symlink_status looks at the entry itself, so even a link leading nowhere counts as present. An
  // occupied target is left alone: a rename could replace an empty directory there.
  if (from == to || !fs::exists(fs::symlink_status(from, ec)) || fs::exists(fs::symlink_status(to, ec))) return;
  fs::rename(from, to, ec);
  if (ec) brisel_core::log::warn(kTarget, "The meeting's per-source audio could not follow its folder: {}", ec.message());
}

void RecordingSaver::record_audio_problem(const incremental_saver::AudioLoss& loss) {
  const bool held = loss.seconds_held > 0;
  // Nothing is noted when the audio stayed in its folder, none is held elsewhere and none was
  // lost. A folder cause goes before "disk_full": held audio without a folder cause gives
  // "disk_full", and lost seconds with neither give a null cause.
  if (!loss.folder_cause && !held && loss.seconds_lost <= 0) return;
  const auto folder = write_folder();
  if (!folder) return;
  // Kept with the meeting, so that what its pages say of its audio later is the truth: why it
  // left its folder, or could not be finished, and how much of it is gone.
  auto written = brisel_core::recording::metadata_file::update(*folder, [&](nlohmann::ordered_json& current) -> std::expected<void, std::string> {
    nlohmann::ordered_json cause = nullptr;
    if (loss.folder_cause) {
      cause = *loss.folder_cause;
    } else if (held) {
      cause = "disk_full";
    }
    current["audio_problem"] = {{"cause", std::move(cause)}, {"seconds_lost", loss.seconds_lost}};
    return {};
  });
  if (!written) brisel_core::log::warn(kTarget, "Could not note in metadata.json what the meeting's audio lost: {}", written.error());
}

// Empties a channel nobody records from: each chunk is received and destroyed until the channel
// closes, which ends the task.
void spawn_discard_sink(shell::Runtime& runtime, recording_state::AudioReceiver receiver) {
  runtime.spawn_blocking([receiver = std::move(receiver)]() mutable {
    while (receiver.recv()) {
    }
  });
}

}  // namespace app_lib::audio::recording_saver
