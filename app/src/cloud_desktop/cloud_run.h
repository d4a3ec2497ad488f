// The desktop side of storing an outcome Brisel Cloud wrote: the outcome environment of this
// application around the core's store.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "database/pool.h"
#include "shell/app_handle.h"

namespace app_lib::cloud_run {

// Stores the cloud's outcome for the meeting with the application's events and outcome hooks;
// the failure text, if any. Blocks on the database; run it on the blocking pool.
std::optional<std::string> store_outcome(shell::AppHandle& app, const std::shared_ptr<brisel_core::database::Pool>& pool,
                                         std::string_view meeting_id, const nlohmann::json& outcome);

}  // namespace app_lib::cloud_run
