/*
 * Builds one meeting's history from several tables as timed events with a JSON detail each, and
 * writes them out as JSON text. build_trail reads the meeting row first, since its parsed instants
 * are the fallbacks for the later steps, then runs the steps one by one over a shared Trail. A
 * step appends nothing when it has nothing to tell, and the first failure ends the build without a
 * partial result. The order of the steps matters because the closing sort by time is stable, so
 * events that tie stay as they were added.
 */
#include "settings/privacy/audit.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "partial/coverage.h"
#include "recording/metadata_file.h"
#include "settings/privacy/privacy.h"
#include "settings/privacy/record.h"
#include "text/unicode.h"

namespace brisel_core::settings::privacy::audit {
namespace {

using database::Connection;
using database::DbError;
using database::DbResult;
using database::DateTimeUtc;
using database::Row;
using nlohmann::json;

// Goes before database errors only; a meeting that is not found and a coverage failure are
// reported without it.
constexpr std::string_view kFailed = "Failed to load the audit trail: ";
// The last resort for a delivery that has neither a usable webhook name nor a URL, as when the
// join finds no webhook row.
constexpr std::string_view kRemovedDestination = "A destination that was removed";

// A column the trail must have: NULL is as wrong as a missing column or another type.
DbResult<std::string> required_text(const Row& row, std::string_view column) {
  // The result has two layers: the outer one fails when the column cannot be read as text, the
  // inner one is empty when the column is NULL.
  auto value = row.optional_text(column);
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::unexpected(DbError::column_decode(std::string(column), "unexpected null; the field wants TEXT"));
  return std::move(**value);
}

// Makes NULL an error instead of a zero, so a count or flag of 0 in the trail is one the query
// really returned.
DbResult<std::int64_t> required_integer(const Row& row, std::string_view column) {
  auto value = row.optional_integer(column);
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::unexpected(DbError::column_decode(std::string(column), "unexpected null; the field wants INTEGER"));
  return **value;
}

// Returning a bare std::unexpected lets the same helper serve functions with different value
// types, as long as their error is a string.
std::unexpected<std::string> db_failure(const DbError& error) { return std::unexpected(std::string(kFailed) + error.display()); }

// Missing, empty and white-space-only texts all count as blank.
bool blank(const std::optional<std::string>& text) { return !text || text::trim_unicode_space(*text).empty(); }

// Keeps the key in the detail with a null value, so a consumer finds the same keys whether or not
// the text was stored. An empty string stays "" and does not become null.
json optional_json(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

// The meeting's row and the instants every later step falls back to.
struct Meeting {
  // The columns as stored. None is required, so a NULL in one of them does not fail the read; the
  // times stay text until build_trail parses them.
  std::optional<std::string> created_at, started_at, ended_at, source, platform, diarization_status, folder_path, transcription_error;
  // Filled in by build_trail after the read, not by read_meeting. It must be set before any step
  // runs, as it is the fallback that has no further fallback.
  DateTimeUtc created{};
  // Empty both when the column is NULL and when its text does not parse; the same holds for the
  // end below.
  std::optional<DateTimeUtc> started;
  std::optional<DateTimeUtc> ended;
};

// Each step appends in its turn; the sequence number is the position.
class Trail {
 public:
  // The callers' brace lists turn into JSON objects because each element is a pair that begins
  // with a string. The replace handler is needed since the default one throws on invalid UTF-8,
  // and the indent of -1 gives compact text.
  void add(DateTimeUtc at, AuditKind kind, const json& detail) {
    // Stored texts need not be valid UTF-8; the trail shows them with replacement characters.
    events_.push_back(AuditEvent{at, kind, detail.dump(-1, ' ', false, json::error_handler_t::replace)});
  }
  // Callable only on an expiring Trail, because it moves the events out and leaves nothing to add
  // to.
  std::vector<AuditEvent> ordered() && {
    // Compares times alone. A consent without a readable time takes the start's instant, and
    // stability is what keeps it behind the start event.
    std::stable_sort(events_.begin(), events_.end(), [](const AuditEvent& a, const AuditEvent& b) { return a.at < b.at; });
    return std::move(events_);
  }

 private:
  std::vector<AuditEvent> events_;
};

// An instant read from a stored text, else the fallback.
DateTimeUtc at_or(const std::optional<std::string>& text, DateTimeUtc fallback) {
  if (!text) return fallback;
  return parse_ts(*text).value_or(fallback);
}

// Unlike at_or, leaves a failed parse visible, so that each step can choose its own fallback.
std::optional<DateTimeUtc> instant(const std::optional<std::string>& text) { return text ? parse_ts(*text) : std::nullopt; }

// Has three outcomes: an error, an empty optional when no meeting has this id, or the row with
// only its text fields filled.
DbResult<std::optional<Meeting>> read_meeting(Connection& c, std::string_view id) {
  return c.fetch_optional<Meeting>(
      "SELECT created_at, started_at, ended_at, source, platform, diarization_status, folder_path, transcription_error FROM meetings WHERE id = ?",
      {id}, [](const Row& row) -> DbResult<Meeting> {
        Meeting m;
        // Ties each field to its column. A name used here must also stand in the SELECT list
        // above.
        const std::pair<std::optional<std::string>*, std::string_view> columns[] = {
            {&m.created_at, "created_at"},   {&m.started_at, "started_at"},
            {&m.ended_at, "ended_at"},       {&m.source, "source"},
            {&m.platform, "platform"},       {&m.diarization_status, "diarization_status"},
            {&m.folder_path, "folder_path"}, {&m.transcription_error, "transcription_error"},
        };
        for (auto [field, column] : columns) {
          auto value = row.optional_text(column);
          if (!value) return std::unexpected(value.error());
          *field = std::move(*value);
        }
        return m;
      });
}

void started(Trail& trail, const Meeting& m) {
  // Ends up with no element or one. Without a folder or a detected language the detail carries an
  // empty array, not null.
  json languages = json::array();
  if (!blank(m.folder_path)) {
    if (auto language = detected_language(*m.folder_path)) languages.push_back(*language);
  }
  // The default source applies to NULL only; an empty stored source is passed on as it is.
  trail.add(m.started.value_or(m.created), AuditKind::Started,
            {{"source", m.source.value_or("recording")}, {"platform", optional_json(m.platform)}, {"languages", std::move(languages)}});
}

// Adds at most one event. A meeting without a consent row is normal and gives success with nothing
// added.
DbResult<void> consent(Connection& c, Trail& trail, std::string_view id, const Meeting& m) {
  struct Row_ {
    std::optional<std::string> announced_at;
    std::string region, language, participants;
    bool strict = false;
  };
  auto row = c.fetch_optional<Row_>("SELECT announced_at, region, language, strict, participants FROM meeting_consent WHERE meeting_id = ?", {id},
                                    [](const Row& r) -> DbResult<Row_> {
                                      Row_ out;
                                      auto announced = r.optional_text("announced_at");
                                      if (!announced) return std::unexpected(announced.error());
                                      out.announced_at = std::move(*announced);
                                      // Spelling out std::pair on the first entry fixes the
                                      // element type of the list; the plain braces after it are
                                      // converted to that type.
                                      for (auto [field, column] : {std::pair{&out.region, "region"}, {&out.language, "language"}, {&out.participants, "participants"}}) {
                                        auto value = required_text(r, column);
                                        if (!value) return std::unexpected(value.error());
                                        *field = std::move(*value);
                                      }
                                      auto strict = required_integer(r, "strict");
                                      if (!strict) return std::unexpected(strict.error());
                                      // Any stored value other than 0 counts as strict.
                                      out.strict = *strict != 0;
                                      return out;
                                    });
  if (!row) return std::unexpected(row.error());
  if (!*row) return {};
  const Row_& r = **row;
  // With exceptions turned off, text that is not JSON gives a discarded value. That is no array,
  // so the counts stay 0 and the event is still added.
  const json people = json::parse(r.participants, nullptr, false);
  std::int64_t count = 0;
  std::int64_t agreed = 0;
  if (people.is_array()) {
    count = static_cast<std::int64_t>(people.size());
    for (const auto& person : people) {
      // Only the JSON boolean true counts: [{"agreed":true},{"agreed":1},"x"] gives 3 participants
      // and 1 agreed. The contains test has to come first, because reading a missing key of a
      // const object is not allowed.
      if (person.is_object() && person.contains("agreed") && person["agreed"] == json(true)) ++agreed;
    }
  }
  // A null for agreed means that no participants could be counted, while 0 means that some are
  // listed and none agreed. The time falls back to the meeting's start, then to its creation.
  trail.add(at_or(r.announced_at, m.started.value_or(m.created)), AuditKind::Consent,
            {{"region", r.region},
             {"language", r.language},
             {"strict", r.strict},
             {"participants", count},
             {"agreed", count == 0 ? json(nullptr) : json(agreed)}});
  return {};
}

// The coverage's failure text is passed on unchanged.
std::expected<void, std::string> transcribed(database::Pool& pool, Trail& trail, std::string_view id, const Meeting& m) {
  struct Lines {
    std::int64_t count = 0;
    std::optional<std::string> latest;
  };
  // The lambda limits the connection to this one read, so it is not still held when load_coverage
  // below goes to work with the pool.
  DbResult<Lines> lines = [&]() -> DbResult<Lines> {
    auto c = pool.acquire();
    if (!c) return std::unexpected(c.error());
    // An aggregate without GROUP BY gives one row even for a meeting without lines, with a count
    // of 0 and a NULL latest; fetch_one therefore has its row.
    return (*c)->fetch_one<Lines>("SELECT count(*) AS n, max(timestamp) AS latest FROM transcripts WHERE meeting_id = ?", {id},
                                  [](const Row& r) -> DbResult<Lines> {
                                    auto n = r.integer("n");
                                    if (!n) return std::unexpected(n.error());
                                    auto latest = r.optional_text("latest");
                                    if (!latest) return std::unexpected(latest.error());
                                    return Lines{*n, std::move(*latest)};
                                  });
  }();
  if (!lines) return db_failure(lines.error());
  auto coverage = partial::load_coverage(pool, id);
  if (!coverage) return std::unexpected(coverage.error());
  const std::optional<std::string> failure = blank(m.transcription_error) ? std::nullopt : m.transcription_error;
  // With no lines and no recorded failure there was no transcription to report, so no event is
  // added.
  if (lines->count == 0 && !failure) return {};
  // Stored lines outweigh a recorded failure: 40 lines together with an error text give "partial"
  // or "complete", depending on coverage, and the error still appears under "failure". Only a
  // failure without any lines gives "failed".
  const std::string status = lines->count == 0 ? "failed" : coverage->partial ? "partial" : "complete";
  // Falls from the meeting's end to the latest line's time and then to the creation time; the
  // start is not consulted.
  const DateTimeUtc at = m.ended ? *m.ended : at_or(lines->latest, m.created);
  trail.add(at, AuditKind::Transcribed,
            {{"lines", lines->count},
             {"status", status},
             {"diarization", optional_json(m.diarization_status)},
             {"failure", optional_json(failure)},
             {"coveredUntil", coverage->covered_until ? json(*coverage->covered_until) : json(nullptr)},
             {"provider", nullptr},
             {"model", nullptr}});
  return {};
}

// Sums up all corrections in one event placed at the latest of them, rather than adding one event
// for each edit.
DbResult<void> edited(Connection& c, Trail& trail, std::string_view id, const Meeting& m) {
  struct Edits {
    std::int64_t count = 0, texts = 0, speakers = 0;
    std::optional<std::string> latest;
  };
  // count(text) and count(speaker_id) skip NULLs, and one row may count in both. Three rows, of
  // which two have a text and two a speaker, give 3 lines, 2 text corrections and 2 speaker
  // changes.
  auto edits = c.fetch_one<Edits>(
      "SELECT count(*) AS n, count(text) AS texts, count(speaker_id) AS speakers, max(created_at) AS latest FROM transcript_edits WHERE meeting_id = ?",
      {id}, [](const Row& r) -> DbResult<Edits> {
        Edits e;
        for (auto [field, column] : {std::pair{&e.count, "n"}, {&e.texts, "texts"}, {&e.speakers, "speakers"}}) {
          auto value = r.integer(column);
          if (!value) return std::unexpected(value.error());
          *field = *value;
        }
        auto latest = r.optional_text("latest");
        if (!latest) return std::unexpected(latest.error());
        e.latest = std::move(*latest);
        return e;
      });
  if (!edits) return std::unexpected(edits.error());
  // The aggregate returns a row even without edits, so this test, not a missing row, tells that
  // there were none.
  if (edits->count == 0) return {};
  trail.add(at_or(edits->latest, m.created), AuditKind::Edited,
            {{"lines", edits->count}, {"textCorrections", edits->texts}, {"speakerChanges", edits->speakers}});
  return {};
}

// The provider and model come from the outcome's chunk row, the notes from the typed notes and a
// non-blank notes text; a processing time stored as anything but a number gives no seconds.
constexpr std::string_view kOutcome =
    "SELECT sp.status AS status, sp.updated_at AS updated_at, sp.end_time AS end_time, "
    "CASE WHEN typeof(sp.processing_time) IN ('integer', 'real') THEN CAST(sp.processing_time AS REAL) END AS seconds, "
    "(SELECT model FROM transcript_chunks WHERE meeting_id = ?1) AS provider, "
    "(SELECT model_name FROM transcript_chunks WHERE meeting_id = ?1) AS model, "
    "(SELECT count(*) FROM meeting_typed_notes WHERE meeting_id = ?1) + "
    "(SELECT count(*) FROM meeting_notes WHERE meeting_id = ?1 AND trim(notes_markdown) != '') AS notes "
    "FROM summary_processes sp WHERE sp.meeting_id = ?1";

DbResult<void> outcome_written(Connection& c, Trail& trail, std::string_view id, const Meeting& m) {
  struct Outcome {
    std::string status;
    std::optional<std::string> updated_at, end_time, provider, model;
    std::optional<double> seconds;
    std::int64_t notes = 0;
  };
  auto row = c.fetch_optional<Outcome>(kOutcome, {id}, [](const Row& r) -> DbResult<Outcome> {
    Outcome o;
    auto status = required_text(r, "status");
    if (!status) return std::unexpected(status.error());
    o.status = std::move(*status);
    for (auto [field, column] : {std::pair{&o.updated_at, "updated_at"}, {&o.end_time, "end_time"}, {&o.provider, "provider"}, {&o.model, "model"}}) {
      auto value = r.optional_text(column);
      if (!value) return std::unexpected(value.error());
      *field = std::move(*value);
    }
    auto seconds = r.optional_real("seconds");
    if (!seconds) return std::unexpected(seconds.error());
    o.seconds = *seconds;
    // The column is a sum of two counts, which SQL never makes NULL, so requiring a value costs no
    // valid row.
    auto notes = required_integer(r, "notes");
    if (!notes) return std::unexpected(notes.error());
    o.notes = *notes;
    return o;
  });
  if (!row) return std::unexpected(row.error());
  if (!*row) return {};
  Outcome& o = **row;
  // An empty provider is made to look like a missing one, so that it shows as null and is not
  // looked up below. The same goes for the model.
  if (o.provider && o.provider->empty()) o.provider.reset();
  if (o.model && o.model->empty()) o.model.reset();
  // Ignores ASCII case, so "COMPLETED" also selects the end time. Any other status, or a completed
  // one without an end time, uses updated_at.
  const bool completed = text::ascii_lower(o.status) == "completed";
  // An end time that does not read falls back to the creation time, not to updated_at.
  const std::optional<std::string>& job_end = completed && o.end_time ? o.end_time : o.updated_at;
  // Has three states: true, false, or null when there is no provider or its name is not a known
  // one.
  json on_device = nullptr;
  if (o.provider) {
    if (auto local = provider_on_device(*o.provider)) on_device = *local;
  }
  // Seconds of zero or less are reported as null, so a number here is a positive duration.
  trail.add(at_or(job_end, m.created), AuditKind::OutcomeWritten,
            {{"status", text::to_lower(o.status)},
             {"provider", optional_json(o.provider)},
             {"model", optional_json(o.model)},
             {"onDevice", std::move(on_device)},
             {"notesMerged", o.notes},
             {"seconds", o.seconds && *o.seconds > 0 ? json(*o.seconds) : json(nullptr)}});
  return {};
}

// A meeting's deliveries: by their column, or by the compact member that names it in the payload.
constexpr std::string_view kDeliveries =
    "SELECT d.event_type AS event_type, d.payload_mode AS payload_mode, d.payload AS payload, d.status AS status, "
    "d.attempt_count AS attempt_count, d.response_status_code AS response_status_code, d.created_at AS created_at, "
    "d.delivered_at AS delivered_at, w.name AS name, w.url AS url "
    "FROM webhook_deliveries d LEFT JOIN webhooks w ON w.id = d.webhook_id "
    "WHERE d.meeting_id = ?1 OR instr(d.payload, '\"meeting_id\":\"' || ?1 || '\"') > 0 ORDER BY d.created_at ASC";

DbResult<void> outcome_sent(Connection& c, Trail& trail, std::string_view id, const Meeting& m) {
  // Read as rows of values first: payload_mode is required only where it is consulted.
  struct Delivery {
    std::string event_type, payload, status;
    std::optional<std::string> payload_mode, created_at, delivered_at, name, url;
    std::int64_t attempts = 0;
    std::optional<std::int64_t> status_code;
  };
  // The payload search looks for the exact text "meeting_id":"<id>" without a space after the
  // colon. A row that matches both by column and by payload still comes back once, since both
  // tests sit in one WHERE clause.
  auto rows = c.fetch_all<Delivery>(kDeliveries, {id}, [](const Row& r) -> DbResult<Delivery> {
    Delivery d;
    for (auto [field, column] : {std::pair{&d.event_type, "event_type"}, {&d.payload, "payload"}, {&d.status, "status"}}) {
      auto value = required_text(r, column);
      if (!value) return std::unexpected(value.error());
      *field = std::move(*value);
    }
    for (auto [field, column] : {std::pair{&d.payload_mode, "payload_mode"}, {&d.created_at, "created_at"}, {&d.delivered_at, "delivered_at"},
                                 {&d.name, "name"}, {&d.url, "url"}}) {
      auto value = r.optional_text(column);
      if (!value) return std::unexpected(value.error());
      *field = std::move(*value);
    }
    auto attempts = required_integer(r, "attempt_count");
    if (!attempts) return std::unexpected(attempts.error());
    d.attempts = *attempts;
    auto code = r.optional_integer("response_status_code");
    if (!code) return std::unexpected(code.error());
    d.status_code = *code;
    return d;
  });
  if (!rows) return std::unexpected(rows.error());
  for (const auto& d : *rows) {
    const json payload = json::parse(d.payload, nullptr, false);
    // A payload that does not parse does not fail the trail; the checks below then answer false or
    // turn to payload_mode.
    const bool parsed = !payload.is_discarded();
    // Also false for a payload that is valid JSON but no object, such as an array.
    auto has = [&](const char* member) { return parsed && payload.is_object() && payload.contains(member); };
    bool with_transcript = false;
    // Outcome events and all others name the transcript member differently. A payload that parses
    // is judged by what it contains, whatever payload_mode says; the mode decides only for an
    // outcome payload that cannot be parsed.
    if (d.event_type.starts_with("outcome.")) {
      if (parsed) {
        with_transcript = has("transcript");
      } else {
        if (!d.payload_mode) return std::unexpected(DbError::column_decode("payload_mode", "unexpected null; the field wants TEXT"));
        with_transcript = *d.payload_mode == "full_content";
      }
    } else {
      with_transcript = has("transcript_text");
    }
    std::optional<std::string> host;
    if (d.url) host = record::host_of(*d.url).value_or(*d.url);
    // Prefers the webhook's name, then the host, then the fixed phrase. A name of white space only
    // is passed over like a missing one.
    const std::string destination = !blank(d.name) ? *d.name : host ? *host : std::string(kRemovedDestination);
    // A delivered time that does not read falls back to the creation time, not to created_at.
    const std::optional<std::string>& when = d.status == "success" && d.delivered_at ? d.delivered_at : d.created_at;
    // Adds one event for each delivery row, whatever its status, so failed and waiting deliveries
    // show up too.
    trail.add(at_or(when, m.created), AuditKind::OutcomeSent,
              {{"destination", destination},
               {"host", optional_json(host)},
               {"event", d.event_type},
               {"sent", with_transcript ? "withTranscript" : "textOnly"},
               {"consentIncluded", has("consent")},
               {"status", d.status},
               {"attempts", d.attempts},
               {"statusCode", d.status_code ? json(*d.status_code) : json(nullptr)},
               {"trigger", nullptr}});
  }
  return {};
}

// Adds one event per erasure, so a meeting erased from twice shows both receipts.
DbResult<void> erased(Connection& c, Trail& trail, std::string_view id, const Meeting& m) {
  struct Erasure {
    std::string receipt_id, mode;
    std::optional<std::string> applied_at;
    std::int64_t lines = 0, mentions = 0, held = 0;
  };
  auto rows = c.fetch_all<Erasure>(
      "SELECT receipt_id, applied_at, mode, lines_removed, mentions_replaced, held FROM meeting_erasures WHERE meeting_id = ? ORDER BY applied_at ASC",
      {id}, [](const Row& r) -> DbResult<Erasure> {
        Erasure e;
        for (auto [field, column] : {std::pair{&e.receipt_id, "receipt_id"}, {&e.mode, "mode"}}) {
          auto value = required_text(r, column);
          if (!value) return std::unexpected(value.error());
          *field = std::move(*value);
        }
        auto applied = r.optional_text("applied_at");
        if (!applied) return std::unexpected(applied.error());
        e.applied_at = std::move(*applied);
        for (auto [field, column] : {std::pair{&e.lines, "lines_removed"}, {&e.mentions, "mentions_replaced"}, {&e.held, "held"}}) {
          auto value = required_integer(r, column);
          if (!value) return std::unexpected(value.error());
          *field = *value;
        }
        return e;
      });
  if (!rows) return std::unexpected(rows.error());
  for (const auto& e : *rows) {
    // Rows without a readable time all land on the creation instant, where the stable sort keeps
    // the order the query gave them.
    trail.add(at_or(e.applied_at, m.created), AuditKind::Erased,
              {{"mode", e.mode}, {"linesRemoved", e.lines}, {"mentionsReplaced", e.mentions}, {"held", e.held != 0}, {"receiptId", e.receipt_id}});
  }
  return {};
}

}  // namespace

// Leaving out a default case lets compilers warn when a new kind has no name here.
std::string_view kind_name(AuditKind kind) {
  switch (kind) {
    case AuditKind::Started: return "started";
    case AuditKind::Consent: return "consent";
    case AuditKind::Transcribed: return "transcribed";
    case AuditKind::Edited: return "edited";
    case AuditKind::OutcomeWritten: return "outcomeWritten";
    case AuditKind::OutcomeSent: return "outcomeSent";
    case AuditKind::Erased: return "erased";
  }
  // Reached only by a value that is none of the enumerators.
  return "started";
}

// Pastes its parts in without escaping. That works because the kind names need none and detail is
// already a serialized object; putting plain text into detail would break the output.
void AuditEvent::write_json(std::string& out) const {
  out += "{\"at\":\"";
  out += database::to_db_text(at);
  out += "\",\"kind\":\"";
  out += kind_name(kind);
  out += "\",\"detail\":";
  out += detail;
  out += '}';
}

// An empty list gives "[]".
std::string trail_json(const std::vector<AuditEvent>& events) {
  std::string out = "[";
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i > 0) out += ',';
    events[i].write_json(out);
  }
  out += ']';
  return out;
}

