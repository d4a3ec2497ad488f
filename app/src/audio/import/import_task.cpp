#include "audio/import/import_task.h"

#include <nlohmann/json.hpp>

#include "audio/common.h"
#include "audio/import/import.h"
#include "database/repositories/tag.h"
#include "audio/import/import_inbox.h"
#include "log/log.h"
#include "database/state.h"
#include "text/unicode.h"
#include "settings/privacy/erasure_run.h"

namespace app_lib::audio::import {
namespace {

// An exception from emit stops here: if one escaped from the final event, the store that frees the
// slot would be skipped and later claims would keep answering Busy.
void emit_quietly(shell::AppHandle& app, std::string_view name, const nlohmann::json& payload) {
  try {
    app.emit(name, payload);
  } catch (const std::exception& e) {
    brisel_core::log::debug(kTarget, "{} not sent: {}", name, e.what());
  }
}

}  // namespace

std::expected<void, ImportError> claim_import_slot(shell::AppHandle& app) {
  std::expected<void, ImportError> claimed;
  auto& slot = import_slot(app);
  const bool free = brisel_core::settings::privacy::erasure::RUNNING.take_if_free([&] {
    bool idle = false;
    if (!slot.in_progress.compare_exchange_strong(idle, true)) claimed = std::unexpected(ImportError(ImportFailure::Busy, std::string(kImportBusyText)));
  });
  if (!free) return std::unexpected(ImportError(ImportFailure::ErasureRunning, std::string(brisel_core::settings::privacy::erasure::kWaitForErasure)));
  return claimed;
}

std::expected<ImportResult, ImportError> start_import(shell::AppHandle& app, const ImportRequest& request, const ImportRunner& run) {
  if (auto claimed = claim_import_slot(app); !claimed) return std::unexpected(std::move(claimed.error()));
  return run_claimed_import(app, request, run);
}

std::expected<ImportResult, ImportError> run_claimed_import(shell::AppHandle& app, const ImportRequest& request, const ImportRunner& run) {
  auto& slot = import_slot(app);
  slot.cancelled.store(false);
  slot.cancel.renew();
  // The application's end cancels the import as the user's cancel does: it stops at its next
  // check, leaving no half-made meeting, rather than holding the end until it has finished.
  const shell::EndWatch at_end(app, [&slot] {
    slot.cancelled.store(true);
    slot.cancel.cancel();
  });
  const common::BatchEngine kind = common::batch_engine_for_provider(request.provider);

  std::expected<ImportResult, std::string> result = std::unexpected(std::string("Import failed"));
  try {
    result = run(app, request);
  } catch (const std::exception& e) {
    result = std::unexpected("Import failed: " + std::string(e.what()));
  }
  common::unload_engine_after_batch(app, kind);
  if (result) {
    emit_quietly(app, "import-complete", nlohmann::json(*result));
  } else if (app.ending()->is_cancelled()) {
    // No page waits for the end of an import its application's end stopped.
    brisel_core::log::info(kTarget, "Import stopped by the application's end: {}", result.error());
  } else {
    brisel_core::log::error(kTarget, "Import failed: {}", result.error());
    emit_quietly(app, "import-error", nlohmann::json{{"error", result.error()}});
  }
  // The final event goes out before the slot is free, so a page never sees a new import start
  // before the old one's end.
  slot.in_progress.store(false);
  if (!result) return std::unexpected(ImportError(ImportFailure::Failed, std::move(result.error())));
  return std::move(*result);
}

void import_task(shell::AppHandle& app, const ImportRequest& request, const ImportRunner& run) {
  auto result = run_claimed_import(app, request, run);
  if (result) {
    // Trimming serves only this test: a tag of spaces is skipped, while " Team " is stored with
    // its spaces.
    if (request.tag && !brisel_core::text::trim_unicode_space(*request.tag).empty()) {
      if (auto state = app.state().get<state::AppState>(); state && state->db_manager) {
        using brisel_core::database::repositories::tag::TagsRepository;
        if (auto tagged = TagsRepository::set_meeting_tag(*state->pool(), result->meeting_id, request.tag); !tagged) {
          brisel_core::log::error(kTarget, "Failed to tag imported session {}: {}", result->meeting_id, tagged.error().display());
        }
      }
    }
  } else if (result.error().kind() == ImportFailure::Busy) {
    // Only the race of two starts ends here: the running import keeps its slot and its events.
    brisel_core::log::error(kTarget, "Import failed: {}", result.error().message());
  }
  import_inbox::discard_if_inbox(app, request.source_path);
}

}  // namespace app_lib::audio::import
