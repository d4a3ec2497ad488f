/*
 * Carries a meeting's extras between JSON, the C++ records and the rows of four tables. JSON comes
 * in through `parse` or the nlohmann hooks, which both end in `RecordingExtras::from_json`; each
 * reader there stops at its first error. It goes out through `write_json` methods that append to a
 * string the caller owns. `load` reads the tables one query at a time, while `save` replaces their
 * rows in a single transaction, and the consent participants sit in their row as JSON text. Errors
 * travel as `std::expected` values until the nlohmann hooks turn a reader's error into an
 * exception.
 */
#include "database/repositories/recording_extras.h"

#include <nlohmann/json.hpp>

#include "database/models/json_reader.h"
#include "database/models/json_writer.h"
#include "text/unicode.h"
#include "text/uuid.h"

namespace brisel_core::database::repositories::recording_extras {
namespace {

namespace json = models::json;
using json::ReadResult;
using json::RecordReader;

// Wraps a failed field read's text in the result type of the record being built. `T` has to be
// named at the call, since the argument does not reveal it.
template <typename T>
std::expected<T, std::string> fail(const ReadResult& result) {
  return std::unexpected(result.error());
}

// In this reader and the ones below, the index given to each read is the key's position in the
// list passed to `open`, so reordering that list means renumbering the reads.
std::expected<Marker, std::string> read_marker(const nlohmann::json& value) {
  auto fields = RecordReader::open(value, "Marker", {"t"}, 1);
  if (!fields) return std::unexpected(fields.error());
  Marker marker;
  if (auto r = fields->real(0, marker.t); !r) return fail<Marker>(r);
  return marker;
}

std::expected<Gap, std::string> read_gap(const nlohmann::json& value) {
  auto fields = RecordReader::open(value, "Gap", {"t", "duration", "reason"}, 3);
  if (!fields) return std::unexpected(fields.error());
  Gap gap;
  if (auto r = fields->real(0, gap.t); !r) return fail<Gap>(r);
  if (auto r = fields->real(1, gap.duration); !r) return fail<Gap>(r);
  if (auto r = fields->text(2, gap.reason); !r) return fail<Gap>(r);
  return gap;
}

std::expected<ConsentParticipant, std::string> read_participant(const nlohmann::json& value) {
  auto fields = RecordReader::open(value, "ConsentParticipant", {"name", "agreed"}, 2);
  if (!fields) return std::unexpected(fields.error());
  ConsentParticipant participant;
  if (auto r = fields->text(0, participant.name); !r) return fail<ConsentParticipant>(r);
  if (auto r = fields->boolean(1, participant.agreed); !r) return fail<ConsentParticipant>(r);
  return participant;
}

// Gives a complete JSON array, "[]" for no items. How an element is written is chosen at compile
// time: by its own `write_json` if it has one (TypedNote does), else by its type. The last branch
// takes whatever remains, today ConsentParticipant, so a new element type needs its own
// `write_json` or its own branch before it.
template <typename T>
std::string list_json(const std::vector<T>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    if constexpr (requires { items[i].write_json(out); }) {
      items[i].write_json(out);
    } else if constexpr (std::is_same_v<T, Marker>) {
      json::ObjectWriter(out).real("t", items[i].t).close();
    } else if constexpr (std::is_same_v<T, Gap>) {
      json::ObjectWriter(out).real("t", items[i].t).real("duration", items[i].duration).text("reason", items[i].reason).close();
    } else {
      json::ObjectWriter(out).text("name", items[i].name).boolean("agreed", items[i].agreed).close();
    }
  }
  out.push_back(']');
  return out;
}

// Takes pointers so that `tally` copies no names; the strings must outlive the call.
std::string join(const std::vector<const std::string*>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += *names[i];
  }
  return out;
}

// Runs one statement and reads every row with `map`.
template <typename T, typename Map>
DbResult<std::vector<T>> fetch(Pool& pool, std::string_view sql, std::string_view meeting_id, Map map) {
  // Each call takes its own connection and gives it back on return, so `load` never holds two at
  // once.
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  return (*conn)->fetch_all<T>(sql, {meeting_id}, map);
}

}  // namespace

// The text is kept as it came, blank or padded; trimming and dropping happen only in `save`.
std::expected<TypedNote, std::string> TypedNote::from_json(const nlohmann::json& value) {
  auto fields = RecordReader::open(value, "TypedNote", {"t", "text"}, 2);
  if (!fields) return std::unexpected(fields.error());
  TypedNote note;
  if (auto r = fields->real(0, note.t); !r) return fail<TypedNote>(r);
  if (auto r = fields->text(1, note.text); !r) return fail<TypedNote>(r);
  return note;
}

