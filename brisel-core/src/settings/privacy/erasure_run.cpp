#include "settings/privacy/erasure_run.h"

#include <nlohmann/json.hpp>

#include <future>
#include <map>
#include <set>

#include "database/date_time.h"
#include "database/secure_delete.h"
#include "database/text_index.h"
#include "database/wal_checkpoint.h"
#include "log/log.h"
#include "outcome/run_control.h"
#include "recording/meeting_places.h"
#include "settings/meeting_removals.h"
#include "settings/privacy/erasure_folders.h"
#include "settings/privacy/erasure_scrub.h"
#include "settings/privacy/erasure_session.h"
#include "settings/retention.h"
#include "settings/retention_lock.h"
#include "sync/meeting_work.h"
#include "text/path_text.h"
#include "text/unicode.h"
#include "text/uuid.h"

namespace brisel_core::settings::privacy::erasure {

RunLock RUNNING;

bool stop_meeting_work(std::string_view meeting_id, bool deleting) {
  sync::Clock& clock = *sync::system_clock();
  // Work that writes into the meeting when it ends (a re-transcription, the rest of a recording, a
  // cloud job) is stopped and waited for: what it stored by then is handled with the rest, and
  // what it would store later is refused. A cloud job stopped here asks the service to delete it
  // while its row still names it.
  if (sync::meeting_work::stop_all(meeting_id, clock, kStopLimit, deleting) == sync::meeting_work::Stopped::StillRunning) {
    log::warn(kErasureTarget, "erasure: work on session {} had not ended when the erasure went on; what it writes later is refused",
              meeting_id);
  }
  // A write-up under way read the lines with the name in them: it is stopped, and the run waits
  // until it has ended, so that nothing it writes lands after the meeting was handled.
  return outcome::summary_service::stop_and_wait(meeting_id, clock, kStopLimit);
}

namespace {

using database::Connection;
using database::DbError;
using database::DbResult;
using database::Row;

constexpr std::string_view kNameTooShort = "Type at least two characters of the name";
constexpr std::string_view kFailed = "The erasure failed: ";
constexpr std::string_view kNotReadBack = "The receipt could not be read back";

constexpr std::string_view kCountSessionDone =
    "UPDATE erasure_receipts SET sessions_acted = sessions_acted + 1, lines_removed = lines_removed + ?, "
    "mentions_replaced = mentions_replaced + ? WHERE id = ?";
constexpr std::string_view kFinishReceipt =
    "UPDATE erasure_receipts SET voice_prints_deleted = ?, other_records_scrubbed = ?, complete = ?, folders_left = ?, tags_kept = ?, "
    "rules_ended = ? WHERE id = ?";

RunError failed(const DbError& error, std::string receipt_id = {}) {
  RunError out;
  out.text = std::string(kFailed) + error.display();
  out.receipt_id = std::move(receipt_id);
  return out;
}

// The kept folders still on disk once every meeting is handled, each counted once.
std::uint64_t count_kept_folders(const std::vector<std::filesystem::path>& kept) {
  std::set<std::filesystem::path> seen;
  std::uint64_t count = 0;
  for (const auto& folder : kept) {
    std::error_code ec;
    const auto real = std::filesystem::weakly_canonical(folder, ec);
    if (!ec && seen.insert(real).second && std::filesystem::exists(real, ec)) ++count;
  }
  return count;
}

// What the scan found, in the order of the meetings.
struct Scan {
  std::vector<MeetingRow> act_on;
  std::vector<MeetingRow> held;
};

// The meetings whose last folder pass did not finish, with the path their places beside the
// folder are still named after when those have not followed the folder yet.
DbResult<std::map<std::string, std::optional<std::string>>> pending_folders(Connection& c) {
  auto rows = c.fetch_all<std::pair<std::string, std::optional<std::string>>>(
      "SELECT meeting_id, places_from FROM erasure_pending_folders", {},
      [](const Row& row) -> DbResult<std::pair<std::string, std::optional<std::string>>> {
        auto id = row.text("meeting_id");
        if (!id) return std::unexpected(id.error());
        auto from = row.optional_text("places_from");
        if (!from) return std::unexpected(from.error());
        return std::pair{std::move(*id), std::move(*from)};
      });
  if (!rows) return std::unexpected(rows.error());
  return std::map<std::string, std::optional<std::string>>(std::make_move_iterator(rows->begin()), std::make_move_iterator(rows->end()));
}

// Every meeting that names the person, before anything changes. A meeting whose last folder pass
// did not finish is also affected when its folder still names the person, or the places beside it
// are still named after a path that does.
DbResult<Scan> scan_all(Connection& c, const Needle& needle, const IdSet& speakers) {
  auto meetings = load_meetings(c);
  if (!meetings) return std::unexpected(meetings.error());
  auto pending = pending_folders(c);
  if (!pending) return std::unexpected(pending.error());
  auto deliveries = count_deliveries(c, *meetings, needle);
  if (!deliveries) return std::unexpected(deliveries.error());
  Scan scan;
  for (auto& meeting : *meetings) {
    auto found = scan_meeting(c, needle, meeting, speakers, *deliveries);
    if (!found) return std::unexpected(found.error());
    bool affected = found->found;
    if (const auto mark = pending->find(meeting.id); !affected && meeting.folder_path && mark != pending->end()) {
      affected = files::folder_names(*meeting.folder_path, needle);
      if (const auto& from = mark->second; !affected && from) {
        std::string_view name = *from;
        while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
        affected = matching::contains(text::replace_invalid_utf8(std::filesystem::path(name).filename().string()), needle);
      }
    }
    if (!affected) continue;
    (meeting.held() ? scan.held : scan.act_on).push_back(std::move(meeting));
  }
  return scan;
}

struct Counts {
  std::int64_t lines = 0;
  std::int64_t mentions = 0;
};

// One meeting in the run's mode; the counts for the receipt, or the error that rolled it back.
// The meeting's places beside its folder that are still there count as folders left.
void count_left(const std::vector<std::filesystem::path>& left, RunError& lists) {
  for (const auto& place : left) lists.kept_folders.push_back(place);
  lists.name_left = lists.name_left || !left.empty();
}

// The folder the meeting's row names now (an erasure may have moved it).
std::optional<std::string> stored_folder(Connection& c, std::string_view meeting_id) {
  auto folder = c.fetch_optional<std::optional<std::string>>("SELECT folder_path FROM meetings WHERE id = ?", {meeting_id},
                                                             [](const Row& row) { return row.optional_text("folder_path"); });
  if (!folder || !*folder) return std::nullopt;
  return **folder;
}

// The files of a meeting whose rows are gone (its mark in meeting_removals says so): its folder
// unless another meeting still uses it, and its held and per-source audio with it (any separation
// was stopped before); the mark goes once nothing of it is left, or the folder is another's.
DbResult<void> remove_deleted_files(Connection& c, const MeetingRow& meeting, const files::Roots& roots, const Needle& needle,
                                    const std::filesystem::path& data_dir, RunError& lists) {
  auto folder = text::path_from_text(*meeting.folder_path);
  // What lies at the folder's name is the meeting's own only when its pieces are of the recording
  // the meeting was saved from (kept in the removal's mark): another recording's folder the user
  // gave that name stays whole, as another meeting's would.
  retention::Row own;
  own.id = meeting.id;
  own.folder_path = meeting.folder_path;
  auto recording = c.fetch_optional<std::optional<std::string>>("SELECT recording_id FROM meeting_removals WHERE meeting_id = ?", {meeting.id},
                                                                [](const Row& row) { return row.optional_text("recording_id"); });
  if (!recording) return std::unexpected(recording.error());
  if (*recording) own.recording_id = **recording;
  if (folder && !own.holds_its_own()) {
    log::info(kErasureTarget, "erasure: the folder of session {} holds another recording's pieces now; it stays", meeting.id);
    meeting_removals::settle(c, meeting.id, *folder, false, /*theirs=*/true);
    return {};
  }
  // Checked once this meeting's rows are gone: of meetings sharing a folder, the last one
  // deleted takes it; one that holds another meeting's folder loses only its own files.
  const auto cleared = folder ? clear_deleted_folder(c, meeting, *folder, roots, needle) : DeletedFolder{false, true};
  std::vector<std::filesystem::path> places;
  if (!cleared.gone) {
    log::warn(kErasureTarget, "erasure: the folder of session {} was not removed", meeting.id);
    if (folder) lists.kept_folders.push_back(*folder);
    lists.name_left = lists.name_left || cleared.name_left;
  } else if (folder) {
    auto others = retention::folder_rows(c);
    if (!others) return std::unexpected(others.error());
    places = retention::remove_meeting_audio(own, roots, data_dir, retention::folders_of(*others)).left;
    count_left(places, lists);
  }
  if (folder) meeting_removals::settle(c, meeting.id, *folder, !places.empty(), cleared.theirs);
  return {};
}

// The meetings deleted earlier whose files a kill or a failure left (no row names them any more):
// those whose folder, or the places named after it, still name the person, as this run's own.
DbResult<void> finish_deleted(Connection& c, const Needle& needle, const files::Roots& roots, const std::filesystem::path& data_dir,
                              RunError& lists) {
  auto marks = meeting_removals::list(c);
  if (!marks) return std::unexpected(marks.error());
  for (const auto& pending : *marks) {
    MeetingRow meeting;
    meeting.id = pending.meeting_id;
    meeting.folder_path = pending.folder_path;
    const auto name = meeting.folder_name();
    if (!(name && matching::contains(*name, needle)) && !files::folder_names(pending.folder_path, needle)) continue;
    const auto step = retention::REMOVAL.removal({pending.meeting_id});
    if (auto removed = remove_deleted_files(c, meeting, roots, needle, data_dir, lists); !removed) return removed;
    lists.acted_folders.push_back(pending.folder_path);
  }
  return {};
}

DbResult<Counts> handle(Connection& c, const MeetingRow& meeting, const Needle& needle, const IdSet& speakers, ErasureMode mode,
                        std::string_view receipt_id, const files::Roots& roots, const std::filesystem::path& data_dir, RunError& lists) {
  const bool stopped = stop_meeting_work(meeting.id, mode == ErasureMode::DeleteSessions);
  if (mode == ErasureMode::DeleteSessions) {
    // The rows' deletion marks the meeting's files as still to go (meeting_removals), so that a
    // kill before they are gone leaves them to the next start, not for good.
    if (auto deleted = delete_session_rows(c, meeting.id); !deleted) return std::unexpected(deleted.error());
    if (!meeting.folder_path) return Counts{};
    if (auto removed = remove_deleted_files(c, meeting, roots, needle, data_dir, lists); !removed) return std::unexpected(removed.error());
    return Counts{};
  }
  auto change = apply_session(c, meeting, needle, speakers, mode, receipt_id);
  if (!change) return std::unexpected(change.error());
  if (change->outcome_blanked) {
    lists.outcome_list.push_back(meeting.id);
  } else if (stopped || change->attempt_ended) {
    lists.restart_list.push_back(meeting.id);
  }
  // The Markdown that follows is written into the folder: only into one that is the program's.
  if (meeting.folder_path) {
    const auto pass = rewrite_folder(c, meeting, roots, needle, change->removed_lines);
    if (pass.inside) lists.folder_list.push_back(meeting.id);
    if (pass.kept) lists.kept_folders.push_back(*pass.kept);
    lists.name_left = lists.name_left || pass.name_left;
    // The places beside the folder follow its new name, where the separation and the held audio's
    // join look for them; the folder's pending mark keeps where they are until they have.
    count_left(finish_places_move(c, data_dir, meeting.id), lists);
  }
  return Counts{change->lines_removed, change->mentions_replaced};
}

// Steps from the connection to the receipt read back, with RUNNING held by the caller.
std::expected<RunResult, RunError> run_locked(database::Pool& pool, const files::Roots& roots, const std::filesystem::path& data_dir,
                                              const Needle& needle, ErasureMode mode, const Progress& progress) {
  const std::string receipt_id = "erasure-" + text::new_uuid_v4();
  RunError lists;
  std::uint64_t failures = 0;
  {
    auto connection = pool.acquire();
    if (!connection) return std::unexpected(failed(connection.error()));
    Connection& c = **connection;
    database::SecureDelete overwriting(c);

    auto speaker_list = matching_speakers(c, needle);
    if (!speaker_list) return std::unexpected(failed(speaker_list.error()));
    const IdSet speakers(speaker_list->begin(), speaker_list->end());
    auto scan = scan_all(c, needle, speakers);
    if (!scan) return std::unexpected(failed(scan.error()));
    if (auto inserted = insert_receipt(c, receipt_id, mode, scan->held); !inserted) return std::unexpected(failed(inserted.error()));

    const std::uint64_t total = scan->act_on.size();
    if (progress) progress(0, total);
    std::uint64_t done = 0;
    for (const auto& meeting : scan->act_on) {
      auto counts = [&]() -> DbResult<Counts> {
        // The meeting's removal step (settings/retention_lock.h): its hold is read again within it.
        const auto step = retention::REMOVAL.removal({meeting.id});
        auto held = retention::is_held(c, meeting.id);
        if (!held) return std::unexpected(held.error());
        if (*held) return std::unexpected(DbError::protocol("the session was put on hold while the erasure ran"));
        return handle(c, meeting, needle, speakers, mode, receipt_id, roots, data_dir, lists);
      }();
      if (counts) {
        lists.acted_list.push_back(meeting.id);
        if (meeting.folder_path) lists.acted_folders.push_back(*meeting.folder_path);
        if (auto now = stored_folder(c, meeting.id); now && now != meeting.folder_path) lists.acted_folders.push_back(std::move(*now));
        auto counted = c.execute(kCountSessionDone, {counts->lines, counts->mentions, receipt_id});
        if (!counted) return std::unexpected(failed(counted.error(), receipt_id));
      } else {
        ++failures;
        log::error(kErasureTarget, "erasure: session {} could not be handled: {}", meeting.id, counts.error().display());
      }
      if (progress) progress(++done, total);
    }

    // In any mode: a deletion cut off earlier left files naming the person that no row finds.
    if (auto finished = finish_deleted(c, needle, roots, data_dir, lists); !finished) {
      ++failures;
      log::error(kErasureTarget, "erasure: the files of deleted sessions could not be finished: {}", finished.error().display());
    }
    auto voice_prints = delete_voice_prints(c, *speaker_list);
    if (!voice_prints) return std::unexpected(failed(voice_prints.error(), receipt_id));
    auto other = scrub_other_records(c, needle, ScrubMode::Changing);
    if (!other) return std::unexpected(failed(other.error(), receipt_id));
    // Once every meeting is handled only held meetings still carry a tag naming the person.
    auto tags = erase_tags(c, needle, ScrubMode::Changing);
    if (!tags) return std::unexpected(failed(tags.error(), receipt_id));
    const bool complete = failures == 0 && !lists.name_left;
    auto finished = c.execute(kFinishReceipt, {static_cast<std::int64_t>(*voice_prints), static_cast<std::int64_t>(*other + tags->deleted), complete,
                                               static_cast<std::int64_t>(count_kept_folders(lists.kept_folders)),
                                               static_cast<std::int64_t>(tags->kept), static_cast<std::int64_t>(tags->rules_ended), receipt_id});
    if (!finished) return std::unexpected(failed(finished.error(), receipt_id));
    // A log another reader kept from being emptied may still hold what was erased: the request
    // is not finished, and running it again tries once more.
    if (!compact(c)) (void)c.execute("UPDATE erasure_receipts SET complete = 0 WHERE id = ?", {receipt_id});
  }

  auto receipt = get_receipt(pool, receipt_id);
  if (!receipt) return std::unexpected(failed(receipt.error(), receipt_id));
  if (!*receipt) {
    RunError missing;
    missing.text = kNotReadBack;
    missing.receipt_id = receipt_id;
    return std::unexpected(std::move(missing));
  }
  if (failures > 0) {
    // The meetings handled are handled for good: the caller still brings their Markdown and
    // outcomes into line, so the lists go back with the error.
    lists.text = std::to_string(failures) + " of the sessions could not be finished. Nothing was skipped silently: run it again to finish.";
    lists.receipt_id = receipt_id;
    return std::unexpected(std::move(lists));
  }
  return RunResult{std::move(**receipt), std::move(lists.outcome_list), std::move(lists.folder_list), std::move(lists.restart_list),
                   std::move(lists.acted_list), std::move(lists.acted_folders)};
}

}  // namespace

RunLock::Guard& RunLock::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    if (lock_) lock_->release();
    lock_ = std::exchange(other.lock_, nullptr);
  }
  return *this;
}

