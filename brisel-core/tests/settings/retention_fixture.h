// A database with the program's schema beside a folder tree: one recordings root holding meeting
// folders, and a folder outside it. Times are counted back from one fixed `now`.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "database/row_fixture.h"
#include "log/log.h"
#include "log/scope.h"
#include "settings/kv.h"
#include "settings/retention.h"
#include "support/files.h"
#include "support/scratch_dir.h"

namespace brisel_core::settings::retention::test {

namespace fs = std::filesystem;
using database::DateTimeUtc;
using database::row_test::ok;

inline DateTimeUtc at(std::string_view text) { return database::parse_db_time(text).value(); }

using brisel_core::test_support::write_file;

// The names of the entries directly in `folder`, sorted; "(gone)" when the folder is not there.
inline std::vector<std::string> entries(const fs::path& folder) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(folder, ec))) return {"(gone)"};
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class RetentionFixture : public database::row_test::RowFixture {
 protected:
  const DateTimeUtc now = at("2026-08-01T12:00:00Z");

  void SetUp() override {
    RowFixture::SetUp();
    fs::create_directories(root());
    fs::create_directories(outside());
    log_scope_.emplace("info", [this](log::Level, std::string_view, std::string_view message) {
      std::lock_guard lock(log_mutex_);
      logged_.emplace_back(message);
    });
  }
  void TearDown() override { log_scope_.reset(); }

  fs::path tree_root() const { return tree_.path(); }
  fs::path root() const { return tree_.path() / "recordings"; }
  fs::path outside() const { return tree_.path() / "elsewhere"; }
  Roots roots() const { return {root()}; }

  std::vector<std::string> logged() {
    std::lock_guard lock(log_mutex_);
    return logged_;
  }

  // A meeting that started `age` before `now`, with its folder (absent when empty) and its hold.
  void add(std::string_view id, std::chrono::nanoseconds age, const fs::path& folder = {}, bool held = false) {
    run("INSERT INTO meetings (id, title, created_at, updated_at, folder_path, held_at) VALUES (?, ?, ?, ?, ?, ?)",
        {id, "Title of " + std::string(id), now - age, now - age,
         folder.empty() ? database::Value(database::Null{}) : database::Value(folder.string()),
         held ? database::Value("2026-07-01T09:00:00+00:00") : database::Value(database::Null{})});
  }

  // A meeting folder under `parent` holding the named files.
  fs::path folder_with(const fs::path& parent, std::string_view name, std::initializer_list<std::string_view> files) {
    const fs::path folder = parent / name;
    fs::create_directories(folder);
    for (auto file : files) write_file(folder / file, "data");
    return folder;
  }

  bool exists(std::string_view id) {
    return ok(read_one<std::int64_t>("SELECT count(*) AS n FROM meetings WHERE id = ?", {id}, +[](const database::Row& r) { return r.integer("n"); })) == 1;
  }

  void set(std::string_view key, std::string_view value) { ASSERT_TRUE(kv::set_setting(pool(), key, value)); }

 private:
  test_support::ScratchDir tree_;
  std::mutex log_mutex_;
  std::vector<std::string> logged_;
  std::optional<log::Scope> log_scope_;
};

inline constexpr std::chrono::hours kDay{24};

}  // namespace brisel_core::settings::retention::test
