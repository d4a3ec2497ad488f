/*
 * Reads and writes row "1" of `settings` and of `transcript_settings`, with the API keys held in
 * the secret store instead of their columns. A provider's name is looked up in a slot table, and
 * the column found there names both the SQL field and the store entry. Key reads go through
 * `secret_fields::read`, which may move an old clear value into the store, so reading a key can
 * also write to the database. That step acquires its own connection, which is why the readers give
 * theirs back first. Saving a key works in the order store, then row.
 */
#include "database/repositories/setting.h"

#include <array>

#include "database/models/row_fields.h"
#include "database/repositories/secret_fields.h"

namespace brisel_core::database::repositories::setting {
namespace {

constexpr std::string_view kTarget = "app_lib::database::repositories::setting";

// Where a provider's key lives. Column names come only from these tables, never from a caller's
// text, since they are put into the statements.
struct KeySlot {
  std::string_view provider;
  std::string_view column;  // empty: the provider has no key
  bool custom = false;      // the custom endpoint's key
};

// The column cannot be derived from the provider's name ("claude" uses `anthropicApiKey`), so a
// new provider needs an entry here. "custom-openai" has an empty column like "builtin-ai" and
// differs only by its flag.
constexpr std::array kSummarySlots = {
    KeySlot{"openai", "openaiApiKey"},       KeySlot{"claude", "anthropicApiKey"}, KeySlot{"groq", "groqApiKey"},
    KeySlot{"ollama", "ollamaApiKey"},       KeySlot{"openrouter", "openRouterApiKey"}, KeySlot{"builtin-ai", ""},
    KeySlot{"custom-openai", "", true},
};

// "groq" and "openai" appear in both tables with the same column names; the table name passed
// along decides which row and which store entry is meant.
constexpr std::array kTranscriptSlots = {
    KeySlot{"localWhisper", "whisperApiKey"}, KeySlot{"deepgram", "deepgramApiKey"}, KeySlot{"elevenLabs", "elevenLabsApiKey"},
    KeySlot{"groq", "groqApiKey"},            KeySlot{"openai", "openaiApiKey"},     KeySlot{"parakeet", ""},
    KeySlot{"tolmar", ""},
};

// The name must match exactly, including case. An unknown provider is an error, whereas a known
// one without a key gives a slot with an empty column, which callers have to test before building
// a statement.
template <std::size_t N>
DbResult<KeySlot> slot_of(const std::array<KeySlot, N>& slots, std::string_view provider) {
  for (const auto& slot : slots) {
    if (slot.provider == provider) return slot;
  }
  return std::unexpected(DbError::protocol("Invalid provider: " + std::string(provider)));
}

// A table's secret entry name for one of its columns.
std::string entry_name(std::string_view table, std::string_view column) {
  // Everything other than "settings" counts as the transcript table, so a third table would need
  // its own branch.
  return table == "settings" ? secrets::names::setting(column) : secrets::names::transcript_setting(column);
}

// Blanks a key column of row "1" once the store holds its value, unless the column changed since.
secret_fields::Legacy legacy_column(Pool& pool, std::string_view table, std::string_view column, std::optional<std::string> value) {
  // For `settings` and `groqApiKey` this gives: UPDATE settings SET groqApiKey = NULL WHERE id =
  // '1' AND groqApiKey = ?. The bound value is the one read earlier, so a key written in between
  // is not wiped.
  std::string sql = "UPDATE " + std::string(table) + " SET " + std::string(column) + " = NULL WHERE id = '1' AND " + std::string(column) + " = ?";
  // The closure refers to the pool, so the result must not outlive it. It dereferences `value`
  // unchecked, which holds because `secret_fields::read` calls it only for a non-empty value.
  // Matching no row counts as success.
  return {value, [&pool, sql = std::move(sql), value]() -> DbResult<void> {
            auto conn = pool.acquire();
            if (!conn) return std::unexpected(conn.error());
            auto changed = (*conn)->execute(sql, {*value});
            if (!changed) return std::unexpected(changed.error());
            return {};
          }};
}

// The key in `column` of row "1" of `table`: nothing without the row, else the stored key or the
// empty text. The connection goes back before the secret store is asked.
DbResult<std::optional<std::string>> read_key(Pool& pool, SecretStore& secrets, std::string_view table, std::string_view column) {
  // Two levels of absence: the outer optional is empty when there is no row "1", the inner one
  // when the column is NULL. The lambda limits the connection's life to the query, since blanking
  // the column later acquires another.
  DbResult<std::optional<std::optional<std::string>>> row = [&]() -> decltype(row) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error());
    return (*conn)->fetch_optional<std::optional<std::string>>(
        "SELECT " + std::string(column) + " FROM " + std::string(table) + " WHERE id = '1' LIMIT 1", {},
        [&](const Row& r) { return r.optional_text(column); });
  }();
  if (!row) return std::unexpected(row.error());
  // The row decides first: without it the store is not asked, even if it has an entry under this
  // name.
  if (!*row) return std::optional<std::string>{};
  auto key = secret_fields::read(secrets, entry_name(table, column), legacy_column(pool, table, column, **row), kTarget);
  if (!key) return std::unexpected(key.error());
  // A row without a key gives the empty text, so an empty optional from here means only that the
  // row is missing.
  return std::optional<std::string>(key->value_or(std::string()));
}

