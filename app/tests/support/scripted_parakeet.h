// A Parakeet engine that plays a script, for the slot or a test's own engine: the models a scan
// finds, its loaded model, scans and loads recorded, a scan or load that fails on request, and one
// answer to every segment. What no test scripts (deletes, downloads) throws, so a test that
// reaches it fails there.
#pragma once

#include <functional>
#include <stdexcept>
#include <utility>

#include "parakeet_engine/parakeet_engine.h"

namespace app_lib::test_support {

namespace pe = parakeet_engine::parakeet_engine;

class ScriptedParakeet : public pe::ParakeetEngine {
 public:
  // What a scan finds; the model reported loaded; each load asked for, and the scans.
  std::vector<pe::ModelInfo> models;
  std::optional<std::string> current;
  std::vector<std::string> loads;
  int scans = 0;
  // A scan, or every load, fails when set.
  bool fail_scan = false;
  std::optional<std::string> load_error;

  const std::filesystem::path& models_dir() const override { return dir_; }
  std::expected<std::vector<pe::ModelInfo>, std::string> discover_models() override {
    ++scans;
    if (fail_scan) return std::unexpected(std::string("folder unreadable"));
    return models;
  }
  std::expected<std::string, std::string> delete_model(const std::string&) override { throw std::logic_error("not scripted"); }
  bool is_model_loaded() override { return current.has_value(); }
  std::optional<std::string> get_current_model() override { return current; }
  std::expected<void, std::string> load_model(const std::string& name) override {
    loads.push_back(name);
    if (load_error) return std::unexpected(*load_error);
    current = name;
    return {};
  }
  bool unload_model() override { return std::exchange(current, std::nullopt).has_value(); }
  // Each call answers `text` with `confidence` and records its sample count.
  std::string text = "hej";
  std::optional<brisel_core::whisper::confidence::LineConfidence> confidence;
  std::vector<std::size_t> calls;
  // Called after each call is recorded, on the calling thread.
  std::function<void()> on_call;
  std::expected<pe::ScoredText, std::string> transcribe_audio_scored(std::vector<float> samples) override {
    calls.push_back(samples.size());
    if (on_call) on_call();
    return pe::ScoredText{text, confidence};
  }
  std::expected<void, pe::DownloadError> download_model_detailed(const std::string&, pe::ProgressCallback, std::optional<std::string>) override {
    throw std::logic_error("not scripted");
  }
  std::expected<void, pe::DownloadError> download_model_detailed_from_source(const std::string&, const std::filesystem::path&,
                                                                             const std::string&, std::vector<pe::ArtifactSpec>,
                                                                             pe::ProgressCallback) override {
    throw std::logic_error("not scripted");
  }
  std::expected<pe::CancelDownloadOutcome, std::string> cancel_download_with_timeout(const std::string&, std::chrono::milliseconds) override {
    throw std::logic_error("not scripted");
  }
  std::expected<std::shared_ptr<pe::ActiveDownload>, std::string> reserve_active_download(const std::string&) override {
    throw std::logic_error("not scripted");
  }
  void release_active_download(const std::string&, const std::shared_ptr<pe::ActiveDownload>&) override {}

 private:
  std::filesystem::path dir_;
};

}  // namespace app_lib::test_support
