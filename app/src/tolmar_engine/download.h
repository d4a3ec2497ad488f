// Progress and cancellation of the Tolmar model download, shared with the pages.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace app_lib::tolmar_engine::download {

// The running download's percentage; -1 while none runs.
extern std::atomic<std::int64_t> PROGRESS;

// The running download's cancel flag, if one runs.
void set_running(std::shared_ptr<std::atomic<bool>> cancel);
// Cancels the running download, if any.
void cancel_running();

}  // namespace app_lib::tolmar_engine::download
