#include "platform/secret_store.h"

#include <libsecret/secret.h>

#include <string>

#include "platform/session_bus.h"

namespace app_lib::platform::secret_store {
namespace {

using brisel_core::secrets::SecretResult;

// Items carry the application's name and the entry's name; the entry name alone finds an item.
const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      "brisel.recorder.app.Secret",
      SECRET_SCHEMA_NONE,
      {{"application", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"entry", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &kSchema;
}

constexpr const char* kApplication = "brisel.recorder.app";

// The user's text for a failed call: what was tried, then the service's own words.
std::string failure(const char* what, GError* error) {
  std::string text = std::string(what) + ": " + (error && error->message ? error->message : "unknown error");
  if (error) g_error_free(error);
  return text;
}

// Whether a call failed because there is no secret service at all: the session bus says its name
// is neither owned nor one it can start (a bus that cannot be asked tells nothing). The call's
// error is then let go.
bool no_secret_service(GError*& error) {
  const auto present = session_bus::service_present("org.freedesktop.secrets");
  if (!present || *present) return false;
  g_clear_error(&error);
  return true;
}

class LibsecretStore final : public brisel_core::secrets::SecretStore {
 public:
  std::expected<std::optional<std::string>, std::string> get(std::string_view name) override {
    const std::string entry(name);
    GError* error = nullptr;
    gchar* value = secret_password_lookup_sync(schema(), nullptr, &error, "application", kApplication, "entry", entry.c_str(), nullptr);
    if (error) {
      if (no_secret_service(error)) return std::optional<std::string>{};
      return std::unexpected(failure("Could not read from the system keyring", error));
    }
    if (!value) return std::optional<std::string>{};
    std::optional<std::string> found(value);
    // The value leaves memory the service's library allocated, wiped.
    secret_password_free(value);
    return found;
  }

  SecretResult set(std::string_view name, std::string_view value) override {
    // The service takes the value as a C string: a NUL would store it cut short, and report it saved.
    if (value.find('\0') != std::string_view::npos) {
      return std::unexpected(std::string("Could not save the key in the system keyring: it contains a NUL character"));
    }
    const std::string entry(name);
    const std::string label = "Brisel: " + entry;
    const std::string secret(value);
    GError* error = nullptr;
    const gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr, &error,
                                                       "application", kApplication, "entry", entry.c_str(), nullptr);
    if (!stored || error) {
      if (no_secret_service(error)) return std::unexpected(std::string(brisel_core::secrets::kNoKeyring));
      return std::unexpected(failure("Could not save the key in the system keyring", error));
    }
    return {};
  }

  bool keeps_secrets() override {
    const auto present = session_bus::service_present("org.freedesktop.secrets");
    return !present || *present;
  }

  SecretResult remove(std::string_view name) override {
    const std::string entry(name);
    GError* error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error, "application", kApplication, "entry", entry.c_str(), nullptr);
    if (error) {
      if (no_secret_service(error)) return {};
      return std::unexpected(failure("Could not remove the key from the system keyring", error));
    }
    return {};
  }
};

}  // namespace

std::shared_ptr<brisel_core::secrets::SecretStore> open() { return std::make_shared<LibsecretStore>(); }

}  // namespace app_lib::platform::secret_store
