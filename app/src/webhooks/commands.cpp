/*
 * Serves the pages' webhook commands and builds the workers that send deliveries. The plain
 * commands validate where needed, call one repository function and put a readable prefix before
 * its error. A test ping and a manual retry go further: they build a worker from the database
 * pool, the secret store and the application, and hand it the delivery. The same kind of worker
 * takes up pending deliveries at startup. Workers share ownership of the pool and secrets, so they
 * can outlive the command that made them.
 */
#include "webhooks/commands.h"

#include <nlohmann/json.hpp>

#include "database/repositories/webhook_delivery.h"
#include "database/repositories/webhooks.h"
#include "ipc/command_kit.h"
#include "log/log.h"
#include "database/state.h"
#include "text/unicode.h"
#include "webhooks/destination_commands.h"
#include "webhooks/events.h"

namespace app_lib::webhooks::commands {

namespace {

namespace log = brisel_core::log;
namespace worker = brisel_core::sharing::delivery_worker;
using brisel_core::database::Pool;
using brisel_core::database::repositories::webhook_delivery::WebhookDeliveriesRepository;
using brisel_core::database::repositories::webhooks::WebhooksRepository;
using brisel_core::secrets::SecretStore;
using nlohmann::json;
using AppStateArg = ipc::State<state::AppState>;
using SecretsArg = ipc::State<SecretStore>;
using Answer = std::expected<json, std::string>;

constexpr std::string_view kTarget = "app_lib::webhooks::commands";

// A row writes itself as JSON text; parsing it back makes it a nested object in the answer instead
// of a quoted string. Starting from json::array() makes an empty list come out as [] and not null.
template <typename Row>
json rows_json(const std::vector<Row>& rows) {
  json out = json::array();
  for (const auto& row : rows) out.push_back(json::parse(row.to_json()));
  return out;
}

// Answers the refusal text, or none when the input may go on. The URL is trimmed for this test
// only: one of nothing but spaces is refused, while one with spaces around it goes on to the
// repository as given.
std::optional<std::string> check_webhook(const std::string& url, const std::vector<std::string>& event_types) {
  if (brisel_core::text::trim_unicode_space(url).empty()) return "Webhook URL cannot be empty";
  if (event_types.empty()) return "At least one event type must be selected";
  return std::nullopt;
}

Answer api_list_webhooks(AppStateArg state, SecretsArg secrets) {
  auto listed = WebhooksRepository::list(*state->pool(), *secrets);
  if (!listed) return std::unexpected("Failed to list webhooks: " + listed.error().display());
  return rows_json(*listed);
}

Answer api_create_webhook(AppStateArg state, SecretsArg secrets, std::string url, std::optional<std::string> description,
                          std::vector<std::string> event_types, std::string payload_mode) {
  // Checked before the repository is called, so refused input leaves the database and the secret
  // store alone.
  if (auto refused = check_webhook(url, event_types)) return std::unexpected(*refused);
  auto created = WebhooksRepository::create(*state->pool(), *secrets, url, description, event_types, payload_mode);
  if (!created) return std::unexpected("Failed to create webhook: " + created.error().display());
  return json::parse(created->to_json());
}

// Takes no secret store, unlike creation: the arguments passed on hold no secret. A new one comes
// from api_regenerate_webhook_secret.
std::expected<bool, std::string> api_update_webhook(AppStateArg state, std::string id, std::string url,
                                                    std::optional<std::string> description, std::vector<std::string> event_types,
                                                    std::string payload_mode) {
  if (auto refused = check_webhook(url, event_types)) return std::unexpected(*refused);
  auto updated = WebhooksRepository::update(*state->pool(), id, url, description, event_types, payload_mode);
  if (!updated) return std::unexpected("Failed to update webhook: " + updated.error().display());
  return *updated;
}

std::expected<bool, std::string> api_delete_webhook(AppStateArg state, SecretsArg secrets, std::string id) {
  auto removed = WebhooksRepository::remove(*state->pool(), *secrets, id);
  if (!removed) return std::unexpected("Failed to delete webhook: " + removed.error().display());
  return *removed;
}

std::expected<bool, std::string> api_toggle_webhook(AppStateArg state, std::string id, bool enabled) {
  auto toggled = WebhooksRepository::set_enabled(*state->pool(), id, enabled);
  if (!toggled) return std::unexpected("Failed to toggle webhook: " + toggled.error().display());
  return *toggled;
}

std::expected<std::string, std::string> api_regenerate_webhook_secret(AppStateArg state, SecretsArg secrets, std::string id) {
  auto renewed = WebhooksRepository::regenerate_secret(*state->pool(), *secrets, id);
  if (!renewed) return std::unexpected("Failed to regenerate webhook secret: " + renewed.error().display());
  // Two layers: the outer one failed above if the repository had an error; an empty inner one
  // means that no webhook has this id.
  if (!*renewed) return std::unexpected(std::string("Webhook not found"));
  return std::move(**renewed);
}

// Goes through the same steps as a real delivery: the event is turned into text, stored as a
// pending delivery and then handed to a worker. Success means that the attempt was handed over;
// its outcome is not part of the answer.
std::expected<void, std::string> api_send_test_webhook_ping(shell::AppHandle& app, AppStateArg state, SecretsArg secrets, std::string id) {
  auto pool = state->pool();
  auto found = WebhooksRepository::get(*pool, *secrets, id);
  if (!found) return std::unexpected("Failed to load webhook: " + found.error().display());
  if (!*found) return std::unexpected(std::string("Webhook not found"));
  auto webhook = std::move(**found);
  log::info(kTarget, "Sending test ping to webhook {}", webhook.id);

  const json ping = {{"message", "This is a test event from Brisel"},
                     {"sent_at", brisel_core::database::to_json_text(brisel_core::database::now_utc())}};
  const events::WebhookEvent event{events::TestPing{std::make_shared<const json>(ping)}};
  std::string payload;
  try {
    // dump throws when a string is not valid UTF-8, and the body's building may throw as well;
    // both become an ordinary error answer here, before any delivery is stored.
    payload = event.to_json(webhook.payload_mode).dump();
  } catch (const json::exception& e) {
    return std::unexpected(std::string("Failed to serialize test payload: ") + e.what());
  }
  // Stored before the attempt starts, because the worker is given the created record. It also has
  // to come before the next statement, which moves `webhook` away.
  auto created = WebhookDeliveriesRepository::create_pending(*pool, webhook.id, event.event_type(), payload, webhook.payload_mode);
  if (!created) return std::unexpected("Failed to create test delivery: " + created.error().display());
  worker::spawn_attempt(make_worker(app, pool, secrets.shared()), std::move(webhook), std::move(*created));
  return {};
}

Answer api_list_webhook_deliveries(AppStateArg state, std::optional<std::string> webhook_id, std::int64_t limit, std::int64_t offset) {
  auto page = WebhookDeliveriesRepository::list(*state->pool(), webhook_id, limit, offset);
  if (!page) return std::unexpected("Failed to list webhook deliveries: " + page.error().display());
  // The page of rows travels with the total beside it, so this answer is an object where the
  // webhook list is a bare array.
  return json{{"deliveries", rows_json(page->deliveries)}, {"total", page->total}};
}

std::expected<bool, std::string> api_retry_webhook_delivery(shell::AppHandle& app, AppStateArg state, SecretsArg secrets,
                                                            std::string delivery_id) {
  // The worker's result, error text included, is passed on without a prefix.
  return worker::retry_now(make_worker(app, state->pool(), secrets.shared()), delivery_id);
}

}  // namespace

// Makes a new worker at each call; nothing here keeps it, so it lives as long as its callers and
// tasks hold the pointer.
worker::WorkerPtr make_worker(shell::AppHandle& app, std::shared_ptr<Pool> pool, std::shared_ptr<SecretStore> secrets) {
  auto made = std::make_shared<worker::Worker>();
  made->pool = std::move(pool);
  made->secrets = std::move(secrets);
  // Through the application's link: a retry that falls due once the application has ended (its
  // timer may be on a clock the application does not own) is let go unrun.
  made->spawn = [link = app.link()](std::function<void()> task) {
    // The application handle offered to the task is ignored: what the task needs, it has captured
    // itself.
    link.spawn_blocking([task = std::move(task)](shell::AppHandle&) { task(); });
  };
  // The application's clock when one is registered, so that retry waits run on the clock a test moves.
  if (auto clock = app.state().get<brisel_core::sync::Clock>()) made->clock = std::move(clock);
  return made;
}

// Meant for the program's start, where nobody waits for an answer: a missing secret store is
// logged and no delivery is resumed.
void spawn_startup_resume(shell::AppHandle& app, std::shared_ptr<Pool> pool) {
  auto secrets = app.state().get<SecretStore>();
  if (!secrets) {
    log::error(kTarget, "Failed to load pending webhook deliveries on startup: the secret store is not available");
    return;
  }
  auto resumer = make_worker(app, std::move(pool), std::move(secrets));
  // The task holds its own pointer to the worker, which keeps it alive after this function has
  // returned.
  resumer->spawn([resumer] { worker::resume_pending_deliveries(resumer); });
}

void register_commands(ipc::CommandTable& table) {
  using ipc::Area;
  using ipc::Mode;
  table.add(ipc::command("api_list_webhooks", Mode::Async, Area::Sharing, api_list_webhooks));
  // The names stand for the handler's parameters in their order, after the state and secrets,
  // which do not come from the page. Reordering the parameters without the names would mix up the
  // values: "url" and "payload_mode" are both strings.
  table.add(ipc::command("api_create_webhook", Mode::Async, Area::Sharing, api_create_webhook, "url", "description", "event_types",
                         "payload_mode"));
  table.add(ipc::command("api_update_webhook", Mode::Async, Area::Sharing, api_update_webhook, "id", "url", "description",
                         "event_types", "payload_mode"));
  table.add(ipc::command("api_delete_webhook", Mode::Async, Area::Sharing, api_delete_webhook, "id"));
  table.add(ipc::command("api_toggle_webhook", Mode::Async, Area::Sharing, api_toggle_webhook, "id", "enabled"));
  table.add(ipc::command("api_regenerate_webhook_secret", Mode::Async, Area::Sharing, api_regenerate_webhook_secret, "id"));
  table.add(ipc::command("api_send_test_webhook_ping", Mode::Async, Area::Sharing, api_send_test_webhook_ping, "id"));
  table.add(ipc::command("api_list_webhook_deliveries", Mode::Async, Area::Sharing, api_list_webhook_deliveries, "webhook_id",
                         "limit", "offset"));
  table.add(ipc::command("api_retry_webhook_delivery", Mode::Async, Area::Sharing, api_retry_webhook_delivery, "delivery_id"));
  // The destination commands join the same table, so a caller registers both groups with one call.
  destination_commands::register_commands(table);
}

}  // namespace app_lib::webhooks::commands
