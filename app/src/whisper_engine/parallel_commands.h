// The IPC commands of the parallel batch transcriber and its managed state: the processor slot and
// the one system monitor. No page calls them; any IPC caller may.
#pragma once

#include <memory>
#include <shared_mutex>

#include "whisper_engine/parallel_processor.h"
#include "whisper_engine/system_monitor.h"

namespace app_lib::ipc {
class CommandTable;
}

namespace app_lib::shell {
class ManagedState;
}

namespace app_lib::whisper_engine::parallel_commands {

// Managed state: the processor slot, empty until `initialize_parallel_processor`, and the monitor
// every processor shares.
struct ParallelProcessorState {
  // The real monitor over /proc; the environment's empty seams take the models folder of the
  // application whose state this joins, the language preference, clock and Whisper engine.
  explicit ParallelProcessorState(shell::ManagedState& app_state);
  ParallelProcessorState(std::shared_ptr<system_monitor::SystemMonitor> monitor, parallel_processor::Environment environment);
  // Ends the waits of every worker and monitor of this state, so the program's end never waits
  // for a paused batch.
  ~ParallelProcessorState();

  std::shared_mutex slot_mutex;
  std::shared_ptr<parallel_processor::ParallelProcessor> processor;
  std::shared_ptr<system_monitor::SystemMonitor> monitor;
  parallel_processor::Environment environment;
};

// The chunks of `audio_data`, `chunk_duration_ms` (30,000 when absent) long each.
std::expected<std::vector<parallel_processor::AudioChunk>, std::string> prepare_audio_chunks(const std::vector<float>& audio_data,
                                                                                            std::uint32_t sample_rate,
                                                                                            std::optional<double> chunk_duration_ms);

// The four-line report of whether the batch transcriber can be set up here; never fails.
std::string test_parallel_processing_setup(ParallelProcessorState& state);

void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::whisper_engine::parallel_commands
