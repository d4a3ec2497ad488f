#include "privacy/erasure.h"

#include <nlohmann/json.hpp>

#include "ipc/command_kit.h"
#include "settings/privacy/erasure.h"
#include "settings/privacy/erasure_receipts.h"
#include "state.h"

namespace app_lib::privacy::erasure {
namespace {

namespace core = brisel_core::settings::privacy::erasure;

using AppStateArg = ipc::State<state::AppState>;

// Where the person speaks or is named; reads only.
std::expected<core::SearchResult, std::string> api_erasure_search(AppStateArg state, std::string query) {
  return core::search(*state->pool(), query);
}

// Every receipt, newest first.
std::expected<nlohmann::json, std::string> api_list_erasure_receipts(AppStateArg state) {
  auto receipts = core::list_receipts(*state->pool());
  if (!receipts) return std::unexpected("Failed to load receipts: " + receipts.error().display());
  return nlohmann::json::parse(core::receipts_json(*receipts));
}

}  // namespace

void register_commands(ipc::CommandTable& table) {
  using ipc::Area;
  using ipc::Mode;
  table.add(ipc::command("api_erasure_search", Mode::Async, Area::Privacy, api_erasure_search, "query"));
  table.add(ipc::command("api_list_erasure_receipts", Mode::Async, Area::Privacy, api_list_erasure_receipts));
}

}  // namespace app_lib::privacy::erasure
