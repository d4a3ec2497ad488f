// The two loops of a batch run: the workers that transcribe chunks and the resource monitor that
// pauses them.
#pragma once

#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <string>

#include "whisper_engine/parallel_processor.h"

namespace app_lib::whisper_engine::parallel_processor {

// The worker task (started by `start_processing`): permit, engine, then chunks until the queue
// is done or the processor stopped.
std::future<std::expected<void, std::string>> create_worker(std::uint32_t worker_id, std::string model_name,
                                                              std::shared_ptr<EngineSlot> engine, ParallelProcessor::Shared shared);
// One attempt at one chunk, within the time limit.
std::expected<TranscriptionResult, std::string> process_chunk_safely(std::uint32_t worker_id, EngineSlot& engine, const AudioChunk& chunk,
                                                                     const std::string& model_name, const ParallelProcessor::Shared& shared);
// The monitor: every interval, refresh and check the limits; pause when over them (at most once
// per 30 s), lift the pause when within them; ends at the first look after a stop.
void start_resource_monitoring(ParallelProcessor::Shared shared);

}  // namespace app_lib::whisper_engine::parallel_processor
