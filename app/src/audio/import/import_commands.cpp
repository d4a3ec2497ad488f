/*
 * Answers the pages' import commands: checking or choosing a file, then starting, watching and
 * cancelling an import. A start claims the shared import slot and hands the work to a background
 * task, so its answer says nothing about how the import ends. The progress query and the cancel
 * command work on that same slot, not on the task itself. Both validation commands end in
 * validate_audio_file, one from a typed path and the other from the file dialog. register_commands
 * binds the handlers to the names the pages call.
 */
#include "audio/import/import_commands.h"

#include <nlohmann/json.hpp>

#include <vector>

#include "audio/import/import.h"
#include "audio/import/import_attach.h"
#include "audio/import/import_run.h"
#include "audio/import/import_task.h"
#include "ipc/command_kit.h"
#include "log/log.h"
#include "shell/desktop.h"
#include "text/unicode.h"
#include "settings/privacy/erasure_run.h"

namespace app_lib::audio::import {
namespace {

// The filter of the dialog that chooses a file to import: recordings, then transcripts.
std::vector<std::string> import_dialog_extensions() {
  std::vector<std::string> all(AUDIO_EXTENSIONS.begin(), AUDIO_EXTENSIONS.end());
  all.insert(all.end(), TRANSCRIPT_EXTENSIONS.begin(), TRANSCRIPT_EXTENSIONS.end());
  return all;
}

// named_file refuses an empty text or one holding a NUL character before the file system is asked;
// a NUL would otherwise cut the name short in system calls.
std::expected<AudioFileInfo, std::string> validate_text_path(const std::string& path) {
  auto file = named_file(path);
  if (!file) return std::unexpected(file.error());
  return validate_audio_file(*file);
}

}  // namespace

std::expected<nlohmann::json, std::string> start_import_audio_command(shell::AppHandle& app, std::string source_path, std::string title,
                                                                      std::optional<std::string> language,
                                                                      std::optional<std::string> model,
                                                                      std::optional<std::string> provider,
                                                                      std::optional<std::string> tag,
                                                                      std::optional<std::string> created_at) {
  // Parsed before the slot is claimed, so a bad date returns with nothing to release. A missing or
  // blank date is no error: it gives an empty optional.
  auto date = parse_meeting_date(created_at);
  if (!date) return std::unexpected(date.error());
  // The slot is the command's before it answers: an erasure asked at the same instant either saw
  // it and refused, or holds RUNNING and this start is refused. The task then owns it, and sends
  // the import's end event before letting it go.
  if (auto claimed = claim_import_slot(app); !claimed) return std::unexpected(claimed.error().message());
  // The strings are moved into the request, so the parameters must not be read after this line.
  // The date stored is the parsed one, not the text.
  ImportRequest request{std::move(source_path), std::move(title), std::move(language), std::move(model),
                        std::move(provider),    std::move(tag),   *date};
  // Through the link: an import queued as the application ends is let go with it (its slot too).
  app.link().spawn_blocking([request = std::move(request)](shell::AppHandle& handle) {
    // The task runs after this command has returned, so the closure owns its request and uses the
    // handle it is given instead of capturing `app`. The inner function is the import proper,
    // which import_task receives as a callable. The tag is not among run_import's arguments; it
    // reaches import_task inside the request.
    import_task(handle, request, [](shell::AppHandle& runner, const ImportRequest& r) {
      return run_import(runner, import_env(runner), r.source_path, r.title, r.language, r.model, r.provider, r.created_at);
    });
  });
  return nlohmann::json{{"message", "Import started"}};
}

std::expected<AudioFileInfo, std::string> validate_audio_file_command(const std::string& path) {
  brisel_core::log::info(kTarget, "Validating an audio file");
  auto info = validate_text_path(path);
  if (!info) brisel_core::log::error(kTarget, "Audio file validation failed for '{}': {}", path, info.error());
  return info;
}

std::expected<nlohmann::json, std::string> select_and_validate_audio_command(shell::AppHandle& app) {
  brisel_core::log::info(kTarget, "Opening file dialog for audio import");
  // Asynchronous commands already run on the blocking pool, where a dialog may be waited for.
  const auto chosen = app.desktop()->pick_file("Import a recording or transcript", "Audio and transcripts", import_dialog_extensions());
  if (!chosen) {
    brisel_core::log::info(kTarget, "User cancelled file selection");
    return nlohmann::json(nullptr);
  }
  // A choice may be a URL as well as a plain path; one that names no local file, such as an http
  // address, ends here with picked_path's error.
  auto path = picked_path(chosen->string());
  if (!path) return std::unexpected(path.error());
  brisel_core::log::info(kTarget, "User selected a file");
  auto info = validate_audio_file(*chosen);
  if (!info) {
    brisel_core::log::error(kTarget, "Validation failed: {}", info.error());
    return std::unexpected(info.error());
  }
  // The conversion goes through the to_json of AudioFileInfo, so its keys there are what the page
  // receives.
  return nlohmann::json(*info);
}

// A snapshot only: the import may end or another may start right after the load.
bool is_import_in_progress_command(shell::AppHandle& app) { return import_slot(app).in_progress.load(); }

std::expected<void, std::string> cancel_import_command(shell::AppHandle& app) {
  auto& slot = import_slot(app);
  if (!slot.in_progress.load()) return std::unexpected(std::string("No import in progress"));
  // The flag serves code that polls, the token code that is waiting inside a request. Setting the
  // flag first means that whoever is woken by the token already finds it set. The command does not
  // wait for the import to stop, so the slot can still read as in progress after this returns.
  slot.cancelled.store(true);
  slot.cancel.cancel();
  brisel_core::log::info(kTarget, "Import cancellation requested");
  return {};
}

void register_commands(ipc::CommandTable& table) {
  using ipc::Area;
  using ipc::Mode;
  // The trailing strings are the argument keys, matched by position to the handler's parameters
  // after `app`: "sourcePath" is source_path and "createdAt" is created_at. Reordering either list
  // alone would pass values to the wrong parameters, and most of them share a type, so the
  // compiler would not notice.
  table.add(ipc::command("start_import_audio_command", Mode::Async, Area::Import, start_import_audio_command, "sourcePath", "title",
                         "language", "model", "provider", "tag", "createdAt"));
  table.add(ipc::command("validate_audio_file_command", Mode::Async, Area::Import, validate_audio_file_command, "path"));
  table.add(ipc::command("select_and_validate_audio_command", Mode::Async, Area::Import, select_and_validate_audio_command));
  table.add(ipc::command("is_import_in_progress_command", Mode::Async, Area::Import, is_import_in_progress_command));
  table.add(ipc::command("cancel_import_command", Mode::Async, Area::Import, cancel_import_command));
  table.add(ipc::command("attach_recording_command", Mode::Async, Area::Import, attach_recording_command, "meetingId", "sourcePath"));
}

}  // namespace app_lib::audio::import
