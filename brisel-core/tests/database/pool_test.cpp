#include "database/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "support/eventually.h"
#include "support/scratch_dir.h"

namespace {
namespace pool_test {

using namespace brisel_core::database;
using namespace std::chrono_literals;
using brisel_core::test_support::ScratchDir;

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = Connection::open(path(), OpenOptions{.create = true});
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->execute_script("PRAGMA journal_mode = WAL; CREATE TABLE t (id INTEGER PRIMARY KEY, writer INTEGER, n INTEGER)"));
  }
  std::string path() const { return (dir.path() / "pool.sqlite").string(); }
  ScratchDir dir;
};

TEST_F(PoolTest, WaitersTimeOutAndAreServedInOrder) {
  auto pool = *Pool::open(path(), PoolOptions{.max_connections = 1, .acquire_timeout = 200ms});
  auto held = pool->acquire();
  ASSERT_TRUE(held);
  auto late = pool->acquire();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().display(), "pool timed out while waiting for an open connection");

  // Three callers queue behind the held connection; they get it in the order they asked.
  std::vector<int> order;
  std::mutex order_mutex;
  auto slow = *Pool::open(path(), PoolOptions{.max_connections = 1, .acquire_timeout = 10s});
  auto first = slow->acquire();
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      auto c = slow->acquire();
      ASSERT_TRUE(c);
      std::lock_guard lock(order_mutex);
      order.push_back(i);
    });
    // Each one takes its place in line before the next one asks.
    ASSERT_TRUE(brisel_core::test_support::eventually([&] { return slow->waiting() == static_cast<std::size_t>(i + 1); }));
  }
  { auto release = std::move(*first); }
  for (auto& w : waiters) w.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(slow->size(), 1u);
}

// Writers of one process never fail for each other, however long the others take: half write in
// transactions, half one statement at a time, more of them than the pool has connections.
TEST_F(PoolTest, ConcurrentWritersAllLand) {
  auto pool = *Pool::open(path());
  constexpr int kWriters = 12, kRows = 150;
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  auto failed = [&](std::string why) {
    std::lock_guard lock(failures_mutex);
    failures.push_back(std::move(why));
  };
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int n = 0; n < kRows; ++n) {
        auto c = pool->acquire();
        if (!c) {
          failed("acquire: " + c.error().display());
          continue;
        }
        DbResult<void> done;
        if (w % 2 == 0) {
          done = (*c)->transaction([&](Connection& tx) -> DbResult<void> {
            auto r = tx.execute("INSERT INTO t (writer, n) VALUES (?, ?)", {w, n});
            if (!r) return std::unexpected(r.error());
            return {};
          });
        } else if (auto r = (*c)->execute("INSERT INTO t (writer, n) VALUES (?, ?)", {w, n}); !r) {
          done = std::unexpected(r.error());
        }
        if (!done) failed("writer " + std::to_string(w) + ", row " + std::to_string(n) + ": " + done.error().display());
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_TRUE(failures.empty()) << failures.size() << " writes failed, the first: " << (failures.empty() ? "" : failures.front());
  for (const auto& why : failures) ADD_FAILURE() << why;
  EXPECT_LE(pool->size(), 10u);
  auto c = *pool->acquire();
  EXPECT_EQ(c->fetch_one<std::int64_t>("SELECT count(*) AS n FROM t", {}, [](const Row& r) { return r.integer("n"); }).value(),
            kWriters * kRows - static_cast<int>(failures.size()));
}

// A second connection that writes while its own thread holds a transaction on the file does not
// wait for itself: SQLite's busy time-out answers it, as it would without the queue.
TEST_F(PoolTest, AWriteNestedInATransactionOfItsOwnThreadIsNotStuckBehindIt) {
  auto pool = *Pool::open(path(), PoolOptions{.connection = OpenOptions{.busy_timeout_ms = 50}});
  auto outer = *pool->acquire();
  auto inner = *pool->acquire();
  auto done = std::async(std::launch::async, [&] {
    return outer->transaction([&](Connection& tx) -> DbResult<void> {
      if (auto r = tx.execute("INSERT INTO t (writer, n) VALUES (1, 1)"); !r) return std::unexpected(r.error());
      auto nested = inner->execute("INSERT INTO t (writer, n) VALUES (2, 2)");
      if (nested) return std::unexpected(DbError::protocol("the nested write went through"));
      return std::unexpected(nested.error());
    });
  });
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  const auto result = done.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "error returned from database: (code: 5) database is locked");
  // The turn went back with the failed transaction: the next writer gets it.
  EXPECT_TRUE(inner->execute("INSERT INTO t (writer, n) VALUES (3, 3)"));
}

