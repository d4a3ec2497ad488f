// Secret fields of database records, kept in the secret store. Older databases hold them in clear
// in their columns: such a value is still read while the store has no entry for it, and is moved
// into the store on that first read, its column blanked.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "database/db_error.h"
#include "secrets/secret_store.h"

namespace brisel_core::database::repositories::secret_fields {

// A secret as an older database kept it: its clear value, if any, and how to blank it there once
// the store holds it. `blank` must change nothing when the clear value has changed meanwhile.
struct Legacy {
  std::optional<std::string> value;
  std::function<DbResult<void>()> blank;
};

// The secret `name`: the store's entry; else a non-empty legacy value, moved into the store and
// then blanked (a failed move leaves it in place and is logged without the value); else the
// legacy value as it is (absent or empty). A store that cannot be read fails with its text.
DbResult<std::optional<std::string>> read(secrets::SecretStore& store, std::string_view name, const Legacy& legacy,
                                          std::string_view log_target);

// Stores `value` under `name`; the store's failure becomes the error. A value holding a control
// character (a NUL, a line break, a tab...) is refused before the store sees it: no key or token
// has one, a NUL would cut it short in the system keyring, and a line break would end up in the
// headers it is sent in.
DbResult<void> write(secrets::SecretStore& store, std::string_view name, std::string_view value);

// The text of that refusal.
inline constexpr std::string_view kControlCharacterInSecret =
    "The key was not saved: it contains a control character (such as a line break or a tab). Copy it again without it.";

// Removes the entry `name`; the store's failure becomes the error.
DbResult<void> remove(secrets::SecretStore& store, std::string_view name);

}  // namespace brisel_core::database::repositories::secret_fields
