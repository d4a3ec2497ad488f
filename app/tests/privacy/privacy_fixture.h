// A command harness with the database open, for the privacy commands' tests: statements run
// straight on the tables, and answers read as the pages see them.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <string>
#include <string_view>

#include "database/manager.h"
#include "log/log.h"
#include "database/state.h"
#include "sharing/zip_reader.h"
#include "support/command_harness.h"

namespace app_lib::test_support {

// Every place under `home` that still holds `name` (any letter case): a file's or folder's name,
// a file's bytes as UTF-8 or UTF-16, and the entries of a Word file (a ZIP archive) unpacked. What
// an erasure test looks at last: the database, its -wal, the logs, the cache and data folders.
inline std::vector<std::string> places_naming(const std::filesystem::path& home, std::string_view name) {
  auto lower = [](std::string text) {
    for (auto& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return text;
  };
  const std::string needle = lower(std::string(name));
  std::string wide;
  for (const char ch : needle) wide += std::string{ch, '\0'};
  auto holds = [&](const std::string& bytes) {
    const std::string low = lower(bytes);
    return low.find(needle) != std::string::npos || low.find(wide) != std::string::npos;
  };
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::recursive_directory_iterator(home)) {
    const std::string where = e.path().lexically_relative(home).string();
    if (holds(e.path().filename().string())) found.push_back("name: " + where);
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (holds(bytes)) found.push_back("bytes: " + where);
    if (e.path().extension() == ".docx") {
      for (const auto& entry : brisel_core::sharing::test::read_zip(bytes)) {
        if (holds(entry.bytes)) found.push_back("unpacked: " + where + "/" + entry.name);
      }
    }
  }
  return found;
}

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