TEST_F(PoolTest, CloseWaitsForBorrowedConnectionsAndRefusesNewOnes) {
  auto pool = *Pool::open(path());
  auto borrowed = std::make_unique<PooledConnection>(*pool->acquire());
  auto closing = std::async(std::launch::async, [&] { pool->close(); });
  EXPECT_EQ(closing.wait_for(100ms), std::future_status::timeout);

  auto refused = pool->acquire();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "attempted to acquire a connection on a closed pool");
  // The borrowed connection still works until it is given back.
  EXPECT_TRUE((*borrowed)->execute("INSERT INTO t (writer, n) VALUES (0, 0)"));
  borrowed.reset();
  EXPECT_EQ(closing.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(pool->size(), 0u);
}

TEST_F(PoolTest, StaleConnectionsAreReplaced) {
  auto pool = *Pool::open(path(), PoolOptions{.max_lifetime = 0s});
  for (int i = 0; i < 5; ++i) {
    auto c = pool->acquire();
    ASSERT_TRUE(c);
  }
  // Each came back past its lifetime and was closed rather than kept.
  EXPECT_EQ(pool->size(), 0u);
}

// Assigning over a borrowed connection, or over a result holding one, gives the old one back:
// the pool is never used up by it, and close() still returns.
TEST_F(PoolTest, AssigningOverABorrowedConnectionGivesItBack) {
  // Three slots: two held, one free for the next acquire before each assignment gives one back.
  auto pool = *Pool::open(path(), PoolOptions{.max_connections = 3, .acquire_timeout = 2s});
  auto held = *pool->acquire();
  DbResult<PooledConnection> result = pool->acquire();
  ASSERT_TRUE(result);
  for (int i = 0; i < 20; ++i) {
    held = *pool->acquire();
    result = pool->acquire();
    ASSERT_TRUE(result) << i << ": " << result.error().display();
  }
  EXPECT_LE(pool->size(), 3u);
  held = std::move(*result);
  EXPECT_TRUE(held->execute("INSERT INTO t (writer, n) VALUES (1, 1)"));
  held = std::move(held);  // self-assignment keeps the connection
  EXPECT_TRUE(held->execute("INSERT INTO t (writer, n) VALUES (1, 2)"));
  { auto drop = std::move(held); }
  auto closing = std::async(std::launch::async, [&] { pool->close(); });
  EXPECT_EQ(closing.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(pool->size(), 0u);
}

TEST_F(PoolTest, IdleConnectionsAreClosedOnTime) {
  auto pool = *Pool::open(path(), PoolOptions{.idle_timeout = 100ms});
  { auto a = *pool->acquire(), b = *pool->acquire(); }
  EXPECT_TRUE(brisel_core::test_support::eventually([&] { return pool->size() == 0; })) << "idle connections outlived their time without anyone asking for one";
  // The pool still serves after its idle connections went.
  EXPECT_TRUE((*pool->acquire())->execute("INSERT INTO t (writer, n) VALUES (2, 1)"));
}

// A connection handed straight to a waiting caller is checked against its lifetime too.
TEST_F(PoolTest, AWaiterNeverGetsAConnectionPastItsLifetime) {
  auto pool = *Pool::open(path(), PoolOptions{.max_connections = 1, .acquire_timeout = 10s, .max_lifetime = 200ms});
  auto held = std::make_unique<PooledConnection>(*pool->acquire());
  // A temporary table lives only on its own connection: it tells the old connection from a new one.
  ASSERT_TRUE((*held)->execute_script("CREATE TEMP TABLE marker (x)"));
  auto waiter = std::async(std::launch::async, [&] {
    auto c = pool->acquire();
    if (!c) return std::string("acquire failed: ") + c.error().display();
    auto seen = (*c)->execute_script("SELECT * FROM temp.marker");
    return std::string(seen ? "the old connection" : "a new connection");
  });
  ASSERT_TRUE(brisel_core::test_support::eventually([&] { return pool->waiting() == 1; })) << "the waiter never got in line";
  // The held connection's lifetime runs out in real time, as the pool counts it.
  std::this_thread::sleep_for(250ms);
  held.reset();
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), "a new connection");
}

TEST_F(PoolTest, ConnectionsEnforceForeignKeysAndAWaitOnLocks) {
  auto pool = *Pool::open(path());
  auto c = *pool->acquire();
  EXPECT_EQ(c->fetch_one<std::int64_t>("PRAGMA foreign_keys", {}, [](const Row& r) { return r.integer("foreign_keys"); }).value(), 1);
  EXPECT_EQ(c->fetch_one<std::int64_t>("PRAGMA busy_timeout", {}, [](const Row& r) { return r.integer("timeout"); }).value(), 5000);
}

}  // namespace pool_test
}  // namespace
