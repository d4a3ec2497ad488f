// Where API keys and tokens are kept instead of the database: the system's secret service on the
// desktop, memory in tests. A missing entry is a setting that is not set; a store that cannot be
// reached fails with a text that says so, and nothing falls back to keeping the value in clear.
#pragma once

#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace brisel_core::secrets {

// Every failure carries a text for the user; it never holds a secret value.
using SecretResult = std::expected<void, std::string>;

// A desktop with no secret service at all (no keyring daemon, none the session can start) is a
// store with nothing in it: reading finds nothing and removing succeeds, so what needs no secret
// works there; a write is refused with this text, as nothing could keep the value. A service that
// is there but fails (locked, refusing) fails every call with its own text.
inline constexpr std::string_view kNoKeyring = "This desktop has no keyring (Secret Service) to keep the key, so it was not saved.";

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The value stored under `name`, or nothing when the store holds none.
  virtual std::expected<std::optional<std::string>, std::string> get(std::string_view name) = 0;
  // Stores `value` under `name`, replacing what was there.
  virtual SecretResult set(std::string_view name, std::string_view value) = 0;
  // Removes the entry under `name`; removing an entry that is not there succeeds.
  virtual SecretResult remove(std::string_view name) = 0;
  // Whether a write can be kept at all: false where there is nothing to keep it (no keyring on
  // the desktop), so the pages can say so before the user fills a form in. True when unsure.
  virtual bool keeps_secrets() { return true; }
};

// Entries held in this process only: the store of unit tests. `set_unavailable` makes every call
// fail with its text, as a desktop without a running secret service does.
class MemorySecretStore final : public SecretStore {
 public:
  std::expected<std::optional<std::string>, std::string> get(std::string_view name) override;
  SecretResult set(std::string_view name, std::string_view value) override;
  SecretResult remove(std::string_view name) override;
  bool keeps_secrets() override;

  void set_unavailable(std::optional<std::string> reason);
  // A copy of every entry, by name.
  std::map<std::string, std::string> entries() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> entries_;
  std::optional<std::string> unavailable_;
};

// The names of the entries, one per secret field: "<table>/<column>" for single-row tables, the
// custom endpoint's key under its JSON member, a webhook's secret under its id. The names are
// stable: entries written by one version are read by the next.
namespace names {
// `settings` columns: openaiApiKey, anthropicApiKey, groqApiKey, ollamaApiKey, openRouterApiKey.
std::string setting(std::string_view column);
// `transcript_settings` columns: whisperApiKey, deepgramApiKey, elevenLabsApiKey, groqApiKey, openaiApiKey.
std::string transcript_setting(std::string_view column);
// The "apiKey" member of `settings.customOpenAIConfig`.
std::string custom_openai_key();
// `google_calendar_connection` / `microsoft_calendar_connection` columns access_token, refresh_token.
std::string calendar_token(std::string_view table, std::string_view column);
// `app_settings` keys that hold secrets (cloud_session_token).
std::string app_setting(std::string_view key);
// The signing secret of one webhook.
std::string webhook_secret(std::string_view webhook_id);
}  // namespace names

}  // namespace brisel_core::secrets
