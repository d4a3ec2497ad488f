// The outcome Brisel Cloud wrote for a meeting: stored as the meeting's completed outcome, and the
// Markdown read from it.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "database/date_time.h"
#include "database/pool.h"
#include "outcome/env.h"

namespace brisel_core::cloud::run {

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
