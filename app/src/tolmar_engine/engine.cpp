/*
 * Keeps one speech model in memory per application, loads it on demand and frees it after an idle
 * span. Loading and transcribing each restart the idle timer through touch; when it fires, on_idle
 * frees the model unless a recording runs or a transcription holds the slot. The slot's mutex is
 * held for a whole transcription, so swapping or unloading waits for it, while loading from disk
 * happens outside it. The batch path loads on a blocking thread and hands back the ready engine.
 * Engine events go to the application log and to a trace file, once its path is set.
 */
#include "tolmar_engine/engine.h"

#include <fmt/format.h>

#include <ctime>
#include <fstream>
#include <future>
#include <sys/stat.h>

#include "audio/recording/recording_commands.h"
#include "engines/tolmar.h"
#include "engines/tolmar/model.h"
#include "log/log.h"
#include "text/unicode.h"

namespace app_lib::tolmar_engine {

namespace fs = std::filesystem;
namespace tolmar = brisel_core::engines::tolmar;

namespace {

constexpr auto kTarget = "app_lib::tolmar_engine";

float seconds_between(brisel_core::sync::SteadyTime from, brisel_core::sync::SteadyTime to) {
  return std::chrono::duration<float>(to - from).count();
}

// What one application holds of the Danish model: its trace log and the engine that writes there,
// which stays loaded while that application records, on the application's clock.
struct Held {
  Held(std::shared_ptr<brisel_core::sync::Clock> clock, std::shared_ptr<audio::recording_commands::RunningFlags> running)
      : engine(std::make_shared<TolmarEngine>(EngineSeams{
            .clock = std::move(clock),
            .is_recording = [running = std::move(running)] { return running->recording.load(); },
            .trace =
                [log = log](const std::string& line) {
                  brisel_core::log::info(kTarget, "tolmar: {}", line);
                  log->write(line);
                },
        })) {}
  // Must stay declared before `engine`: members are initialised in this order, and the engine's
  // trace function copies this pointer. The copy also keeps the log alive as long as the engine.
  std::shared_ptr<TraceLog> log = std::make_shared<TraceLog>();
  std::shared_ptr<TolmarEngine> engine;
};

Held& held_of(shell::AppHandle& app) {
  if (auto found = app.state().get<Held>()) return *found;
  // Two first uses may race: the first registration stands.
  (void)app.state().manage(
      std::make_shared<Held>(app.state().get<brisel_core::sync::Clock>(), audio::recording_commands::shared_running_flags(app)));
  return *app.state().get<Held>();
}

}  // namespace

// Fills every missing seam except `trace`, so the other methods call them unchecked; write_trace
// handles a missing trace itself.
TolmarEngine::TolmarEngine(EngineSeams seams) : seams_(std::move(seams)), model_(std::make_shared<Slot>()) {
  if (!seams_.clock) seams_.clock = brisel_core::sync::system_clock();
  if (!seams_.is_recording) seams_.is_recording = [] { return false; };
  if (!seams_.load) seams_.load = [](const fs::path& dir) { return TolmarModel::load(dir); };
  if (!seams_.transcribe) {
    seams_.transcribe = [](TolmarModel& model, std::span<const float> samples, const std::string& language) {
      return model.transcribe(samples, language);
    };
  }
}

TolmarEngine::~TolmarEngine() {
  std::shared_ptr<brisel_core::sync::Timer> timer;
  {
    std::lock_guard lock(timer_mutex_);
    timer = std::move(idle_timer_);
  }
  if (timer) timer->cancel();
}

void TolmarEngine::write_trace(const std::string& line) const {
  if (seams_.trace) {
    seams_.trace(line);
  } else {
    brisel_core::log::info(kTarget, "tolmar: {}", line);
  }
}

std::optional<std::string> TolmarEngine::current_model() const {
  std::lock_guard lock(current_mutex_);
  return current_;
}

// Waits for the slot, so during a transcription it returns only once that has ended.
bool TolmarEngine::is_model_loaded() const {
  std::lock_guard lock(model_->mutex);
  return model_->model != nullptr;
}

void TolmarEngine::touch() {
  // fetch_add returns the old count, so the stamp is the new one: the first touch gets 1, the
  // second 2.
  const std::uint64_t stamp = activity_.fetch_add(1) + 1;
  arm(stamp);
}

// One resettable timer: every touch replaces the pending one, so only the latest use counts.
void TolmarEngine::arm(std::uint64_t stamp) {
  // The timer holds the engine weakly, so a pending timer does not keep it alive and one firing
  // after its end does nothing.
  std::weak_ptr<TolmarEngine> weak = weak_from_this();
  std::lock_guard lock(timer_mutex_);
  if (idle_timer_) idle_timer_->cancel();
  idle_timer_ = seams_.clock->after(kIdleUnload, [weak, stamp] {
    if (auto self = weak.lock()) self->on_idle(stamp);
  });
}

void TolmarEngine::on_idle(std::uint64_t stamp) {
  // Catches a timer that fired although a newer touch replaced it: armed with stamp 1, it finds
  // activity at 2 and leaves the model to the newer timer.
  if (activity_.load() != stamp) return;
  if (seams_.is_recording()) {
    // Re-armed with the same stamp, since waiting out a recording is no use of the model; a later
    // touch still outdates it.
    arm(stamp);
    return;
  }
  std::unique_ptr<TolmarModel> taken;
  {
    // Timers run where nothing may wait: a transcription that still holds the model (one longer
    // than the idle span) is looked at again an idle span later instead of waited for.
    std::unique_lock lock(model_->mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
      arm(stamp);
      return;
    }
    // Only the pointer moves under the lock; the model is destroyed in release, after the slot is
    // free again.
    taken = std::move(model_->model);
  }
  release(std::move(taken));
}

void TolmarEngine::unload() {
  std::unique_ptr<TolmarModel> taken;
  {
    std::lock_guard lock(model_->mutex);
    taken = std::move(model_->model);
  }
  release(std::move(taken));
}

// Clears the current name even when there was nothing to free, but writes the trace line only if a
// model really went.
void TolmarEngine::release(std::unique_ptr<TolmarModel> taken) {
  const bool had = taken != nullptr;
  taken.reset();
  {
    std::lock_guard lock(current_mutex_);
    current_.reset();
  }
  if (had) write_trace("unloaded");
}

std::expected<void, Error> TolmarEngine::ensure_loaded(const fs::path& models_dir, const std::string& name) {
  touch();
  // Loads run one at a time. A second caller for the same name waits here, then finds the model
  // loaded and returns without loading it again.
  std::lock_guard load(load_lock_);
  bool loaded_any = false;
  {
    // Waits for a running transcription; the slot's and current's locks are never held together.
    std::lock_guard slot(model_->mutex);
    loaded_any = model_->model != nullptr;
  }
  // Both checks are needed: the slot may hold a model of another name, which has to be replaced.
  if (loaded_any && current_model() == name) return {};
  const fs::path dir = tolmar::model_dir(models_dir, name);
  const auto started = seams_.clock->now();
  write_trace(fmt::format("loading {} from {}", name, dir.string()));
  // Runs without the slot's lock, so transcriptions continue on the old model. If the load fails,
  // that model and its name stay in use.
  auto loaded = seams_.load(dir);
  if (!loaded) {
    write_trace(fmt::format("load failed: {}", loaded.error().chain()));
    return std::unexpected(loaded.error());
  }
  write_trace(fmt::format("loaded {} in {:.1f}s", name, seconds_between(started, seams_.clock->now())));
  std::unique_ptr<TolmarModel> previous;
  {
    std::lock_guard slot(model_->mutex);
    // Waits for a running transcription, then swaps. The old model is freed after the lock is
    // released, so for a short time both are in memory.
    previous = std::exchange(model_->model, std::move(*loaded));
  }
  previous.reset();
  std::lock_guard current(current_mutex_);
  current_ = name;
  return {};
}

std::expected<std::string, Error> TolmarEngine::transcribe(std::vector<float> samples, const std::string& language) {
  touch();
  const auto slot = model_;
  // Used only for the trace lines: 48000 samples give 3.0 seconds.
  const float audio_seconds = static_cast<float>(samples.size()) / 16000.0f;
  try {
    // Held until the text is ready, so transcriptions run one after another and no unload can take
    // the model away midway.
    std::lock_guard lock(slot->mutex);
    if (!slot->model) {
      const Error error("No tolmar model loaded");
      write_trace(fmt::format("{:.1f}s audio failed: {}", audio_seconds, error.chain()));
      return std::unexpected(error);
    }
    const auto started = seams_.clock->now();
    auto text = seams_.transcribe(*slot->model, samples, language);
    if (!text) {
      write_trace(fmt::format("{:.1f}s audio failed: {}", audio_seconds, text.error().chain()));
      return std::unexpected(text.error());
    }
    write_trace(fmt::format("{:.1f}s audio -> {:.2f}s: {} chars", audio_seconds, seconds_between(started, seams_.clock->now()),
                            brisel_core::text::count_chars(*text)));
    return text;
  } catch (const std::exception& e) {
    // A throw from the model becomes an ordinary error, so callers have one failure path.
    return std::unexpected(Error(fmt::format("tolmar task failed: {}", e.what())));
  }
}

std::shared_ptr<TolmarEngine> engine_of(shell::AppHandle& app) { return held_of(app).engine; }

std::optional<fs::path> models_dir(shell::AppHandle& app) {
  auto data = app.app_data_dir();
  if (!data) return std::nullopt;
  return *data / "models";
}

// ---- trace log ----

TraceLog::TraceLog(std::shared_ptr<brisel_core::sync::Clock> clock)
    : clock_(clock ? std::move(clock) : brisel_core::sync::system_clock()) {}

void TraceLog::set_once(const fs::path& file) {
  std::lock_guard lock(mutex_);
  // The first path wins and its old file is deleted, so the log starts empty; later calls must not
  // delete what has been written since.
  if (file_) return;
  std::error_code ec;
  fs::remove(file, ec);
  file_ = file;
}

std::optional<fs::path> TraceLog::path() const {
  std::lock_guard lock(mutex_);
  return file_;
}

void TraceLog::write(const std::string& message) const {
  const auto file = path();
  // Lines written before set_once has named a file are dropped here.
  if (!file) return;
  const auto now = clock_->wall_now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // The part below a whole second: 1234567 ms gives 567.
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  const std::string line = fmt::format("{:02}:{:02}:{:02}.{:03} {}\n", local.tm_hour, local.tm_min, local.tm_sec, millis, message);
  // Read-write for all before the process's creation mask, like any file the user may open.
  std::FILE* out = std::fopen(file->c_str(), "a");
  if (!out) return;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fclose(out);
}

TraceLog& trace_log(shell::AppHandle& app) { return *held_of(app).log; }

void trace(shell::AppHandle& app, const std::string& message) {
  brisel_core::log::info(kTarget, "tolmar: {}", message);
  const auto models = models_dir(app);
  if (!models) return;
  auto& log = trace_log(app);
  log.set_once(*models / "tolmar" / "trace.log");
  std::error_code ec;
  // Opening for append creates a missing file but not a missing folder, so the folder has to exist
  // before the write.
  if (const auto file = log.path()) fs::create_directories(file->parent_path(), ec);
  log.write(message);
}

// ---- the batch path ----

std::expected<std::shared_ptr<TolmarEngine>, std::string> engine_for_batch(shell::AppHandle& app, std::optional<std::string> model) {
  const auto models = models_dir(app);
  if (!models) return std::unexpected(std::string("No app data directory"));
  // A name that does not start with "tolmar", or none at all, falls back to the default model.
  const std::string name = model && model->starts_with("tolmar") ? *model : std::string(tolmar::kModelName);
  auto engine = engine_of(app);
  // A promise cannot be copied; sharing it lets the task be copied and keeps the promise alive
  // until the task has set it.
  auto done = std::make_shared<std::promise<std::expected<void, Error>>>();
  auto result = done->get_future();
  app.runtime().spawn_blocking([engine, dir = *models, name, done] {
    try {
      done->set_value(engine->ensure_loaded(dir, name));
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  try {
    // Blocks the caller until the load ends. An exception stored by the task is thrown again here
    // and becomes text below.
    if (auto loaded = result.get(); !loaded) return std::unexpected(loaded.error().message);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("tolmar load task failed: {}", e.what()));
  }
  return engine;
}

}  // namespace app_lib::tolmar_engine