void TypedNote::write_json(std::string& out) const { json::ObjectWriter(out).real("t", t).text("text", text).close(); }

DbResult<ConsentRow> ConsentRow::from_row(const Row& row) {
  ConsentRow out;
  // The five text columns share one loop, each name paired with the member it fills. The first
  // column that cannot be read ends the function with its error, and the half-filled row is
  // dropped.
  for (auto [column, field] : {std::pair{"announced_at", &out.announced_at}, std::pair{"region", &out.region},
                               std::pair{"language", &out.language}, std::pair{"wording", &out.wording},
                               std::pair{"participants", &out.participants}}) {
    auto value = row.text(column);
    if (!value) return std::unexpected(value.error());
    *field = std::move(*value);
  }
  auto strict = row.boolean("strict");
  if (!strict) return std::unexpected(strict.error());
  out.strict = *strict;
  return out;
}

ConsentRecord ConsentRecord::from_row(const ConsentRow& row) {
  ConsentRecord record{row.announced_at, row.region, row.language, row.wording, row.strict, {}};
  // A damaged list costs the list, never the record.
  if (auto parsed = json::parse_strict(row.participants); parsed && parsed->is_array()) {
    // Collected aside and handed over only when every element was readable. For
    // [{"name":"Ann","agreed":true},{"name":"Bo"}] the second element lacks "agreed", so the
    // record gets no participants at all. Keeping Ann alone would make `tally` say "Everyone
    // agreed: Ann".
    std::vector<ConsentParticipant> participants;
    bool whole = true;
    for (const auto& element : *parsed) {
      auto participant = read_participant(element);
      if (!participant) {
        whole = false;
        break;
      }
      participants.push_back(std::move(*participant));
    }
    if (whole) record.participants = std::move(participants);
  }
  return record;
}

std::expected<ConsentRecord, std::string> ConsentRecord::from_json(const nlohmann::json& value) {
  // The 4 covers the leading texts. `strict` and `participants` come after it and start out in the
  // record as false and an empty list.
  auto fields = RecordReader::open(value, "ConsentRecord", {"announcedAt", "region", "language", "wording", "strict", "participants"}, 4);
  if (!fields) return std::unexpected(fields.error());
  ConsentRecord record;
  if (auto r = fields->text(0, record.announced_at); !r) return fail<ConsentRecord>(r);
  if (auto r = fields->text(1, record.region); !r) return fail<ConsentRecord>(r);
  if (auto r = fields->text(2, record.language); !r) return fail<ConsentRecord>(r);
  if (auto r = fields->text(3, record.wording); !r) return fail<ConsentRecord>(r);
  if (auto r = fields->optional_boolean(4, record.strict); !r) return fail<ConsentRecord>(r);
  if (auto r = fields->list(5, false, record.participants, read_participant); !r) return fail<ConsentRecord>(r);
  return record;
}

void ConsentRecord::write_json(std::string& out) const {
  json::ObjectWriter w(out);
  w.text("announcedAt", announced_at).text("region", region).text("language", language).text("wording", wording).boolean("strict", strict);
  // `list_json` returns finished JSON, so it goes in raw; written as a text it would become a
  // quoted string.
  w.raw("participants", list_json(participants));
  w.close();
}

std::optional<std::string> ConsentRecord::tally() const {
  if (participants.empty()) return std::nullopt;
  std::vector<const std::string*> agreed;
  std::vector<const std::string*> declined;
  // Both lists point into `participants` and keep its order, so the names come out as they were
  // listed.
  for (const auto& p : participants) (p.agreed ? agreed : declined).push_back(&p.name);
  if (declined.empty()) return "Everyone agreed: " + join(agreed);
  std::string line = "Agreed: " + std::to_string(agreed.size()) + " of " + std::to_string(participants.size());
  // The bracket is left out when nobody agreed: Bo and Cy both declining gives "Agreed: 0 of 2 ·
  // Did not agree: Bo, Cy".
  if (!agreed.empty()) line += " (" + join(agreed) + ")";
  return line + " \u00B7 Did not agree: " + join(declined);
}

