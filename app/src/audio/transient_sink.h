// Temporary per-source audio kept for speaker separation.
#pragma once

#include <filesystem>

namespace app_lib::audio::transient_sink {

// Removes `tmp_diarization` under the data folder: what an interrupted separation left behind.
// Never fails towards its caller; a failure is logged.
void sweep_stale_transient_files(const std::filesystem::path& app_data_dir);

}  // namespace app_lib::audio::transient_sink