RunLock::Guard::~Guard() {
  if (lock_) lock_->release();
}

RunLock::Answering RunLock::Guard::answering() && {
  RunLock* lock = std::exchange(lock_, nullptr);
  if (!lock) return Answering();
  {
    std::lock_guard held(lock->mutex_);
    ++lock->answering_;
  }
  lock->release();
  return Answering(lock);
}

RunLock::Answering& RunLock::Answering::operator=(Answering&& other) noexcept {
  if (this != &other) {
    if (lock_) lock_->answered();
    lock_ = std::exchange(other.lock_, nullptr);
  }
  return *this;
}

RunLock::Answering::~Answering() {
  if (lock_) lock_->answered();
}

void RunLock::answered() {
  std::vector<std::move_only_function<void()>> due;
  {
    std::lock_guard lock(mutex_);
    --answering_;
    due = due_when_free();
  }
  freed_.notify_all();
  for (auto& then : due) then();
}

std::vector<std::move_only_function<void()>> RunLock::due_when_free() {
  if (held_ || answering_ > 0) return {};
  return std::exchange(when_free_, {});
}

void RunLock::when_free(std::move_only_function<void()> then) {
  {
    std::lock_guard lock(mutex_);
    if (held_ || answering_ > 0) {
      when_free_.push_back(std::move(then));
      return;
    }
  }
  then();
}

