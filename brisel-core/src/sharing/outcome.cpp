/*
 * Turns a meeting's stored outcome into a JSON body for a webhook destination and queues it as a
 * delivery row. send_outcome chooses the event type, has build_outcome_payload gather the database
 * rows into an OutcomePayload, stores its JSON text and then hands the row to the delivery worker.
 * The small *_json helpers return finished JSON text that OutcomePayload::write_json joins
 * together, with the keys named in byte order. Failures travel upwards as readable text in
 * std::expected, and the first one stops the build. A caller that wants to know how a queued
 * delivery went can poll its row with wait_for_first_attempt.
 */
#include "sharing/outcome.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "database/date_time.h"
#include "database/models/json_writer.h"
#include "database/repositories/transcript_edit.h"
#include "database/repositories/webhook_delivery.h"
#include "sessions/outcome.h"
#include "sharing/read.h"
#include "sync/meeting_work.h"
#include "text/unicode.h"

namespace brisel_core::sharing::outcome {
namespace {

namespace json = database::models::json;
using database::models::Webhook;
using database::models::WebhookDelivery;
using database::repositories::recording_extras::ConsentRecord;
using database::repositories::recording_extras::RecordingExtrasRepository;
using database::repositories::transcript_edit::ResolvedLine;
using database::repositories::webhook_delivery::WebhookDeliveriesRepository;

// An empty list gives "[]", so the key it fills is still sent, with an empty array.
std::string texts_json(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out.push_back(',');
    json::write_string(out, texts[i]);
  }
  out.push_back(']');
  return out;
}

// The consent record as receivers get it: the record's own camelCase keys, but in byte order like
// every other object of the payload.
std::string consent_json(const ConsentRecord& consent) {
  std::string participants = "[";
  for (std::size_t i = 0; i < consent.participants.size(); ++i) {
    if (i) participants.push_back(',');
    // The writer appends to the string it is given, so the object lands right after the bracket or
    // comma already there.
    json::ObjectWriter(participants).boolean("agreed", consent.participants[i].agreed).text("name", consent.participants[i].name).close();
  }
  participants.push_back(']');
  std::string out;
  // The participants go in through raw because they are JSON already; text would send the whole
  // array as one quoted string.
  json::ObjectWriter(out)
      .text("announcedAt", consent.announced_at)
      .text("language", consent.language)
      .raw("participants", participants)
      .text("region", consent.region)
      .boolean("strict", consent.strict)
      .text("wording", consent.wording)
      .close();
  return out;
}

// The order of the calls is the byte order of the keys, so a new key belongs at its sorted place
// and not at the end.
std::string session_json(const SessionPart& session) {
  std::string out;
  json::ObjectWriter(out)
      .real("duration", session.duration)
      .text("id", session.id)
      .raw("languages", texts_json(session.languages))
      .text("startedAt", session.started_at)
      .text("tag", session.tag)
      .text("title", session.title)
      .close();
  return out;
}

std::string outcome_json(const OutcomePart& outcome) {
  std::string out;
  json::ObjectWriter(out)
      .raw("actions", texts_json(outcome.actions))
      .raw("decisions", texts_json(outcome.decisions))
      .raw("notes", texts_json(outcome.notes))
      .text("summary", outcome.summary)
      .close();
  return out;
}

std::string transcript_json(const std::vector<TranscriptLinePart>& lines) {
  std::string out = "[";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back(',');
    json::ObjectWriter(out)
        .boolean("edited", lines[i].edited)
        .text("speaker", lines[i].speaker)
        .real("t", lines[i].t)
        .text("text", lines[i].text)
        .close();
  }
  out.push_back(']');
  return out;
}

// Also true for an empty text. transcript_lines uses it to treat a name made of white space as no
// name.
bool is_blank(std::string_view text) { return text::trim_unicode_space(text).empty(); }

