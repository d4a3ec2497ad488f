/*
 * Turns rows of `erasure_receipts` into receipts and JSON, and changes a stored receipt's finished
 * state after its run. A read starts in `list_receipts`, which first loads the meeting titles into
 * a map, then hands each row with a lookup on that map to `receipt_from_row`; `get_receipt` picks
 * one entry out of the same list. The three `note_` functions do not load a receipt: each is a
 * single UPDATE on `pages_left`, `complete` or `cut_off`, and a later read shows the result.
 * Database errors are passed back to the caller as values, while a bad mode in JSON throws.
 */
#include "settings/privacy/erasure_receipts.h"

#include <nlohmann/json.hpp>

#include <unordered_map>

#include "database/models/json_writer.h"
#include "text/json_read.h"

namespace brisel_core::settings::privacy::erasure {
namespace {

using database::DbResult;
using database::Row;
namespace json = database::models::json;

constexpr std::string_view kSessionRemoved = "Session removed";

// The stored ids of the held meetings; none when the text is not a JSON array of texts.
std::vector<std::string> held_ids(const std::string& stored) {
  // With exceptions off, text that does not parse gives a discarded value, which is not an array,
  // so the next check covers broken JSON as well.
  const auto document = nlohmann::json::parse(stored, nullptr, /*allow_exceptions=*/false);
  if (!document.is_array()) return {};
  std::vector<std::string> ids;
  for (const auto& item : document) {
    // One item that is not a text drops the whole list: `["a", 3]` gives no ids, not just "a".
    if (!item.is_string()) return {};
    ids.push_back(item.get<std::string>());
  }
  return ids;
}

// The sign is tested before the cast because -1 cast to an unsigned 64-bit number would read as
// 18446744073709551615.
DbResult<std::uint64_t> counter(const Row& row, std::string_view column) {
  auto value = row.integer(column);
  if (!value) return std::unexpected(value.error());
  return *value < 0 ? 0 : static_cast<std::uint64_t>(*value);
}

}  // namespace

// The exact inverse of `text()`: what that writes to the database and to JSON must be accepted
// here, so a new mode has to be added to both. Case and spaces count, so "Replace" gives nothing.
std::optional<ErasureMode> ErasureMode::parse(std::string_view text) {
  if (text == "replace") return ErasureMode(Replace);
  if (text == "removeLines") return ErasureMode(RemoveLines);
  if (text == "deleteSessions") return ErasureMode(DeleteSessions);
  return std::nullopt;
}

std::string_view ErasureMode::text() const {
  switch (value_) {
    case Replace: return "replace";
    case RemoveLines: return "removeLines";
    case DeleteSessions: return "deleteSessions";
  }
  // Reached only when `value_` holds a number outside the enum; it names the same mode that a
  // default-constructed `ErasureMode` has.
  return "replace";
}

void to_json(nlohmann::json& j, ErasureMode mode) { j = mode.text(); }

// Reports failure by throwing, as the JSON library expects of a conversion. `mode` is assigned
// only after both checks, so a failed read leaves it as it was.
void from_json(const nlohmann::json& j, ErasureMode& mode) {
  constexpr std::string_view kExpected = "expected one of `replace`, `removeLines`, `deleteSessions`";
  if (!j.is_string()) {
    throw nlohmann::json::other_error::create(501, "invalid type: " + std::string(text::json_read::kind_of(j)) + ", " + std::string(kExpected), &j);
  }
  const auto& value = j.get_ref<const std::string&>();
  const auto parsed = ErasureMode::parse(value);
  if (!parsed) throw nlohmann::json::other_error::create(501, "unknown variant `" + value + "`, " + std::string(kExpected), &j);
  mode = *parsed;
}

void HeldSession::write_json(std::string& out) const {
  json::ObjectWriter w(out);
  w.text("meetingId", meeting_id).text("title", title);
  w.close();
}

void ErasureReceipt::write_json(std::string& out) const {
  json::ObjectWriter w(out);
  w.text("id", id).text("appliedAt", applied_at).text("mode", mode.text());
  w.unsigned64("sessionsActed", sessions_acted).unsigned64("linesRemoved", lines_removed).unsigned64("mentionsReplaced", mentions_replaced);
  w.unsigned64("outcomesQueued", outcomes_queued).unsigned64("outcomesBlanked", outcomes_blanked);
  w.unsigned64("voicePrintsDeleted", voice_prints_deleted).unsigned64("otherRecordsScrubbed", other_records_scrubbed);
  // The held sessions are already rendered as a JSON array, so they go in raw; written as a text
  // they would become one quoted string.
  w.raw("skippedHeld", json::to_json(skipped_held)).boolean("complete", complete).unsigned64("foldersLeft", folders_left);
  w.unsigned64("tagsKept", tags_kept).unsigned64("rulesEnded", rules_ended).unsigned64("pagesLeft", pages_left);
  w.close();
}

std::string receipts_json(const std::vector<ErasureReceipt>& receipts) { return json::to_json(receipts); }

DbResult<ErasureReceipt> receipt_from_row(const Row& row, const TitleLookup& title_of) {
  ErasureReceipt receipt;
  auto skipped = row.text("skipped_held");
  if (!skipped) return std::unexpected(skipped.error());
  auto id = row.text("id");
  if (!id) return std::unexpected(id.error());
  auto applied_at = row.text("applied_at");
  if (!applied_at) return std::unexpected(applied_at.error());
  auto mode = row.text("mode");
  if (!mode) return std::unexpected(mode.error());
  receipt.id = std::move(*id);
  receipt.applied_at = std::move(*applied_at);
  receipt.mode = ErasureMode::parse(*mode).value_or(ErasureMode::Replace);

  // Pairs each column with the field it fills, so one loop reads them all with the same error
  // handling. The pointers lead into the local `receipt`, which must stay in place until the loop
  // has ended.
  const std::pair<std::string_view, std::uint64_t*> counters[] = {
      {"sessions_acted", &receipt.sessions_acted},         {"lines_removed", &receipt.lines_removed},
      {"mentions_replaced", &receipt.mentions_replaced},   {"outcomes_queued", &receipt.outcomes_queued},
      {"outcomes_blanked", &receipt.outcomes_blanked},     {"voice_prints_deleted", &receipt.voice_prints_deleted},
      {"other_records_scrubbed", &receipt.other_records_scrubbed}, {"folders_left", &receipt.folders_left},
      {"tags_kept", &receipt.tags_kept},                   {"rules_ended", &receipt.rules_ended},
      {"pages_left", &receipt.pages_left},
  };
  for (const auto& [column, field] : counters) {
    auto value = counter(row, column);
    if (!value) return std::unexpected(value.error());
    *field = *value;
  }

  for (auto& meeting_id : held_ids(*skipped)) {
    // Looked up before the id is moved into the list on the next line; afterwards `meeting_id` no
    // longer reliably holds the id.
    std::string title = title_of(meeting_id);
    receipt.skipped_held.push_back({std::move(meeting_id), std::move(title)});
  }
  auto complete = row.integer("complete");
  if (!complete) return std::unexpected(complete.error());
  receipt.complete = *complete != 0;
  return receipt;
}

DbResult<std::vector<ErasureReceipt>> list_receipts(database::Pool& pool) {
  auto connection = pool.acquire();
  if (!connection) return std::unexpected(connection.error());
  auto& c = **connection;

  // One query fetches all the titles up front, so the lookup made while receipt rows are being
  // read needs no query of its own.
  std::unordered_map<std::string, std::string> titles;
  {
    struct Title {
      std::string id;
      std::string title;
    };
    auto rows = c.fetch_all<Title>("SELECT id, title FROM meetings", {}, [](const Row& row) -> DbResult<Title> {
      auto id = row.text("id");
      if (!id) return std::unexpected(id.error());
      auto title = row.text("title");
      if (!title) return std::unexpected(title.error());
      return Title{std::move(*id), std::move(*title)};
    });
    if (!rows) return std::unexpected(rows.error());
    for (auto& row : *rows) titles.emplace(std::move(row.id), std::move(row.title));
  }
  // Holds `titles` by reference, so it must not outlive this function.
  const TitleLookup title_of = [&titles](const std::string& meeting_id) {
    const auto it = titles.find(meeting_id);
    return it == titles.end() ? std::string(kSessionRemoved) : it->second;
  };
  // The rowid settles equal times: of two receipts with the same `applied_at`, rowid 9 comes
  // before rowid 8.
  return c.fetch_all<ErasureReceipt>("SELECT * FROM erasure_receipts ORDER BY applied_at DESC, rowid DESC", {},
                                     [&](const Row& row) { return receipt_from_row(row, title_of); });
}

// Goes through the full list, so the receipt carries the same looked-up titles as there, at the
// cost of reading every receipt for one.
DbResult<std::optional<ErasureReceipt>> get_receipt(database::Pool& pool, std::string_view id) {
  auto receipts = list_receipts(pool);
  if (!receipts) return std::unexpected(receipts.error());
  for (auto& receipt : *receipts) {
    if (receipt.id == id) return std::optional<ErasureReceipt>(std::move(receipt));
  }
  return std::optional<ErasureReceipt>{};
}

DbResult<void> note_pages_left(database::Pool& pool, std::string_view id) {
  auto connection = pool.acquire();
  if (!connection) return std::unexpected(connection.error());
  // Sets the count to 1 instead of adding to it, so noting the same receipt twice changes nothing
  // more. An id without a receipt matches no row and still counts as success.
  auto counted = (*connection)->execute("UPDATE erasure_receipts SET pages_left = 1, complete = 0 WHERE id = ?", {id});
  if (!counted) return std::unexpected(counted.error());
  return {};
}

// Works only while `pages_left` is above 0, so a second answer cannot overwrite `complete`. With
// `complete` true, a receipt whose `cut_off` is 0 ends as 1 and one whose `cut_off` is 1 ends as
// 0.
DbResult<void> note_pages_answered(database::Pool& pool, std::string_view id, bool complete) {
  auto connection = pool.acquire();
  if (!connection) return std::unexpected(connection.error());
  // A request cut off before its follow-up ended stays unfinished, whatever the pages answer.
  auto stored = (*connection)->execute("UPDATE erasure_receipts SET pages_left = 0, complete = (? AND cut_off = 0) WHERE id = ? AND pages_left > 0",
                                       {static_cast<std::int64_t>(complete), id});
  if (!stored) return std::unexpected(stored.error());
  return {};
}

DbResult<void> note_cut_off_after(database::Pool& pool, std::int64_t row) {
  auto connection = pool.acquire();
  if (!connection) return std::unexpected(connection.error());
  // The comparison is strict: with `row` 7, receipts from rowid 8 on are marked and 7 keeps its
  // state. `cut_off` is what `note_pages_answered` checks later, so lowering `complete` alone
  // would not last.
  auto lowered = (*connection)->execute("UPDATE erasure_receipts SET complete = 0, cut_off = 1 WHERE rowid > ?", {row});
  if (!lowered) return std::unexpected(lowered.error());
  return {};
}

}  // namespace brisel_core::settings::privacy::erasure
