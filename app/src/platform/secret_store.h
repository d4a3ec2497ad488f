// The desktop's secret service (GNOME Keyring, KWallet and the like, over D-Bus) as the secret
// store: one item per entry in the default collection, labelled for the user's keyring viewer.
// On a session bus with no such service at all the store holds nothing and keeps nothing
// (brisel_core::secrets::kNoKeyring).
#pragma once

#include <memory>

#include "secrets/secret_store.h"

namespace app_lib::platform::secret_store {

// The store the application uses. Nothing is contacted until the first call; each call may wait
// for the service (and for the user, when the keyring asks to be unlocked), so callers run it
// off the main thread.
std::shared_ptr<brisel_core::secrets::SecretStore> open();

}  // namespace app_lib::platform::secret_store