// The key field of a record: the store's entry, else the old column's value moved into the store.
DbResult<void> fill(Pool& pool, SecretStore& secrets, std::string_view table, std::string_view column, std::optional<std::string>& field) {
  // `field` comes in as the column's clear value and leaves as the key. Unlike in `read_key`, an
  // absent key stays absent instead of becoming the empty text.
  auto key = secret_fields::read(secrets, entry_name(table, column), legacy_column(pool, table, column, field), kTarget);
  if (!key) return std::unexpected(key.error());
  field = std::move(*key);
  return {};
}

// Stores a key and empties its old column in row "1", creating the row with `create_sql` first.
DbResult<void> save_key(Pool& pool, SecretStore& secrets, std::string_view table, std::string_view column, std::string_view key,
                        std::string_view create_sql) {
  // A refused key ends here with the row untouched. Reads prefer the store's entry, so from this
  // point the new key counts even while the column still holds an old one.
  if (auto stored = secret_fields::write(secrets, entry_name(table, column), key); !stored) return stored;
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  return (*conn)->transaction([&](Connection& c) -> DbResult<void> {
    // The row must exist because `read_key` finds no key without it. Both callers pass an insert
    // that does nothing when the row is already there.
    if (auto created = c.execute(create_sql); !created) return std::unexpected(created.error());
    // Blanked without comparing the old value, unlike in `legacy_column`: whatever the column held
    // has just been replaced by the new key.
    auto blanked = c.execute("UPDATE " + std::string(table) + " SET " + std::string(column) + " = NULL WHERE id = '1'");
    if (!blanked) return std::unexpected(blanked.error());
    return {};
  });
}

}  // namespace

// Three answers to tell apart: an error for an unknown provider, nothing for one without a key or
// without a row, and the empty text when the row exists but no key is set.
DbResult<std::optional<std::string>> SettingsRepository::get_api_key(Pool& pool, SecretStore& secrets, std::string_view provider) {
  auto slot = slot_of(kSummarySlots, provider);
  if (!slot) return std::unexpected(slot.error());
  // Tested before the column, because this slot's column is empty too and would otherwise be
  // answered as a provider without a key. The key comes with the endpoint's configuration, so
  // without a configuration there is none.
  if (slot->custom) {
    auto config = get_custom_openai_config(pool, secrets);
    if (!config) return std::unexpected(config.error());
    return *config ? (*config)->apiKey : std::nullopt;
  }
  if (slot->column.empty()) return std::optional<std::string>{};
  return read_key(pool, secrets, "settings", slot->column);
}

