// Batch transcription with several Whisper workers.
#pragma once

#include <mutex>

namespace app_lib::whisper_engine::parallel_commands {

// Managed state of the batch transcriber: made with no processor and no system monitor.
struct ParallelProcessorState {
  std::mutex mutex;
};

}  // namespace app_lib::whisper_engine::parallel_commands
