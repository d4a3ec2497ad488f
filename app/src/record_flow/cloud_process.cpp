#include "record_flow/cloud_process.h"

#include "log/log.h"

namespace app_lib::record_flow::cloud_process {

void install() {
  // This build has no cloud job queue to hand the hooks to.
  brisel_core::log::debug("app_lib::record_flow::cloud_process", "The cloud job queue is not part of this build");
}

void resume_pending(shell::AppHandle&) {
  // This build has no cloud job queue yet, so there is never anything pending.
  brisel_core::log::debug("app_lib::record_flow::cloud_process", "No cloud jobs to resume");
}

}  // namespace app_lib::record_flow::cloud_process
