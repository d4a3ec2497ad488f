/*
 * Answers the settings pages' destination commands by passing their arguments to the core
 * destination functions and the webhooks repository. Commands that take input from a page check it
 * first, where a check is made here, and then call the core. Each record returned becomes JSON
 * through record_json, and each failure becomes a plain text the page can show. The handlers keep
 * no state of their own: the pool and the secret store arrive as injected arguments.
 * register_commands ties each handler to its command name and argument names.
 */
#include "webhooks/destination_commands.h"

#include <nlohmann/json.hpp>

#include "context/app_config.h"
#include "database/repositories/tag.h"
#include "database/repositories/webhooks.h"
#include "ipc/command_kit.h"
#include "privacy/user_writes.h"
#include "settings/destinations.h"
#include "database/state.h"
#include "text/unicode.h"

namespace app_lib::webhooks::destination_commands {

namespace {

namespace destinations = brisel_core::settings::destinations;
using brisel_core::database::DbError;
using brisel_core::database::repositories::tag::TagError;
using brisel_core::database::repositories::tag::TagsRepository;
using brisel_core::database::repositories::webhooks::WebhooksRepository;
using brisel_core::secrets::SecretStore;
using nlohmann::json;
using AppStateArg = ipc::State<state::AppState>;
using SecretsArg = ipc::State<SecretStore>;
using Answer = std::expected<json, std::string>;

// Goes through text because the records write their own JSON: the record's write_json stays the
// one place that decides its keys, and the parse turns that text into the value a command answers
// with. The text must be valid JSON, since json::parse throws otherwise.
template <typename Record>
json record_json(const Record& record) {
  std::string text;
  record.write_json(text);
  return json::parse(text);
}

// An empty list answers [] rather than null, because `out` starts as an array.
Answer api_list_destinations(AppStateArg state, SecretsArg secrets) {
  auto listed = destinations::list_destinations(*state->pool(), *secrets);
  if (!listed) return std::unexpected(listed.error());
  json out = json::array();
  for (const auto& destination : *listed) out.push_back(record_json(destination));
  return out;
}

// Takes neither pool nor secret store: the address and secret come straight from the caller, so a
// destination can be tried before it is saved. The program's version is added here and is not an
// argument of the page.
Answer api_test_destination(std::string url, std::string secret, bool send_transcript, bool send_consent) {
  auto tested = destinations::test_destination(
      {std::move(url), std::move(secret), send_transcript, send_consent, std::string(context::kVersion)});
  if (!tested) return std::unexpected(tested.error());
  return record_json(*tested);
}

Answer api_create_destination(AppStateArg state, SecretsArg secrets, std::string name, std::string url, std::string secret,
                              bool send_transcript, bool send_consent) {
  // Trimming serves the check alone. A name of three spaces is refused, while " Team " passes and
  // goes to the repository with its spaces.
  if (brisel_core::text::trim_unicode_space(name).empty()) return std::unexpected(std::string("Give the destination a name"));
  // validate_destination_url returns the reason for a refusal, so a value here means the address
  // is bad and nothing has been stored yet.
  if (auto refused = destinations::validate_destination_url(url)) return std::unexpected(*refused);
  auto created = WebhooksRepository::create_destination(*state->pool(), *secrets, name, url, secret, send_transcript, send_consent);
  if (!created) return std::unexpected("Failed to save destination: " + created.error().display());
  return record_json(destinations::to_destination(std::move(*created), nullptr));
}

// Has no secret among its arguments, so a page changes the other fields without sending the secret
// again. The bool is the repository's own answer handed on as it is; a false is not turned into an
// error text here.
std::expected<bool, std::string> api_update_destination(AppStateArg state, std::string id, std::string name, std::string url,
                                                        bool send_transcript, bool send_consent) {
  if (auto refused = destinations::validate_destination_url(url)) return std::unexpected(*refused);
  auto updated = WebhooksRepository::update_destination(*state->pool(), id, name, url, send_transcript, send_consent);
  if (!updated) return std::unexpected("Failed to update destination: " + updated.error().display());
  return *updated;
}

// The rule after the change: the tag's name, or null when cleared.
Answer api_set_destination_rule(AppStateArg state, SecretsArg secrets, std::string id, std::optional<std::string> tag) {
  auto& pool = *state->pool();
  // Stays empty when `tag` is null or blank, and an empty name is what clears the rule below. A
  // tag of "  " therefore clears it just as null does.
  std::optional<std::string> name;
  if (tag && !brisel_core::text::trim_unicode_space(*tag).empty()) {
    // The tag must exist before the rule names it, so it is ensured first. The rule then takes the
    // name the repository gives back, not the text that was sent.
    auto stored = TagsRepository::ensure(pool, *tag);
    if (!stored) {
      const TagError& error = stored.error();
      // A tag that is not there after being added is bad data in the database's terms.
      const std::string cause = error.kind() == TagError::Kind::Database ? error.display() : DbError::protocol(error.display()).display();
      return std::unexpected("Failed to set the rule: " + cause);
    }
    name = std::move(stored->name);
  }
  auto set = WebhooksRepository::set_auto_tag(pool, id, name);
  if (!set) return std::unexpected("Failed to set the rule: " + set.error().display());
  // A false from set_auto_tag means no such destination, which is told apart from a database
  // failure just above.
  if (!*set) return std::unexpected(std::string("Destination not found"));
  // Reads the row again so that the answer is the stored rule and not an echo of the argument. The
  // destination can be deleted between the two calls, hence the second "not found" check.
  auto row = WebhooksRepository::get(pool, *secrets, id);
  if (!row) return std::unexpected("Failed to set the rule: " + row.error().display());
  if (!*row) return std::unexpected(std::string("Destination not found"));
  const auto& rule = (*row)->auto_tag;
  return rule ? json(*rule) : json(nullptr);
}

}  // namespace

// The texts after each handler name its arguments in the order of its parameters, leaving out the
// injected State ones. When a parameter is added or moved, the list here must change with it.
void register_commands(ipc::CommandTable& table) {
  using ipc::Area;
  using ipc::Mode;
  table.add(ipc::command("api_list_destinations", Mode::Async, Area::Sharing, api_list_destinations));
  table.add(ipc::command("api_test_destination", Mode::Async, Area::Sharing, api_test_destination, "url", "secret", "send_transcript",
                         "send_consent"));
  table.add(ipc::command("api_create_destination", Mode::Async, Area::Sharing, api_create_destination, "name", "url", "secret",
                         "send_transcript", "send_consent"));
  table.add(ipc::command("api_update_destination", Mode::Async, Area::Sharing, api_update_destination, "id", "name", "url",
                         "send_transcript", "send_consent"));
  // It makes the tag it is sent, which may name anyone: refused while a removal runs, as a tag's own making is.
  table.add(ipc::command("api_set_destination_rule", Mode::Async, Area::Sharing, privacy::refused_during_removal(&api_set_destination_rule), "id", "tag"));
}

}  // namespace app_lib::webhooks::destination_commands
