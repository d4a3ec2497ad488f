#include "record_flow/cloud_process.h"

#include "log/log.h"

namespace app_lib::record_flow::cloud_process {

void resume_pending(shell::AppHandle&) {
  // This build has no cloud job queue yet, so there is never anything pending.
  brisel_core::log::debug("app_lib::record_flow::cloud_process", "No cloud jobs to resume");
}

}  // namespace app_lib::record_flow::cloud_process
