// The import task that the start command spawns: the single import slot, the engine unload and
// the final event, then the new meeting's tag and the clean-up of the import inbox.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "audio/import/import_run.h"
#include "error/typed_error.h"
#include "database/date_time.h"
#include "shell/app_handle.h"

namespace app_lib::audio::import {

// What the start command hands its task.
struct ImportRequest {
  std::string source_path;
  std::string title;
  std::optional<std::string> language;
  std::optional<std::string> model;
  std::optional<std::string> provider;
  std::optional<std::string> tag;
  std::optional<brisel_core::database::DateTimeUtc> created_at;
};

// The import itself, given the request (the tag is not its business).
using ImportRunner = std::function<std::expected<ImportResult, std::string>(shell::AppHandle& app, const ImportRequest& request)>;

// Why start_import ended without a meeting. Busy: another import holds the slot ("Import already
// in progress"); ErasureRunning: an erasure runs (kWaitForErasure). Neither sends an event. Failed:
// the import itself failed, with the text its "import-error" event carried.
enum class ImportFailure { Busy, ErasureRunning, Failed };
inline constexpr std::string_view kImportBusyText = "Import already in progress";
using ImportError = brisel_core::error::TypedError<ImportFailure>;

// Claims the application's import slot: Busy when another import holds it, ErasureRunning while
// an erasure or delete-everything holds or waits for RUNNING. The look at RUNNING and the claim
// are one step under RUNNING's mutex, where the runs look at the slot, so that an import and a run
// asked in one instant never both go ahead. The claimer hands the slot to run_claimed_import.
std::expected<void, ImportError> claim_import_slot(shell::AppHandle& app);

// With the slot claimed: clears its cancel request, runs the import, unloads the engine of the
// provider, sends "import-complete" or "import-error", and only then releases the slot. Every
// import that answered "Import started" ends here with one of the two events, but one the
// application's end stopped (cancelled as a user's cancel is), which sends none.
std::expected<ImportResult, ImportError> run_claimed_import(shell::AppHandle& app, const ImportRequest& request, const ImportRunner& run);

// claim_import_slot (no event when refused), then run_claimed_import.
std::expected<ImportResult, ImportError> start_import(shell::AppHandle& app, const ImportRequest& request, const ImportRunner& run);

// The whole task, the slot claimed by the caller: run_claimed_import, then on success the tag
// (when not blank); in every case the source handed to discard_if_inbox.
void import_task(shell::AppHandle& app, const ImportRequest& request, const ImportRunner& run);

}  // namespace app_lib::audio::import