std::expected<RecordingExtras, std::string> RecordingExtras::from_json(const nlohmann::json& value) {
  auto fields = RecordReader::open(value, "RecordingExtras", {"consent", "markers", "gaps", "notes"}, 0);
  if (!fields) return std::unexpected(fields.error());
  RecordingExtras extras;
  // A missing consent and a null one both leave the bundle without a record, so the null that
  // `write_json` puts there reads back as the same state.
  if (const nlohmann::json* consent = fields->find(0); consent && !consent->is_null()) {
    auto record = ConsentRecord::from_json(*consent);
    if (!record) return std::unexpected(record.error());
    extras.consent = std::move(*record);
  }
  if (auto r = fields->list(1, false, extras.markers, read_marker); !r) return fail<RecordingExtras>(r);
  if (auto r = fields->list(2, false, extras.gaps, read_gap); !r) return fail<RecordingExtras>(r);
  if (auto r = fields->list(3, false, extras.notes, TypedNote::from_json); !r) return fail<RecordingExtras>(r);
  return extras;
}

std::expected<RecordingExtras, std::string> RecordingExtras::parse(std::string_view text) {
  // The strict parse has to work on the text: a parsed nlohmann object holds each key once, so
  // `from_json` alone could not notice that a key was given twice.
  auto value = json::parse_strict(text);
  if (!value) return std::unexpected(value.error());
  return from_json(*value);
}

void RecordingExtras::write_json(std::string& out) const {
  json::ObjectWriter w(out);
  std::string consent_json = "null";
  if (consent) {
    // The record's `write_json` appends, so the default must go first; otherwise the value would
    // read null{...}.
    consent_json.clear();
    consent->write_json(consent_json);
  }
  w.raw("consent", consent_json).raw("markers", list_json(markers)).raw("gaps", list_json(gaps)).raw("notes", list_json(notes));
  w.close();
}

std::string RecordingExtras::to_json() const { return json::to_json(*this); }

DbResult<RecordingExtras> RecordingExtrasRepository::load(Pool& pool, std::string_view meeting_id) {
  RecordingExtras extras;
  auto consent = fetch<ConsentRow>(pool, "SELECT announced_at, region, language, wording, strict, participants FROM meeting_consent WHERE meeting_id = ?",
                                   meeting_id, ConsentRow::from_row);
  if (!consent) return std::unexpected(consent.error());
  // `save` writes at most one consent row for a meeting, so the first row is the whole answer.
  if (!consent->empty()) extras.consent = ConsentRecord::from_row(consent->front());

  auto markers = fetch<Marker>(pool, "SELECT t FROM meeting_markers WHERE meeting_id = ? ORDER BY t", meeting_id, [](const Row& r) -> DbResult<Marker> {
    auto t = r.real("t");
    if (!t) return std::unexpected(t.error());
    return Marker{*t};
  });
  if (!markers) return std::unexpected(markers.error());
  extras.markers = std::move(*markers);

  auto gaps = fetch<Gap>(pool, "SELECT t, duration, reason FROM meeting_gaps WHERE meeting_id = ? ORDER BY t", meeting_id,
                         [](const Row& r) -> DbResult<Gap> {
                           auto t = r.real("t");
                           if (!t) return std::unexpected(t.error());
                           auto duration = r.real("duration");
                           if (!duration) return std::unexpected(duration.error());
                           auto reason = r.text("reason");
                           if (!reason) return std::unexpected(reason.error());
                           return Gap{*t, *duration, std::move(*reason)};
                         });
  if (!gaps) return std::unexpected(gaps.error());
  extras.gaps = std::move(*gaps);

  // `t < 0` is false for timed notes, and false sorts before true: times 12, -1 and 3 come out as
  // 3, 12, -1. Notes from `add_session_note` all tie at -1, where `created_at` puts the older
  // first.
  auto notes = fetch<TypedNote>(pool, "SELECT t, text FROM meeting_typed_notes WHERE meeting_id = ? ORDER BY (t < 0), t, created_at", meeting_id,
                                [](const Row& r) -> DbResult<TypedNote> {
                                  auto t = r.real("t");
                                  if (!t) return std::unexpected(t.error());
                                  auto text = r.text("text");
                                  if (!text) return std::unexpected(text.error());
                                  return TypedNote{*t, std::move(*text)};
                                });
  if (!notes) return std::unexpected(notes.error());
  extras.notes = std::move(*notes);
  return extras;
}

