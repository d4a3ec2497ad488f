/*
 * Reads, stores and removes secrets by name, turning the store's failures into database errors. A
 * read asks the store first and falls back to the old clear value, which it moves over on the way;
 * trouble during that move is logged and the caller still gets the value.
 */
#include "database/repositories/secret_fields.h"

#include "log/log.h"
#include "text/path_text.h"

namespace brisel_core::database::repositories::secret_fields {

DbResult<std::optional<std::string>> read(secrets::SecretStore& store, std::string_view name, const Legacy& legacy,
                                          std::string_view log_target) {
  auto stored = store.get(name);
  if (!stored) return std::unexpected(DbError::secret_store(std::move(stored.error())));
  // Any entry in the store wins, and the old column is then neither used nor blanked.
  if (*stored) return std::move(*stored);
  if (!legacy.value || legacy.value->empty()) return legacy.value;

  // Only a value the store holds may leave its column: a failed move keeps the clear copy, and so
  // does one the store could not hold faithfully.
  if (text::has_control_character(*legacy.value)) {
    log::warn(log_target, "Could not move {} into the secret store, it stays where it was: {}", name, kControlCharacterInSecret);
    return legacy.value;
  }
  if (auto moved = store.set(name, *legacy.value); !moved) {
    log::warn(log_target, "Could not move {} into the secret store, it stays where it was: {}", name, moved.error());
    return legacy.value;
  }
  // Blanking comes strictly after the store has accepted the value, so at each moment at least one
  // place holds it. A failure here does not fail the read, because the secret is already stored.
  if (auto blanked = legacy.blank(); !blanked) {
    log::warn(log_target, "Moved {} into the secret store but could not blank its old copy: {}", name, blanked.error().display());
  } else {
    log::info(log_target, "Moved {} into the secret store", name);
  }
  return legacy.value;
}

DbResult<void> write(secrets::SecretStore& store, std::string_view name, std::string_view value) {
  if (text::has_control_character(value)) return std::unexpected(DbError::secret_store(std::string(kControlCharacterInSecret)));
  if (auto stored = store.set(name, value); !stored) return std::unexpected(DbError::secret_store(std::move(stored.error())));
  return {};
}

DbResult<void> remove(secrets::SecretStore& store, std::string_view name) {
  if (auto removed = store.remove(name); !removed) return std::unexpected(DbError::secret_store(std::move(removed.error())));
  return {};
}

}  // namespace brisel_core::database::repositories::secret_fields
