#include "database/secure_delete.h"

#include <cstdint>

namespace brisel_core::database {

SecureDelete::SecureDelete(Connection& c) : c_(c) {
  auto now = c.fetch_one<std::int64_t>("PRAGMA secure_delete", {}, [](const Row& row) { return row.integer("secure_delete"); });
  // An unreadable setting is taken as off, so the guard's end leaves the usual setting.
  was_on_ = now && *now != 0;
  (void)c.execute("PRAGMA secure_delete = ON");
}

SecureDelete::~SecureDelete() {
  if (!was_on_) (void)c_.execute("PRAGMA secure_delete = OFF");
}

}  // namespace brisel_core::database