DbResult<void> RecordingExtrasRepository::save(Pool& pool, std::string_view meeting_id, const RecordingExtras& extras) {
  const auto now = now_utc();
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // An error returned from this callback is what makes the transaction undo the deletes and
  // inserts before it. Each statement's result is therefore checked; an ignored failure would end
  // in success with rows missing.
  return (*conn)->transaction([&](Connection& c) -> DbResult<void> {
    // The deletes run for all four tables whatever `extras` holds, which is how a part that is now
    // empty disappears. A table name cannot be a bound parameter, so it comes from this fixed
    // list, while the meeting id is bound.
    for (std::string_view table : {"meeting_markers", "meeting_gaps", "meeting_typed_notes", "meeting_consent"}) {
      if (auto done = c.execute("DELETE FROM " + std::string(table) + " WHERE meeting_id = ?", {meeting_id}); !done) {
        return std::unexpected(done.error());
      }
    }
    // The consent row is found by its meeting id and gets no id of its own. Its participants are
    // stored in the form that `ConsentRecord::from_row` reads back.
    if (const auto& consent = extras.consent) {
      auto done = c.execute(
          "INSERT INTO meeting_consent (meeting_id, announced_at, region, language, wording, strict, participants, created_at) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
          {meeting_id, consent->announced_at, consent->region, consent->language, consent->wording, consent->strict,
           list_json(consent->participants), now});
      if (!done) return std::unexpected(done.error());
    }
    // Markers, gaps and notes get a fresh id at every save, so a row id from before a save must
    // not be kept as a reference.
    for (const auto& marker : extras.markers) {
      auto done = c.execute("INSERT INTO meeting_markers (id, meeting_id, t, created_at) VALUES (?, ?, ?, ?)",
                            {text::new_uuid_v4(), meeting_id, marker.t, now});
      if (!done) return std::unexpected(done.error());
    }
    for (const auto& gap : extras.gaps) {
      auto done = c.execute("INSERT INTO meeting_gaps (id, meeting_id, t, duration, reason, created_at) VALUES (?, ?, ?, ?, ?, ?)",
                            {text::new_uuid_v4(), meeting_id, gap.t, gap.duration, gap.reason, now});
      if (!done) return std::unexpected(done.error());
    }
    for (const auto& note : extras.notes) {
      const auto trimmed = text::trim_unicode_space(note.text);
      // "   " is skipped and "  hi " is stored as "hi". `extras` itself is not changed, so the
      // caller's copy differs from the stored notes until it loads again.
      if (trimmed.empty()) continue;
      auto done = c.execute("INSERT INTO meeting_typed_notes (id, meeting_id, t, text, created_at) VALUES (?, ?, ?, ?, ?)",
                            {text::new_uuid_v4(), meeting_id, note.t, trimmed, now});
      if (!done) return std::unexpected(done.error());
    }
    return {};
  });
}

DbResult<TypedNote> RecordingExtrasRepository::add_session_note(Pool& pool, std::string_view meeting_id, std::string_view text) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // The time -1 is what places the note after the timed ones in `load`. `save` replaces such notes
  // too, so a bundle saved later must contain this one for it to stay.
  auto done = (*conn)->execute("INSERT INTO meeting_typed_notes (id, meeting_id, t, text, created_at) VALUES (?, ?, ?, ?, ?)",
                               {brisel_core::text::new_uuid_v4(), meeting_id, -1.0, text, now_utc()});
  if (!done) return std::unexpected(done.error());
  return TypedNote{-1.0, std::string(text)};
}

// Goes through the text form so that the fields are written in one place only. The nlohmann object
// orders its keys itself; the field order holds only for the text from `to_json`.
void to_json(nlohmann::json& j, const RecordingExtras& value) { j = nlohmann::json::parse(value.to_json()); }

void from_json(const nlohmann::json& j, RecordingExtras& value) {
  auto read = RecordingExtras::from_json(j);
  // `throw_read_error` must not return, since `read` is dereferenced right after it. `value` is
  // assigned only after a complete read, so a failed one leaves the caller's object as it was.
  if (!read) json::throw_read_error(read.error());
  value = std::move(*read);
}

// Takes the same route through the text as the bundle does, so a single note and one inside a
// bundle have the same fields.
void to_json(nlohmann::json& j, const TypedNote& value) {
  std::string out;
  value.write_json(out);
  j = nlohmann::json::parse(out);
}

void from_json(const nlohmann::json& j, TypedNote& value) {
  auto read = TypedNote::from_json(j);
  // As for the bundle, the throw comes before `value` is touched.
  if (!read) json::throw_read_error(read.error());
  value = std::move(*read);
}

}  // namespace brisel_core::database::repositories::recording_extras
