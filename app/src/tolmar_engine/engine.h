// The application's one holder of the Danish model: loads a named version on demand and keeps it while
// it is asked for again, transcribes with it, and frees it 120 s after its last use (never while a
// recording runs). Every load, unload and transcription leaves a line in the trace log
// <models>/tolmar/trace.log, which each run of the program (each application) starts afresh.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engines/tolmar/error.h"
#include "shell/app_handle.h"
#include "sync/clock.h"

namespace brisel_core::engines::tolmar::model {
class TolmarModel;
}

namespace app_lib::tolmar_engine {

using brisel_core::engines::tolmar::Error;
using brisel_core::engines::tolmar::model::TolmarModel;

// How long an unused model stays loaded; while a recording runs the unload is put off by as much
// again, as often as needed.
inline constexpr std::chrono::seconds kIdleUnload{120};

// What the holder reaches outside itself; the application's engine takes the defaults but the trace
// and whether its application records.
struct EngineSeams {
  std::shared_ptr<brisel_core::sync::Clock> clock;  // null: the system clock
  std::function<bool()> is_recording;               // null: never (the application's engine reads its recording)
  std::function<void(const std::string&)> trace;    // null: the log alone
  // Loads a model folder (null: TolmarModel::load) and transcribes with a model (null: its own).
  std::function<std::expected<std::unique_ptr<TolmarModel>, Error>(const std::filesystem::path&)> load;
  std::function<std::expected<std::string, Error>(TolmarModel&, std::span<const float>, const std::string&)> transcribe;
};

class TolmarEngine : public std::enable_shared_from_this<TolmarEngine> {
 public:
  explicit TolmarEngine(EngineSeams seams = {});
  ~TolmarEngine();
  TolmarEngine(const TolmarEngine&) = delete;
  TolmarEngine& operator=(const TolmarEngine&) = delete;

  // The version the loaded model came from; none when no model is loaded.
  std::optional<std::string> current_model() const;
  // Whether a model is loaded; waits while a transcription runs.
  bool is_model_loaded() const;
  // Loads <models_dir>/tolmar/<name> unless that version is the loaded one. A failed load keeps
  // the model that was loaded. Blocking: run it on the blocking pool.
  std::expected<void, Error> ensure_loaded(const std::filesystem::path& models_dir, const std::string& name);
  // The text of 16 kHz mono samples with the loaded model ("No tolmar model loaded" without one).
  // Blocking, one transcription at a time; never loads a model.
  std::expected<std::string, Error> transcribe(std::vector<float> samples, const std::string& language);
  // Marks activity and restarts the idle unload.
  void touch();
  // Frees the model, if one is loaded.
  void unload();

 private:
  struct Slot {
    std::mutex mutex;
    std::unique_ptr<TolmarModel> model;
  };
  void arm(std::uint64_t stamp);
  void on_idle(std::uint64_t stamp);
  // Frees a model taken out of the slot and forgets its name.
  void release(std::unique_ptr<TolmarModel> taken);
  void write_trace(const std::string& line) const;

  EngineSeams seams_;
  std::shared_ptr<Slot> model_;
  mutable std::mutex current_mutex_;
  std::optional<std::string> current_;
  std::mutex load_lock_;
  std::atomic<std::uint64_t> activity_{0};
  std::mutex timer_mutex_;
  std::shared_ptr<brisel_core::sync::Timer> idle_timer_;
};

// The application's engine (in its managed state), made on first use with the default seams and
// the application's trace log.
std::shared_ptr<TolmarEngine> engine_of(shell::AppHandle& app);

// The application data folder joined with "models"; none when the folder cannot be resolved.
std::optional<std::filesystem::path> models_dir(shell::AppHandle& app);

// The trace log: one file per process run. The first `set_once` deletes any file at the path and
// fixes it for the rest of the run; `write` appends "HH:MM:SS.mmm message" (local time) when set.
class TraceLog {
 public:
  explicit TraceLog(std::shared_ptr<brisel_core::sync::Clock> clock = nullptr);
  void set_once(const std::filesystem::path& file);
  std::optional<std::filesystem::path> path() const;
  void write(const std::string& message) const;

 private:
  std::shared_ptr<brisel_core::sync::Clock> clock_;
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> file_;
};

// The application's trace log; its engine writes there once `trace` has set it.
TraceLog& trace_log(shell::AppHandle& app);

// Logs "tolmar: {message}" and writes it to the application's trace log, which the first call that
// resolves the models folder sets to <models>/tolmar/trace.log. Never fails.
void trace(shell::AppHandle& app, const std::string& message);

// The holder of the engine for stored-audio transcription, with `model` (when it begins with
// "tolmar", else "tolmar-v5-tiny") loaded on the blocking pool.
std::expected<std::shared_ptr<TolmarEngine>, std::string> engine_for_batch(shell::AppHandle& app, std::optional<std::string> model);

}  // namespace app_lib::tolmar_engine
