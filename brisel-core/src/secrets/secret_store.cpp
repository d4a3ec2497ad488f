/*
 * Keeps named secrets in a map behind one mutex and builds the entry names that callers pass in.
 * Reading, writing and removing look first at the stored failure reason and return it if there is
 * one. Setting that reason leaves the entries alone, so they can be read again once it is cleared
 * with an empty optional.
 */
#include "secrets/secret_store.h"

namespace brisel_core::secrets {

std::expected<std::optional<std::string>, std::string> MemorySecretStore::get(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (unavailable_) return std::unexpected(*unavailable_);
  // The map's transparent comparator lets a string_view be looked up without building a string.
  auto it = entries_.find(name);
  // A missing entry is a success holding an empty optional; the error side is kept for a store
  // that cannot be reached.
  if (it == entries_.end()) return std::optional<std::string>{};
  return std::optional<std::string>(it->second);
}

SecretResult MemorySecretStore::set(std::string_view name, std::string_view value) {
  std::lock_guard lock(mutex_);
  if (unavailable_) return std::unexpected(*unavailable_);
  entries_.insert_or_assign(std::string(name), std::string(value));
  return {};
}

SecretResult MemorySecretStore::remove(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (unavailable_) return std::unexpected(*unavailable_);
  if (auto it = entries_.find(name); it != entries_.end()) entries_.erase(it);
  return {};
}

bool MemorySecretStore::keeps_secrets() {
  std::lock_guard lock(mutex_);
  return !unavailable_;
}

void MemorySecretStore::set_unavailable(std::optional<std::string> reason) {
  std::lock_guard lock(mutex_);
  unavailable_ = std::move(reason);
}

std::map<std::string, std::string> MemorySecretStore::entries() const {
  std::lock_guard lock(mutex_);
  // The two map types differ in their comparator, so the copy is built from a range. It ignores
  // the failure reason, and tests can still see the entries.
  return {entries_.begin(), entries_.end()};
}

namespace names {

// The table prefix keeps columns of the same name apart: groqApiKey gives "settings/groqApiKey"
// here and "transcript_settings/groqApiKey" in the next function.
std::string setting(std::string_view column) { return "settings/" + std::string(column); }
std::string transcript_setting(std::string_view column) { return "transcript_settings/" + std::string(column); }
std::string custom_openai_key() { return "settings/customOpenAIConfig/apiKey"; }
std::string calendar_token(std::string_view table, std::string_view column) { return std::string(table) + "/" + std::string(column); }
std::string app_setting(std::string_view key) { return "app_settings/" + std::string(key); }
std::string webhook_secret(std::string_view webhook_id) { return "webhooks/" + std::string(webhook_id) + "/secret"; }

}  // namespace names

}  // namespace brisel_core::secrets