DbResult<std::optional<std::string>> SettingsRepository::get_transcript_api_key(Pool& pool, SecretStore& secrets,
                                                                             std::string_view provider) {
  // No transcript slot sets `custom`, so only the empty column needs a test here.
  auto slot = slot_of(kTranscriptSlots, provider);
  if (!slot) return std::unexpected(slot.error());
  if (slot->column.empty()) return std::optional<std::string>{};
  return read_key(pool, secrets, "transcript_settings", slot->column);
}

DbResult<std::optional<CustomOpenAIConfig>> SettingsRepository::get_custom_openai_config(Pool& pool, SecretStore& secrets) {
  DbResult<std::optional<std::optional<std::string>>> row = [&]() -> decltype(row) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error());
    return (*conn)->fetch_optional<std::optional<std::string>>("SELECT customOpenAIConfig FROM settings WHERE id = '1' LIMIT 1", {},
                                                               [](const Row& r) { return r.optional_text("customOpenAIConfig"); });
  }();
  if (!row) return std::unexpected(row.error());
  // A missing row and a NULL column both mean that no endpoint is configured. Text that does not
  // parse is an error instead, so damaged data is not mistaken for absence.
  if (!*row || !**row) return std::optional<CustomOpenAIConfig>{};
  const std::string text = ***row;
  auto config = CustomOpenAIConfig::parse(text);
  if (!config) return std::unexpected(DbError::protocol("Invalid JSON in customOpenAIConfig: " + config.error()));

  // A key an older version kept inside the text moves into the store; the text keeps "apiKey" null.
  CustomOpenAIConfig without_key = *config;
  without_key.apiKey.reset();
  // The whole text is the comparison value, so a configuration saved since the read is not
  // overwritten. With "apiKey":"k1" in the text and no store entry, the store receives k1, the
  // text is rewritten without it, and the caller still gets k1.
  secret_fields::Legacy legacy{config->apiKey, [&pool, text, stored = without_key.to_json()]() -> DbResult<void> {
                                 auto conn = pool.acquire();
                                 if (!conn) return std::unexpected(conn.error());
                                 auto changed = (*conn)->execute(
                                     "UPDATE settings SET customOpenAIConfig = ? WHERE id = '1' AND customOpenAIConfig = ?", {stored, text});
                                 if (!changed) return std::unexpected(changed.error());
                                 return {};
                               }};
  // An entry already in the store wins over a key found in the text.
  auto key = secret_fields::read(secrets, secrets::names::custom_openai_key(), legacy, kTarget);
  if (!key) return std::unexpected(key.error());
  config->apiKey = std::move(*key);
  return std::optional<CustomOpenAIConfig>(std::move(*config));
}

// Takes no secret store and moves nothing, so holding the connection to the end is fine here. A
// key column added to the model must also join the list below, or its clear value would leave with
// the choice.
DbResult<std::optional<models::Setting>> SettingsRepository::get_settings_choice(Pool& pool) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto row = (*conn)->fetch_optional<models::Setting>("SELECT * FROM settings WHERE id = '1' LIMIT 1", {}, models::Setting::from_row);
  // Passes on both an error and a missing row unchanged.
  if (!row || !*row) return row;
  // A key an older version left in clear in its column moves to the store when it is read as a
  // key; it never travels with the choice.
  for (auto* field : {&(*row)->openaiApiKey, &(*row)->anthropicApiKey, &(*row)->groqApiKey, &(*row)->ollamaApiKey, &(*row)->openRouterApiKey}) {
    field->reset();
  }
  return row;
}

DbResult<std::optional<models::TranscriptSetting>> SettingsRepository::get_transcript_choice(Pool& pool) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto row = (*conn)->fetch_optional<models::TranscriptSetting>("SELECT * FROM transcript_settings WHERE id = '1' LIMIT 1", {},
                                                               models::TranscriptSetting::from_row);
  if (!row || !*row) return row;
  // The same rule as for the summary choice: each key field listed here is emptied before the row
  // is returned.
  for (auto* field : {&(*row)->whisperApiKey, &(*row)->deepgramApiKey, &(*row)->elevenLabsApiKey, &(*row)->groqApiKey, &(*row)->openaiApiKey}) {
    field->reset();
  }
  return row;
}

