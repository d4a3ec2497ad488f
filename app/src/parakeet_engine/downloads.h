// The transfer half of a Parakeet model download: the model's files, one after the other, into
// the model folder. Each file is written under its name with ".partial" added, and takes its own
// name only once it is whole and on the disk (with its folder flushed after), never replacing a
// file that came there meanwhile. The partial file is where the next attempt resumes, so a
// cancel, a stall, a broken stream or an overlong answer first writes out what was received, to
// the disk. The registry and the model table are the
// engine's (parakeet_engine.cpp); this part only reports progress through `set_status`.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "parakeet_engine/parakeet_engine.h"

namespace app_lib::parakeet_engine::parakeet_engine {

struct TransferJob {
  std::string model;
  std::filesystem::path folder;
  std::string base_url;
  std::span<const ArtifactSpec> artifacts;
  const brisel_core::sync::CancelToken* cancel = nullptr;
  const ProgressCallback* progress = nullptr;
  // Records the percent of a report in the model table.
  std::function<void(std::uint8_t)> set_status;
  brisel_core::sync::Clock* clock = nullptr;
  DownloadLimits limits{};
};

// Fetches every file of the job and answers the final report (100 percent).
std::expected<DownloadProgress, DownloadError> download_artifacts(const TransferJob& job);

// "<base_url without trailing slashes>/<file>".
std::string artifact_url(std::string_view base_url, std::string_view file);

}  // namespace app_lib::parakeet_engine::parakeet_engine
