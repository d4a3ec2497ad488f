/*
 * Has the cloud write a meeting's outcome again from the transcript stored on the device.
 * `rewrite_outcome` moves the work to the host's blocking worker, where `write_again` loads the
 * lines, checks them, posts them and returns the outcome object. The flight claim is held for the
 * whole run, but the write gate only while the answer is stored, so the wait for the service
 * doesn't hold that gate. A run ends with the outcome handed to the store, with a stop by an
 * erasure, or with a recorded failure.
 */
#include "cloud/outcomes.h"

#include <nlohmann/json.hpp>

#include <chrono>

#include "cloud/account.h"
#include "cloud/client.h"
#include "cloud/run.h"
#include "cloud/run_outcome.h"
#include "database/repositories/summary.h"
#include "http/http_client.h"
#include "log/log.h"
#include "sync/meeting_work.h"
#include "text/json_read.h"
#include "text/unicode.h"

namespace brisel_core::cloud::outcomes {
namespace {

using processing::CloudError;

// The left join keeps lines that have no speaker, with a NULL name. Lines that start together are
// put in order by their timestamp.
constexpr std::string_view kLinesQuery =
    "SELECT t.audio_start_time, s.display_name, t.transcript FROM transcripts t LEFT JOIN speakers s ON s.id = t.speaker_id "
    "WHERE t.meeting_id = ? ORDER BY t.audio_start_time ASC, t.timestamp ASC";

// A language as the service takes it: trimmed, and none when it leaves the choice to the service.
std::optional<std::string> sent_language(const std::optional<std::string>& language) {
  // " en " is sent as "en", while "auto", "auto-translate" and blank text give none. The
  // comparison is exact, so "Auto" would be sent as a language.
  if (!language) return std::nullopt;
  const std::string_view trimmed = text::trim_unicode_space(*language);
  if (trimmed.empty() || trimmed == "auto" || trimmed == "auto-translate") return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

// Counts the steps from space to non-space, code point by code point: "a  bc" gives 2, one at "a"
// and one at "b". Each line starts outside a word, so words are not joined across lines. Text
// written without spaces counts as one word per unbroken run.
std::size_t word_count(const std::vector<Line>& lines) {
  std::size_t words = 0;
  for (const Line& line : lines) {
    bool in_word = false;
    for (std::size_t pos = 0; pos < line.text.size();) {
      std::size_t length = 0;
      const bool space = text::is_unicode_space(text::decode_at(line.text, pos, &length));
      if (!space && !in_word) ++words;
      in_word = !space;
      // Advances by the bytes of the decoded code point, so a character of several bytes is looked
      // at once.
      pos += length;
    }
  }
  return words;
}

// A line at 1.5 without a speaker, reading " Hi ", and no languages give
// {"transcript":[{"start":1.5,"speaker":null,"text":"Hi"}]}. An unknown speaker is written as
// null, whereas a language left to the service is omitted altogether.
std::string build_request(const std::vector<Line>& lines, const std::optional<std::string>& language,
                          const std::optional<std::string>& summary_language) {
  nlohmann::ordered_json transcript = nlohmann::ordered_json::array();
  for (const Line& line : lines) {
    transcript.push_back({{"start", line.start},
                          {"speaker", line.speaker ? nlohmann::ordered_json(*line.speaker) : nlohmann::ordered_json(nullptr)},
                          {"text", std::string(text::trim_unicode_space(line.text))}});
  }
  nlohmann::ordered_json body = {{"transcript", std::move(transcript)}};
  if (auto sent = sent_language(language)) body["language"] = *sent;
  if (auto sent = sent_language(summary_language)) body["summaryLanguage"] = *sent;
  // Bytes that are not UTF-8 become U+FFFD; with the default handler `dump` would throw on them.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Returns the lines with words, in the order of the query. The connection is held only inside this
// function, so none taken here stays in use during the request that follows.
std::expected<std::vector<Line>, std::string> load_lines(database::Pool& pool, std::string_view meeting_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error().display());
  auto rows = (*conn)->fetch_all<Line>(kLinesQuery, {meeting_id}, [](const database::Row& row) -> database::DbResult<Line> {
    auto start = row.optional_real("audio_start_time");
    if (!start) return std::unexpected(start.error());
    auto speaker = row.optional_text("display_name");
    if (!speaker) return std::unexpected(speaker.error());
    auto words = row.optional_text("transcript");
    if (!words) return std::unexpected(words.error());
    // A missing or negative start becomes 0, so -0.2 is sent as 0. A NULL transcript becomes empty
    // text, which the filter below removes.
    return Line{.start = *start && **start > 0 ? **start : 0, .speaker = std::move(*speaker), .text = words->value_or("")};
  });
  if (!rows) return std::unexpected(rows.error().display());
  // Has to run before the caller's check for an empty transcript: a meeting with only blank lines
  // then counts as having none.
  std::erase_if(*rows, [](const Line& line) { return text::trim_unicode_space(line.text).empty(); });
  return std::move(*rows);
}

// Blocks the calling thread until the service answers, the request fails or `cancel` ends it.
// Sign-in, transcript and length are checked in that order before anything is sent. Nothing is
// stored here; that is left to the caller.
std::expected<nlohmann::json, CloudError> write_again(const Context& context, database::Pool& pool, std::string_view meeting_id,
                                                     const std::optional<std::string>& language,
                                                     const std::optional<std::string>& summary_language, const sync::CancelToken* cancel) {
  auto connection = run::connection(context);
  if (!connection) return std::unexpected(CloudError::not_signed_in());
  auto lines = load_lines(pool, meeting_id);
  if (!lines) return std::unexpected(CloudError::service("Failed to read the transcript: " + lines.error()));
  if (lines->empty()) return std::unexpected(CloudError::service("There is no transcript to write an outcome from yet"));
  // Refused on the device, before any request. Exactly `kMaxWords` words still pass.
  if (word_count(*lines) > kMaxWords) return std::unexpected(CloudError::service("This transcript is too long to write again in the cloud."));

  const auto service = client::client_builder()
                           .connect_timeout(std::chrono::seconds(15))
                           .request_timeout(std::chrono::seconds(180))
                           .build();
  auto answer = service->send({.method = "POST",
                               .url = http::join_url(connection->address, "v1/outcomes"),
                               .headers = {{"Authorization", "Bearer " + connection->token}, {"Content-Type", "application/json"}},
                               .body = build_request(*lines, language, summary_language)},
                              cancel);
  // No answer arrived at all; an answer with a failure status is handled separately below.
  if (!answer) return std::unexpected(client::network(answer.error()));
  if (!answer->success()) {
    CloudError error = client::fail(*answer);
    // Signed out before anything else is told of the failure, so the pages find the session gone.
    if (error.kind() == CloudError::Kind::SignIn) account::AccountGuard(context).token_refused();
    return std::unexpected(std::move(error));
  }
  nlohmann::json body;
  try {
    body = nlohmann::json::parse(answer->body);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(CloudError::service("Unexpected answer: " + text::json_read::reader_message(e)));
  }
  // The order matters: `operator[]` on a mutable json object adds a missing key as null and throws
  // on an array, so both tests come before it. A null outcome is refused here, although
  // JobResult::read accepts one.
  if (!body.is_object() || !body.contains("outcome") || !body["outcome"].is_object()) {
    return std::unexpected(CloudError::service("Unexpected answer: no outcome"));
  }
  return std::move(body["outcome"]);
}

}  // namespace brisel_core::cloud::outcomes

namespace brisel_core::cloud::jobs {
namespace {

using database::repositories::summary::SummaryProcessesRepository;

}  // namespace

// Returns once the work is handed over; the result shows up in the database and in events.
// `started` names the attempt that a failure is recorded against.
void rewrite_outcome(FlightGuard claim, const JobEnv& env, std::string meeting_id, std::optional<std::string> language,
                     std::optional<std::string> summary_language, std::shared_ptr<database::Pool> pool, database::DateTimeUtc started) {
  // Only the log tells of this case. The claim, taken by value, ends when the function returns.
  if (!env.outcome.host) {
    log::error(kTarget, "Cannot write the outcome of {} again: no worker to run it on", meeting_id);
    return;
  }
  // The lambda isn't mutable, so a claim captured directly would be const and could not be moved
  // out. Behind the pointer it can be, and the closure stays copyable.
  auto held = std::make_shared<FlightGuard>(std::move(claim));
  env.outcome.host->spawn_blocking([held, env, meeting_id = std::move(meeting_id), language = std::move(language),
                                    summary_language = std::move(summary_language), pool = std::move(pool), started] {
    // The claim ends with this run, whatever happens in it.
    const FlightGuard claim(std::move(*held));
    const Context context{.pool = pool, .secrets = env.outcome.secrets};
    const auto& work = claim.work();
    // Runs without the write gate, so an erasure can stop the work through the token while the
    // request is under way.
    auto outcome = outcomes::write_again(context, *pool, meeting_id, language, summary_language, work.token().get());
    bool stored = false;
    if (outcome) {
      // Held while the outcome is stored, so an erasure sees all of it or none; an erasure that
      // stopped this run before refuses it.
      const sync::meeting_work::Write gate(work);
      // The store reports its own failures (attempt record and "outcome-failed").
      if (gate) (void)run::store_outcome(env.outcome, pool, meeting_id, *outcome);
      // Says that the gate let the store run, not that the store succeeded; its failures were
      // already reported there, and reporting again below would tell them twice.
      stored = static_cast<bool>(gate);
    }
    if (stored) return;
    // Asked before the request's own error, because a cancelled request fails too and would
    // otherwise be told as a failure of the service.
    if (work.stopped()) {
      // The meeting itself is being deleted, so nothing is recorded and no event is sent.
      if (work.deleting()) return;
      const std::string text(sync::meeting_work::kStoppedByErasure);
      log::info(kTarget, "Writing the outcome of {} again was stopped by an erasure", meeting_id);
      (void)SummaryProcessesRepository::update_process_failed(*pool, meeting_id, started, text);
      env.emit_failed(meeting_id, text);
    } else if (!outcome) {
      const std::string text = outcome.error().display();
      log::warn(kTarget, "Writing the outcome of {} again in the cloud failed: {}", meeting_id, text);
      // A record that can't be written is only logged, and the event below still goes out.
      if (auto failed = SummaryProcessesRepository::update_process_failed(*pool, meeting_id, started, text); !failed) {
        log::error(kTarget, "Could not record the failed outcome of {}: {}", meeting_id, failed.error().display());
      }
      env.emit_failed(meeting_id, text);
    }
  });
}

}  // namespace brisel_core::cloud::jobs
