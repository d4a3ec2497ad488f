// The hand-over between the shell and the cloud job queue.
#pragma once

#include "shell/app_handle.h"

namespace app_lib::record_flow::cloud_process {

// Installs the application's job hooks and the language source into the cloud client.
void install();

// Runs one pass over the pending cloud jobs: polls their status and writes finished results back.
void resume_pending(shell::AppHandle& app);

}  // namespace app_lib::record_flow::cloud_process
