// The application with an open database and a recordings folder that the recording preferences
// name, called through the real command table; meetings are added straight to the database.
#pragma once

#include <gtest/gtest.h>

#include <fstream>

#include "database/manager.h"
#include "shell/store.h"
#include "database/state.h"
#include "support/command_harness.h"
#include "support/files.h"

namespace app_lib::retention::test {

namespace fs = std::filesystem;
using nlohmann::json;

using brisel_core::test_support::write_file;

// The names directly in `folder`, sorted; "(gone)" when it is not there.
inline std::vector<std::string> entries(const fs::path& folder) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(folder, ec))) return {"(gone)"};
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class RetentionApp : public ::testing::Test {
 protected:
  test_support::CommandHarness h;

  void SetUp() override {
    fs::create_directories(recordings());
    fs::create_directories(elsewhere());
    auto stores = std::make_shared<shell::Stores>(h.data_dir());
    ASSERT_TRUE(h.app().state().manage(stores));
    ASSERT_TRUE((*stores->open("recording_preferences.json"))->set("preferences", json{{"save_folder", recordings().string()}, {"auto_save", true}, {"file_format", "mp4"}}));
  }

  void open_database() { ASSERT_TRUE(h.open_database()); }

  brisel_core::database::Pool& pool() { return *h.app().state().get<state::AppState>()->pool(); }

  fs::path recordings() const { return h.root() / "recordings"; }
  fs::path elsewhere() const { return h.root() / "elsewhere"; }

  // A meeting `age_days` old (from now), with its folder holding `files` (no folder when empty).
  fs::path add(const std::string& id, double age_days, const fs::path& parent, std::initializer_list<std::string_view> files, bool held = false) {
    const auto created = brisel_core::database::now_utc() - std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(age_days * 86'400));
    fs::path folder;
    if (!parent.empty()) {
      folder = parent / id;
      fs::create_directories(folder);
      for (auto file : files) write_file(folder / file, "data");
    }
    auto conn = *pool().acquire();
    EXPECT_TRUE(conn->execute("INSERT INTO meetings (id, title, created_at, updated_at, folder_path, held_at) VALUES (?, ?, ?, ?, ?, ?)",
                              {id, "Title " + id, created, created,
                               folder.empty() ? brisel_core::database::Value(nullptr) : brisel_core::database::Value(folder.string()),
                               held ? brisel_core::database::Value("2026-07-01T09:00:00+00:00") : brisel_core::database::Value(nullptr)}));
    return folder;
  }

  bool exists(const std::string& id) {
    auto conn = *pool().acquire();
    return *conn->fetch_one<std::int64_t>("SELECT count(*) AS n FROM meetings WHERE id = ?", {id},
                                          [](const brisel_core::database::Row& r) { return r.integer("n"); }) == 1;
  }

  // The answer as the pages see it: the value, or ["err", text].
  json answer(const ipc::Reply& reply) { return reply ? *reply : json{"err", reply.error()}; }
  json call(std::string_view name, json args = json::object()) { return answer(h.call(name, std::move(args))); }
};

}  // namespace app_lib::retention::test
