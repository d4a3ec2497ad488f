// What the user is told once, at the next chance, about removals that could not be finished: an
// erasure or delete-everything cut off by the end of the program (the name is never stored, so the
// user must run it again), and cloud jobs of deleted meetings whose deletion the service kept
// refusing (it still holds their recordings and transcripts). Kept in the settings table until the
// pages take them; each new one is also announced with the "privacy-notice" event.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "database/pool.h"
#include "ipc/command_table.h"
#include "shell/app_handle.h"

namespace app_lib::privacy::notices {

inline constexpr std::string_view kErasureCutOff = "erasure-cut-off";
inline constexpr std::string_view kWipeCutOff = "wipe-cut-off";
inline constexpr std::string_view kCloudDeletionGivenUp = "cloud-deletion-given-up";
// The answer to a removal whose mark could not be stored, before the reason.
inline constexpr std::string_view kNotStarted = "Nothing was removed: Brisel could not note the removal in its database. ";

// Held while an erasure ("erasure") or delete-everything ("wipe") is asked and runs, until it has
// answered: a mark left when the program ended is what the next start turns into a notice. A run
// whose mark could not be stored (a full disk, a database that refuses writes) does not start:
// cut off, it would leave its receipt saying complete with nothing at the next start to lower it.
class RunMark {
 public:
  // `pool`: the application's database, where the mark is stored.
  RunMark(shell::AppHandle& app, std::shared_ptr<brisel_core::database::Pool> pool, std::string_view run);
  RunMark(const RunMark&) = delete;
  RunMark& operator=(const RunMark&) = delete;
  ~RunMark();

  // Why the mark is not stored; none when it is.
  const std::optional<std::string>& not_stored() const { return not_stored_; }

 private:
  struct Runs;
  std::shared_ptr<Runs> runs_;
  std::shared_ptr<brisel_core::database::Pool> pool_;
  std::string run_;
  // For an erasure: the newest receipt before it began.
  std::optional<std::int64_t> receipts_after_;
  std::optional<std::string> not_stored_;
};

// At start, before any run: the marks an earlier run of the program left become notices (and the
// pages already listening hear of them).
void take_cut_off_runs(shell::AppHandle& app, brisel_core::database::Pool& pool);

// Adds `count` to the notice of `kind` and tells the pages.
void add(shell::AppHandle& app, std::string_view kind, std::uint64_t count);

void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::privacy::notices
