// The managed holder of the database pool, registered once the database is open.
#pragma once

#include <memory>

#include "database/manager.h"

namespace app_lib::state {

struct AppState {
  std::shared_ptr<brisel_core::database::DatabaseManager> db_manager;

  std::shared_ptr<brisel_core::database::Pool> pool() const { return db_manager->pool(); }
};

}  // namespace app_lib::state
