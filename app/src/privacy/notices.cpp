#include "privacy/notices.h"

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <set>

#include "database/state.h"
#include "ipc/command_kit.h"
#include "log/log.h"
#include "settings/kv.h"
#include "settings/privacy/erasure_receipts.h"

namespace app_lib::privacy::notices {
namespace {

namespace kv = brisel_core::settings::kv;
using nlohmann::json;

constexpr std::string_view kTarget = "app_lib::privacy::notices";
constexpr std::string_view kRunsKey = "privacy.runs_in_progress";
constexpr std::string_view kNoticesKey = "privacy.notices";
// The last erasure receipt that stood before the oldest erasure under way: every receipt after it
// is one a run still under way may write. A receipt says complete from the run's own write, before
// its follow-up (the database's copies, the pages, the log) is done, so a run the end of the
// program cuts off must not leave one saying so.
constexpr std::string_view kReceiptsAfterKey = "privacy.runs_receipts_after";

}  // namespace

// The application's runs under way, by kind; the stored mark names the kinds with any. The
// application's own, as the database it is stored in is: another application of the process
// neither adds its runs to this one's mark nor its receipts to those this one lowers.
struct RunMark::Runs {
  std::mutex mutex;
  std::map<std::string, int> counts;
  std::multiset<std::int64_t> receipts_after;
};

namespace {

// Stored as a JSON array of kinds; nothing stored is none. Answers why it was not stored.
std::optional<std::string> store_runs(brisel_core::database::Pool& pool, const std::map<std::string, int>& counts) {
  json kinds = json::array();
  for (const auto& [kind, count] : counts) {
    if (count > 0) kinds.push_back(kind);
  }
  if (auto stored = kv::set_setting(pool, kRunsKey, kinds.dump()); !stored) {
    brisel_core::log::warn(kTarget, "The removal under way could not be noted: {}", stored.error().display());
    return stored.error().display();
  }
  return std::nullopt;
}

std::optional<std::string> store_receipts_after(brisel_core::database::Pool& pool, const std::multiset<std::int64_t>& after) {
  const std::string value = after.empty() ? std::string() : std::to_string(*after.begin());
  if (auto stored = kv::set_setting(pool, kReceiptsAfterKey, value); !stored) {
    brisel_core::log::warn(kTarget, "The erasure under way could not be noted: {}", stored.error().display());
    return stored.error().display();
  }
  return std::nullopt;
}

// The newest receipt's row now; 0 when there is none or it cannot be read (then every receipt
// counts as one the run may write, which only ever lowers a receipt that may be the run's).
std::int64_t last_receipt_row(brisel_core::database::Pool& pool) {
  auto connection = pool.acquire();
  if (!connection) return 0;
  auto row = (*connection)->fetch_optional<std::int64_t>("SELECT COALESCE(MAX(rowid), 0) AS n FROM erasure_receipts", {},
                                                          [](const brisel_core::database::Row& r) { return r.integer("n"); });
  return row && *row ? **row : 0;
}

// {"<kind>": count, ...}; what cannot be read counts as none.
json stored_notices(brisel_core::database::Pool& pool) {
  auto value = kv::get_setting(pool, kNoticesKey);
  json notices = value ? json::parse(*value, nullptr, false) : json::object();
  return notices.is_object() ? notices : json::object();
}

void add_stored(brisel_core::database::Pool& pool, std::string_view kind, std::uint64_t count) {
  json notices = stored_notices(pool);
  const std::string key(kind);
  notices[key] = notices.value(key, std::uint64_t{0}) + count;
  if (auto stored = kv::set_setting(pool, kNoticesKey, notices.dump()); !stored) {
    brisel_core::log::warn(kTarget, "A notice could not be kept: {}", stored.error().display());
  }
}

// The notices kept, each {"kind", "count"}, then forgotten.
std::expected<json, std::string> take_privacy_notices(ipc::State<state::AppState> state) {
  auto& pool = *state->pool();
  const json notices = stored_notices(pool);
  json out = json::array();
  for (const auto& [kind, count] : notices.items()) {
    if (count.is_number_unsigned() && count.get<std::uint64_t>() > 0) out.push_back({{"kind", kind}, {"count", count}});
  }
  if (!out.empty()) {
    if (auto cleared = kv::set_setting(pool, kNoticesKey, "{}"); !cleared) return std::unexpected("Failed to read the notices: " + cleared.error().display());
  }
  return out;
}

void announce(shell::AppHandle& app, std::string_view kind) {
  try {
    app.emit("privacy-notice", json{{"kind", kind}});
  } catch (const std::exception& e) {
    brisel_core::log::debug(kTarget, "privacy-notice not sent: {}", e.what());
  }
}

}  // namespace

RunMark::RunMark(shell::AppHandle& app, std::shared_ptr<brisel_core::database::Pool> pool, std::string_view run)
    : runs_(app.state().get_or_make<Runs>()), pool_(std::move(pool)), run_(run) {
  std::lock_guard lock(runs_->mutex);
  if (run_ == "erasure") {
    receipts_after_ = last_receipt_row(*pool_);
    runs_->receipts_after.insert(*receipts_after_);
    not_stored_ = store_receipts_after(*pool_, runs_->receipts_after);
  }
  ++runs_->counts[run_];
  if (auto failed = store_runs(*pool_, runs_->counts); failed && !not_stored_) not_stored_ = std::move(failed);
}

RunMark::~RunMark() {
  std::lock_guard lock(runs_->mutex);
  --runs_->counts[run_];
  (void)store_runs(*pool_, runs_->counts);
  if (receipts_after_) {
    runs_->receipts_after.erase(runs_->receipts_after.find(*receipts_after_));
    (void)store_receipts_after(*pool_, runs_->receipts_after);
  }
}

void take_cut_off_runs(shell::AppHandle& app, brisel_core::database::Pool& pool) {
  // The receipts the cut-off erasure may have written are not complete: its follow-up never ended.
  // Looked at whatever the runs' mark says, and let go only once they are marked, so that a start
  // that could not mark them tries again at the next.
  if (const auto after = kv::get_setting(pool, kReceiptsAfterKey); after && !after->empty()) {
    std::int64_t row = 0;
    try {
      row = std::stoll(*after);
    } catch (const std::exception&) {
      row = 0;
    }
    // For good: the pages' answer to a forget asked again from the data folder finishes nothing.
    if (auto lowered = brisel_core::settings::privacy::erasure::note_cut_off_after(pool, row); !lowered) {
      brisel_core::log::warn(kTarget, "The receipt of a removal cut off still says complete: {}", lowered.error().display());
    } else {
      (void)kv::set_setting(pool, kReceiptsAfterKey, "");
    }
  }
  const auto value = kv::get_setting(pool, kRunsKey);
  if (!value) return;
  const json kinds = json::parse(*value, nullptr, false);
  if (!kinds.is_array() || kinds.empty()) return;
  for (const auto& kind : kinds) {
    const std::string_view notice = kind == "wipe" ? kWipeCutOff : kErasureCutOff;
    add_stored(pool, notice, 1);
    brisel_core::log::warn(kTarget, "A removal was cut off when the program last ended: the user is told to run it again");
    announce(app, notice);
  }
  if (auto cleared = kv::set_setting(pool, kRunsKey, "[]"); !cleared) {
    brisel_core::log::warn(kTarget, "The mark of a removal cut off could not be cleared: {}", cleared.error().display());
  }
}

void add(shell::AppHandle& app, std::string_view kind, std::uint64_t count) {
  if (count == 0) return;
  auto state = app.state().get<state::AppState>();
  if (!state) return;
  add_stored(*state->pool(), kind, count);
  announce(app, kind);
}

void register_commands(ipc::CommandTable& table) {
  table.add(ipc::command("take_privacy_notices", ipc::Mode::Async, ipc::Area::Privacy, take_privacy_notices));
}

}  // namespace app_lib::privacy::notices
