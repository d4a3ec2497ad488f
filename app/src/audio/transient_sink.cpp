#include "audio/transient_sink.h"

#include "log/log.h"

namespace app_lib::audio::transient_sink {

void sweep_stale_transient_files(const std::filesystem::path& app_data_dir) {
  constexpr auto kTarget = "app_lib::audio::transient_sink";
  const auto folder = app_data_dir / "tmp_diarization";
  std::error_code ec;
  if (!std::filesystem::exists(folder, ec)) return;
  const auto removed = std::filesystem::remove_all(folder, ec);
  if (ec) {
    brisel_core::log::warn(kTarget, "Could not remove stale speaker-separation audio in {}: {}", folder.string(), ec.message());
  } else {
    brisel_core::log::info(kTarget, "Removed stale speaker-separation audio ({} entries) in {}", removed, folder.string());
  }
}

}  // namespace app_lib::audio::transient_sink
