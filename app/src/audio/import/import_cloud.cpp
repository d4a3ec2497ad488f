/*
 * Transcribes an imported recording as one cloud job, after a lookup that tells whether the cloud
 * applies at all. A null processor means local transcription; with one, the call runs the job to
 * its result, error or cancel and reports progress meanwhile. Cancelling comes from the shared
 * import slot, as both a flag and a token.
 */
#include "audio/import/import_cloud.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "audio/import/import.h"
#include "audio/import/import_local.h"
#include "cloud/job_run.h"
#include "cloud/queue.h"
#include "cloud/run.h"
#include "cloud_desktop/cloud_account.h"
#include "log/log.h"
#include "partial/duration.h"

namespace app_lib::audio::import {
namespace {

namespace jobs = brisel_core::cloud::jobs;

}  // namespace

std::shared_ptr<const brisel_core::cloud::processing::CloudProcessor> cloud_processor_for_import(shell::AppHandle& app) {
  auto context = cloud_account::context_of(app);
  if (!context) return nullptr;
  return brisel_core::cloud::run::processor_if_cloud(*context);
}

std::uint32_t cloud_import_percentage(double transcribed_until, double duration) {
  // Written as a negation so that a NaN length gives 30 too, like zero and negative ones.
  if (!(duration > 0)) return 30;
  // 45 s of 120 s is 0.375 * 50 = 18.75, truncated below to 18, so 48 is shown; 150 s of 120 s is
  // capped at 1.0 and gives 80.
  double share = std::min(transcribed_until / duration, 1.0) * 50.0;
  // std::min hands a NaN share through unchanged, and casting NaN or a value of -1 or less to an
  // unsigned integer is undefined, so both become 0 first.
  if (!(share > 0)) share = 0;
  return 30 + static_cast<std::uint32_t>(std::trunc(share));
}

std::expected<jobs::JobOutput, std::string> transcribe_in_cloud(shell::AppHandle& app,
                                                                std::shared_ptr<const brisel_core::cloud::processing::CloudProcessor> processor,
                                                                const std::filesystem::path& audio, const std::filesystem::path& meeting_folder,
                                                                const std::optional<std::string>& language,
                                                                std::shared_ptr<brisel_core::sync::Clock> clock) {
  emit_progress(app, "transcribing", 30, "Sending the audio to Brisel Cloud...");
  jobs::JobInput input;
  input.audio_path = audio;
  input.language = jobs::language_for_job(language);
  // A failed probe does not stop the import: the job is then given a length of 0.
  const double duration = brisel_core::partial::probe_audio_duration(audio).value_or(0.0);
  auto progress = [&app](double transcribed_until, double length) {
    emit_progress(app, "transcribing", cloud_import_percentage(transcribed_until, length), "Brisel Cloud is writing it up...");
  };
  const std::string label = "import " + meeting_folder.filename().string();
  // The cancel reaches the upload and every request to the service, not only the polls.
  auto& slot = import_slot(app);
  // run_job gets only the bare pointer, so this local must live until that call returns.
  const auto cancel = slot.cancel.token();
  auto output = jobs::run_job(std::move(processor), input, duration, [&slot] { return slot.cancelled.load(); }, nullptr, label, progress,
                              jobs::RunControl{.clock = std::move(clock), .cancel = cancel.get()});
  if (!output) {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing, so the caller still gets the
    // job's own error.
    std::filesystem::remove_all(meeting_folder, ignored);
    brisel_core::log::warn(kTarget, "Cloud import job failed: {}", output.error().display());
    return std::unexpected(output.error().display());
  }
  return std::move(*output);
}

}  // namespace app_lib::audio::import
