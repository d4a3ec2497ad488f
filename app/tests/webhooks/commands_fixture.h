// What the destination and webhook command tests start from: the commands through the real
// dispatcher on a fresh database, secrets held in memory, and the two ways to call a command.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "database/manager.h"
#include "secrets/secret_store.h"
#include "support/command_harness.h"

namespace app_lib::test_support {

class SharingCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    secrets = h.use_memory_secrets();
    db = h.open_database();
    ASSERT_TRUE(db);
  }

  // The answer of a call that must succeed (else the test fails and this is null).
  nlohmann::json ok(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
    auto reply = h.call(name, std::move(args));
    if (!reply) {
      ADD_FAILURE() << name << ": " << reply.error().dump();
      return nullptr;
    }
    return *reply;
  }
  // The error text of a call that must fail (else the test fails and this is empty).
  std::string error(std::string_view name, nlohmann::json args) {
    auto reply = h.call(name, std::move(args));
    if (reply) ADD_FAILURE() << name << " answered " << reply->dump();
    if (reply) return {};
    return reply.error().is_string() ? reply.error().get<std::string>() : reply.error().dump();
  }
  // The "n" of one row of `sql`.
  std::int64_t count(const std::string& sql) {
    auto conn = *db->pool()->acquire();
    return *conn->fetch_one<std::int64_t>(sql, {}, [](const brisel_core::database::Row& r) { return r.integer("n"); });
  }

  CommandHarness h;
  std::shared_ptr<brisel_core::secrets::MemorySecretStore> secrets;
  std::shared_ptr<brisel_core::database::DatabaseManager> db;
};

}  // namespace app_lib::test_support
