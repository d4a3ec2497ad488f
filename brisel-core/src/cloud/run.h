// The stored connection to Brisel Cloud as the rest of the core sees it, and the one gate every
// cloud feature passes: `processor_if_cloud` hands out a client, or nothing when the meeting stays
// on this device.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/client.h"
#include "cloud/context.h"
#include "database/date_time.h"
#include "outcome/env.h"

namespace brisel_core::cloud::run {

struct Connection {
  // Trimmed, without trailing "/".
  std::string address;
  // Trimmed, never empty.
  std::string token;
};

// The address and the token when both are stored; the token is not read without an address.
std::optional<Connection> connection(const Context& context);
// Whether `connection` gives a pair.
bool is_configured(const Context& context);

// A client of the stored connection when processing is effectively in the cloud, built afresh
// from the settings at each call: marked static for a shared key, with an `AccountGuard` that
// forgets a refused session token. Null when the meeting is processed on this device.
std::shared_ptr<client::HttpCloudProcessor> processor_if_cloud(const Context& context);

// Stores an address with a shared key (see `account::store_static_key`).
std::expected<void, std::string> set_static_connection(const Context& context, std::string_view url, std::string_view token);

// ---- The outcome Brisel Cloud wrote ----

// Stores the service's outcome as the meeting's completed outcome ({"markdown", "source": "cloud"}),
// renames the meeting from a "# " title line, rebuilds meeting.md, calls the outcome hooks and
// sends "outcome-written". Starts its own attempt, and completes it only while no newer write-up
// has reset the record. A missing or blank "summary" fails the attempt ("The cloud returned no
// summary"). The failure text, if any. Blocks on the database.
std::optional<std::string> store_outcome(const outcome::OutcomeEnv& env, const std::shared_ptr<database::Pool>& pool,
                                         std::string_view meeting_id, const nlohmann::json& outcome);

// {"markdown": outcome_to_markdown, "source": "cloud"}, in that order.
nlohmann::ordered_json result_json(const nlohmann::json& outcome);
// "## Summary" with the trimmed summary, then "## Key Decisions" and "## Action Items" when they
// have lines.
std::string outcome_to_markdown(const nlohmann::json& outcome);
// One "- [mm:ss] text — Owner: name" line per usable element of `outcome[key]`.
std::string items(const nlohmann::json& outcome, std::string_view key, bool with_owner);

// Whether a stored result is an outcome the service wrote less than 300 whole seconds before `now`
// (a time ahead of `now` counts as fresh).
bool cloud_outcome_is_fresh(const std::optional<std::string>& result, database::DateTimeUtc updated_at, database::DateTimeUtc now);

}  // namespace brisel_core::cloud::run