// The transcript as a "full_content" destination gets it: corrections applied, each line under
// its speaker's stored name, or a letter when the speaker has no usable name or the line none.
std::expected<std::vector<TranscriptLinePart>, std::string> transcript_lines(database::Pool& pool, std::string_view meeting_id,
                                                                           const std::vector<database::models::Transcript>& stored) {
  auto edits = read::edits_for_meeting(pool, meeting_id);
  if (!edits) return std::unexpected("Failed to load transcript corrections: " + edits.error().display());
  const std::vector<ResolvedLine> resolved = database::repositories::transcript_edit::apply_edits(stored, *edits);

  // The ids come from the corrected lines, not the stored ones, so the names looked up belong to
  // the speakers that will be shown. An id is asked for once, however many lines carry it.
  std::vector<std::string> speaker_ids;
  for (const auto& line : resolved) {
    if (line.speaker_id && std::find(speaker_ids.begin(), speaker_ids.end(), *line.speaker_id) == speaker_ids.end()) {
      speaker_ids.push_back(*line.speaker_id);
    }
  }
  auto speakers = read::speakers_by_ids(pool, speaker_ids);
  if (!speakers) return std::unexpected("Failed to load speakers: " + speakers.error().display());
  std::map<std::string, std::string, std::less<>> names;
  for (auto& speaker : *speakers) names.emplace(std::move(speaker.id), std::move(speaker.display_name));

  // Letters are handed out in line order and only to speakers without a usable name. With lines
  // from a speaker named Ann, then an unnamed one, then a line with no speaker id, the labels are
  // "Ann", "Speaker A" and "Speaker B".
  SpeakerLetters letters;
  std::vector<TranscriptLinePart> lines;
  lines.reserve(resolved.size());
  for (const auto& line : resolved) {
    std::string speaker;
    // A line without an id and an id the database did not return both end up as names.end(), and
    // so both get a letter.
    const auto named = line.speaker_id ? names.find(*line.speaker_id) : names.end();
    if (named != names.end() && !is_blank(named->second)) {
      speaker = named->second;
    } else {
      speaker = letters.label(line.speaker_id);
    }
    // A line with no start time is sent as starting at 0.
    lines.push_back(TranscriptLinePart{line.audio_start_time.value_or(0.0), std::move(speaker), line.text, line.edited});
  }
  return lines;
}

// The items of the meeting's notes document, one per line that reads as a list item or text.
std::expected<std::vector<std::string>, std::string> notes_document_items(database::Pool& pool, std::string_view meeting_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected("Failed to load notes: " + conn.error().display());
  // The result has three layers: the expected carries a query error, the outer optional says
  // whether there is a row, and the inner one whether its column holds a text. No row and no text
  // both mean an empty list, not a failure.
  auto markdown = (*conn)->fetch_optional<std::optional<std::string>>(
      "SELECT notes_markdown FROM meeting_notes WHERE meeting_id = ? LIMIT 1", {meeting_id},
      [](const database::Row& r) { return r.optional_text("notes_markdown"); });
  if (!markdown) return std::unexpected("Failed to load notes: " + markdown.error().display());
  std::vector<std::string> items;
  if (!*markdown || !**markdown) return items;
  std::string_view rest = ***markdown;
  // Cuts one line per pass. For "- a\r\n- b" the first pass takes "- a\r" and drops the "\r"; the
  // second finds no line feed, takes "- b" and empties rest, which ends the loop. Lines for which
  // list_item_text gives nothing are left out.
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto item = sessions::outcome::list_item_text(line)) items.push_back(std::move(*item));
  }
  return items;
}

}  // namespace

namespace {

// One DMI value, or "" when it cannot be read. Read with stdio: a stream would throw on a source
// that opens but cannot be read (a folder).
std::string dmi_value(const std::filesystem::path& file) {
  // unique_ptr does not call its deleter on null, so a failed open never reaches fclose.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(file.c_str(), "rb"), &std::fclose);
  if (!in) return {};
  std::string bytes;
  char buffer[256];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, in.get())) bytes.append(buffer, n);
  // fread answers 0 both at the end and on an error, and only ferror tells them apart. After an
  // error the bytes already read are dropped, so a partial value is never used.
  if (std::ferror(in.get())) return {};
  // The kernel ends the value with a line feed; firmware may pad it with NULs or blanks.
  std::string value = text::replace_invalid_utf8(bytes);
  // A NUL is valid UTF-8 but not white space, so it has to become a blank before the trim can take
  // the padding off.
  std::replace(value.begin(), value.end(), '\0', ' ');
  return std::string(text::trim_unicode_space(value));
}

}  // namespace

std::string device_model(const std::filesystem::path& dmi) {
  const std::string vendor = dmi_value(dmi / "sys_vendor");
  const std::string product = dmi_value(dmi / "product_name");
  if (vendor.empty() && product.empty()) return "Linux computer";
  // Avoids naming the vendor twice: "Acme" with "Acme Book" gives "Acme Book", and "Acme" with
  // "Book" gives the same through the last line. The test for both being empty must come first, or
  // this line would return an empty model.
  if (vendor.empty() || product.starts_with(vendor)) return product;
  if (product.empty()) return vendor;
  return vendor + " " + product;
}

