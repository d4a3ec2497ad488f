// The webhook commands through the real dispatcher on a temporary database, with receivers on
// 127.0.0.1, and the one-time "transcription.completed" event.

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "database/manager.h"
#include "log/log.h"
#include "secrets/secret_store.h"
#include "database/state.h"
#include "sync/process_state.h"
#include "support/raw_receiver.h"
#include "commands_fixture.h"
#include "support/eventually.h"
#include "webhooks/dispatcher.h"

namespace {
namespace webhook_commands_integration_test {

using nlohmann::json;
using namespace app_lib;
using namespace std::chrono_literals;
using brisel_core::test_support::RawReceiver;

// Fixture for the webhook commands: on top of the base's database and in-memory secrets it routes
// event dispatches to this case's application and records what is logged. Its teardown searches
// the log and the database files for secrets, so each test built on it makes that check too.
class WebhookCommands : public test_support::SharingCommandsTest {
 protected:
  // The deliveries go to this case's application; the one there before is put back at its end.
  brisel_core::process_state::Scope kept_dispatch;

  // The base goes first because it opens the database. A failed ASSERT there only leaves the
  // base's own SetUp, so the fatal failure has to be looked for here before going on.
  void SetUp() override {
    SharingCommandsTest::SetUp();
    if (HasFatalFailure()) return;
    // dispatch_transcription_completed_webhook is given a pool, a meeting and a status but no
    // application; it reaches the one installed here.
    webhooks::install_dispatch(h.app());
    // The sink holds `this`, so it must be taken off before the fixture is destroyed; TearDown
    // does that. It locks because tests also dispatch from several threads of their own.
    brisel_core::log::set_sink([this](brisel_core::log::Level, std::string_view, std::string_view message) {
      std::lock_guard lock(log_mutex);
      logged += std::string(message) + "\n";
    });
  }
  // Looks only for the secrets still stored at the end of the test: one that was replaced or
  // deleted along the way is no longer among the entries and is not searched for.
  void TearDown() override {
    // Nothing secret reaches the log or the database file.
    const auto stored = secrets->entries();
    std::string bytes;
    // Recent writes may sit in the write-ahead log and not yet in the main file, so both are read.
    // A file that does not exist adds no bytes.
    for (const std::string suffix : {"", "-wal"}) {
      std::ifstream file(db->pool()->path() + suffix, std::ios::binary);
      bytes.append(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    std::lock_guard lock(log_mutex);
    for (const auto& [name, value] : stored) {
      // An empty string is found at position 0 of any text, so an empty value would fail both
      // checks below without anything having leaked.
      if (value.empty()) continue;
      EXPECT_EQ(logged.find(value), std::string::npos) << name;
      EXPECT_EQ(bytes.find(value), std::string::npos) << name;
    }
    // Looked for in the log alone, not in the database bytes.
    EXPECT_EQ(logged.find("sha256="), std::string::npos);
    brisel_core::log::set_sink(nullptr);
  }

  // Answers the whole created webhook, from which tests take "id" and "secret". The defaults suit
  // a test that only needs a listener for the one-time event.
  json create(const std::string& url, std::vector<std::string> types = {"transcription.completed"}, const std::string& mode = "metadata_only") {
    return ok("api_create_webhook", {{"url", url}, {"eventTypes", types}, {"payloadMode", mode}});
  }
  // Runs a statement straight on the pool, past the commands, for rows in states the commands
  // would not produce. The ASSERT leaves only this helper; the calling test carries on with the
  // failure recorded.
  void sql(const std::string& statement, std::initializer_list<brisel_core::database::Value> values = {}) {
    auto conn = *db->pool()->acquire();
    auto done = conn->execute(statement, values);
    ASSERT_TRUE(done) << done.error().display();
  }
  // A null webhook id lists the deliveries of all webhooks. The default limit lies above the
  // number of rows any test here makes, 120 at most, so a call without arguments sees them all.
  json deliveries(json webhook_id = nullptr, int limit = 500, int offset = 0) {
    return ok("api_list_webhook_deliveries", {{"webhookId", webhook_id}, {"limit", limit}, {"offset", offset}});
  }
  // Waits in real time until `pred` holds for the delivery list.
  template <typename Pred>
  json await_deliveries(Pred pred) {
    // Each poll stores its answer here before `pred` judges it, so the list returned is the very
    // one that satisfied `pred`, and on a timeout the message shows the last one seen.
    json list;
    EXPECT_TRUE(app_lib::test_support::eventually([&] { return pred(list = deliveries()); }, 60s)) << "the deliveries did not reach the state awaited: " << list.dump();
    return list;
  }

  // Guards `logged`: the sink appends from whichever thread logs.
  std::mutex log_mutex;
  // The messages since SetUp, one per line, without their level or the sink's second argument.
  std::string logged;
};

TEST_F(WebhookCommands, CreateChecksTheUrlFirstAndKeepsItAsGiven) {
  // Both the URL and the event types are unacceptable here, so the answer shows which is checked
  // first. Three spaces count as empty.
  EXPECT_EQ(error("api_create_webhook", {{"url", "   "}, {"eventTypes", json::array()}, {"payloadMode", "metadata_only"}}),
            "Webhook URL cannot be empty");
  // The URL passes this time, which lets the check of the event types be reached.
  EXPECT_EQ(error("api_create_webhook", {{"url", "http://x"}, {"eventTypes", json::array()}, {"payloadMode", "metadata_only"}}),
            "At least one event type must be selected");
  // Neither refused call left a row behind.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM webhooks"), 0);

  const json made = create("  http://127.0.0.1/h  ", {"transcription.completed"});
  std::vector<std::string> keys;
  for (auto it = made.begin(); it != made.end(); ++it) keys.push_back(it.key());
  // Blanks around the URL are ignored when checking for emptiness but are stored as given.
  EXPECT_EQ(made["url"], "  http://127.0.0.1/h  ");
  // The event types come back as a JSON array written out in a string, so the comparison is with
  // text and not with an array.
  EXPECT_EQ(made["event_types"], R"(["transcription.completed"])");
  EXPECT_EQ(made["description"], nullptr);
  EXPECT_EQ(made["enabled"], true);
  EXPECT_EQ(made["secret"].get<std::string>().size(), 64u);

  // Update checks the same way, and changes only what it is given.
  const std::string id = made["id"];
  // The id exists, so the refusal can only come from the arguments.
  EXPECT_EQ(error("api_update_webhook", {{"id", id}, {"url", ""}, {"eventTypes", {"a"}}, {"payloadMode", "m"}}),
            "Webhook URL cannot be empty");
  // Event names such as "a" are accepted, so they are not held against a fixed list.
  EXPECT_EQ(ok("api_update_webhook", {{"id", id}, {"url", "http://127.0.0.1/2"}, {"description", "d"}, {"eventTypes", {"a", "b"}},
                                      {"payloadMode", "full_content"}}),
            true);
  const json listed = ok("api_list_webhooks");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["event_types"], R"(["a","b"])");
  EXPECT_EQ(listed[0]["description"], "d");
  // An update leaves the signing secret alone; only regenerating replaces it.
  EXPECT_EQ(listed[0]["secret"], made["secret"]);
}

// Update, delete and toggle report an unknown id as a successful call answering false, while the
// commands that need the row to do their work answer with an error.
TEST_F(WebhookCommands, UnknownIdsAnswerFalseOrNotFound) {
  EXPECT_EQ(ok("api_update_webhook", {{"id", "webhook-x"}, {"url", "u"}, {"eventTypes", {"a"}}, {"payloadMode", "m"}}), false);
  EXPECT_EQ(ok("api_delete_webhook", {{"id", "webhook-x"}}), false);
  EXPECT_EQ(ok("api_toggle_webhook", {{"id", "webhook-x"}, {"enabled", true}}), false);
  EXPECT_EQ(error("api_regenerate_webhook_secret", {{"id", "webhook-x"}}), "Webhook not found");
  EXPECT_EQ(error("api_send_test_webhook_ping", {{"id", "webhook-x"}}), "Webhook not found");
  EXPECT_EQ(error("api_retry_webhook_delivery", {{"deliveryId", "delivery-x"}}), "Delivery not found");
  // A missing argument is refused before the command runs.
  EXPECT_NE(error("api_toggle_webhook", {{"id", "webhook-x"}}).find("enabled"), std::string::npos);
}

TEST_F(WebhookCommands, RegeneratedSecretIsWhatTheListShows) {
  const json made = create("http://127.0.0.1/h");
  const std::string renewed = ok("api_regenerate_webhook_secret", {{"id", made["id"]}});
  EXPECT_NE(renewed, made["secret"]);
  EXPECT_EQ(ok("api_list_webhooks")[0]["secret"], renewed);
  EXPECT_EQ(ok("api_delete_webhook", {{"id", made["id"]}}), true);
  EXPECT_TRUE(ok("api_list_webhooks").empty());
  // Deleting the webhook also removes its secret from the secret store, not just its row from the
  // list.
  EXPECT_TRUE(secrets->entries().empty());
}

TEST_F(WebhookCommands, ATestPingReachesADisabledWebhook) {
  RawReceiver receiver({{200, "text/plain", "pong"}});
  const json made = create(receiver.url());
  ASSERT_EQ(ok("api_toggle_webhook", {{"id", made["id"]}, {"enabled", false}}), true);
  // The null answer says nothing about how the ping went; the outcome is read from the delivery
  // list below.
  EXPECT_EQ(ok("api_send_test_webhook_ping", {{"id", made["id"]}}), nullptr);
  // The total is tested first because indexing into an empty list of deliveries would be
  // undefined.
  const json list = await_deliveries([](const json& l) { return l["total"] == 1 && l["deliveries"][0]["status"] == "success"; });
  const json& delivery = list["deliveries"][0];
  EXPECT_EQ(delivery["event_type"], "test.ping");
  EXPECT_EQ(delivery["attempt_count"], 1);
  EXPECT_EQ(delivery["response_body_snippet"], "pong");
  ASSERT_TRUE(receiver.await_requests(1));
  const json body = json::parse(receiver.requests()[0].body);
  EXPECT_EQ(body.size(), 2u);
  EXPECT_EQ(body["message"], "This is a test event from Brisel");
  EXPECT_TRUE(body["sent_at"].get<std::string>().ends_with("Z"));
  // Checked on the raw text because parsing does not keep the order of the keys: "message" must
  // come first in the bytes sent.
  EXPECT_EQ(receiver.requests()[0].body.rfind("{\"message\":", 0), 0u);
}

TEST_F(WebhookCommands, DeliveriesArePagedNewestFirst) {
  const std::string one = create("http://127.0.0.1/1")["id"];
  const std::string two = create("http://127.0.0.1/2")["id"];
  for (int i = 0; i < 120; ++i) {
    char created[64];
    // Rows are one second apart and zero-padded, so time order equals number order: row 75 gets
    // 10:01:15 and row 119, the newest, 10:01:59.
    std::snprintf(created, sizeof created, "2026-07-20T10:%02d:%02d+00:00", i / 60, i % 60);
    // Odd rows go to the first webhook and even ones to the second, 60 each.
    sql("INSERT INTO webhook_deliveries (id, webhook_id, event_type, payload, created_at, updated_at) VALUES (?, ?, 'test.ping', "
        "'{}', ?, ?)",
        {"d" + std::to_string(i), i % 2 ? one : two, std::string(created), std::string(created)});
  }
  // Newest first, the 50 skipped are d119 to d70, so this page runs from d69 down to d20. The
  // total still counts all 120 rows, not the page.
  const json page = deliveries(nullptr, 50, 50);
  EXPECT_EQ(page["total"], 120);
  ASSERT_EQ(page["deliveries"].size(), 50u);
  EXPECT_EQ(page["deliveries"][0]["id"], "d69");  // the 51st newest
  EXPECT_EQ(page["deliveries"][49]["id"], "d20");
  EXPECT_EQ(deliveries(one, 50, 0)["total"], 60);
  // A limit of 0 means an empty page, not an unlimited one.
  EXPECT_EQ(deliveries(one, 0, 0)["deliveries"].size(), 0u);
}

TEST_F(WebhookCommands, RetryingAFailedDeliveryKeepsItsCount) {
  RawReceiver receiver({{200, "text/plain", ""}});
  const std::string id = create(receiver.url())["id"];
  // One delivery that already succeeded and one that failed after 7 of its 48 attempts, inserted
  // directly so that no real attempts have to be made first.
  sql("INSERT INTO webhook_deliveries (id, webhook_id, event_type, payload, status, attempt_count, max_attempts, created_at, "
      "updated_at) VALUES ('done', ?, 'test.ping', '{}', 'success', 1, 48, ?, ?), "
      "('dead', ?, 'test.ping', '{}', 'failed', 7, 48, ?, ?)",
      {id, brisel_core::database::now_utc(), brisel_core::database::now_utc(), id, brisel_core::database::now_utc(),
       brisel_core::database::now_utc()});
  // A delivery that succeeded is not sent again; the single request counted at the end confirms
  // it.
  EXPECT_EQ(ok("api_retry_webhook_delivery", {{"deliveryId", "done"}}), false);
  EXPECT_EQ(ok("api_retry_webhook_delivery", {{"deliveryId", "dead"}}), true);
  const json list = await_deliveries([](const json& l) {
    for (const auto& d : l["deliveries"]) {
      // Found by id, since the two rows are created at nearly the same moment and their order in
      // the list is not to be relied on.
      if (d["id"] == "dead") return d["status"] == "success";
    }
    return false;
  });
  for (const auto& d : list["deliveries"]) {
    if (d["id"] == "dead") {
      // 7 earlier attempts plus this one: a retry by hand carries the count on and does not start
      // again at 1.
      EXPECT_EQ(d["attempt_count"], 8);
    } else {
      EXPECT_EQ(d["attempt_count"], 1);
    }
  }
  EXPECT_EQ(receiver.requests().size(), 1u);
}

// ---- the one-time "transcription.completed" ------------------------------------------------------

class TranscriptionCompleted : public WebhookCommands {
 protected:
  // Adds a meeting with four transcript lines covering the speaker cases: two known speakers, none
  // at all, and one deleted afterwards. Line ids are the meeting's id plus "-t0" to "-t3", so they
  // stay unique across meetings.
  void add_meeting(const std::string& id) {
    sql("INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES (?, 'Weekly sync', "
        "'2026-07-20T10:00:00.5+00:00', '2026-07-20T10:00:00+00:00', '/m/weekly')",
        {id});
    // A test may add many meetings to one database: from the second on, s1 and s2 are already
    // there and are skipped, while s-deleted, removed at the end of each call, is inserted anew.
    sql("INSERT INTO speakers (id, display_name, created_at, updated_at) VALUES "
        "('s1', 'Ada', '2026-07-20T10:00:00+00:00', '2026-07-20T10:00:00+00:00'), "
        "('s2', 'Bo', '2026-07-20T10:00:00+00:00', '2026-07-20T10:00:00+00:00'), "
        "('s-deleted', 'Cy', '2026-07-20T10:00:00+00:00', '2026-07-20T10:00:00+00:00') ON CONFLICT DO NOTHING");
    int n = 0;
    for (const auto& [text, start, speaker] :
         std::vector<std::tuple<std::string, double, std::optional<std::string>>>{{"Hello all", 0.5, "s1"},
                                                                                  {"Hi", 2.25, "s2"},
                                                                                  {"Who is this", 4.0, std::nullopt},
                                                                                  {"Gone voice", 6.0, "s-deleted"}}) {
      sql("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time, speaker_id) "
          "VALUES (?, ?, ?, '00:00', ?, ?, ?)",
          {id + "-t" + std::to_string(n++), id, text, start, start + 1.0, speaker});
    }
    // A speaker deleted after the separation.
    sql("DELETE FROM speakers WHERE id = 's-deleted'");
  }
  // The bodies each receiver got, waited for.
  std::vector<std::string> bodies(const RawReceiver& receiver, std::size_t n) {
    // Waits for at least `n` requests but returns all received, so comparing the result with an
    // exact list also catches a surplus request that has already arrived.
    EXPECT_TRUE(receiver.await_requests(n));
    std::vector<std::string> out;
    for (const auto& r : receiver.requests()) out.push_back(r.body);
    return out;
  }
};

TEST_F(TranscriptionCompleted, GoldenBodiesForBothModes) {
  RawReceiver metadata({{200, "", ""}});
  RawReceiver full({{200, "", ""}});
  // Listening to several event types is enough as long as the dispatched one is among them.
  create(metadata.url(), {"outcome.created", "transcription.completed"}, "metadata_only");
  create(full.url(), {"transcription.completed"}, "full_content");
  add_meeting("m1");
  webhooks::dispatch_transcription_completed_webhook(*db->pool(), "m1", "completed");
  // Only lines with an existing speaker become segments: t2 has none and the speaker of t3 was
  // deleted. Both still count in "segment_count", which is 4, and appear in the full text.
  const std::string segments =
      R"("speaker_segments":[{"audio_end_time":1.5,"audio_start_time":0.5,"speaker_id":"s1","speaker_name":"Ada","transcript_id":"m1-t0"},)"
      R"({"audio_end_time":3.25,"audio_start_time":2.25,"speaker_id":"s2","speaker_name":"Bo","transcript_id":"m1-t1"}])";
  // The bodies are compared as whole strings, so key order and number format are fixed too. The
  // stored time "10:00:00.5+00:00" is sent as "10:00:00.500Z".
  const std::string head =
      R"({"created_at":"2026-07-20T10:00:00.500Z","diarization_status":"completed","folder_path":"/m/weekly","meeting_id":"m1",)"
      R"("meeting_title":"Weekly sync","segment_count":4,)";
  EXPECT_EQ(bodies(metadata, 1), std::vector<std::string>{head + segments + "}"});
  // Full content differs from metadata only by the added transcript text, the four lines joined by
  // newlines.
  EXPECT_EQ(bodies(full, 1),
            std::vector<std::string>{head + segments + R"(,"transcript_text":"Hello all\nHi\nWho is this\nGone voice"})"});
  EXPECT_EQ(metadata.requests()[0].header("x-brisel-event"), "transcription.completed");
}

TEST_F(TranscriptionCompleted, SegmentsByStatus) {
  RawReceiver receiver({{200, "", ""}});
  create(receiver.url());
  add_meeting("unavailable");
  // This meeting has no folder and its one line has no speaker, to show how each absence is
  // written.
  sql("INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('no-speakers', 'T', '2026-07-20T10:00:00+00:00', "
      "'2026-07-20T10:00:00+00:00')");
  sql("INSERT INTO transcripts (id, meeting_id, transcript, timestamp) VALUES ('x', 'no-speakers', 'text', '00:00')");
  webhooks::dispatch_transcription_completed_webhook(*db->pool(), "unavailable", "unavailable");
  // The first request must have arrived before the second dispatch, or the order of the two bodies
  // would be left to chance.
  ASSERT_TRUE(receiver.await_requests(1));
  webhooks::dispatch_transcription_completed_webhook(*db->pool(), "no-speakers", "completed");
  const auto got = bodies(receiver, 2);
  const json first = json::parse(got[0]);
  // With the status "unavailable" the key is left out altogether, although this meeting has lines
  // with known speakers.
  EXPECT_FALSE(first.contains("speaker_segments"));
  EXPECT_FALSE(first.contains("transcript_text"));
  const json second = json::parse(got[1]);
  // A completed separation that named nobody gives an empty array, which a receiver can tell apart
  // from the missing key above.
  EXPECT_EQ(second["speaker_segments"], json::array());
  EXPECT_EQ(second["folder_path"], nullptr);
}

TEST_F(TranscriptionCompleted, OnlyListeningEnabledWebhooksHearIt) {
  RawReceiver heard({{200, "", ""}});
  RawReceiver silent({{200, "", ""}});
  create(heard.url());
  // Event names are compared with regard to case, so this webhook does not hear the event.
  create(silent.url(), {"Transcription.Completed"});
  const std::string off = create(silent.url())["id"];
  ok("api_toggle_webhook", {{"id", off}, {"enabled", false}});
  // Inserted directly because the create command writes a JSON array; the bare event name in this
  // row is not taken as a match.
  sql("INSERT INTO webhooks (id, url, secret, event_types, created_at, updated_at) VALUES ('plain', ?, '', "
      "'transcription.completed', '2026-07-20T10:00:00+00:00', '2026-07-20T10:00:00+00:00')",
      {silent.url()});
  add_meeting("m1");
  webhooks::dispatch_transcription_completed_webhook(*db->pool(), "m1", "failed");
  ASSERT_TRUE(heard.await_requests(1));
  // The receiver sees the request before the delivery is marked a success, so the list is awaited
  // as well. A total of 1 shows that the other webhooks did not even get a delivery row.
  await_deliveries([](const json& l) { return l["total"] == 1 && l["deliveries"][0]["status"] == "success"; });
  EXPECT_EQ(silent.requests().size(), 0u);

  // A webhook added later gets nothing for a meeting already sent, whatever road calls again.
  RawReceiver late({{200, "", ""}});
  create(late.url());
  // The status differs from the first call's, yet nothing is sent: a meeting counts as dispatched
  // whatever its status was.
  webhooks::dispatch_transcription_completed_webhook(*db->pool(), "m1", "completed");
  EXPECT_EQ(deliveries()["total"], 1);
  EXPECT_NE(logged.find("Skipping transcription.completed dispatch for meeting m1: already dispatched"), std::string::npos);
}

// The application a dispatch reaches is the one installed, and only while it lives: once it has
// ended (a case's harness gone), a dispatch from the next case, which installed none, is dropped
// with its log line rather than run on the ended application.
TEST_F(TranscriptionCompleted, ADispatchAfterTheInstalledApplicationEndedIsDropped) {
  RawReceiver receiver({{200, "", ""}});
  create(receiver.url());
  add_meeting("m1");
  {
    test_support::CommandHarness ended;
    // Takes the place of the application installed in SetUp, and ends with this block while the
    // fixture's own application lives on.
    webhooks::install_dispatch(ended.app());
  }
  webhooks::dispatch_transcription_completed_webhook(*db->pool(), "m1", "completed");
  {
    std::lock_guard lock(log_mutex);
    EXPECT_NE(logged.find("The application has ended; 'transcription.completed' is not sent"), std::string::npos) << logged;
  }
  // No row was written either, so the event is dropped and not kept for a later attempt.
  EXPECT_EQ(deliveries()["total"], 0);
  EXPECT_TRUE(receiver.requests().empty());
}

TEST_F(TranscriptionCompleted, ConcurrentCallsSendOnce) {
  RawReceiver a({{200, "", ""}});
  RawReceiver b({{200, "", ""}});
  create(a.url());
  create(b.url());
  constexpr int kMeetings = 20;
  for (int m = 0; m < kMeetings; ++m) {
    const std::string id = "m" + std::to_string(m);
    add_meeting(id);
    std::vector<std::thread> callers;
    // Three callers race for each meeting, each with its own status; whichever wins, the event may
    // go out once to each webhook.
    for (const char* status : {"completed", "failed", "unavailable"}) {
      // `status` is copied because the loop variable changes while the threads run; `id` can be
      // held by reference because the threads are joined before it goes out of scope.
      callers.emplace_back([&, status] { webhooks::dispatch_transcription_completed_webhook(*db->pool(), id, status); });
    }
    for (auto& t : callers) t.join();
  }
  const json list = await_deliveries([](const json& l) {
    // 20 meetings times 2 webhooks make 40 deliveries; if every caller were let through there
    // would be 120.
    if (l["total"] != 2 * kMeetings) return false;
    for (const auto& d : l["deliveries"]) {
      if (d["status"] != "success") return false;
    }
    return true;
  });
  // A total of 40 could also come from one pair sent twice and another missed; 40 distinct pairs
  // of webhook and meeting rule that out.
  std::set<std::pair<std::string, std::string>> pairs;
  for (const auto& d : list["deliveries"]) {
    pairs.emplace(d["webhook_id"].get<std::string>(), json::parse(d["payload"].get<std::string>())["meeting_id"].get<std::string>());
  }
  EXPECT_EQ(pairs.size(), static_cast<std::size_t>(2 * kMeetings));
  // Counted at the receivers too, since a repeated attempt of one delivery would add a request
  // without adding a row.
  EXPECT_EQ(a.requests().size(), static_cast<std::size_t>(kMeetings));
  EXPECT_EQ(b.requests().size(), static_cast<std::size_t>(kMeetings));
}

}  // namespace webhook_commands_integration_test
}  // namespace
