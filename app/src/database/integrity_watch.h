// The background integrity check of the open database, run once per start when the program is
// idle; damage it finds is copied aside and told to the user.
#pragma once

#include <functional>
#include <memory>

#include "shell/app_handle.h"
#include "sync/clock.h"

namespace app_lib::database::integrity_watch {

struct Seams {
  std::shared_ptr<brisel_core::sync::Clock> clock;  // null: the process-wide clock
  std::function<bool()> busy;                        // null: a recording runs or is being stopped
};

// The first look comes 5 minutes from now; while the program is busy, or the check gave way to
// an erasure, a forget or the exit, or could not run, it looks again 10 minutes later. A sound
// file ends it for this run; so does damage, once its files are copied (or a damaged copy that
// already holds them is named) and the user has been told.
void start(shell::AppHandle& app, Seams seams = {});

}  // namespace app_lib::database::integrity_watch
