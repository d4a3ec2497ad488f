// An imported recording processed by one Brisel Cloud job inside the import task. The job keeps
// no `cloud_jobs` row (the meeting does not exist yet), so it cannot be resumed after a restart;
// the job is deleted at the service once its result is fetched.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "cloud/jobs.h"
#include "cloud/processing.h"
#include "shell/app_handle.h"
#include "sync/clock.h"

namespace app_lib::audio::import {

// The cloud client when the managed state is there and meetings are processed in the cloud; null
// otherwise (the recording is then transcribed on this device).
std::shared_ptr<const brisel_core::cloud::processing::CloudProcessor> cloud_processor_for_import(shell::AppHandle& app);

// "transcribing" percentage of a status: 30 without a known duration, else 30 to 80 by the share
// transcribed (a negative or unreadable share counts as none).
std::uint32_t cloud_import_percentage(double transcribed_until, double duration);

// Uploads the copied recording `audio`, follows the job (every status answer reported as
// progress), and fetches its result. A cancel request is seen at the next poll: the job is deleted
// at the service. Any failure removes `meeting_folder` and gives the cloud error's text
// ("Cancelled" for a cancel).
std::expected<brisel_core::cloud::jobs::JobOutput, std::string> transcribe_in_cloud(
    shell::AppHandle& app, std::shared_ptr<const brisel_core::cloud::processing::CloudProcessor> processor,
    const std::filesystem::path& audio, const std::filesystem::path& meeting_folder, const std::optional<std::string>& language,
    std::shared_ptr<brisel_core::sync::Clock> clock);

}  // namespace app_lib::audio::import
