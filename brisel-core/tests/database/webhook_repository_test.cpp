// The webhook and delivery repositories on a real database file, secrets in a memory store.

#include <gtest/gtest.h>

#include <regex>

#include "crypto/random.h"
#include "database/repositories/webhook_delivery.h"
#include "database/repositories/webhooks.h"
#include "row_fixture.h"

namespace {
namespace webhook_repository_test {

using namespace brisel_core::database;
using repositories::webhook_delivery::AttemptRecord;
using repositories::webhook_delivery::WebhookDeliveriesRepository;
using repositories::webhooks::WebhooksRepository;
using row_test::ok;

// A fixture that pairs the database with a secret store in memory. Tests call the repositories and
// then check both sides, the tables through count and column and the store through entries(),
// because a webhook's secret and its row live in different places.
class WebhookRepository : public row_test::RowFixture {
 protected:
  std::int64_t count(std::string_view sql, std::initializer_list<Value> values = {}) {
    return ok(read_one<std::int64_t>(sql, values, +[](const Row& r) { return r.integer("n"); }));
  }
  // The query has to name its text column v, as count needs n.
  std::string column(std::string_view sql, std::initializer_list<Value> values = {}) {
    return ok(read_one<std::string>(sql, values, +[](const Row& r) { return r.text("v"); }));
  }
  // A valid webhook for tests that do not care about its details; ok unwraps the result, so a
  // failed create shows up here and not later.
  models::Webhook create(std::string_view url = "http://127.0.0.1/hook", std::vector<std::string> types = {"transcription.completed"}) {
    return ok(WebhooksRepository::create(pool(), secrets, url, std::nullopt, types, "metadata_only"));
  }
  // An ordinary member, and googletest builds a new fixture object for every test, so no secret
  // carries over from one test to the next.
  brisel_core::secrets::MemorySecretStore secrets;
};

TEST_F(WebhookRepository, CreateStoresTheRowAsGivenAndTheSecretInTheStore) {
  const auto hook = ok(WebhooksRepository::create(pool(), secrets, "  http://127.0.0.1/h  ", std::nullopt,
                                                  {"outcome.created", "transcription.completed"}, "full_content"));
  // regex_match has to cover the whole id: the prefix, then a UUID whose third group starts with
  // 4, the mark of a random one.
  EXPECT_TRUE(std::regex_match(hook.id, std::regex("webhook-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}")));
  // The address is stored with its spaces; create does not trim it.
  EXPECT_EQ(hook.url, "  http://127.0.0.1/h  ");
  EXPECT_EQ(hook.description, std::nullopt);
  // The names are kept as JSON text in the order given.
  EXPECT_EQ(hook.event_types, R"(["outcome.created","transcription.completed"])");
  EXPECT_TRUE(hook.enabled);
  EXPECT_TRUE(hook.send_consent);
  EXPECT_EQ(hook.name, std::nullopt);
  EXPECT_EQ(hook.auto_tag, std::nullopt);
  EXPECT_EQ(hook.created_at, hook.updated_at);
  // 64 hex digits, which is 32 bytes.
  EXPECT_TRUE(std::regex_match(hook.secret, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(secrets.entries().at(brisel_core::secrets::names::webhook_secret(hook.id)), hook.secret);
  // The caller gets the secret in the returned webhook, while the column holds an empty string:
  // the store is the only place that keeps it.
  EXPECT_EQ(column("SELECT secret AS v FROM webhooks WHERE id = ?", {hook.id}), "");
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM webhooks WHERE id = ? AND description IS NULL", {hook.id}), 1);

  // A store that refuses the secret leaves no row behind.
  secrets.set_unavailable("no secret service");
  const auto refused = WebhooksRepository::create(pool(), secrets, "http://127.0.0.1/x", std::nullopt, {"a"}, "metadata_only");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "no secret service");
  // Still 1, the webhook from the start of the test.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM webhooks"), 1);

  // A name that is not UTF-8 cannot be written as JSON: nothing is stored.
  secrets.set_unavailable(std::nullopt);
  // The byte FF never occurs in UTF-8. The store is working again by now, so the failure can only
  // come from writing the JSON.
  const auto bad = WebhooksRepository::create(pool(), secrets, "http://127.0.0.1/x", std::nullopt, {"\xff"}, "metadata_only");
  ASSERT_FALSE(bad);
  // rfind from position 0 that yields 0 means "starts with". Only the prefix is fixed, because the
  // rest is the JSON library's own message.
  EXPECT_EQ(bad.error().display().rfind("encountered unexpected or invalid data: Failed to serialize event_types: ", 0), 0u)
      << bad.error().display();
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM webhooks"), 1);
}

TEST_F(WebhookRepository, ReadersMoveAColumnSecretIntoTheStore) {
  exec("INSERT INTO tags (name, created_at) VALUES ('Sales', '2026-07-20T10:00:00+00:00')");
  for (const char* id : {"old-get", "old-list", "old-tag"}) {
    // Written with SQL, since create would put the secret in the store straight away. The enabled
    // column is left to its default, which has to be on for the lookup by tag to find its row.
    run("INSERT INTO webhooks (id, url, secret, event_types, created_at, updated_at) VALUES (?, 'http://127.0.0.1/h', ?, "
        "'[]', '2026-07-20T10:00:00+00:00', '2026-07-20T10:00:00+00:00')",
        {id, std::string("clear-") + id});
  }
  run("UPDATE webhooks SET auto_tag = 'Sales' WHERE id = 'old-tag'");

  EXPECT_EQ(ok(WebhooksRepository::get(pool(), secrets, "old-get"))->secret, "clear-old-get");
  // The tag is matched without regard to letter case: "sALES" finds "Sales".
  EXPECT_EQ(ok(WebhooksRepository::find_by_auto_tag(pool(), secrets, "sALES"))->secret, "clear-old-tag");
  // list reads the one left.
  for (const auto& hook : ok(WebhooksRepository::list(pool(), secrets))) EXPECT_EQ(hook.secret, "clear-" + hook.id);
  for (const char* id : {"old-get", "old-list", "old-tag"}) {
    EXPECT_EQ(secrets.entries().at(brisel_core::secrets::names::webhook_secret(id)), std::string("clear-") + id);
  }
  // The column is blanked once the secret has moved, so it is not kept in two places.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM webhooks WHERE secret = ''"), 3);

  // A disabled destination is not found by its tag.
  run("UPDATE webhooks SET enabled = 0 WHERE id = 'old-tag'");
  // The tag is spelled exactly as stored, so being disabled is the only reason for finding
  // nothing.
  EXPECT_EQ(ok(WebhooksRepository::find_by_auto_tag(pool(), secrets, "Sales")), std::nullopt);
  EXPECT_EQ(ok(WebhooksRepository::get(pool(), secrets, "nobody")), std::nullopt);
}

TEST_F(WebhookRepository, UpdateToggleRegenerateAndDelete) {
  const auto hook = create();
  // update is not given the secret store, so it cannot touch the secret; the check further down
  // confirms that the first one still applies.
  ASSERT_TRUE(ok(WebhooksRepository::update(pool(), hook.id, " http://127.0.0.1/new ", std::string("notes"),
                                            {"outcome.updated", "test.ping"}, "full_content")));
  ASSERT_TRUE(ok(WebhooksRepository::set_enabled(pool(), hook.id, false)));
  const auto updated = *ok(WebhooksRepository::get(pool(), secrets, hook.id));
  EXPECT_EQ(updated.url, " http://127.0.0.1/new ");
  EXPECT_EQ(updated.description, "notes");
  EXPECT_EQ(updated.event_types, R"(["outcome.updated","test.ping"])");
  EXPECT_EQ(updated.payload_mode, "full_content");
  EXPECT_FALSE(updated.enabled);
  EXPECT_EQ(updated.secret, hook.secret);

  const auto renewed = ok(WebhooksRepository::regenerate_secret(pool(), secrets, hook.id));
  ASSERT_TRUE(renewed);
  EXPECT_NE(*renewed, hook.secret);
  // Read back through get to show that the new secret was stored and not merely returned.
  EXPECT_EQ(ok(WebhooksRepository::get(pool(), secrets, hook.id))->secret, *renewed);

  // Ids no row has: false or nothing, and nothing written.
  const auto before = secrets.entries();
  // The snapshot is taken first because an unknown id must not leave a secret in the store that no
  // webhook owns, above all after regenerate_secret.
  EXPECT_FALSE(ok(WebhooksRepository::update(pool(), "webhook-none", "u", std::nullopt, {"a"}, "m")));
  EXPECT_FALSE(ok(WebhooksRepository::set_enabled(pool(), "webhook-none", true)));
  EXPECT_EQ(ok(WebhooksRepository::regenerate_secret(pool(), secrets, "webhook-none")), std::nullopt);
  EXPECT_FALSE(ok(WebhooksRepository::remove(pool(), secrets, "webhook-none")));
  EXPECT_EQ(secrets.entries(), before);

  // Deleting takes the deliveries and the secret with it.
  ok(WebhookDeliveriesRepository::create_pending(pool(), hook.id, "test.ping", "{}", "metadata_only"));
  EXPECT_TRUE(ok(WebhooksRepository::remove(pool(), secrets, hook.id)));
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM webhook_deliveries"), 0);
  // The store held only this webhook's secret, so empty means that it was removed.
  EXPECT_TRUE(secrets.entries().empty());
}

TEST_F(WebhookRepository, DeliveriesAreCreatedPendingAndKeepTheirFirstSuccess) {
  const auto hook = create();
  add_meeting("meeting-1");
  // The two deliveries share one payload, so they get the same hash but different ids: the hash
  // says what is sent, the id which delivery it is.
  const auto a = ok(WebhookDeliveriesRepository::create_pending(pool(), hook.id, "test.ping", R"({"a":1})", "metadata_only"));
  const auto b = ok(WebhookDeliveriesRepository::create_pending_for_meeting(pool(), hook.id, "outcome.created", R"({"a":1})",
                                                                          "full_content", std::string("meeting-1")));
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.id.rfind("delivery-", 0), 0u);
  EXPECT_EQ(a.payload_hash, brisel_core::crypto::sha256_hex(R"({"a":1})"));
  EXPECT_EQ(a.payload_hash, b.payload_hash);
  EXPECT_EQ(a.status, "pending");
  EXPECT_EQ(a.attempt_count, 0);
  EXPECT_EQ(a.max_attempts, 48);
  // A new delivery is due at once, not after a first waiting time.
  EXPECT_EQ(a.next_retry_at, a.created_at);
  EXPECT_EQ(a.created_at, a.updated_at);
  EXPECT_EQ(a.meeting_id, std::nullopt);
  EXPECT_EQ(b.meeting_id, "meeting-1");
  // Only b was created for the meeting; a, which has none, must not be listed.
  EXPECT_EQ(ok(WebhookDeliveriesRepository::list_for_meeting(pool(), "meeting-1")).size(), 1u);

  // The record is filled by position: status and attempt count first, and at the end the error,
  // the response code and the start of the response body.
  ok(WebhookDeliveriesRepository::record_attempt(pool(), a.id, {"success", 1, std::nullopt, std::nullopt, 200, "ok"}));
  const auto delivered = ok(WebhookDeliveriesRepository::get(pool(), a.id))->delivered_at;
  // Without this check an empty delivered_at would equal another empty one below, and the
  // comparison would prove nothing.
  ASSERT_TRUE(delivered);
  ok(WebhookDeliveriesRepository::record_attempt(pool(), a.id, {"failed", 2, std::nullopt, "boom", std::nullopt, std::nullopt}));
  const auto failed = *ok(WebhookDeliveriesRepository::get(pool(), a.id));
  // The later failure replaces the status, count and error and clears the stored 200 and "ok", but
  // the time of the first success stays.
  EXPECT_EQ(failed.delivered_at, delivered);
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.attempt_count, 2);
  EXPECT_EQ(failed.last_error, "boom");
  EXPECT_EQ(failed.response_status_code, std::nullopt);
  EXPECT_EQ(failed.response_body_snippet, std::nullopt);