// Each step takes its own connection, so rows may change between two steps and the trail can mix
// states.
std::expected<std::vector<AuditEvent>, std::string> build_trail(database::Pool& pool, std::string_view meeting_id, const sync::Clock& clock) {
  Meeting m;
  Trail trail;
  {
    // The inner block gives this connection back before the steps ask the pool for theirs.
    auto connection = pool.acquire();
    if (!connection) return db_failure(connection.error());
    auto row = read_meeting(**connection, meeting_id);
    if (!row) return db_failure(row.error());
    if (!*row) return std::unexpected(std::string("Session not found"));
    m = std::move(**row);
  }
  // Must come before the first step, which already uses the creation time. The clock's time is
  // cast to the nanosecond resolution that the trail's instants use.
  m.created = at_or(m.created_at, std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.wall_now()));
  m.started = instant(m.started_at);
  m.ended = instant(m.ended_at);
  started(trail, m);

  // One read after another through the pool, each on a connection it gives back.
  using Step = DbResult<void> (*)(Connection&, Trail&, std::string_view, const Meeting&);
  // Wraps a step so that its connection lives for that step alone and its database error leaves as
  // finished text.
  auto run = [&](Step step) -> std::expected<void, std::string> {
    auto connection = pool.acquire();
    if (!connection) return db_failure(connection.error());
    if (auto done = step(**connection, trail, meeting_id, m); !done) return db_failure(done.error());
    return {};
  };
  // From here on the steps run in the order of the AuditKind values, which is what settles ties.
  // The transcription step is called directly because it takes the pool and returns finished error
  // text.
  if (auto done = run(consent); !done) return std::unexpected(done.error());
  if (auto done = transcribed(pool, trail, meeting_id, m); !done) return std::unexpected(done.error());
  for (Step step : {Step(edited), Step(outcome_written), Step(outcome_sent), Step(erased)}) {
    if (auto done = run(step); !done) return std::unexpected(done.error());
  }
  return std::move(trail).ordered();
}

// Compares whole names without regard to case: "OpenAI" gives false, while "openai-eu" is unknown
// and gives nothing.
std::optional<bool> provider_on_device(std::string_view provider) {
  const std::string name = text::to_lower(provider);
  if (name == "builtin-ai" || name == "localllama" || name == "local-llama") return true;
  if (name == "openai" || name == "claude" || name == "groq" || name == "gemini" || name == "openrouter") return false;
  return std::nullopt;
}

std::optional<std::string> detected_language(const std::filesystem::path& folder) {
  const auto metadata = recording::metadata_file::read(folder);
  if (!metadata) return std::nullopt;
  const auto member = metadata->find("detected_summary_language");
  // The end test has to come first, as the iterator must not be dereferenced when the member is
  // absent.
  if (member == metadata->end() || !member->is_string()) return std::nullopt;
  const std::string_view language = text::trim_unicode_space(member->get_ref<const std::string&>());
  if (language.empty()) return std::nullopt;
  // Copies the text, because the trimmed view points into metadata, which is gone after the
  // return.
  return std::string(language);
}

}  // namespace brisel_core::settings::privacy::audit
