// Stand-ins for the batch transcriber's seams: a snapshot whose figures a test sets.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "shell/runtime.h"
#include "support/eventually.h"
#include "support/model_files.h"
#include "support/scratch_dir.h"
#include "sync/clock.h"
#include "whisper_engine/catalogue.h"
#include "whisper_engine/parallel_processor.h"
#include "whisper_engine/system_monitor.h"

namespace batch_test {

using app_lib::whisper_engine::system_monitor::SnapshotSource;
using app_lib::whisper_engine::system_monitor::SystemSnapshot;

constexpr std::uint64_t kMiB = 1'048'576;
constexpr std::uint64_t kGiB = 1024 * kMiB;

// Figures a test sets; every refresh copies them into the snapshot.
class FakeSnapshot final : public SnapshotSource {
 public:
  explicit FakeSnapshot(SystemSnapshot figures = healthy()) : figures_(std::move(figures)) {}

  // 16 GiB with 4 used, eight processors at 10 %.
  static SystemSnapshot healthy() { return {16 * kGiB, 4 * kGiB, std::vector<float>(8, 10.0f)}; }
  // Memory at 75 %.
  static SystemSnapshot memory_over() { return {8 * kGiB, 6 * kGiB, std::vector<float>(8, 10.0f)}; }

  void set(SystemSnapshot figures) {
    std::lock_guard lock(mutex_);
    figures_ = std::move(figures);
  }
  void refresh_all(SystemSnapshot& snapshot) override {
    std::lock_guard lock(mutex_);
    snapshot = figures_;
  }
  void refresh_cpu(SystemSnapshot& snapshot) override {
    std::lock_guard lock(mutex_);
    snapshot.cpu_usage = figures_.cpu_usage;
  }

 private:
  std::mutex mutex_;
  SystemSnapshot figures_;
};

using app_lib::whisper_engine::parallel_processor::AudioChunk;
using app_lib::whisper_engine::parallel_processor::BatchEngine;
using app_lib::whisper_engine::parallel_processor::EngineFactory;
using app_lib::whisper_engine::parallel_processor::Environment;

// A chunk whose first sample carries its id, so the scripted engine knows which one it has.
inline AudioChunk chunk(std::uint32_t id, std::size_t samples = 4) {
  AudioChunk c{id, std::vector<float>(samples, 0.0f), 16000, id * 1000.0, samples / 16.0};
  c.data[0] = static_cast<float>(id);
  return c;
}

// What the scripted engines of one test do, and what they saw.
class Script {
 public:
  std::optional<std::string> create_error;
  std::optional<std::string> load_error;
  std::set<std::uint32_t> failing;  // recognition fails
  std::set<std::uint32_t> hanging;  // recognition runs until aborted
  std::set<std::uint32_t> gated;    // recognition waits for `open_gate` (or an abort)

  void open_gate() {
    std::lock_guard lock(mutex_);
    gate_open_ = true;
    changed_.notify_all();
  }
  std::vector<std::uint32_t> order() const {
    std::lock_guard lock(mutex_);
    return order_;
  }
  int aborted() const { return aborted_.load(); }
  int most_at_once() const { return most_at_once_.load(); }
  // Waits in real time until `count` recognitions have begun.
  bool await_begun(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return order_.size() >= count; });
  }

  std::expected<BatchEngine::Transcript, std::string> run(const std::vector<float>& audio, const std::shared_ptr<std::atomic<bool>>& abort) {
    const auto id = static_cast<std::uint32_t>(audio.empty() ? 0.0f : audio[0]);
    const int now = ++running_;
    for (int seen = most_at_once_.load(); now > seen && !most_at_once_.compare_exchange_weak(seen, now);) {
    }
    {
      std::lock_guard lock(mutex_);
      order_.push_back(id);
      changed_.notify_all();
    }
    const bool hangs = hanging.count(id) > 0, gates = gated.count(id) > 0;
    if (hangs || gates) {
      std::unique_lock lock(mutex_);
      // The abort flag is an atomic nobody notifies: look at it often.
      while (!abort->load() && !(gates && gate_open_)) changed_.wait_for(lock, std::chrono::milliseconds(1));
    }
    --running_;
    if (abort->load()) {
      ++aborted_;
      return BatchEngine::Transcript{"", std::nullopt};
    }
    if (failing.count(id)) return std::unexpected(std::string("scripted failure"));
    return BatchEngine::Transcript{"chunk " + std::to_string(id), 0.9f};
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool gate_open_ = false;
  std::vector<std::uint32_t> order_;
  std::atomic<int> running_{0}, most_at_once_{0}, aborted_{0};
};

class ScriptedEngine final : public BatchEngine {
 public:
  explicit ScriptedEngine(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  void discover_models() override {}
  std::expected<void, std::string> load_model(const std::string&) override {
    if (script_->load_error) return std::unexpected(*script_->load_error);
    return {};
  }
  std::expected<Transcript, std::string> transcribe(std::vector<float> audio, std::optional<std::string>,
                                                    std::shared_ptr<std::atomic<bool>> abort) override {
    return script_->run(audio, abort);
  }

 private:
  std::shared_ptr<Script> script_;
};

inline EngineFactory scripted_factory(std::shared_ptr<Script> script) {
  return [script](std::optional<std::filesystem::path>) -> std::expected<std::shared_ptr<BatchEngine>, std::string> {
    if (script->create_error) return std::unexpected(*script->create_error);
    return std::make_shared<ScriptedEngine>(script);
  };
}

// A models folder as the workers' scan sees it, holding the named catalogue models (placeholders
// of their least accepted size), for a batch's start to find them downloaded.
class ModelsFolder {
 public:
  explicit ModelsFolder(std::initializer_list<std::string_view> names = {"tiny"}) {
    namespace we = app_lib::whisper_engine::whisper_engine;
    for (auto name : names) {
      const auto* entry = we::find_catalogue_entry(name);
      app_lib::test_support::write_model_file(dir_.path() / std::string(entry->file), we::minimum_size_bytes(*entry));
    }
  }
  const std::filesystem::path& path() const { return dir_.path(); }
  std::function<std::optional<std::filesystem::path>()> seam() const {
    return [folder = dir_.path()] { return std::optional<std::filesystem::path>(folder); };
  }

 private:
  brisel_core::test_support::ScratchDir dir_;
};

using app_lib::test_support::eventually;

}  // namespace batch_test