void RunLock::lock_async(std::move_only_function<void(Guard)> then, Post post) {
  (void)lock_async_unless([] { return std::optional<std::string>(); }, std::move(then), std::move(post));
}

std::optional<std::string> RunLock::lock_async_unless(const std::function<std::optional<std::string>()>& refuse,
                                                     std::move_only_function<void(Guard)> then, Post post) {
  {
    std::lock_guard lock(mutex_);
    if (auto refused = refuse()) return refused;
    if (held_) {
      waiters_.push_back({std::move(then), std::move(post)});
      return std::nullopt;
    }
    held_ = true;
  }
  then(Guard(this));
  return std::nullopt;
}

bool RunLock::take_if_free(const std::function<void()>& take) {
  std::lock_guard lock(mutex_);
  if (held_ || answering_ > 0) return false;
  take();
  return true;
}

bool RunLock::take_when_free(const std::function<void()>& take, sync::Clock& clock, sync::Duration limit) {
  std::unique_lock lock(mutex_);
  if (!clock.wait_for(lock, freed_, limit, [this] { return !held_ && answering_ == 0; })) return false;
  take();
  return true;
}

RunLock::Guard RunLock::lock() {
  std::promise<Guard> handed;
  auto guard = handed.get_future();
  // The continuation only fulfils the promise, so the releasing thread may run it itself.
  lock_async([&handed](Guard g) { handed.set_value(std::move(g)); }, [](std::move_only_function<void()> task) { task(); });
  return guard.get();
}

