// The erasure run: one request to remove a person, carried out over every stored meeting. It scans
// all meetings before changing any, writes a receipt that never holds the name, handles each
// affected meeting that is not on hold in its own transaction and then its folder, deletes the
// person's voice prints, scrubs the records that belong to no meeting, and compacts the database.
// Runs never overlap each other or delete-everything: both hold RUNNING throughout.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/pool.h"
#include "settings/privacy/erasure.h"
#include "settings/privacy/erasure_receipts.h"
#include "settings/privacy/files.h"
#include "sync/clock.h"

namespace brisel_core::settings::privacy::erasure {

inline constexpr std::string_view kErasureTarget = "brisel_core::settings::privacy::erasure";

// A lock served in order of request whose waiters hold no thread: a waiter leaves a continuation,
// which the releasing holder hands to the waiter's own executor.
class RunLock {
 public:
  using Post = std::function<void(std::move_only_function<void()>)>;

  class Answering;

  // Held while it lives; movable.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept;
    ~Guard();

    // Lets the lock go to the next run while this one is still to answer: until the handle ends,
    // just before the answer, nothing take_if_free guards starts, for to the one who asked the
    // run is still under way, and its follow-up (the pages' copies, the logs) would miss what
    // such work makes.
    [[nodiscard]] Answering answering() &&;

   private:
    friend class RunLock;
    explicit Guard(RunLock* lock) : lock_(lock) {}
    RunLock* lock_ = nullptr;
  };

  // A run that has let the lock go and has not answered yet; movable.
  class Answering {
   public:
    Answering() = default;
    Answering(Answering&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Answering& operator=(Answering&& other) noexcept;
    ~Answering();

   private:
    friend class RunLock;
    explicit Answering(RunLock* lock) : lock_(lock) {}
    RunLock* lock_ = nullptr;
  };

  // Calls `then` with the lock held once every earlier request has let it go: at once, on this
  // thread, when it is free; else later, through `post`.
  void lock_async(std::move_only_function<void(Guard)> then, Post post);
  // As lock_async, unless `refuse`, asked with the lock's own mutex held, gives a text: then
  // nothing is queued and the text is answered. Work that a run must see whole (a recording, an
  // import) takes its own flag inside take_if_free, so that a run and such work never pass each
  // other: each looks at the other's flag and sets its own in one step.
  std::optional<std::string> lock_async_unless(const std::function<std::optional<std::string>()>& refuse,
                                               std::move_only_function<void(Guard)> then, Post post);
  // Calls `take` with the lock's mutex held when no run holds or waits for the lock, nor is still
  // to answer; answers whether it ran. `take` must be short and must not ask for the lock.
  bool take_if_free(const std::function<void()>& take);
  // As take_if_free, waiting on `clock` up to `limit` for such a moment: for work that cannot be
  // refused (what it keeps has already happened) and must come after a run has answered.
  bool take_when_free(const std::function<void()>& take, sync::Clock& clock, sync::Duration limit);
  // Waits on this thread for the lock.
  Guard lock();
  // Whether a run holds the lock now (or one is waiting for it).
  bool busy();
  // Calls `then` once no run holds the lock, waits for it or is still to answer: at once, on this
  // thread, when that is so now; else on the thread that lets the last one go, after it has. What
  // was refused while a run was under way is offered again from here; `then` must be short (it
  // hands its work on) and must not ask for the lock.
  void when_free(std::move_only_function<void()> then);

