// A stand-in for whisper.cpp: records what the engine asks of it and answers what the test says.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "whisper_engine/whisper_backend.h"

namespace app_lib::test_support {

using app_lib::whisper_engine::whisper_engine::ContextSettings;
using app_lib::whisper_engine::whisper_engine::RawRecognition;
using app_lib::whisper_engine::whisper_engine::RecognitionSettings;
using app_lib::whisper_engine::whisper_engine::WhisperBackend;
using app_lib::whisper_engine::whisper_engine::WhisperModel;

class FakeWhisperModel : public WhisperModel {
 public:
  using Run = std::function<std::expected<RawRecognition, std::string>(const RecognitionSettings&, std::span<const float>, bool)>;
  explicit FakeWhisperModel(std::string path, Run run, std::optional<std::size_t> prompt_limit = std::nullopt)
      : path(std::move(path)), run_(std::move(run)), prompt_limit_(prompt_limit) {}

  // A prompt window only when the test gives one; the tokenizer counts one token per byte.
  std::optional<std::size_t> prompt_token_limit() const override { return prompt_limit_; }
  std::size_t count_tokens(std::string_view text) const override { return text.size(); }

  std::expected<RawRecognition, std::string> recognize(const RecognitionSettings& settings, std::span<const float> audio,
                                                       bool with_tokens) override {
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(settings);
    }
    return run_(settings, audio, with_tokens);
  }
  std::vector<RecognitionSettings> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  const std::string path;

 private:
  Run run_;
  std::optional<std::size_t> prompt_limit_;
  mutable std::mutex mutex_;
  std::vector<RecognitionSettings> seen_;
};

class FakeWhisperBackend : public WhisperBackend {
 public:
  // Answers each recognition; by default one segment "hello world".
  FakeWhisperModel::Run run = [](const RecognitionSettings&, std::span<const float>, bool) {
    return std::expected<RawRecognition, std::string>(RawRecognition{.eot = 50257, .segments = {{.text = " hello world"}}});
  };
  // When set, a load fails with this text.
  std::function<std::optional<std::string>(const std::string& path)> fail_load = [](const std::string&) { return std::nullopt; };
  // Runs inside each load, before it returns (to hold a load open).
  std::function<void(const std::string& path)> during_load = [](const std::string&) {};
  // The prompt window of the models loaded from now on (in bytes); none by default.
  std::optional<std::size_t> prompt_token_limit;

  std::expected<std::shared_ptr<WhisperModel>, std::string> load(const std::string& path, const ContextSettings& settings) override {
    during_load(path);
    {
      std::lock_guard lock(mutex_);
      loads_.emplace_back(path, settings);
    }
    if (auto failure = fail_load(path)) return std::unexpected(*failure);
    auto model = std::make_shared<FakeWhisperModel>(path, run, prompt_token_limit);
    std::lock_guard lock(mutex_);
    models_.push_back(model);
    return model;
  }
  std::vector<std::pair<std::string, ContextSettings>> loads() const {
    std::lock_guard lock(mutex_);
    return loads_;
  }
  std::shared_ptr<FakeWhisperModel> last_model() const {
    std::lock_guard lock(mutex_);
    return models_.empty() ? nullptr : models_.back();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, ContextSettings>> loads_;
  std::vector<std::shared_ptr<FakeWhisperModel>> models_;
};

}  // namespace app_lib::test_support