bool RunLock::busy() {
  std::lock_guard lock(mutex_);
  return held_;
}

void RunLock::release() {
  Waiter next;
  std::vector<std::move_only_function<void()>> due;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      held_ = false;
      due = due_when_free();
    } else {
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
  }
  if (!next.then) {
    freed_.notify_all();
    for (auto& then : due) then();
    return;
  }
  // The lock passes straight to the next waiter: it stays held, so nobody can slip in between.
  next.post([this, then = std::move(next.then)]() mutable { then(Guard(this)); });
}

static RunError name_too_short() {
  RunError error;
  error.text = kNameTooShort;
  return error;
}

std::expected<RunResult, RunError> run_erasure(database::Pool& pool, const files::Roots& roots, std::string_view typed, ErasureMode mode,
                                               const Progress& progress, const std::filesystem::path& data_dir) {
  const auto needle = Needle::create(typed);
  if (!needle) return std::unexpected(name_too_short());
  auto guard = RUNNING.lock();
  return run_locked(pool, roots, data_dir, *needle, mode, progress);
}

void run_erasure_async(std::shared_ptr<database::Pool> pool, files::Roots roots, std::filesystem::path data_dir, std::string typed, ErasureMode mode,
                       Progress progress, RunLock::Post post, const Refuse& refuse,
                       std::move_only_function<void(std::expected<RunResult, RunError>, RunLock::Answering)> done) {
  auto needle = Needle::create(typed);
  if (!needle) {
    done(std::unexpected(name_too_short()), RunLock::Answering());
    return;
  }
  // Shared with the task, so that a refusal can still answer through it.
  auto answer = std::make_shared<std::move_only_function<void(std::expected<RunResult, RunError>, RunLock::Answering)>>(std::move(done));
  auto refused = RUNNING.lock_async_unless(
      refuse ? refuse : Refuse([] { return std::optional<std::string>(); }),
      [pool = std::move(pool), roots = std::move(roots), data_dir = std::move(data_dir), needle = std::move(*needle), mode,
       progress = std::move(progress), answer](RunLock::Guard guard) mutable {
        auto result = run_locked(*pool, roots, data_dir, needle, mode, progress);
        // The follow-up (Markdown, outcomes) runs after the lock is let go, and until it has
        // answered no recording, import or hold starts.
        (*answer)(std::move(result), std::move(guard).answering());
      },
      std::move(post));
  if (refused) {
    RunError error;
    error.text = std::move(*refused);
    (*answer)(std::unexpected(std::move(error)), RunLock::Answering());
  }
}