 private:
  void release();
  void answered();
  // With mutex_ held: what waits for the lock to be free, taken when it is.
  std::vector<std::move_only_function<void()>> due_when_free();
  struct Waiter {
    std::move_only_function<void(Guard)> then;
    Post post;
  };
  std::mutex mutex_;
  std::condition_variable freed_;  // told whenever the lock may have become free
  bool held_ = false;
  int answering_ = 0;
  std::deque<Waiter> waiters_;
  std::vector<std::move_only_function<void()>> when_free_;
};

// Held by every erasure run and delete-everything for their whole length.
extern RunLock RUNNING;

// The answer to a recording or an import asked to start while RUNNING is held: the run could not
// include what they would make, as it refuses to start while one of them is in progress.
inline constexpr std::string_view kWaitForErasure = "Wait until the erasure or deletion in progress ends.";

// How long a run waits for an outcome write-up it stopped to end. Past it the write-up's result
// is still refused (its attempt was ended with the meeting's erasure); only a write-up already
// storing its result could still rename the meeting.
inline constexpr std::chrono::seconds kStopLimit{30};

// Stops every work on the meeting that would write into it later (re-transcriptions, cloud jobs,
// its outcome write-up) and waits, up to kStopLimit each, until they have ended; whatever they
// would write afterwards is refused. True when a write-up was stopped. Erasures, deletions and
// delete-everything call it before they change or delete a meeting; `deleting` says the meeting
// goes, so the stopped work ends without telling a failure.
bool stop_meeting_work(std::string_view meeting_id, bool deleting);

// What a run did, beside its receipt: the meetings whose outcome was blanked, the meetings
// handled in the replace or removeLines mode whose folder lies inside the recordings folders, and
// the meetings whose outcome was being written when the erasure reached them (stopped, so that it
// is written again from what is left); all in acting order.
struct RunResult {
  ErasureReceipt receipt;
  std::vector<std::string> outcome_list;
  std::vector<std::string> folder_list;
  std::vector<std::string> restart_list;
  // Every meeting handled (changed or deleted), in acting order, and the folders they named before
  // and after the run.
  std::vector<std::string> acted_list;
  std::vector<std::string> acted_folders;
};

// A run that ended with an error. When some meetings could not be handled, the lists still name
// the meetings that were, so their Markdown and outcomes can follow the database.
struct RunError {
  std::string text;
  std::string receipt_id;  // empty when no receipt was written
  std::vector<std::string> outcome_list;
  std::vector<std::string> folder_list;
  std::vector<std::string> restart_list;
  std::vector<std::string> acted_list;
  std::vector<std::string> acted_folders;
  // Folders of handled meetings that may have had to stay (another meeting needs them), looked
  // at once every meeting is handled.
  std::vector<std::filesystem::path> kept_folders;
  // A folder pass could not take the name out of everything of a meeting it kept.
  bool name_left = false;
};

using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// The whole run, waiting here for RUNNING. `data_dir` is where the places of a meeting beside its
// folder lie (recording/meeting_places.h); empty: it has none.
std::expected<RunResult, RunError> run_erasure(database::Pool& pool, const files::Roots& roots, std::string_view typed, ErasureMode mode,
                                               const Progress& progress, const std::filesystem::path& data_dir = {});

// What keeps a run from starting now (a recording or an import whose meeting it could not see):
// its refusal text, or none. Asked under RUNNING's mutex.
using Refuse = std::function<std::optional<std::string>()>;

// As run_erasure, without holding a thread while it waits for RUNNING: `done` gets the result on
// this thread when the lock is free (or the name or `refuse` refuses it), else on a task given
// to `post`. With it comes the run's Answering (empty for a refusal): the lock has gone to the
// next run, and `done` ends it once its follow-up is over, just before it answers.
void run_erasure_async(std::shared_ptr<database::Pool> pool, files::Roots roots, std::filesystem::path data_dir, std::string typed, ErasureMode mode,
                       Progress progress, RunLock::Post post, const Refuse& refuse,
                       std::move_only_function<void(std::expected<RunResult, RunError>, RunLock::Answering)> done);

// The search's index merged (database/text_index.h), "VACUUM", then "PRAGMA
// wal_checkpoint(TRUNCATE)" tried again while another connection's read holds it back; each
// failure is logged and the next runs. False when the index could not be merged or the log could
// not be emptied: what was erased may then still be in the database's files.
bool compact(database::Connection& c);

// The receipt row, then a held row for each held meeting that has none under this receipt.
database::DbResult<void> insert_receipt(database::Connection& c, std::string_view receipt_id, ErasureMode mode,
                                        std::span<const MeetingRow> held);

// Strips the speakers of their voice prints and samples, and deletes those no line or edit still
// uses. Returns how many had a voice print or a sample.
database::DbResult<std::uint64_t> delete_voice_prints(database::Connection& c, std::span<const std::string> speakers);

}  // namespace brisel_core::settings::privacy::erasure