double recording_duration(const std::optional<std::string>& started_at, const std::optional<std::string>& ended_at,
                          const std::vector<std::optional<double>>& line_ends) {
  if (started_at && ended_at) {
    const auto start = database::parse_rfc3339(*started_at);
    const auto end = database::parse_rfc3339(*ended_at);
    if (start && end) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*end - *start).count();
      // Equal times, or an end before the start, count as unusable and fall through to the
      // transcript. A span of 1,800,500 ms gives 1800.5 seconds.
      if (ms > 0) return static_cast<double>(ms) / 1000.0;
    }
  }
  // A recording without usable times is as long as its last line.
  double longest = 0.0;
  for (const auto& end : line_ends) {
    // Missing and NaN ends are passed over. As the search starts at 0.0, a meeting with no lines,
    // or only negative ends, has length 0 and never a negative one.
    if (end && !std::isnan(*end) && *end > longest) longest = *end;
  }
  return longest;
}

// The same key gets the same label for the life of the object. A missing key is a key of its own,
// so all lines without a speaker share one label.
const std::string& SpeakerLetters::label(const std::optional<std::string>& key) {
  if (const auto it = labels_.find(key); it != labels_.end()) return it->second;
  const std::size_t n = labels_.size();
  std::string label = "Speaker ";
  // The count of labels given so far picks the next one: 0 gives "Speaker A", 25 gives "Speaker Z"
  // and 26 gives "Speaker 27". Removing an entry would make a later label repeat an earlier one.
  if (n <= 25) {
    label.push_back(static_cast<char>('A' + n));
  } else {
    label += std::to_string(n + 1);
  }
  return labels_.emplace(key, std::move(label)).first->second;
}

DeviceInfo DeviceInfo::current(std::string app_version) { return DeviceInfo{device_model(), std::move(app_version)}; }

void DeviceInfo::write_json(std::string& out) const {
  database::models::json::ObjectWriter(out).text("appVersion", app_version).text("model", model).close();
}

// Answers the row once an attempt has been counted, whether or not it succeeded. A read error, a
// missing row, the limit running out and a sleep that reports false all give nothing, so the
// caller cannot tell them apart.
std::optional<WebhookDelivery> wait_for_first_attempt(database::Pool& pool, std::string_view delivery_id, std::chrono::milliseconds limit,
                                                      sync::Clock& clock, const sync::CancelToken* cancel) {
  const auto start = clock.now();
  for (;;) {
    auto row = WebhookDeliveriesRepository::get(pool, delivery_id);
    if (!row || !*row) return std::nullopt;
    if ((*row)->attempt_count > 0) return std::move(**row);
    // Checked after the read, so a limit of 0 still looks at the row once.
    if (clock.now() - start >= limit) return std::nullopt;
    if (!clock.sleep_for(kFirstAttemptStep, cancel)) return std::nullopt;
  }
}

void OutcomePayload::write_json(std::string& out) const {
  json::ObjectWriter top(out);
  // Without a consent record the key is left out, not sent as null; the transcript below is
  // treated the same way.
  if (consent) top.raw("consent", consent_json(*consent));
  // The device object is built in its own string because top is still open on out, and raw needs
  // the finished text.
  std::string device_text;
  device.write_json(device_text);
  top.raw("device", device_text).raw("outcome", outcome_json(outcome)).text("sentAt", sent_at).raw("session", session_json(session));
  if (transcript) top.raw("transcript", transcript_json(*transcript));
  top.close();
}

std::string OutcomePayload::to_json() const {
  std::string out;
  write_json(out);
  return out;
}