  // A failed row goes back to pending, due now; a pending or successful one is left alone.
  ok(WebhookDeliveriesRepository::reset_failed_for_retry(pool(), a.id));
  const auto reset = *ok(WebhookDeliveriesRepository::get(pool(), a.id));
  EXPECT_EQ(reset.status, "pending");
  // The reset does not start the count again; the two attempts already made still count.
  EXPECT_EQ(reset.attempt_count, 2);
  EXPECT_TRUE(reset.next_retry_at);

  // Pending rows are due whatever their next time, oldest first.
  run("UPDATE webhook_deliveries SET next_retry_at = '2099-01-01T00:00:00+00:00', created_at = '2026-01-01T00:00:00+00:00' "
      "WHERE id = ?",
      {b.id});
  const auto due = ok(WebhookDeliveriesRepository::find_due_for_retry(pool()));
  // a was reset to pending above and b never had an attempt, so both are due. b now has the older
  // creation time and comes first, even with its next time in 2099.
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[0].id, b.id);
  EXPECT_EQ(due[1].id, a.id);
}

TEST_F(WebhookRepository, ListingDeliveriesPageByPage) {
  const auto one = create();
  const auto two = create();
  for (int i = 0; i < 5; ++i) {
    // The loop number becomes the seconds of created_at, so d4 is the newest. d0 to d2 belong to
    // the first webhook, d3 and d4 to the second.
    run("INSERT INTO webhook_deliveries (id, webhook_id, event_type, payload, created_at, updated_at) VALUES "
        "(?, ?, 'test.ping', '{}', ?, ?)",
        {"d" + std::to_string(i), i < 3 ? one.id : two.id, "2026-07-20T10:00:0" + std::to_string(i) + "+00:00",
         "2026-07-20T10:00:00+00:00"});
  }
  auto ids = [](const repositories::webhook_delivery::DeliveryPage& page) {
    std::vector<std::string> out;
    for (const auto& d : page.deliveries) out.push_back(d.id);
    return out;
  };
  // Limit 2, offset 1, no webhook filter. Newest first the rows are d4, d3, d2, d1, d0, so
  // skipping one gives d3 and d2. The total counts all five, not just the page.
  const auto all = ok(WebhookDeliveriesRepository::list(pool(), std::nullopt, 2, 1));
  EXPECT_EQ(ids(all), (std::vector<std::string>{"d3", "d2"}));
  EXPECT_EQ(all.total, 5);
  // A limit of 0 really means no rows, but the total still counts the three that match the filter.
  const auto none = ok(WebhookDeliveriesRepository::list(pool(), one.id, 0, 0));
  EXPECT_TRUE(none.deliveries.empty());
  EXPECT_EQ(none.total, 3);
  // A negative limit means no limit, and a negative offset starts from the first row.
  const auto every = ok(WebhookDeliveriesRepository::list(pool(), one.id, -1, -5));
  EXPECT_EQ(ids(every), (std::vector<std::string>{"d2", "d1", "d0"}));
  // An unknown webhook gives an empty page with total 0, not an error.
  const auto other = ok(WebhookDeliveriesRepository::list(pool(), std::string("webhook-none"), 50, 0));
  EXPECT_TRUE(other.deliveries.empty());
  EXPECT_EQ(other.total, 0);
}

}  // namespace webhook_repository_test
}  // namespace
