// Erasure receipts: what each erasure request did, read back for the privacy page. A receipt
// holds counts, the mode, the time and the ids of the held meetings it skipped; never the name
// that was searched for. Held meetings' titles are looked up at every read.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/pool.h"

namespace brisel_core::settings::privacy::erasure {

// How a request treats the meetings that mention the person.
class ErasureMode {
 public:
  enum Value : std::uint8_t { Replace, RemoveLines, DeleteSessions };
  constexpr ErasureMode(Value value = Replace) : value_(value) {}

  // "replace", "removeLines" or "deleteSessions", exactly; nothing otherwise.
  static std::optional<ErasureMode> parse(std::string_view text);
  // The text form, in JSON and in the database.
  std::string_view text() const;

  Value value() const { return value_; }
  bool operator==(const ErasureMode&) const = default;

 private:
  Value value_;
};
void to_json(nlohmann::json& j, ErasureMode mode);
// Only the three texts; anything else fails naming them.
void from_json(const nlohmann::json& j, ErasureMode& mode);

// A held meeting a request left alone: its current title, or "Session removed" once it is gone.
struct HeldSession {
  std::string meeting_id;
  std::string title;

  // {"meetingId","title"}
  void write_json(std::string& out) const;
};

struct ErasureReceipt {
  std::string id;          // "erasure-" and a version 4 UUID
  std::string applied_at;  // as stored
  ErasureMode mode;
  std::uint64_t sessions_acted = 0;
  std::uint64_t lines_removed = 0;
  std::uint64_t mentions_replaced = 0;
  std::uint64_t outcomes_queued = 0;
  std::uint64_t outcomes_blanked = 0;
  std::uint64_t voice_prints_deleted = 0;
  std::uint64_t other_records_scrubbed = 0;
  std::vector<HeldSession> skipped_held;  // in the order stored
  bool complete = false;  // false while the request is worked through, or after it was cut short
  // Folders of the request's meetings that stayed on disk because another meeting (a held one)
  // needs them; a folder left that still names the person keeps `complete` false.
  std::uint64_t folders_left = 0;
  // Tags naming the person that a held meeting still carries, so they stay; and the send rules on
  // the tags the request deleted, which ended with them.
  std::uint64_t tags_kept = 0;
  std::uint64_t rules_ended = 0;
  // Questions to the window about its own copies of the request's meetings that were not answered
  // in time: those copies may still name the person, so the request is not finished until it answers.
  std::uint64_t pages_left = 0;

  // {"id","appliedAt","mode","sessionsActed","linesRemoved","mentionsReplaced","outcomesQueued",
  //  "outcomesBlanked","voicePrintsDeleted","otherRecordsScrubbed","skippedHeld","complete","foldersLeft",
  //  "tagsKept","rulesEnded","pagesLeft"}
  void write_json(std::string& out) const;
};

// The JSON array of receipts, in order.
std::string receipts_json(const std::vector<ErasureReceipt>& receipts);

// A meeting id to the title shown for it.
using TitleLookup = std::function<std::string(const std::string& meeting_id)>;

// One row of `erasure_receipts` as a receipt. Damaged values that can still be read are repaired:
// a `skipped_held` that is not a JSON array of texts lists none, an unknown mode reads as
// "replace", a negative counter as 0, any `complete` other than 0 as true. A column that is
// missing or of another type fails with its database error.
database::DbResult<ErasureReceipt> receipt_from_row(const database::Row& row, const TitleLookup& title_of);

// Every receipt, newest `applied_at` first and, among equal times, the one inserted last first.
database::DbResult<std::vector<ErasureReceipt>> list_receipts(database::Pool& pool);

// The receipt with exactly this id; nothing when there is none.
database::DbResult<std::optional<ErasureReceipt>> get_receipt(database::Pool& pool, std::string_view id);

// The pages did not answer whether they dropped their copies of the request's meetings, which may
// name the person: the request is not finished until they do.
database::DbResult<void> note_pages_left(database::Pool& pool, std::string_view id);
// They have answered since: the request is as finished as the rest of it was (`complete`), unless
// it was cut off (note_cut_off_after).
database::DbResult<void> note_pages_answered(database::Pool& pool, std::string_view id, bool complete);
// The end of the program cut off the requests of the receipts after `row` (a rowid) before their
// follow-up (the database's copies, the pages, the log) ended: they are not finished, and nothing
// answered later, at this start or another, makes them so; each is run again instead.
database::DbResult<void> note_cut_off_after(database::Pool& pool, std::int64_t row);

}  // namespace brisel_core::settings::privacy::erasure