// Asks the store once for each key field, and one failed read fails the whole call, even when the
// chosen provider uses a different key.
DbResult<std::optional<models::Setting>> SettingsRepository::get_settings(Pool& pool, SecretStore& secrets) {
  DbResult<std::optional<models::Setting>> row = [&]() -> decltype(row) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error());
    return (*conn)->fetch_optional<models::Setting>("SELECT * FROM settings WHERE id = '1' LIMIT 1", {}, models::Setting::from_row);
  }();
  if (!row || !*row) return row;
  auto& s = **row;
  // Each column must stay paired with its own member: the name also selects the store entry, so a
  // mixed-up pair would deliver one provider's key as another's.
  for (auto [column, field] : {std::pair{"openaiApiKey", &s.openaiApiKey}, std::pair{"anthropicApiKey", &s.anthropicApiKey},
                               std::pair{"groqApiKey", &s.groqApiKey}, std::pair{"ollamaApiKey", &s.ollamaApiKey},
                               std::pair{"openRouterApiKey", &s.openRouterApiKey}}) {
    if (auto filled = fill(pool, secrets, "settings", column, *field); !filled) return std::unexpected(filled.error());
  }
  return row;
}

DbResult<std::optional<models::TranscriptSetting>> SettingsRepository::get_transcript_settings(Pool& pool, SecretStore& secrets) {
  DbResult<std::optional<models::TranscriptSetting>> row = [&]() -> decltype(row) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error());
    return (*conn)->fetch_optional<models::TranscriptSetting>("SELECT * FROM transcript_settings WHERE id = '1' LIMIT 1", {},
                                                              models::TranscriptSetting::from_row);
  }();
  if (!row || !*row) return row;
  auto& s = **row;
  // Same pairing rule as in `get_settings`, with the transcript table's name choosing the store
  // entries.
  for (auto [column, field] : {std::pair{"whisperApiKey", &s.whisperApiKey}, std::pair{"deepgramApiKey", &s.deepgramApiKey},
                               std::pair{"elevenLabsApiKey", &s.elevenLabsApiKey}, std::pair{"groqApiKey", &s.groqApiKey},
                               std::pair{"openaiApiKey", &s.openaiApiKey}}) {
    if (auto filled = fill(pool, secrets, "transcript_settings", column, *field); !filled) return std::unexpected(filled.error());
  }
  return row;
}

DbResult<void> SettingsRepository::save_api_key(Pool& pool, SecretStore& secrets, std::string_view provider, std::string_view key) {
  // Checked before the lookup because the slot exists with an empty column: without this test the
  // call would return success below and store nothing.
  if (provider == "custom-openai") {
    return std::unexpected(DbError::protocol("custom-openai provider should use save_custom_openai_config() instead of save_api_key()"));
  }
  auto slot = slot_of(kSummarySlots, provider);
  if (!slot) return std::unexpected(slot.error());
  // A provider without a key accepts the call and ignores `key`.
  if (slot->column.empty()) return {};
  // The insert's provider and models matter only when a key is saved before any choice was made;
  // an existing row keeps its own.
  return save_key(pool, secrets, "settings", slot->column, key,
                  "INSERT INTO settings (id, provider, model, whisperModel) VALUES ('1', 'openai', 'gpt-4o-2024-11-20', 'large-v3') "
                  "ON CONFLICT(id) DO NOTHING");
}

DbResult<void> SettingsRepository::save_model_config(Pool& pool, std::string_view provider, std::string_view model,
                                                     std::string_view whisper_model, const std::optional<std::string>& ollama_endpoint) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto written = (*conn)->execute(
      "INSERT INTO settings (id, provider, model, whisperModel, ollamaEndpoint) VALUES ('1', ?, ?, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET provider = excluded.provider, model = excluded.model, whisperModel = excluded.whisperModel, "
      "ollamaEndpoint = excluded.ollamaEndpoint",
      {provider, model, whisper_model, ollama_endpoint});
  if (!written) return std::unexpected(written.error());
  return {};
}

