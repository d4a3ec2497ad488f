/*
 * Serves the vocabulary and the line suggestions to the pages as commands over the shared database
 * pool. Each handler first asks pool_of for the pool, then goes through the repository, the
 * suggestion lookup or a direct SQL statement, and turns a database error into its display text.
 * Results travel back as JSON, while rename and delete answer with nothing but success or an
 * error. register_commands ties the handlers to their command names.
 */
#include "dictionary/commands.h"

#include <nlohmann/json.hpp>

#include "database/repositories/dictionary.h"
#include "dictionary/suggest.h"
#include "ipc/command_kit.h"
#include "privacy/user_writes.h"
#include "database/state.h"

namespace app_lib::dictionary::commands {
namespace {

using nlohmann::json;
using brisel_core::database::Pool;
using brisel_core::database::repositories::dictionary::DictionaryRepository;
namespace vocabulary = brisel_core::database::repositories::dictionary;
namespace suggest = brisel_core::dictionary::suggest;

// The shared pool, once the database is open.
std::expected<std::shared_ptr<Pool>, std::string> pool_of(shell::AppHandle& app) {
  auto state = app.state().get<state::AppState>();
  // A missing state, a missing manager and a missing pool give the same message, so a page that
  // asks too early gets an error and not a crash. The manager is tested before the pool is asked
  // for.
  if (!state || !state->db_manager) return std::unexpected(std::string("Database not initialized"));
  auto pool = state->pool();
  if (!pool) return std::unexpected(std::string("Database not initialized"));
  return pool;
}

std::expected<json, std::string> list_dictionary_terms(shell::AppHandle& app) {
  auto pool = pool_of(app);
  if (!pool) return std::unexpected(pool.error());
  auto entries = DictionaryRepository::list_all(**pool);
  if (!entries) return std::unexpected(entries.error().display());
  json out = json::array();
  // to_json gives text; parsing it makes each element an object rather than a quoted string. An
  // empty vocabulary answers [].
  for (const auto& entry : *entries) out.push_back(json::parse(entry.to_json()));
  return out;
}

std::expected<json, std::string> api_create_dictionary_term(shell::AppHandle& app, std::string term) {
  auto pool = pool_of(app);
  if (!pool) return std::unexpected(pool.error());
  auto entry = DictionaryRepository::create_term(**pool, term);
  if (!entry) return std::unexpected(entry.error().display());
  return json::parse(entry->to_json());
}

// The rename keeps "newTerm" exactly as sent (white space included): only the table's unique rule
// applies, and the control characters the add refuses are refused here too.
std::expected<void, std::string> update_dictionary_term(shell::AppHandle& app, std::string id, std::string new_term) {
  auto pool = pool_of(app);
  if (!pool) return std::unexpected(pool.error());
  // The statement below does not go through create_term, so the control character rule has to be
  // applied here, before anything is written.
  if (vocabulary::has_control_character(new_term)) return std::unexpected(std::string(vocabulary::kControlCharacterText));
  auto conn = (*pool)->acquire();
  if (!conn) return std::unexpected(conn.error().display());
  // The values fill the placeholders in order: the new term first, then the id.
  auto done = (*conn)->execute("UPDATE dictionary SET term = ? WHERE id = ?", {new_term, id});
  // A rename to a term that another entry already holds breaks the unique rule and comes back here
  // as the database's error.
  if (!done) return std::unexpected(done.error().display());
  return {};
}

std::expected<void, std::string> delete_dictionary_term(shell::AppHandle& app, std::string id) {
  auto pool = pool_of(app);
  if (!pool) return std::unexpected(pool.error());
  auto conn = (*pool)->acquire();
  if (!conn) return std::unexpected(conn.error().display());
  // An id that matches no row deletes nothing and still succeeds, so removing a term twice is no
  // error.
  auto done = (*conn)->execute("DELETE FROM dictionary WHERE id = ?", {id});
  if (!done) return std::unexpected(done.error().display());
  return {};
}

std::expected<json, std::string> api_line_suggestions(shell::AppHandle& app, std::string meeting_id, std::string line_id) {
  auto pool = pool_of(app);
  if (!pool) return std::unexpected(pool.error());
  auto found = suggest::for_line(**pool, meeting_id, line_id);
  if (!found) return std::unexpected("Failed to look for alternatives: " + found.error().display());
  return json::parse(found->to_json());
}

}  // namespace

// The names after each handler are its arguments, in the order of its parameters after app. Add
// and rename store text the user typed and are wrapped to be refused while a removal runs; delete
// stores none and is registered directly.
void register_commands(ipc::CommandTable& table) {
  using ipc::Area;
  using ipc::Mode;
  table.add(ipc::command("list_dictionary_terms", Mode::Async, Area::SessionPage, list_dictionary_terms));
  table.add(ipc::command("api_create_dictionary_term", Mode::Async, Area::SessionPage, privacy::refused_during_removal(&api_create_dictionary_term), "term"));
  table.add(ipc::command("update_dictionary_term", Mode::Async, Area::SessionPage, privacy::refused_during_removal(&update_dictionary_term), "id", "new_term"));
  table.add(ipc::command("delete_dictionary_term", Mode::Async, Area::SessionPage, delete_dictionary_term, "id"));
  table.add(ipc::command("api_line_suggestions", Mode::Async, Area::SessionPage, api_line_suggestions, "meeting_id", "line_id"));
}

}  // namespace app_lib::dictionary::commands
