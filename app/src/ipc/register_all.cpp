// Every module's commands, in one place.
#include "ipc/register_all.h"

#include "analytics/commands.h"
#include "api/api.h"
#include "api/meeting_edits.h"
#include "api/links.h"
#include "api/session_commands.h"
#include "api/settings_commands.h"
#include "webhooks/commands.h"
#include "audio/capture/commands.h"
#include "audio/recording/checkpoint_recovery.h"
#include "audio/diarization/job.h"
#include "audio/import/import_commands.h"
#include "audio/retranscription/retranscription.h"
#include "audio/recording/recording_live.h"
#include "audio/recording/recording_preferences.h"
#include "audio/recording/transcription_drain.h"
#include "providers/anthropic.h"
#include "preferences/app_preferences.h"
#include "calendar/commands.h"
#include "calendar/microsoft_commands.h"
#include "cloud_desktop/cloud_account.h"
#include "consent/consent.h"
#include "database/commands.h"
#include "dictation/clipboard_command.h"
#include "dictation/commands.h"
#include "dictionary/commands.h"
#include "calendar/eventkit.h"
#include "export/export.h"
#include "shell/app_notices.h"
#include "files/file_commands.h"
#include "foreground/commands.h"
#include "providers/groq.h"
#include "audio/import/import_inbox.h"
#include "ipc/command_table.h"
#include "ipc/dispatcher_commands.h"
#include "preferences/language_preference.h"
#include "local_api/commands.h"
#include "notifications/commands.h"
#include "providers/ollama.h"
#include "preferences/onboarding.h"
#include "providers/openai.h"
#include "parakeet_engine/commands.h"
#include "privacy/audit.h"
#include "privacy/erasure.h"
#include "privacy/notices.h"
#include "privacy/page_copies.h"
#include "privacy/record.h"
#include "privacy/wipe.h"
#include "retention/retention.h"
#include "summary/commands.h"
#include "summary/summary_engine/commands.h"
#include "summary/template_commands.h"
#include "tolmar_engine/commands.h"
#include "recording_session/recording_control.h"
#include "recording_session/recording_health.h"
#include "record_flow/cloud_process.h"
#include "record_flow/processing_info.h"
#include "record_flow/transcribe_rest.h"
#include "recording_session/recording_session.h"
#include "ipc/shell_commands.h"
#include "preferences/transcript_language_preferences.h"
#include "tray/menu_bar_icon.h"
#include "voice_privacy/voice_privacy.h"
#include "platform/desktop_support.h"
#include "platform/watch_capture.h"
#include "whisper_engine/commands.h"
#include "whisper_engine/parallel_commands.h"

namespace app_lib::ipc {

// Fills the table by handing it to one module after another; each module adds its own commands,
// and the dispatcher later finds them by name. Nothing is caught here, so a RegistrationError from
// any module leaves at once, with the earlier modules' handlers installed and the later ones
// missing. The table has one slot per name, so the order of the calls does not decide which
// handler a name gets. Finish this before the first request is dispatched: asynchronous tasks keep
// a plain pointer to their entry and read its handler without a lock.
void register_all_commands(CommandTable& table) {
  // Run this function once per table: a second run would already throw here, at
  // "tolmar_download_progress", because that name has its handler from the first run.
  register_forwarding_commands(table);
  analytics::commands::register_commands(table);
  // The unqualified start of each name is looked up from app_lib::ipc outwards, so this finds
  // app_lib::audio. A new namespace app_lib::ipc::audio would hide it and break the audio lines.
  audio::register_commands(table);
  audio::import::register_commands(table);
  audio::retranscription::register_commands(table);
  database::commands::register_commands(table);
  dictation::commands::register_commands(table);
  dictation::clipboard_command::register_commands(table);
  platform::desktop_support::register_commands(table);
  dictionary::commands::register_commands(table);
  foreground::register_commands(table);
  language_preference::register_commands(table);
  groq::register_commands(table);
  openai::register_commands(table);
  anthropic::register_commands(table);
  ollama::register_commands(table);
  summary::summary_engine::commands::register_commands(table);
  // Managed state need not exist yet at this point: an ipc::State parameter is fetched from the
  // registry on each call, and the command answers an error while the object is absent.
  local_api::commands::register_commands(table);
  summary::commands::register_commands(table);
  summary::template_commands::register_commands(table);
  whisper_engine::commands::register_commands(table);
  whisper_engine::parallel_commands::register_commands(table);
  parakeet_engine::commands::register_commands(table);
  // The two download commands that forward to this engine are already in the table, so declaring
  // either name again in this module would throw.
  tolmar_engine::register_commands(table);
  transcript_language_preferences::register_commands(table);
  retention::register_commands(table);
  recording_control::register_commands(table);
  file_commands::register_commands(table);
  // Its header sits in the ipc directory, but the namespace is app_lib::shell_commands, beside ipc
  // and not inside it.
  shell_commands::register_commands(table);
  app_preferences::register_commands(table);
  tray::register_commands(table);
  import_inbox::register_commands(table);
  shell::app_notices::register_commands(table);
  watch_capture::register_commands(table);
  recording_session::register_commands(table);
  audio::recording_preferences::register_commands(table);
  recording_health::register_commands(table);
  audio::recording_live::register_commands(table);
  audio::transcription_drain::register_commands(table);
  audio::incremental_saver::register_commands(table);
  api::api::register_commands(table);
  api::meeting_edits::register_commands(table);
  api::links::register_commands(table);
  api::session_commands::register_commands(table);
  api::settings_commands::register_commands(table);
  webhooks::commands::register_commands(table);
  onboarding::register_commands(table);
  cloud_account::register_commands(table);
  record_flow::cloud_process::register_commands(table);
  record_flow::processing_info::register_commands(table);
  record_flow::transcribe_rest::register_commands(table);
  // The underscore is needed because export is a C++ keyword and cannot name a namespace.
  export_::register_commands(table);
  consent::register_commands(table);
  privacy::audit::register_commands(table);
  privacy::erasure::register_commands(table);
  privacy::notices::register_commands(table);
  privacy::page_copies::register_commands(table);
  privacy::record::register_commands(table);
  privacy::wipe::register_commands(table);
  voice_privacy::register_commands(table);
  calendar::commands::register_commands(table);
  calendar::microsoft_commands::register_commands(table);
  eventkit::register_commands(table);
  audio::diarization::register_commands(table);
  // A listed name that no call above has registered keeps built false, and built_count leaves it
  // out of its total.
  notifications::commands::register_commands(table);
}

}  // namespace app_lib::ipc
