// A fresh database file with the program's schema in a scratch folder, reached through a real pool.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "database/migrator.h"
#include "database/pool.h"
#include "support/db_ok.h"
#include "support/scratch_dir.h"

namespace brisel_core::database::row_test {

using test_support::ok;

// Each test gets its own file; the pool is the program's, with foreign keys on.
class RowFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    PoolOptions options;
    options.connection.create = true;
    pool_ = ok(Pool::open((dir_.path() / "rows.sqlite").string(), options));
    auto conn = ok(pool_->acquire());
    ok(run_migrations(*conn, migrations()));
  }

  Pool& pool() { return *pool_; }
  // The database file; its log lies beside it ("-wal").
  std::filesystem::path database_file() const { return dir_.path() / "rows.sqlite"; }

  // Runs statements without parameters.
  void exec(std::string_view sql) {
    auto conn = ok(pool_->acquire());
    ok(conn->execute_script(sql));
  }

  // Runs one statement with parameters; returns the rows changed.
  std::int64_t run(std::string_view sql, std::initializer_list<Value> values = {}) {
    auto conn = ok(pool_->acquire());
    return ok(conn->execute(sql, values));
  }

  // Maps the first row of `sql` with `map` (a record's from_row); the read's result as it came.
  template <typename T>
  DbResult<T> read_one(std::string_view sql, std::initializer_list<Value> values, DbResult<T> (*map)(const Row&)) {
    auto conn = ok(pool_->acquire());
    return conn->fetch_one<T>(sql, values, map);
  }

  // Adds a meeting with the given id (and fixed times).
  void add_meeting(std::string_view id) {
    run("INSERT INTO meetings (id, title, created_at, updated_at) VALUES (?, 'Weekly', '2026-07-20T10:00:00+00:00', "
        "'2026-07-20T10:00:00+00:00')",
        {id});
  }

 private:
  test_support::ScratchDir dir_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace brisel_core::database::row_test
