// Retention in the running application: the recordings folders that every deletion of meeting
// files is confined to, and the commands of the privacy page (settings, preview, holds, storage,
// freeing audio). The daily sweep is in retention/daily_sweep.h.
#pragma once

#include "database/date_time.h"
#include "ipc/command_table.h"
#include "settings/retention.h"
#include "settings/retention_set_aside.h"
#include "settings/retention_sweep.h"
#include "shell/app_handle.h"
#include "sync/clock.h"

namespace app_lib::retention {

// The log target of every file of the module.
inline constexpr char kTarget[] = "app_lib::retention";

using brisel_core::settings::retention::Roots;

// The default recordings folder, then the recording preferences' save folder when they load.
// Computed afresh for every use; the same folder may be listed twice.
Roots recordings_roots(shell::AppHandle& app);

// What this copy's passes do with what other runs left set aside: a copy started without the data
// folder's lock leaves it, since another copy's run may still be under way
// (settings/retention_set_aside.h). Every pass that settles it asks here.
brisel_core::settings::retention::LeftAside left_aside_here();

// One pass of the sweep, as every pass runs it (the daily one and a change of the settings): by
// the vouched time on `clock` (retention/pass_time.h), with what other runs left aside as
// left_aside_here() says. The meetings it deleted are told to the pages as every removal of a
// meeting tells them (privacy/page_copies.h: they drop their copies, and the sidebar reads its list
// again), asked once their rows are gone (also after a pass an error ended), before the pass's
// clean-up, and answered before it returns. From before the first of them goes until then, the
// question is kept for the next start.
brisel_core::database::DbResult<brisel_core::settings::retention::SweepReport> sweep_pass(shell::AppHandle& app, brisel_core::database::Pool& pool,
                                                                                         const brisel_core::sync::Clock& clock, const Roots& roots);

void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::retention