bool compact(Connection& c) {
  // The search's index keeps a removed line's words until its segments are merged.
  const auto merged = database::forget_removed_text(c);
  if (!merged) log::warn(kErasureTarget, "erasure: the search's index could not be merged: {}", merged.error().display());
  // Prepared, so that it waits for its turn among this process's writers.
  if (auto done = c.execute("VACUUM"); !done) log::warn(kErasureTarget, "erasure: VACUUM failed: {}", done.error().display());
  if (database::checkpoint_truncate(c, *sync::system_clock())) return merged.has_value();
  log::warn(kErasureTarget, "erasure: PRAGMA wal_checkpoint(TRUNCATE) could not complete: another connection kept reading");
  return false;
}

DbResult<void> insert_receipt(Connection& c, std::string_view receipt_id, ErasureMode mode, std::span<const MeetingRow> held) {
  const std::string applied_at = database::to_db_text(database::now_utc());
  std::string skipped = "[]";
  try {
    nlohmann::json ids = nlohmann::json::array();
    for (const auto& meeting : held) ids.push_back(meeting.id);
    skipped = ids.dump();
  } catch (const nlohmann::json::exception&) {
  }
  auto inserted = c.execute("INSERT INTO erasure_receipts (id, applied_at, mode, skipped_held) VALUES (?, ?, ?, ?)",
                            {receipt_id, applied_at, mode.text(), skipped});
  if (!inserted) return std::unexpected(inserted.error());
  for (const auto& meeting : held) {
    auto row = c.execute("INSERT OR IGNORE INTO meeting_erasures (meeting_id, receipt_id, applied_at, mode, held) VALUES (?, ?, ?, ?, 1)",
                         {meeting.id, receipt_id, applied_at, mode.text()});
    if (!row) return std::unexpected(row.error());
  }
  return {};
}

DbResult<std::uint64_t> delete_voice_prints(Connection& c, std::span<const std::string> speakers) {
  std::uint64_t count = 0;
  for (const auto& id : speakers) {
    auto voiced = has_voice(c, id);
    if (!voiced) return std::unexpected(voiced.error());
    if (*voiced) ++count;
    if (auto done = c.execute("DELETE FROM speaker_embeddings WHERE speaker_id = ?", {id}); !done) return std::unexpected(done.error());
    if (auto done = c.execute("UPDATE speakers SET voiceprint = NULL, embedding_model = NULL WHERE id = ?", {id}); !done) {
      return std::unexpected(done.error());
    }
    auto uses = c.fetch_one<std::int64_t>(
        "SELECT (SELECT count(*) FROM transcripts WHERE speaker_id = ?1) + (SELECT count(*) FROM transcript_edits WHERE speaker_id = ?1) AS n",
        {id}, [](const Row& row) { return row.integer("n"); });
    if (!uses) return std::unexpected(uses.error());
    if (*uses == 0) {
      if (auto done = c.execute("DELETE FROM speakers WHERE id = ?", {id}); !done) return std::unexpected(done.error());
    }
  }
  return count;
}

}  // namespace brisel_core::settings::privacy::erasure