DbResult<void> SettingsRepository::clear_on_device_model_config(Pool& pool) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // The whole row goes, but only while its provider is 'builtin-ai', it has no custom
  // configuration, and each key column listed is NULL or empty, which COALESCE treats alike.
  // Matching no row is success.
  auto removed = (*conn)->execute(
      "DELETE FROM settings WHERE id = '1' AND provider = 'builtin-ai' AND customOpenAIConfig IS NULL "
      "AND COALESCE(groqApiKey, '') = '' AND COALESCE(openaiApiKey, '') = '' AND COALESCE(anthropicApiKey, '') = '' "
      "AND COALESCE(ollamaApiKey, '') = '' AND COALESCE(openRouterApiKey, '') = '' AND COALESCE(geminiApiKey, '') = ''",
      {});
  if (!removed) return std::unexpected(removed.error());
  return {};
}

DbResult<void> SettingsRepository::save_custom_openai_config(Pool& pool, SecretStore& secrets, const CustomOpenAIConfig& config) {
  // The key first: when the store cannot take it, nothing else changes.
  const auto name = secrets::names::custom_openai_key();
  // A configuration without a key removes the stored entry, so saving one also drops the key of
  // the previous endpoint.
  if (auto key = config.apiKey ? secret_fields::write(secrets, name, *config.apiKey) : secret_fields::remove(secrets, name); !key) {
    // A local server, the common custom endpoint, needs no key: the refusal says that way out.
    if (key.error().message() == secrets::kNoKeyring) {
      return std::unexpected(DbError::secret_store(std::string(secrets::kNoKeyring) + " An endpoint that needs no key works without one."));
    }
    return key;
  }
  // The key is cleared on a copy, so the caller's configuration keeps it and the text written
  // below does not contain it.
  CustomOpenAIConfig stored = config;
  stored.apiKey.reset();
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // On an existing row only the configuration changes; the provider and model chosen there stay.
  // Only a new row starts with 'custom-openai' and the configuration's model.
  auto written = (*conn)->execute(
      "INSERT INTO settings (id, provider, model, whisperModel, customOpenAIConfig) VALUES ('1', 'custom-openai', ?, 'large-v3', ?) "
      "ON CONFLICT(id) DO UPDATE SET customOpenAIConfig = excluded.customOpenAIConfig",
      {config.model, stored.to_json()});
  if (!written) return std::unexpected(written.error());
  return {};
}

DbResult<void> SettingsRepository::save_transcript_config(Pool& pool, std::string_view provider, std::string_view model) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // Only the provider and model are replaced on an existing row, so its key columns are left
  // alone.
  auto written = (*conn)->execute(
      "INSERT INTO transcript_settings (id, provider, model) VALUES ('1', ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET provider = excluded.provider, model = excluded.model",
      {provider, model});
  if (!written) return std::unexpected(written.error());
  return {};
}

DbResult<void> SettingsRepository::save_transcript_api_key(Pool& pool, SecretStore& secrets, std::string_view provider,
                                                           std::string_view key) {
  auto slot = slot_of(kTranscriptSlots, provider);
  if (!slot) return std::unexpected(slot.error());
  // As for the summary keys, a provider without a key is a success that stores nothing.
  if (slot->column.empty()) return {};
  // The insert gives a missing row a default provider and model, so that the key can be read back;
  // a row already there keeps its choice.
  return save_key(pool, secrets, "transcript_settings", slot->column, key,
                  "INSERT INTO transcript_settings (id, provider, model) VALUES ('1', 'parakeet', 'parakeet-tdt-0.6b-v3-int8') "
                  "ON CONFLICT(id) DO NOTHING");
}

}  // namespace brisel_core::database::repositories::setting