// A missing meeting and a meeting without an outcome are errors here, never an empty payload.
// send_outcome calls this under the meeting's write gate, so that the rows read and the body
// stored belong together.
std::expected<OutcomePayload, std::string> build_outcome_payload(database::Pool& pool, const Webhook& destination,
                                                                 std::string_view meeting_id, const DeviceInfo& device) {
  auto meeting = read::meeting_metadata(pool, meeting_id);
  if (!meeting) return std::unexpected("Failed to load meeting: " + meeting.error().display());
  if (!*meeting) return std::unexpected(std::string("Meeting not found"));
  auto written = sessions::outcome::load_outcome(pool, meeting_id);
  if (!written) return std::unexpected(written.error());
  if (!*written) return std::unexpected(std::string("This meeting has no outcome yet"));
  // Read whatever the payload mode, because the line ends may be needed for the duration even when
  // no transcript is sent.
  auto stored = read::all_transcripts(pool, meeting_id);
  if (!stored) return std::unexpected("Failed to load transcript: " + stored.error().display());

  OutcomePayload payload;
  auto& m = **meeting;
  std::vector<std::optional<double>> line_ends;
  line_ends.reserve(stored->size());
  for (const auto& line : *stored) line_ends.push_back(line.audio_end_time);
  // Without a start time the creation time is sent as startedAt, but recording_duration still gets
  // the missing start, so the length then comes from the last line and not from the creation time.
  payload.session = SessionPart{m.id,
                                m.title,
                                m.started_at ? *m.started_at : database::to_db_text(m.created_at),
                                recording_duration(m.started_at, m.ended_at, line_ends),
                                {},
                                m.tag};

  // Any other mode leaves the transcript unset, which keeps its key out of the JSON.
  if (destination.payload_mode == "full_content") {
    auto lines = transcript_lines(pool, meeting_id, *stored);
    if (!lines) return std::unexpected(lines.error());
    payload.transcript = std::move(*lines);
  }

  auto extras = RecordingExtrasRepository::load(pool, meeting_id);
  if (!extras) return std::unexpected("Failed to load notes and consent: " + extras.error().display());
  // The notes from the recording extras come first, then the items of the notes document; a text
  // found in both is sent twice.
  for (auto& note : extras->notes) payload.outcome.notes.push_back(std::move(note.text));
  auto items = notes_document_items(pool, meeting_id);
  if (!items) return std::unexpected(items.error());
  for (auto& item : *items) payload.outcome.notes.push_back(std::move(item));
  if (destination.send_consent) payload.consent = std::move(extras->consent);

  auto& outcome = **written;
  payload.outcome.summary = std::move(outcome.summary);
  payload.outcome.decisions = std::move(outcome.decisions);
  payload.outcome.actions = std::move(outcome.actions);
  payload.device = device;
  // This is the time the payload was built, not the time of a delivery attempt.
  payload.sent_at = database::to_db_text(database::now_utc());
  return payload;
}

// Takes the destination by value because the worker is given it at the end.
std::expected<WebhookDelivery, std::string> send_outcome(const delivery_worker::WorkerPtr& worker, Webhook destination,
                                                         std::string_view meeting_id, const DeviceInfo& device) {
  database::Pool& pool = *worker->pool;
  std::string event_type = "outcome.created";
  {
    // The enclosing block ends this connection's life before the steps below ask the pool for
    // their own.
    auto conn = pool.acquire();
    if (!conn) return std::unexpected("Failed to check earlier sends: " + conn.error().display());
    // Only a success counts: a send that failed or is still trying never reached the receiver.
    auto earlier = (*conn)->fetch_optional<std::int64_t>(
        "SELECT 1 AS found FROM webhook_deliveries WHERE meeting_id = ? AND webhook_id = ? AND status = 'success' "
        "AND event_type IN ('outcome.created', 'outcome.updated') LIMIT 1",
        {meeting_id, destination.id}, [](const database::Row& r) { return r.integer("found"); });
    if (!earlier) return std::unexpected("Failed to check earlier sends: " + earlier.error().display());
    // Judged per destination: a meeting already delivered to one webhook still goes to another as
    // "outcome.created".
    if (*earlier) event_type = "outcome.updated";
  }
  // The lambda is called at once and bounds the gate: whichever return is taken, the gate is
  // released before the worker starts.
  auto stored = [&]() -> std::expected<WebhookDelivery, std::string> {
    // Read and stored under the meeting's write: an erasure of the meeting either finds the row to
    // scrub or comes first and leaves nothing of the person to read.
    const sync::meeting_work::Write gate(meeting_id, nullptr);
    auto payload = build_outcome_payload(pool, destination, meeting_id, device);
    if (!payload) return std::unexpected(payload.error());
    // The writer cannot fail: every text is made valid UTF-8 and every number is finite or null.
    const std::string body = payload->to_json();
    auto created = WebhookDeliveriesRepository::create_pending_for_meeting(pool, destination.id, event_type, body, destination.payload_mode,
                                                                           std::string(meeting_id));
    if (!created) return std::unexpected("Failed to queue outcome delivery: " + created.error().display());
    return std::move(*created);
  }();
  if (!stored) return std::unexpected(stored.error());
  // Comes after the row is stored, so the attempt has a row to work on, and last among the uses of
  // destination, which is moved from here.
  delivery_worker::spawn_attempt(worker, std::move(destination), *stored);
  // The row is answered as it was queued, without waiting for the attempt.
  return std::move(*stored);
}

}  // namespace brisel_core::sharing::outcome
