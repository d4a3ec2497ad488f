// Prepares a data folder for the recording end-to-end tests: the database with every migration,
// "localWhisper"/"tiny" as the transcription choice, a synthetic Whisper model of the tiny shapes
// in "models" (it writes one short token per window, so lines appear at the cost of one pass), and
// a completed onboarding status, so brisel starts straight on the home page. The consent region is
// Denmark's, where telling people is enough, whatever the locale of the machine. "--no-model"
// leaves the model out, for runs that never record.
#include <cstdio>
#include <fstream>
#include <string_view>

#include <nlohmann/json.hpp>

#include "database/manager.h"
#include "database/repositories/setting.h"
#include "onboarding/status.h"
#include "settings/consent.h"
#include "support/synthetic_whisper_model.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  const bool with_model = !(argc == 3 && std::string_view(argv[2]) == "--no-model");
  if (argc != 2 && with_model) {
    std::fprintf(stderr, "usage: %s <data folder> [--no-model]\n", argv[0]);
    return 2;
  }
  const fs::path folder = argv[1];
  auto manager = brisel_core::database::DatabaseManager::open_in_folder(folder);
  if (!manager) {
    std::fprintf(stderr, "%s\n", manager.error().display().c_str());
    return 1;
  }
  using brisel_core::database::repositories::setting::SettingsRepository;
  if (auto saved = SettingsRepository::save_transcript_config(*(*manager)->pool(), "localWhisper", "tiny"); !saved) {
    std::fprintf(stderr, "%s\n", saved.error().display().c_str());
    return 1;
  }
  if (auto stored = brisel_core::settings::consent::store_region(*(*manager)->pool(), "DK"); !stored) {
    std::fprintf(stderr, "%s\n", stored.error().text.c_str());
    return 1;
  }
  (*manager)->cleanup();

  if (with_model) {
    brisel_core::test_support::WhisperShape tiny;
    tiny.n_vocab = 51865;
    tiny.ends_at_once = true;
    tiny.runner_up_token = 1000;
    fs::create_directories(folder / "models");
    if (auto written = brisel_core::test_support::write_synthetic_whisper_model(folder / "models" / "ggml-tiny.bin", tiny); !written) {
      std::fprintf(stderr, "%s\n", written.error().c_str());
      return 1;
    }
  }

  auto status = brisel_core::onboarding::OnboardingStatus::make_default();
  status.completed = true;
  status.current_step = 6;
  status.model_status.parakeet = "downloaded";
  status.model_status.summary = "skipped";
  status.model_status.selected_transcript_provider = "localWhisper";
  status.model_status.selected_transcript_model = "tiny";
  std::ofstream(folder / "onboarding-status.json") << nlohmann::json{{"status", status}}.dump(2);
  return 0;
}
