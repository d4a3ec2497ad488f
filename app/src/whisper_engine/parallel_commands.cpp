/*
 * Drives one parallel transcription processor on behalf of the app's commands, and cuts audio into
 * chunks for it. The commands share a ParallelProcessorState: a resource monitor, an environment
 * of dependencies and a slot for the processor, guarded by slot_mutex. Initializing fills the
 * slot; start, pause, resume, stop and status return an error until that has happened. Commands
 * that replace, start or stop the processor lock the slot exclusively, while pause, resume and
 * status share it. The resource queries and the chunking leave the slot alone, so they work before
 * any processor exists.
 */
#include "whisper_engine/parallel_commands.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "ipc/command_kit.h"
#include "ipc/command_table.h"
#include "preferences/language_preference.h"
#include "log/log.h"
#include "whisper_engine/commands.h"

namespace app_lib::whisper_engine::parallel_commands {
namespace {

constexpr auto kTarget = "app_lib::whisper_engine::parallel_commands";
constexpr const char* kNotInitialized = "Parallel processor not initialized";
// Used when the caller gives no chunk length; at 16000 Hz it comes to 480000 samples.
constexpr double kDefaultChunkMs = 30'000.0;

using parallel_processor::AudioChunk;
using parallel_processor::ParallelConfig;
using parallel_processor::ParallelProcessor;
using parallel_processor::ProcessingStatus;
using State = ipc::State<ParallelProcessorState>;
using Text = std::expected<std::string, std::string>;

// The worker count is the smallest of the request, the cap of 4 and what the monitor thinks safe:
// a request for 8 with a safe count of 3 gives 3. Without a request, ParallelConfig's own default
// is held to the safe count alone. If the monitor fails, the slot keeps what it had.
Text initialize_parallel_processor(State state, shell::AppHandle& app, std::optional<std::uint64_t> max_workers,
                                   std::optional<std::uint64_t> memory_budget_mb) {
  ParallelConfig config;
  // The cap is applied in 64 bits before the cast, so a huge request cannot wrap to a small number
  // where size_t is narrower.
  if (max_workers) config.max_workers = static_cast<std::size_t>(std::min<std::uint64_t>(*max_workers, 4));
  if (memory_budget_mb) config.memory_budget_mb = *memory_budget_mb;
  auto safe = state->monitor->calculate_safe_worker_count();
  if (!safe) return std::unexpected("Failed to calculate safe worker count: " + safe.error());
  config.max_workers = std::min(config.max_workers, *safe);
  // Works on a copy, because the environment is moved into the processor below and the state's own
  // must stay whole for the next initialization.
  auto environment = state->environment;
  if (!environment.runtime) environment.runtime = &app.runtime();
  // The event receiver is dropped here: nothing in the program reads the run's events.
  auto created = ParallelProcessor::create(config, state->monitor, std::move(environment));
  {
    // The new processor is built before the lock is taken, so other commands wait only for the
    // swap. The exclusive lock keeps the old processor from being replaced while pause, resume or
    // status is using it.
    std::unique_lock lock(state->slot_mutex);
    state->processor = std::move(created.first);
  }
  return fmt::format("Parallel processor initialized with {} workers, {}MB memory per worker", config.max_workers, config.memory_budget_mb);
}

// The JSON is parsed before the lock is taken, so malformed chunks are reported first, even when
// there is no processor, and a long parse holds up no other command.
Text start_parallel_processing(State state, const nlohmann::json& audio_chunks, const std::string& model_name) {
  auto chunks = parallel_processor::chunks_from_json(audio_chunks);
  if (!chunks) return std::unexpected("Failed to parse audio chunks: " + chunks.error());
  std::unique_lock lock(state->slot_mutex);
  if (!state->processor) return std::unexpected(kNotInitialized);
  // Taken now because the chunks are moved away in the next call and the success message still
  // needs their number.
  const std::size_t count = chunks->size();
  if (auto started = state->processor->start_processing(std::move(*chunks), model_name); !started) {
    return std::unexpected("Failed to start parallel processing: " + started.error());
  }
  return fmt::format("Started parallel processing of {} chunks with model {}", count, model_name);
}

Text pause_parallel_processing(State state) {
  // A shared lock is enough, as the slot itself is not changed; it keeps the processor in place
  // for the length of the call.
  std::shared_lock lock(state->slot_mutex);
  if (!state->processor) return std::unexpected(kNotInitialized);
  brisel_core::log::info(kTarget, "Pausing parallel processing");
  state->processor->pause_processing();
  return std::string("Processing paused");
}

Text resume_parallel_processing(State state) {
  std::shared_lock lock(state->slot_mutex);
  if (!state->processor) return std::unexpected(kNotInitialized);
  brisel_core::log::info(kTarget, "Resuming parallel processing");
  state->processor->resume_processing();
  return std::string("Processing resumed");
}

Text stop_parallel_processing(State state) {
  // Held until stop_processing returns, so pause, resume, status and a new start wait for it. The
  // processor stays in the slot afterwards.
  std::unique_lock lock(state->slot_mutex);
  if (!state->processor) return std::unexpected(kNotInitialized);
  brisel_core::log::info(kTarget, "Stopping parallel processing");
  state->processor->stop_processing();
  brisel_core::log::info(kTarget, "All workers stopped");
  return std::string("Processing stopped");
}

// The status is returned by value, so the caller holds nothing that points into the processor once
// the lock is released.
std::expected<ProcessingStatus, std::string> get_parallel_processing_status(State state) {
  std::shared_lock lock(state->slot_mutex);
  if (!state->processor) return std::unexpected(kNotInitialized);
  return state->processor->get_processing_status();
}

std::expected<nlohmann::json, std::string> get_system_resources(State state) {
  // Refreshed first so that the figures read next are not left over from an earlier query.
  state->monitor->refresh_system_info();
  auto resources = state->monitor->get_current_resources();
  if (!resources) return std::unexpected("Failed to get system resources: " + resources.error());
  return nlohmann::json(*resources);
}

// A constraint that is exceeded is still a success here, described in the JSON; the error is for a
// check that could not be made.
std::expected<nlohmann::json, std::string> check_resource_constraints(State state) {
  auto status = state->monitor->check_resource_constraints();
  if (!status) return std::unexpected("Failed to check resource constraints: " + status.error());
  return nlohmann::json(*status);
}

// The same figure that caps initialization, but without the limit of 4.
std::expected<std::size_t, std::string> calculate_optimal_workers(State state) {
  auto count = state->monitor->calculate_safe_worker_count();
  if (!count) return std::unexpected("Failed to calculate optimal workers: " + count.error());
  return *count;
}

std::expected<std::vector<AudioChunk>, std::string> prepare_audio_chunks_command(std::vector<float> audio_data, std::uint32_t sample_rate,
                                                                                 std::optional<double> chunk_duration_ms) {
  return prepare_audio_chunks(audio_data, sample_rate, chunk_duration_ms);
}

std::string test_setup_command(State state) { return test_parallel_processing_setup(*state); }

}  // namespace

namespace {
parallel_processor::Environment with_models_of(shell::ManagedState& app_state) {
  parallel_processor::Environment environment;
  // The lambda keeps the folder object and asks it at each call, so the path is not fixed when the
  // state is built.
  environment.models_dir = [folder = app_state.get_or_make<commands::ModelsFolder>()] { return folder->get(); };
  return environment;
}
}  // namespace

ParallelProcessorState::ParallelProcessorState(shell::ManagedState& app_state)
    : ParallelProcessorState(std::make_shared<system_monitor::SystemMonitor>(), with_models_of(app_state)) {}

// Fills in only the dependencies the caller left empty, so a caller can supply its own clock,
// engine factory, language source or exit token. The runtime is left as it is, since
// initialization takes it from the app handle. The body must use the members: the parameters with
// a trailing underscore have already been moved from.
ParallelProcessorState::ParallelProcessorState(std::shared_ptr<system_monitor::SystemMonitor> monitor_, parallel_processor::Environment environment_)
    : monitor(std::move(monitor_)), environment(std::move(environment_)) {
  if (!environment.clock) environment.clock = brisel_core::sync::system_clock();
  if (!environment.make_engine) environment.make_engine = parallel_processor::whisper_engine_factory();
  if (!environment.language) environment.language = [] { return std::optional<std::string>(get_language_preference_internal()); };
  // The destructor dereferences this token without a test, so it must never stay null.
  if (!environment.exit) environment.exit = std::make_shared<brisel_core::sync::CancelToken>();
}

// Copies of the environment share this token, so cancelling it reaches the processors made from
// them. The destructor's body runs before the members are destroyed, so the signal precedes the
// release of the processor in the slot.
ParallelProcessorState::~ParallelProcessorState() { environment.exit->cancel(); }

// Splits the samples into consecutive chunks, the last one taking what remains. With the default
// length, 1000000 samples at 16000 Hz give chunks of 480000, 480000 and 40000; the last starts at
// 60000 ms and lasts 2500 ms. Empty audio gives an empty list, not an error.
std::expected<std::vector<AudioChunk>, std::string> prepare_audio_chunks(const std::vector<float>& audio_data, std::uint32_t sample_rate,
                                                                        std::optional<double> chunk_duration_ms) {
  const double duration = chunk_duration_ms.value_or(kDefaultChunkMs);
  const double exact = duration * static_cast<double>(sample_rate) / 1000.0;
  std::size_t size = 0;
  // Converting a double that size_t cannot hold is undefined, so large values are clamped first.
  // Zero, negative and NaN fail both comparisons and leave size at 0, which is refused below.
  if (exact >= static_cast<double>(std::numeric_limits<std::size_t>::max())) size = std::numeric_limits<std::size_t>::max();
  else if (exact > 0.0) size = static_cast<std::size_t>(exact);
  // Zero samples per chunk would never advance through the audio.
  if (size == 0) return std::unexpected(std::string("Failed to prepare audio chunks: the chunk size is 0 samples"));
  std::vector<AudioChunk> chunks;
  // The step is limited to the samples left, so offset ends exactly at the size of the data and
  // cannot overflow even when size was clamped to the maximum.
  for (std::size_t offset = 0, i = 0; offset < audio_data.size(); offset += std::min(size, audio_data.size() - offset), ++i) {
    const std::size_t length = std::min(size, audio_data.size() - offset);
    AudioChunk chunk;
    chunk.id = static_cast<std::uint32_t>(i);
    chunk.data.assign(audio_data.begin() + static_cast<std::ptrdiff_t>(offset), audio_data.begin() + static_cast<std::ptrdiff_t>(offset + length));
    chunk.sample_rate = sample_rate;
    chunk.start_time_ms = static_cast<double>(i) * duration;
    // Measured from the samples actually held, so a short last chunk reports its true length. The
    // rate cannot be 0 here, as that would have made the chunk size 0.
    chunk.duration_ms = static_cast<double>(length) / static_cast<double>(sample_rate) * 1000.0;
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

// Each probe adds its own line whether it succeeds or fails, so one failure does not hide the
// results after it. The state's processor slot is not touched.
std::string test_parallel_processing_setup(ParallelProcessorState& state) {
  std::string report;
  if (auto r = state.monitor->get_current_resources()) {
    report += fmt::format("✅ System Resources: {:.1f}% CPU, {:.1f}% Memory, {} cores\n", r->cpu_usage_percent, r->memory_used_percent, r->cpu_cores);
  } else {
    report += fmt::format("❌ System monitoring failed: {}\n", r.error());
  }
  if (auto s = state.monitor->check_resource_constraints()) {
    if (s->can_proceed) report += "✅ Resource constraints: All clear\n";
    else report += fmt::format("⚠️ Resource constraints: {}\n", s->get_primary_constraint().value_or("Unknown constraint"));
  } else {
    report += fmt::format("❌ Resource constraint check failed: {}\n", s.error());
  }
  if (auto n = state.monitor->calculate_safe_worker_count()) {
    report += fmt::format("✅ Safe worker count: {}\n", *n);
  } else {
    report += fmt::format("❌ Worker calculation failed: {}\n", n.error());
  }
  // Created and dropped at once: nothing is started.
  (void)ParallelProcessor::create(ParallelConfig{}, state.monitor, state.environment);
  report += "✅ Parallel processor: Can be initialized\n";
  return report;
}

void register_commands(ipc::CommandTable& table) {
  using ipc::Area;
  using ipc::Mode;
  // The strings after the handler name its arguments in parameter order, leaving out the state and
  // the app handle; they must be kept in step with the handler's signature.
  table.add(ipc::command("initialize_parallel_processor", Mode::Async, Area::Engines, initialize_parallel_processor, "max_workers",
                         "memory_budget_mb"));
  table.add(ipc::command("start_parallel_processing", Mode::Async, Area::Engines, start_parallel_processing, "audio_chunks", "model_name"));
  table.add(ipc::command("pause_parallel_processing", Mode::Async, Area::Engines, pause_parallel_processing));
  table.add(ipc::command("resume_parallel_processing", Mode::Async, Area::Engines, resume_parallel_processing));
  table.add(ipc::command("stop_parallel_processing", Mode::Async, Area::Engines, stop_parallel_processing));
  table.add(ipc::command("get_parallel_processing_status", Mode::Async, Area::Engines, get_parallel_processing_status));
  table.add(ipc::command("get_system_resources", Mode::Async, Area::Engines, get_system_resources));
  table.add(ipc::command("check_resource_constraints", Mode::Async, Area::Engines, check_resource_constraints));
  table.add(ipc::command("calculate_optimal_workers", Mode::Async, Area::Engines, calculate_optimal_workers));
  table.add(ipc::command("prepare_audio_chunks", Mode::Async, Area::Engines, prepare_audio_chunks_command, "audio_data", "sample_rate",
                         "chunk_duration_ms"));
  table.add(ipc::command("test_parallel_processing_setup", Mode::Async, Area::Engines, test_setup_command));
}

}  // namespace app_lib::whisper_engine::parallel_commands
