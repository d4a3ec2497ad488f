/*
 * Forwards a meeting's outcome to the core's store, adding the environment obtained from the
 * application handle.
 */
#include "cloud_desktop/cloud_run.h"

#include "cloud/run_outcome.h"
#include "summary/env.h"

namespace app_lib::cloud_run {

std::optional<std::string> store_outcome(shell::AppHandle& app, const std::shared_ptr<brisel_core::database::Pool>& pool,
                                         std::string_view meeting_id, const nlohmann::json& outcome) {
  // The core's failure text passes through unlogged here, so the caller must check it.
  return brisel_core::cloud::run::store_outcome(summary::env::outcome_env(app), pool, meeting_id, outcome);
}

}  // namespace app_lib::cloud_run
