// A command harness with the database open, for the privacy commands' tests: statements run
// straight on the tables, and answers read as the pages see them.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <string>
#include <string_view>

#include "database/manager.h"
#include "log/log.h"
#include "database/state.h"
#include "support/command_harness.h"

namespace app_lib::test_support {

// The data folder's log as the program keeps it: "logs/brisel.log", written through the log while
// this lives, and the older "brisel.log.1" beside it, each starting with the lines of an earlier run.
class DataFolderLog {
 public:
  DataFolderLog(const std::filesystem::path& data, std::string_view earlier_lines) : file_(data / "logs" / "brisel.log") {
    std::filesystem::create_directories(file_.parent_path());
    std::ofstream(file_.string() + ".1", std::ios::binary) << earlier_lines;
    std::ofstream(file_, std::ios::binary) << earlier_lines;
    brisel_core::log::init("info");
    auto added = brisel_core::log::add_file(file_, 10 * 1024 * 1024);
    EXPECT_TRUE(added) << added.error();
  }
  ~DataFolderLog() { brisel_core::log::remove_file(file_); }
  DataFolderLog(const DataFolderLog&) = delete;
  DataFolderLog& operator=(const DataFolderLog&) = delete;

  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
};

class PrivacyCommands : public ::testing::Test {
 protected:
  CommandHarness h;

  void SetUp() override {
    ASSERT_TRUE(h.open_database());
  }

  brisel_core::database::Pool& pool() { return *h.app().state().get<state::AppState>()->pool(); }

  // Statements without parameters, with foreign keys off so that odd rows can be written.
  void exec(std::string_view sql) {
    auto conn = pool().acquire();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->execute_script("PRAGMA foreign_keys = OFF"));
    auto done = (*conn)->execute_script(sql);
    (void)(*conn)->execute_script("PRAGMA foreign_keys = ON");
    ASSERT_TRUE(done) << done.error().display();
  }

  // The first column of the first row as text ("NULL" for a null).
  std::string text(std::string_view sql) {
    auto conn = pool().acquire();
    if (!conn) return "error: " + conn.error().display();
    auto value = (*conn)->fetch_one<std::string>("SELECT ifnull(CAST((" + std::string(sql) + ") AS TEXT), 'NULL') AS v", {},
                                                 [](const brisel_core::database::Row& r) { return r.text("v"); });
    return value ? *value : "error: " + value.error().display();
  }

  // The answer as the pages see it: the value, or ["err", text].
  nlohmann::json call(std::string_view name, nlohmann::json args = nlohmann::json::object(),
                      std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto reply = h.call(name, std::move(args), timeout);
    return reply ? *reply : nlohmann::json{"err", reply.error()};
  }
};

}  // namespace app_lib::test_support
